// The small pieces every resource kind stands on: JSON coding whose failures
// are permanent, readers of a resource's fields, the report of an error onto
// a resource, the usage lock of a resource, and the typed JSON value
// resource ValueV1.
//
// Includes the JSON record coder: only code that codes kind records
// includes this header.
// Thread safety: every function runs on the thread that owns the
// transaction it is given and keeps no state; the package values are built
// during static initialisation and only read afterwards.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "qxapi/kinds/results.h"
#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/json_record.h"
#include "qxapi/qxapi/notification.h"
#include "qxapi/qxapi/readers.h"
#include "qxapi/qxapi/resource_view.h"
#include "qxapi/qxapi/tx_read.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxerr/kxerr.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::kinds {

// The metadata key of a resource's usage lock; its value is the holder's id
// as a JSON number.
inline constexpr std::string_view kLockedByKey = "locks/used-by";

// v in the fixed JSON form; an encoding failure is permanent.
template <class T>
kx::Result<std::string> marshalJSON(const T& v) {
  std::string out;
  if (auto err = qxapi::EncodeJsonValue(out, v)) return kx::Err(qxapi::NewPermanentError(err));
  return out;
}

// data decoded into v; a decoding failure is permanent.
template <class T>
[[nodiscard]] kxerr::Error unmarshalJSON(std::string_view data, T& v) {
  return qxapi::NewPermanentError(qxapi::DecodeJson(data, v));
}

// A marshaller of a copy of v, called by the creators before they send.
template <class T>
qxapi::DataMarshaler defaultMarshaler(T v) {
  return [v = std::move(v)]() { return marshalJSON(v); };
}

// The settings of the kinds that carry none: an empty map, and its JSON text
// "{}".
extern const std::map<std::string, std::string> emptyValue;
extern const std::string emptyValueBinary;

// The coders of a "json/object" value that holds one JSON string.
qxapi::DataMarshaler MarshalStringV1(std::string v);
kx::Result<std::string> UnmarshalStringV1(std::string_view data);

// A field getter: a field of an already-read resource by name; a missing
// name fails with an error matching qxapi::ErrFieldNotExists.
using FieldGetter = std::function<kx::Result<qxapi::FieldValuePtr>(std::string_view)>;

// The resource with all its fields: r itself without a request when its
// fields are all loaded, else read again. A failed read gives its error
// unchanged.
kx::Result<qxapi::StructuralResource> loadResourceFields(
    qxapi::IResourceRead& tx, qxapi::ResourceID id,
    const std::optional<qxapi::StructuralResource>& r);

// The field's value id: 0 for a missing or empty field. A getter failure is
// wrapped "failed to read field %q"; a field in error gives its stored error
// wrapped "field %q has error", made permanent.
kx::Result<qxapi::ResourceID> getFieldValueOptional(qxapi::IResourceRead& tx,
                                                    const FieldGetter& getter,
                                                    std::string_view name);
// As getFieldValueOptional, but no value is "field %q is empty", matching
// qxapi::ErrFieldIsEmpty (retryable: the field may still be filled).
kx::Result<qxapi::ResourceID> getFieldValue(qxapi::IResourceRead& tx, const FieldGetter& getter,
                                            std::string_view name);
// True when the field has a value or an error; a missing field is false
// without error.
kx::Result<bool> isFieldSet(const FieldGetter& getter, std::string_view name);

// Reports resErr on a resource that still exists and on its empty outputs
// (nothing for one that is gone), then acknowledges n when it has a
// subscription and commits. A failed report is returned at once, without
// acknowledging or committing; otherwise the commit's error.
template <class TX>
[[nodiscard]] kxerr::Error SendError(TX& tx, qxapi::ResourceID id, const kxerr::Error& resErr,
                                     const qxapi::Notification* n) {
  if (auto err = qxapi::SendError(tx, id, resErr)) return err;
  return qxapi::AckAndCommit(tx, n);
}

// Takes the usage lock of toLock for lockHolderID. needCommit is true when
// the lock was written in tx: it exists once tx commits. Held by this holder
// already (or a holder of 0): false, nothing written. Held by another: an
// error matching qxapi::ErrAlreadyLocked. Every error is wrapped "cannot
// lock resource".
template <class TX>
kx::Result<bool> LockResource(TX& tx, qxapi::ResourceID toLock, qxapi::ResourceID lockHolderID) {
  auto needCommit = qxapi::LockResourceUsage(tx, toLock, std::string(kLockedByKey), lockHolderID);
  if (!needCommit) return kx::Err(kxerr::Wrap(needCommit.error(), "cannot lock resource"));
  return needCommit;
}

// ValueV1 is a JSON value resource decoded as T.
template <class T>
class ValueV1 {
 public:
  ValueV1() = default;
  ValueV1(qxapi::ResourceID id, T value) : id_(id), value_(std::move(value)) {}
  qxapi::ResourceID ID() const { return id_; }
  const T& Value() const { return value_; }

 private:
  qxapi::ResourceID id_;
  T value_{};
};

// With rInfo: its type checked against rType and its data decoded, no
// request. Without: the value resource read by id and decoded, no type
// check. The value comes with the view it was read from. A decoding failure
// is permanent ("failed to parse resource data").
template <class T>
kx::Result<RecordView<ValueV1<T>, qxapi::ValueResource>> GetValueV1(
    qxapi::IResourceRead& tx, const qxapi::ResourceType& rType, qxapi::ResourceID rID,
    const std::optional<qxapi::ValueResource>& rInfo) {
  if (rInfo) {
    auto v = qxapi::CheckParse(tx, rInfo->Info(), rType, qxapi::DefaultUnmarshaler<T>);
    if (!v) return kx::Err(v.error());
    return RecordView<ValueV1<T>, qxapi::ValueResource>{ValueV1<T>(rInfo->ID(), std::move(*v)),
                                                        rInfo};
  }
  auto got = qxapi::GetParseValue(tx, rID, qxapi::DefaultUnmarshaler<T>);
  if (!got) return kx::Err(got.error());
  const qxapi::ResourceID id = got->view ? got->view->ID() : rID;
  return RecordView<ValueV1<T>, qxapi::ValueResource>{ValueV1<T>(id, std::move(got->record)),
                                                      std::move(got->view)};
}

}  // namespace orvane::kinds
