// The key-value operations of a stream's transaction handle: the metadata
// store of a resource, the store of a registered controller, and the API
// features that a controller registers.
#include <fmt/format.h>

#include "platform/core/apiserver/errors.h"
#include "platform/core/apiserver/guards.h"
#include "platform/core/apiserver/sync_tx.h"
#include "platform/model/convert/convert.h"
#include "qxapiproto/api.pb.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::core::apiserver {

namespace {

namespace pb = ::Velmorin::QX;

// Carries string keys and values between client requests and the byte stores of the engine
// transaction. Resource operations open their store through resourceStore, and the writing ones
// through writableResourceStore, which adds the refusal in a read-only transaction; controller
// operations open theirs directly by type name. A store's failure is wrapped with the resource
// identifier or the controller type, while a failure to resolve a client identifier returns bare.
// API features take another path: they are checked, converted and handed to the engine as one
// list.
db::Encoded encoded(std::string_view s) {
  return db::Encoded(db::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Copies the bytes, so the string outlives the view. The length comes from the view, so zero bytes
// inside a value are kept.
std::string text(db::ByteView v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); }

// The value of key, or none when it is not stored.
kx::Result<std::optional<std::string>> readIfExists(interfaces::ikv::Storage& store, std::string_view key) {
  std::string value;
  // The value is copied inside the callback, and the empty error it returns reports success to the
  // store.
  auto found = store.GetValueIfExists(encoded(key), [&](db::ByteView v) {
    value = text(v);
    return kxerr::Error();
  });
  if (!found) return kx::Err(found.error());
  // A missing key and an empty value stay distinct: an entry stored with zero bytes is found and
  // gives an optional holding an empty string, a missing key gives an optional holding nothing.
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>(std::move(value));
}

// Shared by the set, set-flag and delete operations. The placeholder takes the quoted persistent
// identifier.
constexpr std::string_view kResourceSetContext = "cannot set a value to a resource's {} key-value store";
constexpr std::string_view kResourceGetContext = "cannot get a value from a resource's {} key-value store";

// Applies the context with the resource's persistent identifier.
kxerr::Error inResourceContext(const kxerr::Error& err, std::string_view context, model::ResourceID rid) {
  // Success passes through, so callers can hand over a store call's result without testing it.
  if (!err) return {};
  // The context is a run-time argument, so fmt cannot check it during compilation; a new context
  // must have one placeholder, for the identifier.
  return kxerr::Wrapf(err, fmt::runtime(context), kxfmt::Q{rid.String()});
}

}  // namespace

kx::Result<std::shared_ptr<interfaces::ikv::Storage>> syncTx::resourceStore(model::ResourceID id,
                                                                         model::ResourceID& rid) {
  auto g = lids.Get(id);
  if (!g) return kx::Err(g.error());
  // Assigned before the store is opened, so that a failure to open it still leaves rid set.
  // Callers rely on this to tell the two failures apart.
  rid = *g;
  return t->ResourceMetadata(rid, {.ResolveDuplicates = false});
}

kx::Result<std::shared_ptr<interfaces::ikv::Storage>> syncTx::writableResourceStore(model::ResourceID id,
                                                                                 model::ResourceID& rid) {
  // Resolution comes first: an unknown identifier is reported as such even in a read-only
  // transaction, and rid is already set when ErrReadOnly is returned.
  auto store = resourceStore(id, rid);
  if (!store) return store;
  // The stores write to the storage transaction directly, which takes a write
  // in a read-only transaction for a programming error.
  if (t->LLTx().IsReadOnly()) return kx::Err(interfaces::itx::ErrReadOnly);
  return store;
}

kxerr::Error syncTx::resourceKeyValueSet(model::ResourceID id, const std::string& key, const std::string& value) {
  model::ResourceID rid;
  auto store = writableResourceStore(id, rid);
  // With an unknown local identifier rid is unset and the map's error returns as it is. With a
  // known one in a read-only transaction rid is set, and ErrReadOnly gains the context naming the
  // resource.
  if (!store) return rid.IsSet() ? inResourceContext(store.error(), kResourceSetContext, rid) : store.error();
  return inResourceContext((*store)->SetValue(encoded(key), encoded(value)), kResourceSetContext, rid);
}

kx::Result<std::string> syncTx::resourceKeyValueGet(model::ResourceID id, const std::string& key) {
  model::ResourceID rid;
  auto store = resourceStore(id, rid);
  if (!store) {
    return kx::Err(rid.IsSet() ? inResourceContext(store.error(), kResourceGetContext, rid) : store.error());
  }
  auto v = readIfExists(**store, key);
  kxerr::Error err;
  if (!v) {
    err = v.error();
  } else if (!*v) {
    // Absence is turned into an error here and then wrapped like a read failure, first with the
    // key and then with the resource.
    err = ErrMetadataKeyNotExist;
  } else {
    // The first dereference opens the result, the second the optional; both were tested above.
    return std::move(**v);
  }
  return kx::Err(inResourceContext(kxerr::Wrapf(err, "cannot get value of {} from KV", kxfmt::Q{key}),
                                   kResourceGetContext, rid));
}

kx::Result<std::optional<std::string>> syncTx::resourceKeyValueGetIfExists(model::ResourceID id,
                                                                           const std::string& key) {
  constexpr std::string_view kContext = "cannot get a value (if it's exists) from a resource's {} key-value store";
  model::ResourceID rid;
  auto store = resourceStore(id, rid);
  if (!store) return kx::Err(rid.IsSet() ? inResourceContext(store.error(), kContext, rid) : store.error());
  auto v = readIfExists(**store, key);
  if (!v) {
    return kx::Err(
        inResourceContext(kxerr::Wrapf(v.error(), "cannot get value of {} from KV", kxfmt::Q{key}), kContext, rid));
  }
  // A missing key is a success here: the empty optional goes to the caller as it is.
  return v;
}

kxerr::Error syncTx::resourceKeyValueSetFlag(model::ResourceID id, const std::string& key, bool value) {
  model::ResourceID rid;
  auto store = writableResourceStore(id, rid);
  if (!store) return rid.IsSet() ? inResourceContext(store.error(), kResourceSetContext, rid) : store.error();
  // Follows the steps of resourceKeyValueSet, but leaves the encoding of the flag to the store.
  return inResourceContext((*store)->SetFlag(encoded(key), value), kResourceSetContext, rid);
}

kx::Result<bool> syncTx::resourceKeyValueGetFlag(model::ResourceID id, const std::string& key) {
  model::ResourceID rid;
  auto store = resourceStore(id, rid);
  if (!store) {
    return kx::Err(rid.IsSet() ? inResourceContext(store.error(), kResourceGetContext, rid) : store.error());
  }
  auto v = (*store)->GetFlag(encoded(key));
  // Tests whether the read succeeded, not the flag: a stored false returns here as well.
  if (v) return v;
  kxerr::Error err = v.error();
  // Only an absent key gains the second identity, ErrMetadataKeyNotExist; other errors get the
  // key's name instead. Both then take the resource context below.
  if (kxerr::Is(err, db::ErrKeyNotFound)) {
    // A new node over the storage's error: a mixin made of the shared error
    // value itself would be changed in place for every holder.
    err = kxerr::Mixin(kxerr::WithMessage(err, std::string(err.Text())), ErrMetadataKeyNotExist);
  } else {
    err = kxerr::Wrapf(err, "cannot get value of {} from KV", kxfmt::Q{key});
  }
  return kx::Err(inResourceContext(err, kResourceGetContext, rid));
}

kx::Result<bool> syncTx::resourceKeyValueGetFlagIfExists(model::ResourceID id, const std::string& key) {
  model::ResourceID rid;
  auto store = resourceStore(id, rid);
  if (!store) {
    return kx::Err(rid.IsSet() ? inResourceContext(store.error(), kResourceGetContext, rid) : store.error());
  }
  auto v = (*store)->GetFlagOptional(encoded(key));
  // As above, this tests the read and not the flag. ErrMetadataKeyNotExist is not added on this
  // path; what GetFlagOptional answers is passed on.
  if (v) return v;
  return kx::Err(inResourceContext(kxerr::Wrapf(v.error(), "cannot get value of {} from KV", kxfmt::Q{key}),
                                   kResourceGetContext, rid));
}

kxerr::Error syncTx::resourceKeyValueDelete(model::ResourceID id, const std::string& key) {
  model::ResourceID rid;
  auto store = writableResourceStore(id, rid);
  if (!store) return rid.IsSet() ? inResourceContext(store.error(), kResourceSetContext, rid) : store.error();
  // The outcome for a key that is not stored is whatever the store's Delete reports.
  return inResourceContext((*store)->Delete(encoded(key)), kResourceSetContext, rid);
}

kx::Result<std::unique_ptr<db::PrefixIterator>> syncTx::resourceKeyValueList(model::ResourceID id,
                                                                             const std::string& startFrom) {
  constexpr std::string_view kContext = "cannot list resource's {} key-value store";
  model::ResourceID rid;
  auto store = resourceStore(id, rid);
  if (!store) return kx::Err(rid.IsSet() ? inResourceContext(store.error(), kContext, rid) : store.error());
  // The empty prefix takes in the whole store; startFrom only sets the position. With keys a, c
  // and e and a startFrom of b, the first entry is c.
  auto it = (*store)->PrefixIterator(db::Empty());
  if (auto err = it->Seek(encoded(startFrom))) {
    // The caller never receives this iterator, so it has to be closed here. On success that duty
    // passes to the caller.
    it->Close();
    return kx::Err(inResourceContext(err, kContext, rid));
  }
  return it;
}

namespace {

// The controller's counterpart of inResourceContext, with the same rule of one placeholder. The
// type name comes straight from the request, so it can be named in each error, even when the store
// cannot be opened.
kxerr::Error inControllerContext(const kxerr::Error& err, std::string_view context, const std::string& type) {
  if (!err) return {};
  return kxerr::Wrapf(err, fmt::runtime(context), kxfmt::Q{type});
}

}  // namespace

kxerr::Error syncTx::controllerKeyValueSet(const std::string& controllerType, const std::string& key,
                                           const std::string& value) {
  constexpr std::string_view kContext = "cannot set a value to a controller's {} key-value store";
  auto store = t->ControllerMetadata(model::ControllerType(controllerType));
  if (!store) return inControllerContext(store.error(), kContext, controllerType);
  // Needed for the same reason as in writableResourceStore: it must stand before SetValue, which
  // would otherwise write in a read-only transaction.
  if (t->LLTx().IsReadOnly()) return inControllerContext(interfaces::itx::ErrReadOnly, kContext, controllerType);
  return inControllerContext((*store)->SetValue(encoded(key), encoded(value)), kContext, controllerType);
}

kx::Result<std::string> syncTx::controllerKeyValueGet(const std::string& controllerType, const std::string& key) {
  constexpr std::string_view kContext = "cannot get a value from a controller's {} key-value store";
  auto store = t->ControllerMetadata(model::ControllerType(controllerType));
  if (!store) return kx::Err(inControllerContext(store.error(), kContext, controllerType));
  std::string value;
  // GetValue reports no separate "found" result, so the outcome is either a value or an error;
  // controllerKeyValueGetIfExists is the variant that can answer with nothing.
  kxerr::Error err = (*store)->GetValue(encoded(key), [&](db::ByteView v) {
    value = text(v);
    return kxerr::Error();
  });
  if (!err) return value;
  return kx::Err(inControllerContext(kxerr::Wrapf(err, "cannot get value {} from kv", kxfmt::Q{key}), kContext,
                                     controllerType));
}

kx::Result<std::optional<std::string>> syncTx::controllerKeyValueGetIfExists(const std::string& controllerType,
                                                                             const std::string& key) {
  constexpr std::string_view kContext = "cannot get a value (if it's exists) from a controller's {} key-value store";
  auto store = t->ControllerMetadata(model::ControllerType(controllerType));
  if (!store) return kx::Err(inControllerContext(store.error(), kContext, controllerType));
  // Uses the same helper as the resource variant, so empty and missing values differ in the same
  // way.
  auto v = readIfExists(**store, key);
  if (!v) {
    return kx::Err(inControllerContext(kxerr::Wrapf(v.error(), "cannot get value {} from kv", kxfmt::Q{key}),
                                       kContext, controllerType));
  }
  return v;
}

kxerr::Error syncTx::replaceAPIFeatures(const google::protobuf::RepeatedPtrField<pb::API::ResourceAPIFeature>& features) {
  std::vector<model::ResourceAPIFeature> list;
  list.reserve(features.size());
  for (const auto& f : features) {
    // Each endpoint is checked before the single engine call after the loop: if the third of three
    // is malformed, the first two are not registered either. The error returns unwrapped.
    if (auto err = checkEndpoint(f.endpoint())) return err;
    list.push_back(model::convert::ResourceAPIFeatureToModel(&f));
  }
  // The features themselves name the controllers, so an empty list names none; clearAPIFeatures is
  // the way to empty one controller's set.
  return t->ReplaceAPIFeatures(list);
}

kxerr::Error syncTx::clearAPIFeatures(const std::string& controllerType) {
  return t->ClearAPIFeatures(model::ControllerType(controllerType));
}

}  // namespace orvane::core::apiserver
