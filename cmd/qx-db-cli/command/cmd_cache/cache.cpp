/*
 * Lists the cache records of the database on standard output, one JSON value per line, in two
 * subcommands that differ in the table they read. Both run through one template, which opens the
 * driver, walks the table, drops records that fail the resource or filter option, and prints the
 * rest. The JSON built for a record serves both the filter and the output, so a filter expression
 * sees the fields the user sees. Read and filter errors go to standard error and end the listing.
 */
#include "cmd/qx-db-cli/command/cmd_cache/cache.h"

#include <time.h>

#include <iostream>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cmd/qx-db-cli/command/shared/command.h"
#include "cmd/qx-db-cli/command/shared/open_driver.h"
#include "cmd/qx-db-cli/command/shared/output.h"
#include "cmd/qx-db-cli/command/shared/record_filter.h"
#include "platform/model/cache.h"
#include "util/kxctx/kxctx.h"

namespace orvane::qxdbcli::command::cmd_cache {
namespace {

using kxjson::Json;

// An empty string means that the option does not restrict the listing.
struct ListOptions {
  std::string resource;
  std::string filter;
};

// RFC 3339 in the local zone with only the fraction digits needed, as a
// stored time is shown everywhere in the tool's records.
std::string TimeText(const db::Time& t) {
  // An unset time has a fixed text in UTC, whatever the local zone is.
  if (t.IsUnset()) return "0001-01-01T00:00:00Z";
  const int64_t ns = t.point().time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative fraction. For -1 ns,
  // secs is 0 and frac -1; borrowing a second gives -1 and 999999999, which is 23:59:59.999999999
  // in UTC.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padded to nine digits first, so that 50000000 ns becomes "050000000" and then ".05". The
    // loop ends because frac is not 0.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const char sign = off < 0 ? '-' : '+';
  // The sign is taken off before dividing: -12600 seconds becomes '-', 3 hours and 30 minutes, so
  // "-03:30".
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

// The private forms of the two records, members sorted by name.
Json filterRecord(const model::CacheByExpirationTimeKey& r) {
  Json j = Json::object();
  j["fieldTID"] = r.FieldTID().String();
  j["resourceID"] = r.ResourceID().String();
  j["ts"] = TimeText(r.ExpirationTime());
  return j;
}

// Unlike the other record, this one nests its identifiers under "key" and capitalises the names,
// so a filter written for one listing does not fit the other.
Json filterRecord(const model::CacheByTID& r) {
  Json key = Json::object();
  key["FieldTID"] = r.FieldTID().String();
  key["ResourceID"] = r.ResourceID().String();
  Json j = Json::object();
  j["ExpirationTime"] = TimeText(r.ExpirationTime);
  j["key"] = std::move(key);
  return j;
}

template <class R>
kx::Result<bool> applyFilters(const std::string& expression, const R& record) {
  return shared::ApplyRecordFilter(expression, filterRecord(record), shared::RecordShape::kRecord);
}

// The member pointer selects the table, and its record type R selects the filterRecord overload.
// In the walk, true goes on to the next record, also after a skipped one, and false stops.
template <class R>
void runListing(const CLI::App& cmd, const ListOptions& o, const char* readFailure,
                modeldb::Sequence<R> (modeldb::Driver::*list)(const kxctx::Context&) const) {
  auto drv = shared::OpenDriver(cmd);
  if (!drv) return;
  ((*drv).*list)(kxctx::Context::Background()).Walk([&](const R& rec, const kxerr::Error& err) {
    if (err) {
      std::cerr << readFailure << err.Text();
      return false;
    }
    // The resource must match the whole identifier text; this cheap comparison spares other
    // records the filter.
    if (!o.resource.empty() && rec.ResourceID().String() != o.resource) return true;
    if (!o.filter.empty()) {
      auto keep = applyFilters(o.filter, rec);
      if (!keep) {
        std::cerr << "Failed to apply filter to item: " << keep.error().Text();
        return false;
      }
      if (!*keep) return true;
    }
    std::cout << shared::Json(filterRecord(rec)) << "\n";
    return true;
  });
}

void runListByExpiration(const CLI::App& cmd, const ListOptions& o) {
  runListing<model::CacheByExpirationTimeKey>(cmd, o, "Failed to get item from CacheByExpiration table: ",
                                              &modeldb::Driver::ListCacheByExpirationTime);
}

void runListByTID(const CLI::App& cmd, const ListOptions& o) {
  runListing<model::CacheByTID>(cmd, o, "Failed to get item from CacheByTID table: ",
                                &modeldb::Driver::ListCacheByTID);
}

CLI::App* addListing(CLI::App& group, const std::string& name, const std::string& help,
                     const std::vector<std::string>& aliases, void (*run)(const CLI::App&, const ListOptions&)) {
  // Shared with the callback because CLI11 keeps references to these strings and fills them while
  // parsing, after this function has returned.
  auto o = std::make_shared<ListOptions>();
  CLI::App* cmd = shared::NewCommand(group, name, help, aliases, shared::ArbitraryArgs(),
                                     [o, run](CLI::App& c, const shared::Args&) { run(c, *o); });
  cmd->add_option("--resource", o->resource, "Get all cache records for this resource.");
  cmd->add_option("--filter", o->filter,
                  "Filter records:\n - 'r' or 'record' - record structure as you see it in 'cache " + name +
                      "' output.\n");
  return cmd;
}

}  // namespace

void AddCacheCmd(CLI::App& root) {
  CLI::App* group = shared::NewGroup(root, "cache", "Operations with cache");
  addListing(*group, "list-by-expiration", "List cache records by expiration time", {"list-by-exp", "lbe"},
             runListByExpiration);
  addListing(*group, "list-by-tid", "List cache records by TID from DB", {"lbt"}, runListByTID);
}

}  // namespace orvane::qxdbcli::command::cmd_cache
