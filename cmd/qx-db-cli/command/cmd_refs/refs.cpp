/*
 * Prints the two reference-counter tables as JSON records, one per line on standard output.
 * AddRefsCmd registers both listings through addListing, whose callbacks end in the one template
 * runListing; the overloads of record and counted carry what differs between the two key types. A
 * row first passes the resource check, then becomes a record, then passes the filter. Messages go
 * to standard error, and a bad key, value or filter ends the loop, leaving the rows already
 * printed in place.
 */
#include "cmd/qx-db-cli/command/cmd_refs/refs.h"

#include <iostream>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "cmd/qx-db-cli/command/shared/command.h"
#include "cmd/qx-db-cli/command/shared/open_driver.h"
#include "cmd/qx-db-cli/command/shared/output.h"
#include "cmd/qx-db-cli/command/shared/record_filter.h"
#include "platform/model/indexes.h"
#include "util/kxctx/kxctx.h"

namespace orvane::qxdbcli::command::cmd_refs {
namespace {

using kxjson::Json;

// An empty string means that the option puts no condition on the rows.
struct ListOptions {
  std::string resource;
  std::string filter;
};

// The printed objects are maps, which are their own private form; members
// sorted by name.
Json record(const model::ResourceRefCounterByResource& k, uint64_t count) {
  Json j = Json::object();
  j["count"] = count;
  j["sourceID"] = k.Source.String();
  j["targetID"] = k.Target.String();
  return j;
}

// Upper-case letters come before lower-case ones in byte order, so ID stands ahead of count.
Json record(const model::ResourceRefCounter& k, uint64_t count) {
  Json j = Json::object();
  j["ID"] = k.ResourceId().String();
  j["count"] = count;
  return j;
}

// The --resource option is compared with this ID, so the holder side of a by-resource counter can
// be selected only by a filter on sourceID.
model::ResourceID counted(const model::ResourceRefCounterByResource& k) { return k.Target; }
model::ResourceID counted(const model::ResourceRefCounter& k) { return k.ResourceId(); }

Json filterRecord(const Json& r) { return r; }

kx::Result<bool> applyFilters(const std::string& expression, const Json& r) {
  return shared::ApplyRecordFilter(expression, filterRecord(r), shared::RecordShape::kMap);
}

template <class K>
void runListing(const CLI::App& cmd, const ListOptions& o, const std::string& table,
                modeldb::ListingPtr<K, uint64_t> (modeldb::Driver::*list)(const kxctx::Context&) const) {
  auto drv = shared::OpenDriver(cmd);
  if (!drv) return;
  auto it = ((*drv).*list)(kxctx::Context::Background());
  for (; it->Valid(); it->Next()) {
    auto k = it->Key();
    if (!k) {
      std::cerr << "Failed to get item key from " << table << " table: " << k.error().Text();
      break;
    }
    auto v = it->Value();
    if (!v) {
      std::cerr << "Failed to get item value from " << table << " table: " << v.error().Text();
      break;
    }
    // The ID is compared as text, so it must be spelled exactly as String() gives it. Rows dropped
    // here never reach the filter, and a broken expression goes unreported when no row matches.
    if (!o.resource.empty() && counted(*k).String() != o.resource) continue;
    Json r = record(*k, *v);
    if (!o.filter.empty()) {
      auto keep = applyFilters(o.filter, r);
      if (!keep) {
        std::cerr << "Failed to apply filter to item: " << keep.error().Text();
        break;
      }
      if (!*keep) continue;
    }
    std::cout << shared::Json(r) << "\n";
  }
  // Reached after a break as well as at the end of the table.
  it->Close();
}

void runListByResourceCounters(const CLI::App& cmd, const ListOptions& o) {
  runListing<model::ResourceRefCounterByResource>(cmd, o, "ResourceRefCounterByResource",
                                                  &modeldb::Driver::ListResourceRefCountersByResource);
}

void runListTotalCounters(const CLI::App& cmd, const ListOptions& o) {
  runListing<model::ResourceRefCounter>(cmd, o, "ResourceRefCounter", &modeldb::Driver::ListResourceRefCounters);
}

void addListing(CLI::App& group, const std::string& name, const std::string& help, const std::string& alias,
                const std::string& resourceHelp, void (*run)(const CLI::App&, const ListOptions&)) {
  // Parsing fills these options after this function has returned, so the callback shares their
  // ownership; a local object would leave the bound options dangling.
  auto o = std::make_shared<ListOptions>();
  CLI::App* cmd = shared::NewCommand(group, name, help, {alias}, shared::ArbitraryArgs(),
                                     [o, run](CLI::App& c, const shared::Args&) { run(c, *o); });
  cmd->add_option("--resource", o->resource, resourceHelp);
  cmd->add_option("--filter", o->filter,
                  "Filter records:\n - 'r' or 'record' - record structure as you see it in 'refs " + name +
                      "' output.\n");
}

}  // namespace

void AddRefsCmd(CLI::App& root) {
  CLI::App* group = shared::NewGroup(root, "refs", "Operations with resource references");
  addListing(*group, "list-by-resource-counters",
             "List resource reference counters split by holder resource (TableResourceRefCounterByResource)", "lbrc",
             "Get all ref counters for this target resource.", runListByResourceCounters);
  addListing(*group, "list-total-counters", "List total resource references counters (TableResourceRefCounter)",
             "ltc", "Get all ref counters for this resource.", runListTotalCounters);
}

}  // namespace orvane::qxdbcli::command::cmd_refs
