#include "cmd/qx-db-cli/command/shared/parse.h"

#include <charconv>

#include "util/kxfmt/kxfmt.h"

namespace orvane::qxdbcli::command::shared {
namespace {

kx::Result<uint64_t> ParseBase(std::string_view digits, int base) {
  uint64_t v = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, v, base);
  // A range error leaves ptr after the digits it read; anything left over
  // is a syntax error, whatever the range.
  if (ec == std::errc::invalid_argument || ptr != end) {
    return kx::Err(kxerr::Newf("parsing {}: {}", kxfmt::Quote(digits), ErrSyntax));
  }
  if (ec == std::errc::result_out_of_range) {
    return kx::Err(kxerr::Newf("parsing {}: {}", kxfmt::Quote(digits), ErrRange));
  }
  return v;
}

}  // namespace

kx::Result<uint64_t> ParseUInt(std::string_view text) {
  if (text.starts_with("0x")) return ParseBase(text.substr(2), 16);
  return ParseBase(text, 10);
}

kx::Result<model::ResourceID> ParseRID(std::string_view text) {
  auto rid = model::ParseResourceID(text);
  if (!rid) return kx::Err(kxerr::Wrap(rid.error(), "failed to parse resource ID"));
  return *rid;
}

}  // namespace orvane::qxdbcli::command::shared
