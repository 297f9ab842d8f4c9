/*
 * Loads a resource's fields, builds the JSON record that stands for the resource, and works out
 * which resource a command names. listResourceFields supplies the field list, newCliResourceState
 * combines it with the state, and printResourceState writes the result as one line. The functions
 * share no state and take the driver or the loaded data from the caller. Read errors go back as
 * results, while chooseResource writes its own message and returns nothing.
 */
#include "cmd/qx-db-cli/command/cmd_resource/record.h"

#include <iostream>
#include <map>
#include <string>

#include "cmd/qx-db-cli/command/shared/output.h"
#include "cmd/qx-db-cli/command/shared/parse.h"
#include "platform/db/storage.h"
#include "platform/model/field_info.h"
#include "platform/model/indexes.h"
#include "platform/model/resource_info.h"
#include "platform/modeldb/publish.h"
#include "util/kxctx/kxctx.h"

namespace orvane::qxdbcli::command::cmd_resource {
namespace {

using kxjson::Json;

// The printed forms are written with their object keys in sorted order, as
// the records' encoder writes a map.
Json Sorted(const Json& j) {
  if (j.is_object()) {
    // The map does the sorting. It points into j instead of copying, which holds because j
    // outlives this block.
    std::map<std::string, const Json*> members;
    for (auto it = j.begin(); it != j.end(); ++it) members[it.key()] = &it.value();
    Json out = Json::object();
    for (const auto& [k, v] : members) out[k] = Sorted(*v);
    return out;
  }
  // Elements keep their order, as it carries meaning; just the objects inside them are sorted.
  if (j.is_array()) {
    Json out = Json::array();
    for (const auto& e : j) out.push_back(Sorted(e));
    return out;
  }
  return j;
}

}  // namespace

kx::Result<FieldStates> listResourceFields(const shared::Driver& drv, model::ResourceID rID) {
  auto it = drv.ListResourceFields(kxctx::Context::Background(), rID);
  FieldStates out;
  for (; it->Valid(); it->Next()) {
    auto k = it->Key();
    if (!k) {
      // The iterator is closed on each way out of this function, the early error returns included.
      it->Close();
      return kx::Err(k.error());
    }
    auto v = it->Value();
    if (!v) {
      it->Close();
      return kx::Err(v.error());
    }
    out.emplace_back(std::move(*k), std::move(*v));
  }
  // Read before Close, while the iterator is still open. An error here discards the fields already
  // gathered, so a caller does not take a partial list for a full one.
  kxerr::Error err = it->Err();
  it->Close();
  if (err) return kx::Err(err);
  return out;
}

Json newCliResourceState(model::ResourceID rID, const FieldStates& fields, uint64_t refCount, bool showInfo,
                         bool showState, const model::ResourceState& state) {
  if (!showInfo && !showState) showState = true;
  Json fieldList = Json::array();
  for (const auto& [fid, fs] : fields) {
    Json f = Json::object();
    f["ID"] = fid.String();
    if (showInfo) {
      auto info = fs.ToFieldInfo(fid, state.Features());
      // A field whose info cannot be derived gets a null Info, and the rest of the record is still
      // built.
      f["Info"] = info ? Sorted(modeldb::detail::PublishFieldInfo(*info)) : Json();
    }
    if (showState) f["State"] = Sorted(modeldb::detail::PublishFieldState(fs));
    fieldList.push_back(std::move(f));
  }
  // This object does not pass through Sorted, so its keys are added in alphabetical order by hand:
  // Fields, ID, Info, RefCount, State. A new key belongs at its sorted place.
  Json r = Json::object();
  r["Fields"] = std::move(fieldList);
  r["ID"] = rID.String();
  if (showInfo) r["Info"] = Sorted(modeldb::detail::PublishResourceInfo(state.ToResourceInfo(rID), false));
  if (refCount != 0) r["RefCount"] = refCount;
  if (showState) r["State"] = Sorted(modeldb::detail::PublishResourceState(state, false));
  return r;
}

void printResourceState(model::ResourceID rID, const FieldStates& fields, uint64_t refCount, bool showInfo,
                        bool showState, const model::ResourceState& state) {
  std::cout << shared::Json(newCliResourceState(rID, fields, refCount, showInfo, showState, state)) << "\n";
}

std::optional<model::ResourceID> chooseResource(const shared::Driver& drv, const std::string& name,
                                                const std::vector<std::string>& args) {
  // The name takes precedence; an ID argument given beside it is ignored without being parsed.
  if (!name.empty()) {
    auto id = drv.GetResourceID(kxctx::Context::Background(), model::ResourceName(name));
    if (!id) {
      std::cerr << "Failed to get resource ID by name: " << id.error().Text();
      return std::nullopt;
    }
    return *id;
  }
  if (args.empty()) {
    std::cerr << "Specify --name or provide resource ID as 1st arg";
    return std::nullopt;
  }
  auto id = shared::ParseRID(args[0]);
  if (!id) {
    std::cerr << "Failed to parse rID argument: " << id.error().Text();
    return std::nullopt;
  }
  return *id;
}

kx::Result<uint64_t> refCount(const shared::Driver& drv, model::ResourceID rID) {
  auto n = drv.GetResourceRefCount(kxctx::Context::Background(), rID);
  // A missing key alone becomes 0. Other errors are passed on, so a failed read is not mistaken
  // for a resource without references.
  if (!n && kxerr::Is(n.error(), db::ErrKeyNotFound)) return uint64_t{0};
  return n;
}

}  // namespace orvane::qxdbcli::command::cmd_resource
