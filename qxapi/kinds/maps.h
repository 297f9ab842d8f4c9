// Standard maps: structural (or ephemeral) resources without data that map
// names to other resources, one input per key set to the key's target. The
// controllers hand sets of named blobs, values and progress reports on
// through them; AddToMap also adds named inputs to resources that are not
// maps.
//
// Thread safety: every function runs on the thread that owns the transaction
// it is given and keeps no state.
#pragma once

#include <concepts>
#include <map>
#include <optional>
#include <string>

#include "qxapi/kinds/results.h"
#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/resource_view.h"
#include "qxapi/qxapi/tx_read.h"
#include "qxapi/qxapi/tx_views.h"
#include "util/kxerr/kxerr.h"

namespace orvane::kinds {

// The transaction view of the map writers.
using txCreateMap = qxapi::ITx;

// What a key can point at: a resource id, a field id, or any Reference.
template <class T>
concept MapTarget = qxapi::Referable<T> || std::same_as<T, qxapi::Reference>;

namespace detail {
template <MapTarget T>
qxapi::Reference mapTargetRef(const T& t) {
  if constexpr (std::same_as<T, qxapi::Reference>) {
    return t;
  } else {
    return t.Ref();
  }
}
}  // namespace detail

// Adds one input per entry (named by the key, set to its target) to mapID;
// with lock, locks the map's inputs after the last one. Only queues: a
// failure surfaces through the transaction.
template <MapTarget T>
void AddToMap(txCreateMap& tx, qxapi::ResourceID mapID, const std::map<std::string, T>& values,
              bool lock) {
  for (const auto& [key, target] : values) {
    qxapi::FieldID f = mapID.FieldID(key);
    tx.CreateField(f, qxapi::FieldTypeInput);
    tx.SetField(f, detail::mapTargetRef(target));
  }
  if (lock) tx.LockInputs(mapID);
}

namespace detail {
// The outputs of a new map locked, then its entries added.
template <MapTarget T>
qxapi::ResourceID fillNewMap(txCreateMap& tx, qxapi::ResourceID id,
                             const std::map<std::string, T>& resources, bool lockKeys) {
  tx.LockOutputs(id);
  AddToMap(tx, id, resources, lockKeys);
  return id;
}
}  // namespace detail

// Queues a structural map of rType without data, its outputs locked, with
// the entries of resources; lockKeys locks its inputs too. Returns the
// client-local id of the map at once.
template <MapTarget T>
qxapi::ResourceID CreateMap(txCreateMap& tx, const qxapi::ResourceType& rType,
                            const std::map<std::string, T>& resources, bool lockKeys) {
  return detail::fillNewMap(tx, tx.CreateStruct(rType, {}), resources, lockKeys);
}

// As CreateMap, with an ephemeral resource of rType.
template <MapTarget T>
qxapi::ResourceID CreateEphMap(txCreateMap& tx, const qxapi::ResourceType& rType,
                               const std::map<std::string, T>& resources, bool lockKeys) {
  return detail::fillNewMap(tx, tx.CreateEphemeral(rType, {}), resources, lockKeys);
}

// The map's inputs by name with the resource each holds now (0 while not
// resolved). rType empty (name and version) reads any type; otherwise the
// type must equal it. A map that cannot be read gives no map, no resource
// and the error; inputs in error give the map of the other inputs, the
// resource and one error joining a "field %q has error" per failed input
// (not permanent): the answer is partial, its entries meaningful beside
// that error.
Partial<RecordView<std::map<std::string, qxapi::ResourceID>, qxapi::StructuralResource>> GetMap(qxapi::IResourceRead& tx, const qxapi::ResourceType& rType, qxapi::ResourceID resourceID);

}  // namespace orvane::kinds
