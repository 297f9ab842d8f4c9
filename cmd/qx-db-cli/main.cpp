// The database tool: inspects, dumps, restores and migrates the database of
// a stopped server.
#include <charconv>
#include <string_view>

#include "cmd/qx-db-cli/command/root.h"
#include "util/kxos/memory.h"

namespace {

// The build stamps these texts in; a date that is not decimal gives no date.
orvane::kxcmd::VersionInfo GetVersion() {
  orvane::kxcmd::VersionInfo v;
  v.Version = QX_BUILD_VERSION;
  v.Commit = QX_BUILD_COMMIT;
  v.BuildType = QX_BUILD_TYPE;
  const std::string_view date = QX_BUILD_DATE;
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(date.data(), date.data() + date.size(), secs);
  v.BuildDate = (ec == std::errc() && end == date.data() + date.size()) ? secs : 0;
  v.BuildID = QX_BUILD_ID;
  v.BuildURL = QX_BUILD_URL;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  orvane::kxos::SetUpAllocator();
  return orvane::qxdbcli::command::Execute(GetVersion(), argc, argv);
}
