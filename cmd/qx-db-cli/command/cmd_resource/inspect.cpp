// get, kv, metadata and names: single resources, their key-value stores and
// the name index.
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
#include "cmd/qx-db-cli/command/shared/parse.h"
#include "platform/model/indexes.h"
#include "util/kxctx/kxctx.h"

namespace orvane::qxdbcli::command::cmd_resource {
namespace {

// One background context is built on first use and lent by reference to the driver calls below, so
// the commands here put no deadline or cancellation of their own on a read.
const kxctx::Context& Bg() {
  static const kxctx::Context kCtx = kxctx::Context::Background();
  return kCtx;
}

// A line of standard input with its line end must fit in this many bytes.
constexpr size_t kMaxInputLine = 65536;

// With both flags left off, newCliResourceState falls back to showing the state, so the defaults
// here still print something.
struct GetOptions {
  std::string name;
  bool info = false;
  bool state = false;
};

// Gathers state, reference count and fields first and prints last, so a failure in any of the
// reads leaves standard output empty. A resource without a counter record is no failure: refCount
// turns that into 0, and the printed record then has no RefCount.
void runGet(const CLI::App& cmd, const shared::Args& args, const GetOptions& o) {
  auto drv = shared::OpenDriver(cmd);
  if (!drv) return;
  auto rID = chooseResource(*drv, o.name, args);
  if (!rID) return;
  auto state = drv->GetResourceState(Bg(), *rID);
  if (!state) {
    std::cerr << "Failed to get resource state: " << state.error().Text();
    return;
  }
  auto count = refCount(*drv, *rID);
  if (!count) {
    std::cerr << "Failed to get resource ref count: " << count.error().Text();
    return;
  }
  auto fields = listResourceFields(*drv, *rID);
  if (!fields) {
    std::cerr << "Failed to get field states: " << fields.error().Text();
    return;
  }
  printResourceState(*rID, *fields, *count, o.info, o.state, *state);
}

// The IDs of standard input, one a line; false after a reported failure.
bool readIDs(std::vector<model::ResourceID>& out) {
  std::string line;
  while (true) {
    line.clear();
    // An int, not a char, so that EOF stays distinct from a byte of value 255. It lives outside
    // the inner loop because its last value tells, further down, whether the line ended at a
    // newline or at the end of input.
    int c;
    // Tells the end of input from an empty line. After "7\n" the next pass reads EOF at once, any
    // stays false and the list is complete; a bare "\n" sets any and goes on to the parser as an
    // empty ID.
    bool any = false;
    while ((c = std::cin.get()) != EOF) {
      any = true;
      if (c == '\n') break;
      line.push_back(static_cast<char>(c));
      // The newline is not stored but counts towards the limit: 65535 bytes plus the newline make
      // 65536 and pass, while the 65536th stored byte fails at once. The test sits inside the loop
      // so that an endless line cannot grow the buffer.
      if (line.size() >= kMaxInputLine) {
        std::cerr << "Failed to read resource IDs from stdin: token too long\n";
        return false;
      }
    }
    if (!any) return true;
    // Accepts input with CRLF line ends. One carriage return is dropped, and it has already
    // counted towards the limit.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto id = shared::ParseRID(line);
    if (!id) {
      std::cerr << fmt::format("Failed to parse rID {}: {}\n", line, id.error().Text());
      return false;
    }
    out.push_back(*id);
    // A last line without a newline is still parsed and kept; reading stops here rather than
    // asking the ended stream again.
    if (c == EOF) return true;
  }
}

// Collects the IDs first, then dumps their key-value pairs. A non-empty name wins over the
// arguments, so a "-" given beside it reads nothing from standard input.
void runKV(const CLI::App& cmd, const shared::Args& args, const std::string& name) {
  auto drv = shared::OpenDriver(cmd);
  if (!drv) return;
  std::vector<model::ResourceID> ids;
  if (!name.empty()) {
    auto id = drv->GetResourceID(Bg(), model::ResourceName(name));
    if (!id) {
      std::cerr << fmt::format("Failed to get resource ID by name {}: {}\n", name, id.error().Text());
      return;
    }
    ids.push_back(*id);
  } else if (args.empty()) {
    std::cerr << "Resource name or ID is required. If you want to provide resource IDs via stdin, use '-'\n";
    return;
  } else if (args[0] == "-") {
    // The whole input is parsed before anything is printed, so one bad line means no output even
    // for the good IDs before it.
    if (!readIDs(ids)) return;
  } else {
    auto id = shared::ParseRID(args[0]);
    if (!id) {
      std::cerr << fmt::format("Failed to parse rID {}: {}\n", args[0], id.error().Text());
      return;
    }
    ids.push_back(*id);
  }
  // IDs are handled in input order and duplicates are dumped again. No heading separates one
  // resource from the next. A failure here ends the command, but pairs already written stay on
  // standard output.
  for (model::ResourceID rID : ids) {
    auto it = drv->ListResourceMeta(Bg(), rID);
    if (!it) {
      std::cerr << "Failed to get resource meta: " << it.error().Text();
      return;
    }
    for (; (*it)->Valid(); (*it)->Next()) {
      auto k = (*it)->Key();
      if (!k) {
        std::cerr << "Failed to get metadata key: " << k.error().Text();
        return;
      }
      auto v = (*it)->Value();
      if (!v) {
        std::cerr << fmt::format("Failed to get value of metadata key {}: {}\n", *k, v.error().Text());
        return;
      }
      // The value's bytes go out unescaped, so a value that holds newlines spans several lines.
      std::cout << *k << ": " << std::string(v->begin(), v->end()) << "\n";
    }
  }
}

void runMetadata(const CLI::App& cmd, const shared::Args& args) {
  auto drv = shared::OpenDriver(cmd);
  if (!drv) return;
  // ExactArgs(1) at registration is what makes at(0) valid here.
  auto rID = shared::ParseRID(args.at(0));
  if (!rID) {
    std::cerr << "Failed to parse rID argument: " << rID.error().Text();
    return;
  }
  auto it = drv->ListResourceMeta(Bg(), *rID);
  if (!it) {
    std::cerr << "Failed to get resource metadata iterator: " << it.error().Text();
    return;
  }
  // Stays false when the iterator yields no entry, so that an empty store gets a message of its
  // own instead of silence.
  bool printed = false;
  for (; (*it)->Valid(); (*it)->Next()) {
    auto k = (*it)->Key();
    if (!k) {
      std::cerr << "Failed to read resource metadata key: " << k.error().Text();
      return;
    }
    auto v = (*it)->Value();
    if (!v) {
      std::cerr << "Failed to read resource metadata value: " << v.error().Text();
      return;
    }
    std::cerr << *k << ": " << std::string(v->begin(), v->end()) << "\n";
    printed = true;
  }
  if (!printed) std::cerr << "No metadata records found for resource " << rID->String() << "\n";
}

void runNames(const CLI::App& cmd, const shared::Args&) {
  auto drv = shared::OpenDriver(cmd);
  if (!drv) return;
  // Unlike ListResourceMeta, this call hands back the iterator itself rather than a result to
  // test, so errors show up at the key and value reads.
  auto it = drv->ListResourceNames(Bg());
  for (; it->Valid(); it->Next()) {
    auto k = it->Key();
    if (!k) {
      std::cerr << "Failed to parse resource name: " << k.error().Text();
      return;
    }
    auto v = it->Value();
    if (!v) {
      std::cerr << "Failed to parse resource ID: " << v.error().Text();
      return;
    }
    // One JSON object a line, written as it is read: a later entry that fails to parse ends the
    // listing but leaves the earlier lines in place.
    kxjson::Json j = kxjson::Json::object();
    j["name"] = k->String();
    j["rID"] = v->String();
    std::cout << shared::Json(j) << "\n";
  }
}

}  // namespace

void addGetCmd(CLI::App& group) {
  // CLI11 writes the parsed options into this object after this function has returned. The
  // callback's copy of the pointer keeps it alive until then, so a local GetOptions would leave
  // dangling references.
  auto o = std::make_shared<GetOptions>();
  // At most one argument is accepted, and none is fine for the parser; chooseResource reports the
  // case where neither a name nor an ID was given.
  CLI::App* cmd = shared::NewCommand(group, "get", "Get resource record from DB", {}, shared::MaximumNArgs(1),
                                     [o](CLI::App& c, const shared::Args& a) { runGet(c, a, *o); });
  cmd->add_option("--name", o->name, "Get resource by its name");
  cmd->add_flag("--info", o->info, "Show ResourceInfo and FieldInfo in dump");
  cmd->add_flag("--state", o->state, "Show ResourceState and FieldState in dump (default)");
}

void addKVCmd(CLI::App& group) {
  // Shared with the callback for the same reason as the options of get: the parser fills the
  // string in later.
  auto name = std::make_shared<std::string>();
  CLI::App* cmd = shared::NewCommand(group, "kv", "Get resource's KV from DB", {}, shared::MaximumNArgs(1),
                                     [name](CLI::App& c, const shared::Args& a) { runKV(c, a, *name); });
  cmd->add_option("--name", *name, "Get resource by its name");
}

void addMetadataCmd(CLI::App& group) {
  shared::NewCommand(group, "metadata", "Read resource's metadata", {}, shared::ExactArgs(1), runMetadata);
}

void addNamesCmd(CLI::App& group) {
  shared::NewCommand(group, "names", "List resource names from DB", {}, shared::NoArgs(), runNames);
}

}  // namespace orvane::qxdbcli::command::cmd_resource
