// The database routes of the debug server: the statistics text, the raw
// dump, the structured dump of chosen tables and the resource tree.
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include "util/kxhttp/message.h"

#include "cmd/orvane/debug.h"
#include "cmd/orvane/raw_dump.h"
#include "platform/modeldb/driver.h"
#include "platform/modeldb/publish.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxjson/json.h"

namespace orvane::server {

namespace {

using kxjson::Json;

// The tree is held in memory before it is written: these bound it, and a
// request may only lower them.
constexpr int kMaxTreeDataSize = 524288;
constexpr int kMaxTreeResources = 100000;

// Writes the body of a streamed answer; a client that went away makes the
// writes fail, which the dumps ignore.
using Writer = std::function<void(std::string_view)>;

// The status and content type go out before the first body byte; the body
// is produced by fill on the server's thread, streamed as it comes.
void Stream(kxhttp::Response& res, int status, const char* contentType,
            std::function<void(const Writer&)> fill) {
  res.status = status;
  res.set_chunked_content_provider(contentType,
                                   [fill = std::move(fill)](size_t, kxhttp::DataSink& sink) {
                                     bool open = true;
                                     fill([&](std::string_view data) {
                                       if (open && !data.empty())
                                         open = sink.write(data.data(), data.size());
                                     });
                                     sink.done();
                                     return true;
                                   });
}

// ---- structured dump ----

// Writes one record as {"table":..,"key":..,"value":..} and a line feed.
void dumpStructuredRecord(const Writer& w, std::string_view table, const std::string& key,
                          const Json& value) {
  Json rec = Json::object();
  rec["table"] = std::string(table);
  rec["key"] = key;
  rec["value"] = value;
  std::string line = kxjson::Encode(rec);
  line.push_back('\n');
  w(line);
}

Json FieldInfoJSON(const std::optional<model::FieldInfo>& info) {
  return info ? modeldb::detail::PublishFieldInfo(*info) : Json(nullptr);
}

// The notification's members in their declaration order; the payload is
// never stored, so a stored record always shows it as null.
Json NotificationJSON(const model::Notification& n) {
  Json summary = nullptr;
  if (const auto& s = n.Summary()) {
    summary = Json::object();
    Json events = Json::object();
    for (const auto& kind : model::kResourceEventKinds)
      events[std::string(kind.name)] = (*s).*kind.flag;
    summary["ResourceEvents"] = events;
    if (s->FieldChanges) {
      Json changes = Json::object();
      for (const auto& [id, change] : *s->FieldChanges) {
        Json c = Json::object();
        c["Old"] = FieldInfoJSON(change.Old);
        c["New"] = FieldInfoJSON(change.New);
        changes[id.String()] = c;
      }
      summary["FieldChanges"] = changes;
    } else {
      summary["FieldChanges"] = nullptr;
    }
    summary["ResourceType"] = s->ResourceType.String();
    summary["ResourceID"] = s->ResourceID.String();
  }
  Json j = Json::object();
  j["summary"] = summary;
  j["payload"] = nullptr;
  j["matchedFilterName"] = n.FilterName().String();
  j["matchedFilterID"] = n.FilterID().String();
  j["id"] = n.ID().String();
  j["flags"] = (n.IsBlocking() ? model::notificationFlagBlocking : 0) |
               (n.NeedsPayload() ? model::notificationFlagNeedsPayload : 0);
  j["systemEventID"] = n.SystemEventID().String();
  return j;
}

// One table's listing, record by record; the first failed read ends it
// with the dumper's message around the cause.
template <class ListingPtr, class KeyText, class ValueJSON>
kxerr::Error dumpListing(const kxctx::Context& ctx, ListingPtr it, const Writer& w,
                         std::string_view table, std::string_view message, KeyText keyText,
                         ValueJSON valueJSON) {
  kxerr::Error failed;
  for (; it->Valid(); it->Next()) {
    if (ctx.Done()) {
      failed = ctx.Err();
      break;
    }
    auto k = it->Key();
    if (!k) {
      failed = k.error();
      break;
    }
    auto v = it->Value();
    if (!v) {
      failed = v.error();
      break;
    }
    dumpStructuredRecord(w, table, keyText(*k), valueJSON(*v));
  }
  if (!failed) failed = it->Err();
  it->Close();
  return failed ? kxerr::Wrap(failed, message) : kxerr::Error{};
}

using Dumper =
    std::function<kxerr::Error(const kxctx::Context&, const modeldb::Driver&, const Writer&)>;

kxerr::Error dumpTxInfos(const kxctx::Context& ctx, const modeldb::Driver& d, const Writer& w) {
  return dumpListing(
      ctx, d.ListTxInfos(ctx), w, "Transaction", "failed to dump tx info",
      [](uint64_t id) { return fmt::format("0x{:X}", id); },
      [](const model::TxInfo& info) {
        auto j = kxjson::ParseJson(info.MarshalJSON());
        return j ? *j : Json(info.MarshalJSON());
      });
}

kxerr::Error dumpResourceNames(const kxctx::Context& ctx, const modeldb::Driver& d,
                               const Writer& w) {
  return dumpListing(
      ctx, d.ListResourceNames(ctx), w, "ResourceName", "failed to dump resource names",
      [](const model::ResourceName& n) { return std::string(n.String()); },
      [](const model::ResourceID& id) { return Json(id.String()); });
}

kxerr::Error dumpResources(const kxctx::Context& ctx, const modeldb::Driver& d, const Writer& w) {
  return dumpListing(
      ctx, d.ListResourceStates(ctx), w, "ResourceState", "failed to dump resource state",
      [](const model::ResourceID& id) { return id.String(); },
      [](const model::ResourceState& s) {
        return modeldb::detail::PublishResourceState(s, false);
      });
}

kxerr::Error dumpFields(const kxctx::Context& ctx, const modeldb::Driver& d, const Writer& w) {
  return dumpListing(
      ctx, d.ListFieldStates(ctx), w, "FieldState", "failed to dump field state",
      [](const model::FieldID& id) { return id.String(); },
      [](const model::FieldState& s) { return modeldb::detail::PublishFieldState(s); });
}

kxerr::Error dumpNotifications(const kxctx::Context& ctx, const modeldb::Driver& d,
                               const Writer& w) {
  return dumpListing(
      ctx, d.ListNotifications(ctx), w, "Notification", "failed to dump notifications",
      [](const model::NotificationID& id) { return id.String(); }, NotificationJSON);
}

const std::map<std::string, std::vector<Dumper>>& dumpTablesMap() {
  static const auto* m = new std::map<std::string, std::vector<Dumper>>{
      {"ResourceName", {dumpResourceNames}},
      {"ResourceState", {dumpResources}},
      {"FieldState", {dumpFields}},
      {"Transaction", {dumpTxInfos}},
      {"Notification", {dumpNotifications}},
      {"", {dumpTxInfos, dumpResourceNames, dumpResources, dumpFields, dumpNotifications}},
  };
  return *m;
}

void dumpAvailableTablesList(kxhttp::Response& res) {
  Json names = Json::array();
  for (const auto& [name, _] : dumpTablesMap()) {
    if (!name.empty()) names.push_back(name);
  }
  res.status = 202;
  res.set_content(kxjson::Encode(names), "application/json");
}

void dumpTables(const kxctx::Context& ctx, const DriverSource& core, kxhttp::Response& res,
                const std::vector<Dumper>& dumpers) {
  Stream(res, 202, "application/json", [ctx, core, &dumpers](const Writer& w) {
    const modeldb::Driver driver = core();
    for (const auto& dump : dumpers) {
      if (kxerr::Error err = dump(ctx, driver, w)) {
        w(err.Text());
        return;
      }
    }
  });
}

void handleState(const kxctx::Context& ctx, const DriverSource& core, const kxhttp::Request& req,
                 kxhttp::Response& res) {
  if (req.has_param("tables")) {
    dumpAvailableTablesList(res);
    return;
  }
  const std::string table = req.get_param_value("table");
  const auto& tables = dumpTablesMap();
  auto found = tables.find(table);
  if (found == tables.end()) {
    res.status = 404;
    res.set_content(
        fmt::format(
            "table with name {} not found in DB dunp settings. It either not exists, or it is not "
            "possible to dump it through this method\n",
            kxfmt::Quote(table)),
        "text/plain; charset=utf-8");
    return;
  }
  dumpTables(ctx, core, res, found->second);
}

// ---- resource tree ----

// The members keep the names the request's arguments are known by.
// NOLINTBEGIN(readability-identifier-naming)
struct resourceTreeArgs {
  bool showHelp = false;
  std::optional<model::ResourceID> rootID;
  std::string rootName;
  int depth = -1;
  int truncateData = kMaxTreeDataSize;
  bool dumpStates = false;
  bool dumpInfo = false;
  bool loadFieldParents = false;

  kxerr::Error parse(const kxhttp::Params& params);
};
// NOLINTEND(readability-identifier-naming)

// The first value of a parameter; an empty one counts as absent.
std::string firstValue(const kxhttp::Params& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

// A decimal signed 32-bit number, failing as the number parser words it.
kx::Result<int> parseInt32(const std::string& s) {
  int v = 0;
  std::string_view text = s;
  if (text.starts_with('+')) text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec == std::errc::result_out_of_range && end == text.data() + text.size()) {
    return tl::unexpected(
        kxerr::Newf("strconv.ParseInt: parsing {}: value out of range", kxfmt::Quote(s)));
  }
  if (s.empty() || ec != std::errc() || end != text.data() + text.size() ||
      (text.starts_with('-') && s[0] == '+')) {
    return tl::unexpected(
        kxerr::Newf("strconv.ParseInt: parsing {}: invalid syntax", kxfmt::Quote(s)));
  }
  return v;
}

kxerr::Error resourceTreeArgs::parse(const kxhttp::Params& params) {
  if (params.empty() || params.count("help") > 0) {
    showHelp = true;
    return {};
  }
  const std::string id = firstValue(params, "id");
  const std::string name = firstValue(params, "name");
  if (id.empty() && name.empty()) {
    return kxerr::New(
        "one of 'id' or 'name' parameters are requored for dumping tree. The tree has to have root "
        "to start from");
  }
  if (!id.empty() && !name.empty()) {
    return kxerr::New(
        "'id' and 'name' parameters cannot be used simultaneously: only one root can be selected "
        "for tree loading");
  }
  rootName = name;
  if (!id.empty()) {
    auto parsed = model::ParseResourceID(id);
    if (!parsed) {
      return kxerr::Wrap(parsed.error(),
                         "'id' parameter has wrong format and cannot be parsed as resource ID");
    }
    rootID = *parsed;
  }
  if (const std::string d = firstValue(params, "depth"); !d.empty()) {
    auto v = parseInt32(d);
    if (!v) return kxerr::Wrap(v.error(), "failed to parse 'depth' option");
    depth = *v;
  }
  if (const std::string t = firstValue(params, "truncateData"); !t.empty()) {
    auto v = parseInt32(t);
    if (!v) return kxerr::Wrap(v.error(), "failed to parse 'truncateData' option");
    if (*v > kMaxTreeDataSize)
      return kxerr::Newf("'truncateData' option maximum value is {}", kxfmt::Quote("512KiB"));
    // A negative length would show every resource's data in full, lifting
    // the very bound that keeps a tree request from exhausting memory.
    if (*v < 0) return kxerr::New("'truncateData' option cannot be negative");
    truncateData = *v;
  }
  dumpStates = params.count("dumpStates") > 0;
  dumpInfo = params.count("dumpInfo") > 0;
  loadFieldParents = params.count("loadFieldParents") > 0;
  return {};
}

void sendHTTPJsonError(kxhttp::Response& res, const kxerr::Error& err) {
  Json body = Json::object();
  body["Error"] = std::string(err.Text());
  res.status = 400;
  res.body = kxjson::Encode(body);
}

std::string treeHelpText() {
  return fmt::format(
      "\nDump resource tree rooted at given resource.\n"
      "The server loads the entire tree into memory before it writes JSON, so the tree is "
      "limited:\n"
      "  - the maximum data size to be added to the resource in a tree is limited to {};\n"
      "  - the maximum amount of resources to be shown in a tree is limited to {}.\n"
      "You can reduce these limits with parameters, but cannot increase them.\n"
      "\n"
      "Available parameters:\n"
      "  id                (required, one of 'id' or 'name') ID of the root resource, e.g. "
      "RG:0x12\n"
      "  name              (required, one of 'id' or 'name') resource name; the root is the "
      "resource it points to\n"
      "  help              (optional) show this help\n"
      "  depth             (optional) limit of the tree depth; deeper fields are marked "
      "TreeTruncated\n"
      "  truncateData      (optional) bytes of data shown per resource; defaults to and cannot "
      "exceed 512KiB;\n"
      "                    0 removes the data\n"
      "  dumpStates        (optional) add each resource's and field's stored state\n"
      "  dumpInfo          (optional) add each resource's and field's information as the API gives "
      "it\n"
      "  loadFieldParents  (optional) for a field reference, also load the tree of the referenced "
      "field's parent\n"
      "                    resource\n",
      "512KiB", kMaxTreeResources);
}

void sendHelpMessage(kxhttp::Response& res) {
  res.status = 418;
  res.set_content(treeHelpText(), "text/plain");
}

void handleTree(const kxctx::Context& ctx, const DriverSource& core, const kxhttp::Request& req,
                kxhttp::Response& res) {
  resourceTreeArgs args;
  if (kxerr::Error err = args.parse(req.params)) {
    sendHTTPJsonError(res, err);
    return;
  }
  if (args.showHelp) {
    sendHelpMessage(res);
    return;
  }
  const modeldb::Driver driver = core();
  model::ResourceID root;
  if (!args.rootName.empty()) {
    auto id = driver.GetResourceID(ctx, model::ResourceName(args.rootName));
    if (!id) {
      sendHTTPJsonError(
          res, kxerr::Wrap(id.error(), "failed to determine tree root ID by resource name"));
      return;
    }
    root = *id;
  } else {
    root = *args.rootID;
  }
  auto tree = driver.DumpTree(ctx, root, args.depth, kMaxTreeResources, args.dumpStates,
                              args.dumpInfo, args.truncateData, args.loadFieldParents);
  if (!tree) {
    sendHTTPJsonError(res, tree.error());
    return;
  }
  res.status = 200;
  res.set_content(tree->JSON(), "application/json");
}

}  // namespace

void initDBDumpHandlers(Router& router, const kxctx::Context& ctx, DriverSource core) {
  AddAnyMethod(router, "/db/stats", [core](const kxhttp::Request&, kxhttp::Response& res) {
    res.status = 200;
    res.set_content(core().Stats(), "text/plain");
  });
  AddAnyMethod(router, "/db/state",
               [ctx, core](const kxhttp::Request& req, kxhttp::Response& res) {
                 handleState(ctx, core, req, res);
               });
  AddAnyMethod(router, "/db/state_raw",
               [ctx, core](const kxhttp::Request&, kxhttp::Response& res) {
                 Stream(res, 202, "text/tab-separated-values", [ctx, core](const Writer& w) {
                   // A failed read is already in the body as its trailer; the status is
                   // out and cannot change.
                   (void)WriteRawDump(ctx, core(), w);
                 });
               });
  AddAnyMethod(router, "/db/resource/tree",
               [ctx, core](const kxhttp::Request& req, kxhttp::Response& res) {
                 handleTree(ctx, core, req, res);
               });
}

}  // namespace orvane::server
