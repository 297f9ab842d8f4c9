// list: every resource that passes the deletion, type and filter tests.
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "cmd/qx-db-cli/command/cmd_resource/commands.h"
#include "cmd/qx-db-cli/command/cmd_resource/record.h"
#include "cmd/qx-db-cli/command/shared/command.h"
#include "cmd/qx-db-cli/command/shared/open_driver.h"
#include "cmd/qx-db-cli/command/shared/record_filter.h"
#include "util/kxctx/kxctx.h"
#include "util/kxexpr/kxexpr.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::qxdbcli::command::cmd_resource {
namespace {

using kxjson::Json;

// A limit of 0 or below means no limit, and empty strings switch off the type, after and filter
// tests.
struct ListOptions {
  bool info = false;
  bool state = false;
  bool deleted = false;
  bool no_fields = false;
  std::string type;
  int64_t limit = -1;
  std::string after;
  std::string filter;
};

// The resource in memory while list works.
struct resource {
  model::ResourceID id;
  model::ResourceState state;
  FieldStates fields;  // empty with --no-fields
};

// One variable of the filter language: the name an expression uses, its line in the help text, and
// the function that computes its value for a resource.
struct FilterEntry {
  const char* name;
  const char* help;
  std::function<Json(const resource&)> value;
};

// Info and state are both switched on whatever the command's flags say, so an expression can reach
// either. The count is passed as 0, which leaves RefCount out of the record.
Json filterRecord(const resource& r) { return newCliResourceState(r.id, r.fields, 0, true, true, r.state); }
Json filterReady(const resource& r) { return r.state.IsReadyForCalculation(); }
Json filterDeleted(const resource& r) { return !r.state.DeletedTime().IsUnset(); }
Json filterEphemeral(const resource& r) { return !r.state.Features().Deduplication(); }

constexpr const char* kRecordHelp =
    "'r' or 'record' - resource structure as you see it in 'resource get' output. r.ID to access id, r.State to "
    "access state.";

// Builds the variable table. The cached set is shared rather than copied, and listResources fills
// it before the first evaluation.
std::vector<FilterEntry> filters(bool noFields, std::shared_ptr<const std::set<uint64_t>> cached) {
  // One loop serves both "any" and "all" over the fields that pick accepts; the parameter all
  // chooses. With test results false, true: all=false stops at the second field and gives true,
  // all=true stops at the first and gives false. With no matching field the answer is all itself,
  // so a resource without inputs has allInputsSet true and hasEmptyInputs false.
  auto anyField = [noFields](bool (*pick)(const model::FieldType&), bool (*test)(const model::FieldState&),
                             bool all) {
    return [noFields, pick, test, all](const resource& r) -> Json {
      // Without loaded fields the loop would find nothing and the "all" variables would come out
      // true; this makes them false instead.
      if (noFields) return false;
      for (const auto& [fid, fs] : r.fields) {
        if (!pick(fs.FieldType())) continue;
        if (test(fs) != all) return !all;
      }
      return all;
    };
  };
  // These lambdas capture nothing, which is what lets them convert to the plain function pointers
  // anyField takes.
  auto input = [](const model::FieldType& t) { return t.IsInput(); };
  auto output = [](const model::FieldType& t) { return t.IsOutput(); };
  return {
      {"hasEmptyInputs", "true when resource has at least one input without reference",
       anyField(input, [](const model::FieldState& fs) { return fs.IsEmpty(); }, false)},
      {"allInputsSet", "true when all resource's inputs have resolved values",
       anyField(input, [](const model::FieldState& fs) { return fs.IsSet(); }, true)},
      {"ready", "true for ready for calculation resources", filterReady},
      {"done", "true for resources with all output fields set or assigned",
       anyField(output, [](const model::FieldState& fs) { return fs.HasAssignedValue() || fs.IsSet(); }, true)},
      {"deleted", "true for deleted resources that were not yet removed from DB", filterDeleted},
      {"ephemeral", "true for ephemeral resources", filterEphemeral},
      {"cached", "true for resources that have cache records holding them",
       [cached](const resource& r) -> Json { return cached->count(r.id.Uint64()) > 0; }},
      {"r", kRecordHelp, filterRecord},
      {"record", kRecordHelp, filterRecord},
  };
}

std::string filterHelp() {
  std::string help = "Filter resources by state constraints:\n";
  // The table is built just for its names and texts. No value function runs here, so an empty set
  // is enough.
  for (const auto& f : filters(false, std::make_shared<std::set<uint64_t>>())) {
    help += fmt::format(" - '{}' - {}\n", f.name, f.help);
  }
  return help;
}

// The filter text is compiled once, at the first resource that reaches it;
// a text that does not compile fails every evaluation alike.
class CompiledFilter {
 public:
  explicit CompiledFilter(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }
  kx::Result<kxexpr::Program> Program() {
    // The optional holds the result of the attempt, success or error, so a failed compilation is
    // remembered and not repeated for the next resource.
    if (!program_) program_ = kxexpr::Compile(text_);
    return *program_;
  }

 private:
  std::string text_;
  std::optional<kx::Result<kxexpr::Program>> program_;
};

// Computes the whole table for r, including variables the expression does not use, then evaluates
// the program against it.
kx::Result<bool> applyFilters(CompiledFilter& filter, const std::vector<FilterEntry>& table, const resource& r) {
  kxexpr::Variables vars;
  for (const auto& f : table) vars[f.name] = f.value(r);
  auto program = filter.Program();
  kx::Result<Json> result = program ? kxexpr::Evaluate(*program, vars) : kx::Result<Json>(kx::Err(program.error()));
  if (!result) {
    return kx::Err(kxerr::Wrapf(result.error(), "failed to apply filter to resource {}", r.id.String()));
  }
  // There is no truthiness: an expression such as r.ID yields a string and is reported as an
  // error, not taken as a match.
  if (!result->is_boolean()) {
    return kx::Err(kxerr::Newf("filter {} returned non-boolean value for resource:\n  resource: {}\n    result: {}",
                               filter.Text(), r.id.String(), shared::DefaultText(*result)));
  }
  return result->get<bool>();
}

// Everything to print, or nothing after a reported failure.
std::vector<resource> listResources(const shared::Driver& drv, const ListOptions& o,
                                    std::optional<model::ResourceID> after) {
  const kxctx::Context ctx = kxctx::Context::Background();
  // An empty type becomes a pattern that accepts any type. Quiet keeps RE2 from logging a bad
  // pattern itself, so the message below is the one report.
  RE2 pattern(o.type.empty() ? ".*" : o.type, RE2::Quiet);
  if (!pattern.ok()) {
    std::cerr << "Failed to compile type pattern " << kxfmt::Quote(o.type) << ": " << pattern.error() << "\n";
    return {};
  }
  auto cached = std::make_shared<std::set<uint64_t>>();
  // The cache table is walked just when the text contains "cached" anywhere. Otherwise the set
  // stays empty, which saves a scan for filters that do not mention it.
  if (o.filter.find("cached") != std::string::npos) {
    // Carries an error out of the callback, which can itself return just a flag; it is tested once
    // the walk is over.
    kxerr::Error failed;
    drv.ListCacheByTID(ctx).Walk([&](const model::CacheByTID& rec, const kxerr::Error& err) {
      if (err) {
        failed = err;
        return false;
      }
      cached->insert(rec.ResourceID().Uint64());
      return true;
    });
    if (failed) {
      std::cerr << "Failed to get item from CacheByTID table: " << failed.Text();
      return {};
    }
  }
  const auto table = filters(o.no_fields, cached);
  CompiledFilter filter(o.filter);

  auto it = drv.ListResourceStates(ctx);
  if (after) {
    if (kxerr::Error err = it->Seek(*after)) {
      std::cerr << fmt::format("Failed to seek iterator to the position after resource ID {}: {}\n",
                               kxfmt::Quote(after->String()), err.Text());
      return {};
    }
    if (it->Valid()) {
      auto first = it->Key();
      if (!first) {
        std::cerr << "Failed to parse first resource key after seek" << first.error().Text();
        return {};
      }
      // The listing starts after the given ID, so that resource is skipped if the iterator stands
      // on it. If it is no longer stored, the key found is already a later one and must be kept.
      if (first->Equals(*after)) it->Next();
    }
  }
  std::vector<resource> out;
  for (; it->Valid(); it->Next()) {
    auto key = it->Key();
    if (!key) {
      std::cerr << "Failed to parse resource key" << key.error().Text();
      return {};
    }
    auto state = it->Value();
    if (!state) {
      std::cerr << "Failed to parse resource state" << state.error().Text();
      return {};
    }
    // The cheap tests on deletion and type come before the fields are loaded, so a rejected
    // resource costs no further reads.
    if (!state->DeletedTime().IsUnset() && !o.deleted) continue;
    // A partial match: the pattern "abc" also accepts a type named "xabcy" unless it is anchored
    // with ^ and $.
    if (!RE2::PartialMatch(state->Type().String(), pattern)) continue;
    // The state is moved from here on; later steps must use r.state.
    resource r{*key, std::move(*state), {}};
    if (!o.no_fields) {
      auto fields = listResourceFields(drv, r.id);
      if (!fields) {
        std::cerr << "Failed to get fields of resource" << fields.error().Text();
        return {};
      }
      r.fields = std::move(*fields);
    }
    if (!o.filter.empty()) {
      auto keep = applyFilters(filter, table, r);
      if (!keep) {
        std::cerr << "Resource filtartion failed: " << keep.error().Text();
        return {};
      }
      if (!*keep) continue;
    }
    out.push_back(std::move(r));
    // Counts resources that passed all the tests, not those read: with a limit of 2, the loop ends
    // once the second match is stored.
    if (o.limit > 0 && static_cast<int64_t>(out.size()) >= o.limit) break;
  }
  // The loop also ends when the iterator fails, so this tells a complete listing from one cut
  // short. The matches gathered so far are dropped in that case.
  if (kxerr::Error err = it->Err()) {
    std::cerr << "Failed to parse resource key" << err.Text();
    return {};
  }
  return out;
}

void runList(const CLI::App& cmd, const shared::Args&, const ListOptions& o) {
  auto drv = shared::OpenDriver(cmd);
  if (!drv) return;
  std::optional<model::ResourceID> after;
  if (!o.after.empty()) {
    auto id = model::ParseResourceID(o.after);
    if (!id) {
      std::cerr << "Failed to parse after resource ID: " << id.error().Text() << "\n";
      return;
    }
    after = *id;
  }
  // Printing starts after the listing is complete, so all matches are held in memory at once. The
  // reference count is not looked up here; 0 keeps RefCount out of the line.
  for (const resource& r : listResources(*drv, o, after)) {
    printResourceState(r.id, r.fields, 0, o.info, o.state, r.state);
  }
}

}  // namespace

void addListCmd(CLI::App& group) {
  // Held by the callback as well, since parsing fills the fields in after this function returns.
  auto o = std::make_shared<ListOptions>();
  CLI::App* cmd = shared::NewCommand(group, "list", "List resources from DB", {}, shared::ArbitraryArgs(),
                                     [o](CLI::App& c, const shared::Args& a) { runList(c, a, *o); });
  cmd->add_flag("--info", o->info, "Show ResourceInfo and FieldInfo in dump");
  cmd->add_flag("--state", o->state, "Show ResourceState and FieldState in dump (default)");
  cmd->add_flag("--deleted", o->deleted, "Show deleted resources");
  cmd->add_flag("--no-fields", o->no_fields, "Do NOT get field infos when loading resources");
  cmd->add_option("--type", o->type, "Get resource by its type");
  cmd->add_option("--limit", o->limit, "Limit the number of resources to show");
  cmd->add_option("--after", o->after, "Start listing from the resource next to the given resource ID.");
  // The help text is generated from the same table that evaluates filters, so a new variable shows
  // up in it without further work.
  cmd->add_option("--filter", o->filter, filterHelp());
}

}  // namespace orvane::qxdbcli::command::cmd_resource
