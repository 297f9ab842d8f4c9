// Typed resource helpers: free functions with which controllers, the typed
// resource kinds and the template runtime work with resources of a known
// type inside a client transaction: check a type, read and check, create a
// resource from serialised data, write metadata, report an error on a
// resource and on its outputs, acknowledge and commit.
//
// The helpers that only read take IResourceRead; the others take any
// transaction view with the operations they use (TX: the client Tx, or one
// of its views IResourceWrite, IResourceMetadata and the wider ones). Writes
// are only queued on the transaction; their failures surface through it.
//
// Thread safety: every helper runs on the thread that owns the transaction
// and keeps no state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/notification.h"
#include "qxapi/qxapi/resource_view.h"
#include "qxapi/qxapi/tx_read.h"
#include "util/kxerr/kxerr.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::qxapi {

// A serialiser prepared in advance (readers.h makes them): the value is
// captured when it is made, the bytes are produced when it is called.
using DataMarshaler = std::function<kx::Result<std::string>()>;

// No error when names and versions are equal byte for byte; otherwise
// "resource %q has wrong resource type %q (%q expected)", matching
// ErrWrongResourceType and so ErrPermanent.
[[nodiscard]] kxerr::Error CheckType(ResourceID rID, const ResourceType& actualType, const ResourceType& desiredType);

// GetResource, then CheckType: the info of a resource of resourceType. A
// read failure is wrapped "failed to get %q resource"; a type mismatch is
// CheckType's error.
kx::Result<ResourceInfo> GetCheck(IResourceRead& tx, ResourceID resourceID,
                                  const ResourceType& resourceType, bool loadFields);
// As GetCheck; then the structural view
// (a value resource fails with its permanent wrong-kind error).
kx::Result<StructuralResource> GetCheckStructural(IResourceRead& tx, ResourceID resourceID,
                                                  const ResourceType& resourceType, bool loadFields);

namespace detail {
// The marshaler's bytes, or its failure made permanent and wrapped with
// the message filled with the type's text in double quotes.
kx::Result<std::string> serialize(const DataMarshaler& marshaler, const char* message, const ResourceType& rType);
}  // namespace detail

// Creation with serialised data: the marshaler is called once; a failure
// is a permanent error and nothing is queued; otherwise the creation is
// queued and the transaction's local id returned.
template <class TX>
kx::Result<ResourceID> CreateValue(TX& tx, const ResourceType& rType, const DataMarshaler& marshaler) {
  auto data = detail::serialize(marshaler, "failed to serialize data for value resource {}", rType);
  if (!data) return kx::Err(data.error());
  return tx.CreateValue(rType, {.Data = std::move(*data), .ErrorIfExists = false});
}
template <class TX>
kx::Result<ResourceID> CreateStruct(TX& tx, const ResourceType& rType, const DataMarshaler& marshaler) {
  auto data = detail::serialize(marshaler, "failed to serialize data for structural resource {}", rType);
  if (!data) return kx::Err(data.error());
  return tx.CreateStruct(rType, {.Data = std::move(*data)});
}
template <class TX>
kx::Result<ResourceID> CreateEphemeral(TX& tx, const ResourceType& rType, const DataMarshaler& marshaler) {
  auto data = detail::serialize(marshaler, "failed to serialize data for ephemeral resource {}", rType);
  if (!data) return kx::Err(data.error());
  return tx.CreateEphemeral(rType, {.Data = std::move(*data)});
}
template <class TX>
kx::Result<ResourceID> CreateSingleton(TX& tx, const ResourceType& rType, const DataMarshaler& marshaler) {
  auto data = detail::serialize(marshaler, "failed to serialize data for singleton resource {}", rType);
  if (!data) return kx::Err(data.error());
  return tx.CreateSingleton(rType, {.Data = std::move(*data), .ErrorIfExists = false});
}

// Queues ResourceKeyValueSet(rID, key, bytes). A marshaler failure is
// permanent, wrapped "failed to serialize metadata for resource %q", and
// writes nothing.
template <class TX>
[[nodiscard]] kxerr::Error SetMetadata(TX& tx, ResourceID rID, const std::string& key,
                                       const DataMarshaler& marshaler) {
  auto data = marshaler();
  if (!data) {
    return NewPermanentError(
        kxerr::Wrapf(data.error(), "failed to serialize metadata for resource {}", kxfmt::Quote(rID.String())));
  }
  tx.ResourceKeyValueSet(rID, key, std::move(*data));
  return {};
}

namespace detail {
[[noreturn]] void nilErrorFault(std::string_view function, std::string_view target);
std::string fieldIDsText(const std::vector<FieldID>& fieldIDs);
}  // namespace detail

// Makes an error resource from the error's text and queues it as the
// resource's error. REQUIRES: resourceErr is not nil (a fault
// "qxapi.SetErrorToResource(): attempt to set 'nil' error to resource %q").
template <class TX>
[[nodiscard]] kxerr::Error SetErrorToResource(TX& tx, ResourceID resourceID, const kxerr::Error& resourceErr) {
  if (!resourceErr) detail::nilErrorFault("SetErrorToResource", "resource " + kxfmt::Quote(resourceID.String()));
  auto errRID = tx.CreateError(std::string(resourceErr.Text()));
  if (!errRID) {
    return kxerr::Wrapf(errRID.error(), "failed to set error to resource {}", kxfmt::Quote(resourceID.String()));
  }
  tx.SetResourceError(resourceID, *errRID);
  return {};
}

// One error resource from the error's text, set on every field in order
// (an empty list still creates it). REQUIRES: fieldErr is not nil (a fault
// "qxapi.SetErrorToFields(): attempt to set 'nil' error to fields").
template <class TX>
[[nodiscard]] kxerr::Error SetErrorToFields(TX& tx, const kxerr::Error& fieldErr, const std::vector<FieldID>& fieldIDs) {
  if (!fieldErr) detail::nilErrorFault("SetErrorToFields", "fields");
  auto errRID = tx.CreateError(std::string(fieldErr.Text()));
  if (!errRID) return kxerr::Wrapf(errRID.error(), "failed to set error to fields: {}", detail::fieldIDsText(fieldIDs));
  for (const FieldID& f : fieldIDs) tx.SetFieldToError(f, *errRID);
  return {};
}

// Sets the error on the outputs that have no value yet. A resource given
// without its fields (or none) is read again with them ("failed to load
// fields" on failure); no outputs at all creates nothing.
template <class TX>
[[nodiscard]] kxerr::Error SetErrorToOutputs(TX& tx, ResourceID resourceID, const std::optional<ResourceInfo>& resource,
                                             const kxerr::Error& resourceErr) {
  std::optional<ResourceInfo> loaded;
  const ResourceInfo* info = resource ? &*resource : nullptr;
  if (info == nullptr || !info->AllFieldsLoaded) {
    auto got = tx.GetResource(resourceID, true);
    if (!got) return kxerr::Wrapf(got.error(), "failed to load fields");
    loaded = std::move(*got);
    info = &*loaded;
  }
  if (info->Outputs.empty()) return {};
  std::vector<FieldID> empty;
  for (const auto& [name, field] : info->Outputs) {
    if (field->ValueStatus == ValueStatusEmpty) empty.push_back(FieldID{name, info->ID});
  }
  return SetErrorToFields(tx, resourceErr, empty);
}

// The error on a resource that still exists and on its empty outputs (two
// error resources of the same text); nothing for a resource that is gone.
template <class TX>
[[nodiscard]] kxerr::Error SendError(TX& tx, ResourceID resourceID, const kxerr::Error& resourceErr) {
  auto exists = tx.ResourceExists(resourceID);
  if (!exists) return exists.error();
  if (!*exists) return {};
  if (auto err = SetErrorToResource(tx, resourceID, resourceErr)) return err;
  return SetErrorToOutputs(tx, resourceID, std::nullopt, resourceErr);
}

// Queues the acknowledgement of n when there is one with a subscription,
// then commits; Commit's error unchanged.
template <class TX>
[[nodiscard]] kxerr::Error AckAndCommit(TX& tx, const Notification* n) {
  if (n != nullptr && n->SubscriptionID != 0) tx.AckNotification(n->SubscriptionID, n->EventID);
  return tx.Commit();
}

}  // namespace orvane::qxapi
