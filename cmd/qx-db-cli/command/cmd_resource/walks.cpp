// tree, back-tree, paths and refs: the walks along the references of the
// graph from one resource.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cmd/qx-db-cli/command/cmd_resource/commands.h"
#include "cmd/qx-db-cli/command/cmd_resource/record.h"
#include "cmd/qx-db-cli/command/shared/command.h"
#include "cmd/qx-db-cli/command/shared/open_driver.h"
#include "cmd/qx-db-cli/command/shared/output.h"
#include "util/kxctx/kxctx.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::qxdbcli::command::cmd_resource {
namespace {

using kxjson::Json;
using Path = std::vector<std::string>;

// Both tree and back-tree use this struct. back-tree registers and reads only name, load_states
// and maxDepth, so a field added here for one command has no effect on the other until its run
// function reads it.
struct TreeOptions {
  std::string name;
  bool load_states = false;
  bool load_infos = false;
  int maxDepth = -1;
  int truncateData = -1;
  bool loadFieldParents = false;
  bool flat_output = false;
};

// tree and back-tree name their resource or show how to.
std::optional<model::ResourceID> treeRoot(const CLI::App& cmd, const shared::Driver& drv, const std::string& name,
                                          const shared::Args& args) {
  // Only the absence of both sources ends here. With either one given, the choice and its errors
  // belong to chooseResource. The empty result makes the callers return without building a tree,
  // so the help text is all that standard output gets.
  if (name.empty() && args.empty()) {
    std::cerr << "Specify --name or provide resource ID as 1st arg";
    std::cerr.flush();
    std::cout << cmd.help();
    return std::nullopt;
  }
  return chooseResource(drv, name, args);
}

// A tree that cannot be built ends the process with status 1.
modeldb::Tree mustTree(kx::Result<modeldb::Tree> tree) {
  // The dereference below this branch relies on shared::Exit not returning. Callers therefore get
  // a built tree and need no error check of their own.
  if (!tree) {
    std::cerr << "Failed to build resource tree: " << tree.error().Text();
    shared::Exit(1);
  }
  return std::move(*tree);
}

// Flag order matters here: states and infos are neighbouring bools in the driver call, so swapping
// them would still compile and load the wrong records.
modeldb::Tree dumpTree(const shared::Driver& drv, model::ResourceID rID, int maxDepth, bool states, bool infos,
                       int truncate, bool fieldParents) {
  return mustTree(
      drv.DumpTree(kxctx::Context::Background(), rID, maxDepth, -1, states, infos, truncate, fieldParents));
}

// Only the depth and the states vary for a back tree; the other limits are fixed in this call.
modeldb::Tree dumpBackTree(const shared::Driver& drv, model::ResourceID rID, int maxDepth, bool states) {
  return mustTree(drv.DumpBackTree(kxctx::Context::Background(), rID, maxDepth, -1, states, -1));
}

// The nodes keep their documents as JSON texts; a flat item embeds them.
Json Embedded(const std::string& text) { return Json::parse(text, nullptr, false); }

// The array is made explicitly so that an empty path, as the root has, prints as [] and not as
// null.
Json PathJSON(const Path& path) {
  Json j = Json::array();
  for (const auto& p : path) j.push_back(p);
  return j;
}

// Data, State and Info appear only when the node carries them, so a reader of the output must
// treat these keys as optional. Embedded parses with exceptions off, so a malformed text does not
// end the walk by a throw.
void printResourceItem(const modeldb::TreeResource& r, const Path& path) {
  Json j = Json::object();
  j["ItemType"] = "resource";
  j["Path"] = PathJSON(path);
  j["ID"] = r.ID;
  j["Type"] = r.Type;
  if (r.Data) j["Data"] = Embedded(*r.Data);
  if (r.State) j["State"] = Embedded(*r.State);
  if (r.Info) j["Info"] = Embedded(*r.Info);
  std::cout << shared::Json(j) << "\n";
}

// IsFinal is written for true and false alike, while TreeTruncated is written only when true.
// References are given by ID alone, because printTreeFlat prints the nodes they lead to as items
// of their own.
void printFieldItem(const modeldb::TreeField& f, const Path& path) {
  Json j = Json::object();
  j["ItemType"] = "field";
  j["Path"] = PathJSON(path);
  j["ID"] = f.ID;
  j["Type"] = f.Type;
  j["IsFinal"] = f.IsFinal;
  if (f.TreeTruncated) j["TreeTruncated"] = true;
  if (f.FieldRef) j["FieldRef"] = f.FieldRef->ID;
  if (f.ResourceRef) j["ResourceRef"] = f.ResourceRef->ID;
  if (f.Error) j["Error"] = f.Error->ID;
  if (f.State) j["State"] = Embedded(*f.State);
  if (f.Info) j["Info"] = Embedded(*f.Info);
  std::cout << shared::Json(j) << "\n";
}

// The flat output walks the tree depth first with a stack of its own, so a
// chain of any length prints without deep recursion: a resource, then each
// of its fields with what the field leads to.
void printTreeFlat(const modeldb::TreeResource& root) {
  // Exactly one of r and f is set, and r decides which branch handles the item. Both point into
  // the caller's tree, which must stay alive and unchanged until the walk ends.
  struct Item {
    const modeldb::TreeResource* r;
    const modeldb::TreeField* f;
    Path path;
  };
  std::vector<Item> stack;
  stack.push_back({&root, nullptr, {}});
  while (!stack.empty()) {
    // The item is moved out before the pop, since the pop destroys the element and the pushes
    // below may reallocate the stack.
    Item it = std::move(stack.back());
    stack.pop_back();
    std::vector<Item> next;
    if (it.r) {
      printResourceItem(*it.r, it.path);
      // A field's path ends with its owner as type and ID, while a node reached from a field adds
      // its bare ID. With root X of type T whose field leads to resource Y of type U, the paths
      // are [] for X, ["T (X)"] for the field, ["T (X)", "Y"] for Y and ["T (X)", "Y", "U (Y)"]
      // for the fields of Y.
      const std::string step = it.r->Type + " (" + it.r->ID + ")";
      for (const auto& [name, f] : it.r->Fields) {
        Path p = it.path;
        p.push_back(step);
        next.push_back({nullptr, f, std::move(p)});
      }
    } else {
      // An item with neither pointer set would land here and be dereferenced, so the Fields of a
      // resource must hold no null entries.
      const modeldb::TreeField& f = *it.f;
      printFieldItem(f, it.path);
      auto extend = [&](const std::string& id) {
        Path p = it.path;
        p.push_back(id);
        return p;
      };
      // The three links are tested independently, so a field with both a value and an error prints
      // both branches, in this order.
      if (f.FieldRef) next.push_back({nullptr, f.FieldRef, extend(f.FieldRef->ID)});
      if (f.ResourceRef) next.push_back({f.ResourceRef, nullptr, extend(f.ResourceRef->ID)});
      if (f.Error) next.push_back({f.Error, nullptr, extend(f.Error->ID)});
    }
    // Pushing in reverse leaves the first child on top: for children a and b, b goes in first,
    // then a is popped and its whole subtree prints before b. No set of visited nodes is kept, so
    // a resource reached through two fields prints once for each way to it.
    for (auto n = next.rbegin(); n != next.rend(); ++n) stack.push_back(std::move(*n));
  }
}

// The early returns print nothing themselves; by then the driver opener, treeRoot or
// chooseResource has had its turn to report.
void runTree(const CLI::App& cmd, const shared::Args& args, const TreeOptions& o) {
  auto drv = shared::OpenDriver(cmd);
  if (!drv) return;
  auto rID = treeRoot(cmd, *drv, o.name, args);
  if (!rID) return;
  modeldb::Tree tree = dumpTree(*drv, *rID, o.maxDepth, o.load_states, o.load_infos, o.truncateData,
                                o.loadFieldParents);
  if (!o.flat_output) {
    std::cout << tree.JSON() << "\n";
    return;
  }
  // Root() is read while the local tree is still alive, which the raw pointers on the walk's stack
  // depend on.
  printTreeFlat(tree.Root());
}

// The output is always one JSON document here, since printTreeFlat is used by tree alone.
void runBackTree(const CLI::App& cmd, const shared::Args& args, const TreeOptions& o) {
  auto drv = shared::OpenDriver(cmd);
  if (!drv) return;
  auto rID = treeRoot(cmd, *drv, o.name, args);
  if (!rID) return;
  std::cout << dumpBackTree(*drv, *rID, o.maxDepth, o.load_states).JSON() << "\n";
}

struct PathsOptions {
  std::string name;
  int maxDepth = -1;
  bool show_types = false;
  bool cut_prefix = false;
};

// Returns one path for each leaf below item, each starting with prefix. For A with Next B and C it
// gives [A, B] and [A, C]; A alone is not a path of its own. Each level copies the path so far,
// and the recursion goes as deep as the longest path.
std::vector<Path> renderResourcePaths(const Path& prefix, bool showTypes, const modeldb::ResourcePathItem& item) {
  Path current = prefix;
  current.push_back(showTypes ? fmt::format("{} ({})", item.ID.String(), item.Type.String()) : item.ID.String());
  std::vector<Path> out;
  for (const modeldb::ResourcePathItem* next : item.Next) {
    auto sub = renderResourcePaths(current, showTypes, *next);
    out.insert(out.end(), std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
  }
  // A leaf returns one path, so out is empty only when Next is empty. The truncation mark is thus
  // added just at the end of a path, never in the middle.
  if (!out.empty()) return out;
  if (item.PathTruncated) current.push_back("...");
  return {current};
}

// Elements are joined in walk order, so [A, B] becomes "A <- B". printResourcePath searches for
// this exact separator, so a change here must be made there too.
std::string Join(const Path& p) {
  std::string s;
  for (size_t i = 0; i < p.size(); ++i) s += (i ? " <- " : "") + p[i];
  return s;
}

// prev starts empty for each item, so with cutPrefix the first line of a group shows its path in
// full.
void printResourcePath(const modeldb::ResourcePathItem& item, bool showTypes, bool cutPrefix) {
  Path prev;
  for (const Path& path : renderResourcePaths({}, showTypes, item)) {
    if (!cutPrefix) {
      std::cout << Join(path) << "\n";
      continue;
    }
    // Counts the leading elements shared with the line before. The comparison is on the rendered
    // text, types included when they are shown.
    size_t same = 0;
    while (same < path.size() && same < prev.size() && path[same] == prev[same]) ++same;
    // Blanking works on a copy, because prev must keep the real names for the next comparison.
    Path cut = path;
    for (size_t i = 0; i < same; ++i) cut[i] = std::string(cut[i].size(), ' ');
    // Blanked arrows keep every kept element in its column.
    std::string line = Join(cut);
    // The pattern needs two spaces before the arrow, which occurs after a blanked element, whose
    // last space joins the separator's own. After "AB <- C", the path "AB <- D" is first blanked
    // to "   <- D"; the match at position 1 is then cleared, leaving six spaces and D in its old
    // column.
    for (size_t pos = line.find("  <- "); pos != std::string::npos; pos = line.find("  <- ", pos + 5)) {
      line.replace(pos, 5, "     ");
    }
    std::cout << line << "\n";
    prev = path;
  }
}

// Goes straight to chooseResource, without the help text that treeRoot shows when neither a name
// nor an argument is given.
void runPaths(const CLI::App& cmd, const shared::Args& args, const PathsOptions& o) {
  auto drv = shared::OpenDriver(cmd);
  if (!drv) return;
  auto rID = chooseResource(*drv, o.name, args);
  if (!rID) return;
  auto paths = drv->ResourcePaths(kxctx::Context::Background(), *rID, o.maxDepth);
  if (!paths) {
    std::cerr << "Failed to load all paths leading to resource" << paths.error().Text();
    return;
  }
  // Each top item is a separate group, so prefixes are not cut across items.
  for (const modeldb::ResourcePathItem* item : paths->Items())
    printResourcePath(*item, o.show_types, o.cut_prefix);
}

// scan_fields selects where the referencing IDs come from; info and state only shape what is
// printed for each of them.
struct RefsOptions {
  std::string name;
  bool info = false;
  bool state = false;
  bool scan_fields = false;
};

// Gathers a sequence into a vector, all or nothing: an error drops the IDs found so far. The
// caller then sees an empty list, the same as for a resource without references, and only the
// message on standard error tells them apart.
std::vector<model::ResourceID> collect(modeldb::Sequence<model::ResourceID> seq, const char* message) {
  std::vector<model::ResourceID> out;
  kxerr::Error failed;
  // The callback can return only a bool, so the error is kept in a variable outside it and
  // reported after the walk.
  seq.Walk([&](const model::ResourceID& id, const kxerr::Error& err) {
    if (err) {
      failed = err;
      return false;
    }
    out.push_back(id);
    return true;
  });
  if (failed) {
    std::cerr << message << failed.Text();
    return {};
  }
  return out;
}

// Both finders return the same kind of list, so runFindRefs treats their results alike; they
// differ in the driver call and in the message for a failure.
std::vector<model::ResourceID> findAllRefsByRefCounters(const shared::Driver& drv, model::ResourceID target) {
  return collect(drv.ResourceReferences(kxctx::Context::Background(), target),
                 "Failed to get resource reference using ref counters: ");
}

std::vector<model::ResourceID> findAllRefsByScanningFields(const shared::Driver& drv, model::ResourceID target) {
  return collect(drv.ResourceReferencesFullScan(target),
                 "Failed to get resource reference using full fields list scan: ");
}

void runFindRefs(const CLI::App& cmd, const shared::Args& args, const RefsOptions& o) {
  auto drv = shared::OpenDriver(cmd);
  if (!drv) return;
  auto target = chooseResource(*drv, o.name, args);
  if (!target) return;
  auto ids = o.scan_fields ? findAllRefsByScanningFields(*drv, *target)
                           : findAllRefsByRefCounters(*drv, *target);
  for (model::ResourceID id : ids) {
    // An unset ID names no resource whose state could be loaded, so it is reported on standard
    // error and skipped before the lookups below.
    if (!id.IsSet()) {
      std::cerr << fmt::format("Resource {} is referenced by cache\n", kxfmt::Quote(target->String()));
      continue;
    }
    // A failed lookup ends the whole command, unlike the skip above. Resources printed in earlier
    // rounds stay printed.
    auto state = drv->GetResourceState(kxctx::Context::Background(), id);
    if (!state) {
      std::cerr << "Failed to get parent resource state: " << state.error().Text();
      return;
    }
    auto count = refCount(*drv, id);
    if (!count) {
      std::cerr << "Failed to get parent resource ref count: " << count.error().Text();
      return;
    }
    auto fields = listResourceFields(*drv, id);
    if (!fields) {
      std::cerr << "Failed to get field states: " << fields.error().Text();
      return;
    }
    printResourceState(id, *fields, *count, o.info, o.state, *state);
  }
}

}  // namespace

// The options are bound by reference and filled during the parse, after this function has
// returned. They live in a shared pointer that the action copies, so they last as long as the
// action does.
void addTreeCmd(CLI::App& group) {
  auto o = std::make_shared<TreeOptions>();
  CLI::App* cmd = shared::NewCommand(group, "tree", "Load full resources tree starting from the given resource", {},
                                     shared::MaximumNArgs(1),
                                     [o](CLI::App& c, const shared::Args& a) { runTree(c, a, *o); });
  cmd->add_option("--name", o->name, "Get resource by its name");
  cmd->add_flag("--load-states", o->load_states, "Attach resource and field states to tree dump");
  cmd->add_flag("--load-infos", o->load_infos, "Attach resource and field info to tree dump");
  cmd->add_option("--max-depth", o->maxDepth,
                  "Max depth to descend from the given root. Negative value disables the limit");
  cmd->add_option("--truncate-data", o->truncateData, "Truncate resource's data to given length in bytes");
  cmd->add_flag("--load-field-parents", o->loadFieldParents,
                "For field references, also add field parent resource's tree");
  cmd->add_flag("--flat-output", o->flat_output,
                "Provide tree as list of JSON objects instead of single tree JSON");
}

// Uses the same struct as tree but registers fewer options, so fields without an option here keep
// their defaults.
void addBackTreeCmd(CLI::App& group) {
  auto o = std::make_shared<TreeOptions>();
  CLI::App* cmd = shared::NewCommand(
      group, "back-tree", "Load full resources tree UP from the given resource (finding all refs to current resource)",
      {}, shared::MaximumNArgs(1), [o](CLI::App& c, const shared::Args& a) { runBackTree(c, a, *o); });
  cmd->add_option("--name", o->name, "Get resource by its name");
  cmd->add_flag("--load-states", o->load_states, "Attach resource and field states to tree dump");
  cmd->add_option("--max-depth", o->maxDepth,
                  "Max depth to ascend from the given resource. Negative value disables the limit");
}

// The resource can come from --name or from the one optional argument; runPaths passes both on.
void addPathsCmd(CLI::App& group) {
  auto o = std::make_shared<PathsOptions>();
  CLI::App* cmd = shared::NewCommand(group, "paths", "Find all paths leading to this resource", {},
                                     shared::MaximumNArgs(1),
                                     [o](CLI::App& c, const shared::Args& a) { runPaths(c, a, *o); });
  cmd->add_option("--name", o->name, "Get resource by its name");
  cmd->add_option("--max-depth", o->maxDepth,
                  "Max depth to go up detecting resource's path. Negative value disables the limit");
  cmd->add_flag("--show-types", o->show_types, "Show types of resources in the path");
  cmd->add_flag("--cut-prefix", o->cut_prefix,
                "Do not repeat resource IDs (and types) that are already shown in this path group");
}

// The same sharing of options with the action applies here: a plain local struct would be gone
// when the parse writes to it.
void addRefsCmd(CLI::App& group) {
  auto o = std::make_shared<RefsOptions>();
  CLI::App* cmd = shared::NewCommand(group, "refs", "Find all references to the resource", {},
                                     shared::MaximumNArgs(1),
                                     [o](CLI::App& c, const shared::Args& a) { runFindRefs(c, a, *o); });
  cmd->add_option("--name", o->name, "Get resource by its name");
  cmd->add_flag("--info", o->info, "Show ResourceInfo and FieldInfo in dump");
  cmd->add_flag("--state", o->state, "Show ResourceState and FieldState in dump (default)");
  cmd->add_flag("--scan-fields", o->scan_fields,
                "Instead of using ref counters table, scan all fields in DB to find references");
}

}  // namespace orvane::qxdbcli::command::cmd_resource
