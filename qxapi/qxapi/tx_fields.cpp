// The transaction operations on single fields, and the resources built from
// them: dummies that let a field refer to a value indirectly, future fields
// that follow a field before it exists, and dynamic maps.
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/tx_ops.h"
#include "qxapi/qxapi/wire.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxjson/canonical.h"

namespace orvane::qxapi {

namespace {

// The two fields of a linking resource. What is set in "resource" gets followed, and "result"
// stands for what is found there, so callers set the first and refer to the second.
const std::string kResourceField = "resource";
const std::string kResultField = "result";
const std::string kDummyValueField = "value";

// The settings of a linking resource: {"<nameKey>":<name>,"fieldType":<type>},
// in this key order. Nothing here can fail to encode: a text that is not
// UTF-8 is written with replacement characters.
std::string linkSettings(std::string_view nameKey, std::string_view name, FieldType type) {
  std::string out = "{";
  kxjson::AppendString(out, nameKey);
  out.push_back(':');
  kxjson::AppendString(out, name);
  out += ",\"fieldType\":";
  out += type.MarshalJSON();
  out.push_back('}');
  return out;
}

}  // namespace

// Sends the request with no receiver for the answer, as the other void operations here do. The
// call returning therefore does not mean that the server has accepted it.
void Tx::CreateField(const FieldID& fieldID, FieldType fieldType) {
  ClientMessage req;
  auto* r = req.mutable_field_create();
  r->set_type(static_cast<::Velmorin::QX::Base::FieldType>(fieldType.Value()));
  detail::setFieldRef(r->mutable_id(), fieldID);
  sendWithSettable(std::move(req), nullptr);
}

kx::Result<Field> Tx::GetField(const FieldID& field) {
  ClientMessage req;
  detail::setFieldRef(req.mutable_field_get()->mutable_field(), field);
  // ErrFieldNotExists is not of the not-fatal class: a missing field also
  // ends the transaction.
  return detail::awaitAnswer<Field>(
      *this, std::move(req), [](const ServerMessage& m) { return newFieldFromAPI(m.field_get().field()); },
      {{grpc::StatusCode::NOT_FOUND, ErrFieldNotExists}});
}

// A field that is not set is no error: the result is then the empty ID, which callers have to test
// for. An error held by the field comes back as a permanent error, while a failed read is passed
// on as it is.
kx::Result<ResourceID> Tx::GetFieldValue(const FieldID& field) {
  auto f = GetField(field);
  if (!f) return kx::Err(f.error());
  if (f->HasError()) {
    return kx::Err(NewPermanentError(kxerr::Wrapf(GetError(f->Error), "field {} has error", kxfmt::Quote(field.String()))));
  }
  return f->Value;
}

// The one return value covers two cases: the read itself failed, or the field holds an error. Only
// the second is made permanent here. No error means the field holds none, whether or not it has a
// value.
kxerr::Error Tx::GetFieldError(const FieldID& field) {
  auto f = GetField(field);
  if (!f) return f.error();
  if (!f->HasError()) return {};
  return NewPermanentError(kxerr::Wrapf(GetError(f->Error), "field {}", kxfmt::Quote(field.String())));
}

// Has a request of its own because GetField would end the transaction on a missing field.
kx::Result<bool> Tx::FieldExists(const FieldID& fieldID) {
  ClientMessage req;
  detail::setFieldRef(req.mutable_field_exists()->mutable_field(), fieldID);
  return detail::awaitAnswer<bool>(*this, std::move(req),
                                   [](const ServerMessage& m) { return m.field_exists().exists(); });
}

void Tx::SetField(const FieldID& field, const Reference& val) {
  ClientMessage req;
  auto* r = req.mutable_field_set();
  detail::setFieldRef(r->mutable_field(), field);
  // The resource part wins when both are present: a reference with resource 3 and a field "out" is
  // sent as resource 3 alone.
  if (!val.R.IsEmpty()) {
    r->mutable_value()->set_resource_id(val.R.Uint64());
  } else {
    // Neither part sends resource 0, which the server refuses.
    detail::setFieldRef(r->mutable_value(), val.F);
  }
  sendWithSettable(std::move(req), nullptr);
}

void Tx::SetFieldToField(const FieldID& field, const FieldID& value) { SetField(field, value.Ref()); }

void Tx::SetFieldToResource(const FieldID& field, ResourceID value) { SetField(field, value.Ref()); }

// The error has to be a resource already; SetFieldToErrorMessage makes one from a text first.
void Tx::SetFieldToError(const FieldID& field, ResourceID errResourceID) {
  ClientMessage req;
  detail::setFieldRef(req.mutable_field_set_error()->mutable_field(), field);
  req.mutable_field_set_error()->set_err_resource_id(errResourceID.Uint64());
  sendWithSettable(std::move(req), nullptr);
}

kxerr::Error Tx::SetFieldToErrorMessage(const FieldID& field, const std::string& message) {
  // The error resource has to come first, since the next request names its ID. If it cannot be
  // made, the field is left untouched. An empty result does not confirm that the field was set, as
  // that request is not waited for.
  auto errRID = CreateError(message);
  if (!errRID) return errRID.error();
  SetFieldToError(field, *errRID);
  return {};
}

// The field stays and loses its value, so GetFieldValue gives the empty ID afterwards.
void Tx::ResetField(const FieldID& field) {
  ClientMessage req;
  detail::setFieldRef(req.mutable_field_reset()->mutable_field(), field);
  sendWithSettable(std::move(req), nullptr);
}

void Tx::RemoveField(const FieldID& fieldID) {
  ClientMessage req;
  detail::setFieldRef(req.mutable_field_remove()->mutable_field(), fieldID);
  sendWithSettable(std::move(req), nullptr);
}

// Gives the field to set first and the field to refer to second. One request is sent; both field
// IDs are formed here from the ID of the new link, so they can be used in later requests at once.
std::pair<FieldID, FieldID> Tx::CreateFutureFieldID(FieldType fieldType, const std::string& fieldName,
                                                    bool structural) {
  std::string data = linkSettings("fieldName", fieldName, fieldType);
  const ResourceType& type = detail::builtinType<qxapiproto::GetFieldV1Type>();
  // Both kinds take the same settings. Only the chosen branch runs, so the text is moved once.
  ResourceID link = structural ? CreateStruct(type, CreateStructOptions{std::move(data)})
                               : CreateEphemeral(type, CreateEphemeralOptions{std::move(data)});
  return {link.FieldID(kResourceField), link.FieldID(kResultField)};
}

FieldID Tx::GetFutureFieldByResource(ResourceID target, FieldType fType, const std::string& fName, bool structural) {
  auto [watcher, future] = CreateFutureFieldID(fType, fName, structural);
  SetField(watcher, target.Ref());
  return future;
}

// The target may be the result of another future field, which is how ResolveFutureOutputsChain
// joins its links.
FieldID Tx::GetFutureFieldByField(const FieldID& target, FieldType fType, const std::string& fName,
                                  bool structural) {
  auto [watcher, future] = CreateFutureFieldID(fType, fName, structural);
  SetField(watcher, target.Ref());
  return future;
}

// Follows output names one after another, each link watching the result of the link before. For
// "a", "b", "c" it creates links 1 to 3, sets 2 to the result of 1 and 3 to the result of 2, and
// returns the watcher of 1 with the result of 3: 2n-1 requests. The first watcher is left for the
// caller to set. Without names both IDs are empty.
std::pair<FieldID, FieldID> Tx::ResolveFutureOutputsChain(bool structural, const std::vector<std::string>& fieldNames) {
  FieldID first;
  FieldID last;
  for (size_t i = 0; i < fieldNames.size(); ++i) {
    auto [watcher, future] = CreateFutureFieldID(FieldTypeOutput, fieldNames[i], structural);
    if (i == 0) {
      first = watcher;
    } else {
      SetField(watcher, last.Ref());
    }
    // Has to follow the SetField above, which still needs the result of the previous link.
    last = future;
  }
  return {first, last};
}

std::pair<FieldID, FieldID> Tx::CreateDynamicMap(FieldType fieldType, const std::string& fieldPrefix) {
  ResourceID link = CreateEphemeral(detail::builtinType<qxapiproto::CreateMapV1Type>(),
                                    CreateEphemeralOptions{linkSettings("prefixName", fieldPrefix, fieldType)});
  return {link.FieldID(kResourceField), link.FieldID(kResultField)};
}

ResourceID Tx::SetDummy(const FieldID& field, const std::optional<Reference>& val) {
  ResourceID dummy = CreateEphemeral(detail::builtinType<qxapiproto::DummyV1Type>(), CreateEphemeralOptions{});
  // The order counts: the field has to exist before LockInputs closes the set of inputs. The lock
  // does not stop the field from being given its value, which happens last.
  CreateField(dummy.FieldID(kDummyValueField), FieldTypeInput);
  LockInputs(dummy);
  LockOutputs(dummy);
  SetField(field, dummy.Ref());
  // Without a value the dummy's field stays empty, and the caller can set it later through the
  // returned ID.
  if (val) SetField(dummy.FieldID(kDummyValueField), *val);
  return dummy;
}

// Takes a reference either to the dummy itself, which costs one read, or to a field that holds the
// dummy, which costs two. A dummy whose value is not set gives the empty ID without an error.
kx::Result<ResourceID> Tx::GetDummyValue(const std::optional<Reference>& ref) {
  // A missing reference is misuse by the caller and is raised, not returned. An empty Reference
  // gets past this check and raises in FieldID below, because its resource is empty.
  if (!ref) kxerr::Raise(kxerr::New("attempt to get dummy value from empty reference"));
  ResourceID dummy = ref->R;
  if (ref->IsFieldRef()) {
    auto v = GetFieldValue(ref->F);
    if (!v) return v;
    // An empty field names no dummy; reading "value" of resource 0 would be
    // a programming error, so this is the caller's error instead.
    if (v->IsEmpty()) return kx::Err(kxerr::Wrapf(ErrFieldIsEmpty, "dummy field {}", kxfmt::Quote(ref->F.String())));
    dummy = *v;
  }
  return GetFieldValue(dummy.FieldID(kDummyValueField));
}

}  // namespace orvane::qxapi
