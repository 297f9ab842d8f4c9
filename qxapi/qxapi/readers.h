// Generic typed readers: the serialisers that turn a record into the bytes
// a typed resource stores (DefaultMarshaler, RawMarshaler) and back
// (DefaultUnmarshaler), and the reads that fetch a resource or a metadata
// entry, check its type and decode it in one call with uniform error texts.
// The typed resource kinds and the controllers call them with their own
// record types (json_record.h says how a record gives its JSON form).
//
// Thread safety: the readers run on the thread that owns the transaction
// and keep no state; the serialisers are pure.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/json_record.h"
#include "qxapi/qxapi/record_view.h"
#include "qxapi/qxapi/resource_view.h"
#include "qxapi/qxapi/tx_read.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxerr/kxerr.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::qxapi {

// Decodes bytes into a new T.
template <class T>
using DataUnmarshaler = std::function<kx::Result<T>(std::string_view)>;

// Encodes a copy of v in the fixed JSON form (json_record.h); an encoding
// failure is permanent.
template <class T>
DataMarshaler DefaultMarshaler(T v) {
  return [v = std::move(v)]() -> kx::Result<std::string> {
    std::string out;
    if (auto err = EncodeJsonValue(out, v)) return kx::Err(NewPermanentError(err));
    return out;
  };
}

// Returns data unchanged: bytes that are already encoded.
DataMarshaler RawMarshaler(std::string data);

// Decodes JSON into a new zero T: keys match exactly or else without regard
// to letter case, unknown keys are skipped, a member of the wrong type fails
// the decoding; malformed or empty input fails. Every failure is permanent.
template <class T>
kx::Result<T> DefaultUnmarshaler(std::string_view data) {
  T v{};
  if (kxerr::Error err = DecodeJson(data, v)) return kx::Err(NewPermanentError(err));
  return v;
}

namespace detail {
template <class U>
using unmarshaledType =
    typename std::decay_t<decltype(std::declval<U&>()(std::string_view()))>::value_type;

// The unmarshaler's failure wrapped "failed to parse resource data", permanent.
kxerr::Error parseError(const kxerr::Error& err);

inline const ResourceType& typeOf(const ResourceInfo& r) { return r.Type; }
inline const ResourceType& typeOf(const ValueResource& r) { return r.Type(); }
inline const std::optional<std::string>& dataOf(const ResourceInfo& r) { return r.Data; }
inline const std::optional<std::string>& dataOf(const ValueResource& r) { return r.Data(); }

// The resource got, decoded by unmarshaler; a decoding failure is parseError.
template <class T, class View, class U>
kx::Result<RecordView<T, View>> parseView(View got, U& unmarshaler) {
  auto v = unmarshaler(std::string_view(dataOf(got).value_or("")));
  if (!v) return kx::Err(parseError(v.error()));
  return RecordView<T, View>{std::move(*v), std::move(got)};
}
}  // namespace detail

// GetResource(resourceID, false), then decodes its data; no type check.
// The record comes with the info; a read failure is returned unchanged.
template <class U, class T = detail::unmarshaledType<U>>
kx::Result<RecordView<T, ResourceInfo>> GetParseData(IResourceRead& tx, ResourceID resourceID,
                                                     U&& unmarshaler) {
  auto info = tx.GetResource(resourceID, false);
  if (!info) return kx::Err(info.error());
  return detail::parseView<T>(std::move(*info), unmarshaler);
}

// As GetParseData through GetValue: a resource of another kind fails there.
template <class U, class T = detail::unmarshaledType<U>>
kx::Result<RecordView<T, ValueResource>> GetParseValue(IResourceRead& tx, ResourceID resourceID,
                                                       U&& unmarshaler) {
  auto value = tx.GetValue(resourceID);
  if (!value) return kx::Err(value.error());
  return detail::parseView<T>(std::move(*value), unmarshaler);
}

// Checks the type of a resource already read and decodes its data; sends no
// request. Errors are wrapped "cannot check and parse type %q, id %q".
template <class U, class T = detail::unmarshaledType<U>>
kx::Result<T> CheckParse(IResourceRead& tx, const ResourceInfo& resource,
                         const ResourceType& desiredType, U&& unmarshaler) {
  (void)tx;  // the resource is already read: nothing is asked of the transaction
  auto wrap = [&](const kxerr::Error& err) {
    return kxerr::Wrapf(err, "cannot check and parse type {}, id {}", kxfmt::Quote(desiredType.String()),
                        kxfmt::Quote(resource.ID.String()));
  };
  if (auto err = CheckType(resource.ID, resource.Type, desiredType)) return kx::Err(wrap(err));
  auto v = unmarshaler(std::string_view(resource.Data.value_or("")));
  if (!v) return kx::Err(wrap(detail::parseError(v.error())));
  return v;
}

namespace detail {
template <class View, class U, class T, class Read>
kx::Result<RecordView<T, View>> checkParseRead(ResourceID resourceID,
                                              const ResourceType& resourceType, U& unmarshaler,
                                              Read&& read) {
  auto wrap = [&](const kxerr::Error& err) {
    return kxerr::Wrapf(err, "cannot get check and parse type {}, id {}", kxfmt::Quote(resourceType.String()),
                        kxfmt::Quote(resourceID.String()));
  };
  auto got = read();
  if (!got) return kx::Err(wrap(kxerr::Wrapf(got.error(), "failed to get resource from platform")));
  if (auto err = CheckType(resourceID, typeOf(*got), resourceType)) return kx::Err(wrap(err));
  auto parsed = parseView<T>(std::move(*got), unmarshaler);
  if (!parsed) return kx::Err(wrap(parsed.error()));
  return parsed;
}
}  // namespace detail

// GetResource(resourceID, loadFields), type check, decode; the record comes
// with the info. Every error is wrapped "cannot get check and parse type %q,
// id %q"; a read failure first "failed to get resource from platform".
template <class U, class T = detail::unmarshaledType<U>>
kx::Result<RecordView<T, ResourceInfo>> GetCheckParse(IResourceRead& tx, ResourceID resourceID,
                                                      const ResourceType& resourceType,
                                                      bool loadFields, U&& unmarshaler) {
  return detail::checkParseRead<ResourceInfo, U, T>(resourceID, resourceType, unmarshaler,
                                                   [&] { return tx.GetResource(resourceID, loadFields); });
}

// GetCheckParse through GetValue; loadFields is not used.
template <class U, class T = detail::unmarshaledType<U>>
kx::Result<RecordView<T, ValueResource>> GetCheckParseValue(IResourceRead& tx,
                                                            ResourceID resourceID,
                                                            const ResourceType& resourceType,
                                                            bool loadFields, U&& unmarshaler) {
  (void)loadFields;  // a value resource is always read without its fields
  return detail::checkParseRead<ValueResource, U, T>(resourceID, resourceType, unmarshaler,
                                                    [&] { return tx.GetValue(resourceID); });
}

// ResourceKeyValueGet(rID, key), decoded. A read failure, a missing entry
// included (it still matches ErrMetadataDoesNotExist), is wrapped "failed to
// get %q metadata from resource %q"; a decoding failure is permanent and
// wrapped "failed to deserialize metadata %q of resource %q as JSON".
// TX is a transaction view with the metadata operations (IResourceMetadata).
template <class TX, class U, class T = detail::unmarshaledType<U>>
kx::Result<T> GetMetadata(TX& tx, ResourceID rID, const std::string& key, U&& unmarshaler) {
  auto bytes = tx.ResourceKeyValueGet(rID, key);
  if (!bytes) {
    return kx::Err(kxerr::Wrapf(bytes.error(), "failed to get {} metadata from resource {}",
                                kxfmt::Quote(key), kxfmt::Quote(rID.String())));
  }
  auto v = unmarshaler(std::string_view(*bytes));
  if (!v) {
    return kx::Err(NewPermanentError(
        kxerr::Wrapf(v.error(), "failed to deserialize metadata {} of resource {} as JSON",
                     kxfmt::Quote(key), kxfmt::Quote(rID.String()))));
  }
  return v;
}

// GetMetadata where a missing entry is no value and no error.
template <class TX, class U, class T = detail::unmarshaledType<U>>
kx::Result<std::optional<T>> GetMetadataOptional(TX& tx, ResourceID rID, const std::string& key,
                                                 U&& unmarshaler) {
  auto v = GetMetadata(tx, rID, key, std::forward<U>(unmarshaler));
  if (!v) {
    if (kxerr::Is(v.error(), ErrMetadataDoesNotExist)) return std::optional<T>();
    return kx::Err(v.error());
  }
  return std::optional<T>(std::move(*v));
}

// The usage lock of resourceToLock: its metadata entry lockKey holds the id
// of the holder as a JSON number (all 64 bits, exactly). Already held by
// lockBy (or free and lockBy 0): false, nothing written. Held by another: an
// error matching ErrAlreadyLocked. Free: lockBy is written in the caller's
// transaction and the result is true; the lock holds once that transaction
// commits. TX is a view with the metadata operations.
template <class TX>
kx::Result<bool> LockResourceUsage(TX& tx, ResourceID resourceToLock, const std::string& lockKey,
                                   ResourceID lockBy) {
  auto found = GetMetadataOptional(tx, resourceToLock, lockKey, DefaultUnmarshaler<ResourceID>);
  if (!found) {
    return kx::Err(kxerr::Wrapf(found.error(), "failed to read lock {} value from {}",
                                kxfmt::Quote(lockKey), kxfmt::Quote(resourceToLock.String())));
  }
  const ResourceID holder = found->value_or(ResourceID());  // a missing entry reads as holder 0
  if (holder == lockBy) return false;
  if (!holder.IsEmpty()) {
    return kx::Err(kxerr::Mixin(
        kxerr::Newf("resource {} already is locked by {}", kxfmt::Quote(resourceToLock.String()),
                    kxfmt::Quote(holder.String())),
        ErrAlreadyLocked));
  }
  if (auto werr = SetMetadata(tx, resourceToLock, lockKey, DefaultMarshaler(lockBy))) {
    return kx::Err(
        kxerr::Wrapf(werr, "failed to lock resource {}", kxfmt::Quote(resourceToLock.String())));
  }
  return true;
}

}  // namespace orvane::qxapi
