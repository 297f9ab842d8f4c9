// The transaction operations on whole resources: creates, reads, locks,
// removal, error resources, names, cache periods and controller features.
#include <google/protobuf/duration.pb.h>

#include "qxapi/qxapi/conn.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/tx_ops.h"
#include "qxapi/qxapi/wire.h"
#include "qxapi/qxapiproto/errors.h"
#include "qxapi/qxapiproto/resource_error.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::qxapi {

namespace detail {

ResourceID queueCreate(Tx& tx, bool isRoot, ClientMessage req,
                       const std::function<void(ClientMessage&, uint64_t)>& setID,
                       uint64_t (*readID)(const ServerMessage&)) {
  // The reader keeps only the function pointer, copied by value, because it runs on the receive
  // path after this call has returned. NewResourceID is what turns a 0 in the answer into an
  // error, which the slot then hands on.
  auto slot = readingSlot<ResourceID>([readID](const ServerMessage& m) { return NewResourceID(readID(m)); });
  // The same slot goes into the transaction's record here and into the send below, so
  // ToPersistentID can later look it up by the local identifier and wait on the very answer that
  // completes it. Recording comes first: it yields the identifier that the request has to carry.
  ResourceID id = tx.setAsyncRecord(isRoot, slot);
  // Has to run before the send, which moves req away.
  setID(req, id.Uint64());
  tx.sendWithSettable(std::move(req), slot);
  // Returned without waiting for the answer, so the caller holds a local identifier and a refused
  // create does not show here.
  return id;
}

// Copies the identifier's number as it stands, whether local or persistent; nothing here waits for
// a create to be answered.
void setFieldRef(::Velmorin::QX::Base::FieldRef* out, const FieldID& f) {
  out->set_resource_id(f.Resource.Uint64());
  out->set_field_name(f.Name);
}

}  // namespace detail

namespace {

// Messages longer than this are cut before they are logged.
constexpr size_t kMaxLoggedErrorMessage = 2097152;

// Raises instead of returning, which gives operations with a void result a way to refuse a bad
// identifier. Callers rely on it not coming back and go on without a return of their own.
[[noreturn]] void wrongID(std::string_view what) { kxerr::Raise(kxerr::Wrap(qxapiproto::ErrResourceWrongID, what)); }

// The view of the resource the answer of a resource_get carries.
kx::Result<ResourceInfo> resourceOf(const ::Velmorin::QX::API::Resource* r, bool has, bool loadFields) {
  // A protobuf getter returns a default instance for an unset message field, so the address alone
  // cannot tell a missing resource from an empty one. The has flag decides, and absence is passed
  // on as null.
  return newResourceFromAPI(has ? r : nullptr, loadFields);
}

}  // namespace

// The one create that passes true for isRoot, so its identifier is recorded as that of a root.
ResourceID Tx::CreateRoot(const ResourceType& type) {
  ClientMessage req;
  *req.mutable_resource_create_root()->mutable_type() = type.ToProto();
  return detail::queueCreate(
      *this, true, std::move(req), [](ClientMessage& m, uint64_t id) { m.mutable_resource_create_root()->set_id(id); },
      [](const ServerMessage& m) { return m.resource_create_root().resource_id(); });
}

ResourceID Tx::CreateStruct(const ResourceType& type, const CreateStructOptions& opts) {
  ClientMessage req;
  auto* r = req.mutable_resource_create_struct();
  *r->mutable_type() = type.ToProto();
  // Data is optional here: when it is not given, the request field is left unset rather than
  // filled with a default. CreateEphemeral does the same, while CreateValue and CreateSingleton
  // set their data in every case.
  if (opts.Data) r->set_data(*opts.Data);
  return detail::queueCreate(
      *this, false, std::move(req),
      [](ClientMessage& m, uint64_t id) { m.mutable_resource_create_struct()->set_id(id); },
      [](const ServerMessage& m) { return m.resource_create_struct().resource_id(); });
}

ResourceID Tx::CreateEphemeral(const ResourceType& type, const CreateEphemeralOptions& opts) {
  ClientMessage req;
  auto* r = req.mutable_resource_create_ephemeral();
  *r->mutable_type() = type.ToProto();
  if (opts.Data) r->set_data(*opts.Data);
  return detail::queueCreate(
      *this, false, std::move(req),
      [](ClientMessage& m, uint64_t id) { m.mutable_resource_create_ephemeral()->set_id(id); },
      [](const ServerMessage& m) { return m.resource_create_ephemeral().resource_id(); });
}

// Takes the type as a bare name and version, not as a ResourceType, and ties the new resource to
// parentField in the same request, so no separate step is needed to attach it.
ResourceID Tx::CreateChild(const std::string& typeName, const std::string& typeVersion,
                           const FieldID& parentField) {
  ClientMessage req;
  auto* r = req.mutable_resource_create_child();
  r->mutable_type()->set_name(typeName);
  r->mutable_type()->set_version(typeVersion);
  detail::setFieldRef(r->mutable_parent_field(), parentField);
  return detail::queueCreate(
      *this, false, std::move(req),
      [](ClientMessage& m, uint64_t id) { m.mutable_resource_create_child()->set_id(id); },
      [](const ServerMessage& m) { return m.resource_create_child().resource_id(); });
}

ResourceID Tx::CreateValue(const ResourceType& type, const CreateValueOptions& opts) {
  ClientMessage req;
  auto* r = req.mutable_resource_create_value();
  *r->mutable_type() = type.ToProto();
  r->set_data(opts.Data);
  r->set_error_if_exists(opts.ErrorIfExists);
  return detail::queueCreate(
      *this, false, std::move(req),
      [](ClientMessage& m, uint64_t id) { m.mutable_resource_create_value()->set_id(id); },
      [](const ServerMessage& m) { return m.resource_create_value().resource_id(); });
}

ResourceID Tx::CreateSingleton(const ResourceType& type, const CreateSingletonOptions& opts) {
  ClientMessage req;
  auto* r = req.mutable_resource_create_singleton();
  *r->mutable_type() = type.ToProto();
  r->set_data(opts.Data);
  r->set_error_if_exists(opts.ErrorIfExists);
  return detail::queueCreate(
      *this, false, std::move(req),
      [](ClientMessage& m, uint64_t id) { m.mutable_resource_create_singleton()->set_id(id); },
      [](const ServerMessage& m) { return m.resource_create_singleton().resource_id(); });
}

// Stores message as a value resource of the built-in error type and returns its local identifier.
// Success means that the payload was encoded and the create queued, not that the core has accepted
// it.
kx::Result<ResourceID> Tx::CreateError(const std::string& message) {
  // Sizes are in bytes. Passing the limit only causes a warning here; the payload below still
  // receives the whole message, together with the limit.
  if (message.size() > static_cast<size_t>(MaxErrorMessageSize)) {
    // The whole message is not worth a log record of any size.
    std::string logged = message.size() > kMaxLoggedErrorMessage
                             ? message.substr(0, kMaxLoggedErrorMessage - 3) + "..."
                             : message;
    // The size field reports the full length even when the logged text was cut. A message of
    // 3000000 bytes is logged as its first 2097149 bytes plus the three dots, 2097152 in all, with
    // size 3000000.
    logger_.Warn("error message is too large and was truncated",
                 kxlog::Int("size", static_cast<int64_t>(message.size())), kxlog::String("message", std::move(logged)));
  }
  qxapiproto::ResourceError payload{message, MaxErrorMessageSize};
  auto data = payload.Marshal();
  // Returning at this point leaves the transaction as it was, since nothing has been queued yet.
  if (!data) return kx::Err(NewPermanentError(kxerr::Wrap(data.error(), "failed to create error resource")));
  // The false is ErrorIfExists: an equal error value that is already there is not to be treated as
  // a failure.
  return CreateValue(detail::builtinType<qxapiproto::ResourceErrorV1>(), CreateValueOptions{std::move(*data), false});
}

// Blocks until the answer has been processed, and so until those of all earlier requests of the
// transaction have been too. A NOT_FOUND status comes back with ErrResourceDoesNotExist attached,
// which GetStruct, GetValue and GetRoot wrap with their own text.
kx::Result<ResourceInfo> Tx::GetResource(ResourceID resourceID, bool loadFields) {
  ClientMessage req;
  req.mutable_resource_get()->set_resource_id(resourceID.Uint64());
  req.mutable_resource_get()->set_load_fields(loadFields);
  return detail::awaitAnswer<ResourceInfo>(
      *this, std::move(req),
      [loadFields](const ServerMessage& m) {
        return resourceOf(&m.resource_get().resource(), m.resource_get().has_resource(), loadFields);
      },
      {{grpc::StatusCode::NOT_FOUND, ErrResourceDoesNotExist}});
}

kx::Result<StructuralResource> Tx::GetStruct(ResourceID resourceID, bool loadFields) {
  auto info = GetResource(resourceID, loadFields);
  if (!info) return kx::Err(kxerr::Wrapf(info.error(), "cannot get struct resource {}", kxfmt::Quote(resourceID.String())));
  // The kind is checked here, after the wait and on the caller's side, so a resource of another
  // kind fails this call alone. GetSingleton makes the same check inside its reader, with a wider
  // effect.
  return NewStructuralResource(*info);
}

kx::Result<ValueResource> Tx::GetValue(ResourceID resourceID) {
  // Fields are never requested for a value, which is why this method has no loadFields parameter.
  auto info = GetResource(resourceID, false);
  if (!info) return kx::Err(kxerr::Wrapf(info.error(), "cannot get value resource {}", kxfmt::Quote(resourceID.String())));
  return NewValueResource(*info);
}

kx::Result<RootResource> Tx::GetRoot(ResourceID resourceID, bool loadFields) {
  // Decided from the identifier alone, before any request is sent, so a wrong one costs no round
  // trip.
  if (!resourceID.IsRoot()) {
    return kx::Err(kxerr::Newf("resource ID '0x{:X}' is not root resource ID", resourceID.Uint64()));
  }
  auto info = GetResource(resourceID, loadFields);
  if (!info) return kx::Err(kxerr::Wrap(info.error(), "cannot get ResourceInfo"));
  return RootResource(std::move(*info));
}

kx::Result<ResourceID> Tx::GetValueID(const ResourceType& type, const std::string& data) {
  ClientMessage req;
  *req.mutable_resource_get_value_id()->mutable_type() = type.ToProto();
  req.mutable_resource_get_value_id()->set_data(data);
  return detail::awaitAnswer<ResourceID>(
      *this, std::move(req), [](const ServerMessage& m) { return ResourceID(m.resource_get_value_id().resource_id()); },
      {{grpc::StatusCode::NOT_FOUND, ErrResourceDoesNotExist}});
}

kx::Result<StructuralResource> Tx::GetSingleton(const ResourceType& type, const GetSingletonOptions& opts) {
  ClientMessage req;
  auto* r = req.mutable_resource_get_singleton();
  *r->mutable_type() = type.ToProto();
  r->set_data(opts.Data);
  r->set_load_fields(opts.LoadFields);
  // The kind is checked on the receive path: a singleton of the wrong kind
  // fails the transaction, not only this read.
  auto info = detail::awaitAnswer<ResourceInfo>(
      *this, std::move(req),
      [loadFields = opts.LoadFields](const ServerMessage& m) -> kx::Result<ResourceInfo> {
        auto info =
            resourceOf(&m.resource_get_singleton().resource(), m.resource_get_singleton().has_resource(), loadFields);
        // Has to precede the kind check, which dereferences info.
        if (!info) return info;
        // The view is built only for its error and then dropped, as the slot carries a
        // ResourceInfo. The caller's side builds it again from the same data once the wait is
        // over.
        if (auto view = NewStructuralResource(*info); !view) return kx::Err(view.error());
        return info;
      },
      {{grpc::StatusCode::NOT_FOUND, ErrResourceDoesNotExist}});
  if (!info) return kx::Err(info.error());
  return NewStructuralResource(*info);
}

// No status is mapped to an error: absence is an ordinary false in a successful answer. An answer
// without a message also reads as false, the default value that readingSlot gives.
kx::Result<bool> Tx::ResourceExists(ResourceID resourceID) {
  ClientMessage req;
  req.mutable_resource_exists()->set_resource_id(resourceID.Uint64());
  return detail::awaitAnswer<bool>(*this, std::move(req),
                                   [](const ServerMessage& m) { return m.resource_exists().exists(); });
}

kx::Result<bool> Tx::ResourceNameExists(const std::string& name) {
  ClientMessage req;
  req.mutable_resource_name_exists()->set_name(name);
  return detail::awaitAnswer<bool>(*this, std::move(req),
                                   [](const ServerMessage& m) { return m.resource_name_exists().exists(); });
}

// NOT_FOUND maps to an error of its own here, so a caller can tell an unknown name from a missing
// resource.
kx::Result<ResourceID> Tx::ResourceNameGet(const std::string& name) {
  ClientMessage req;
  req.mutable_resource_name_get()->set_name(name);
  return detail::awaitAnswer<ResourceID>(
      *this, std::move(req), [](const ServerMessage& m) { return ResourceID(m.resource_name_get().resource_id()); },
      {{grpc::StatusCode::NOT_FOUND, ErrResourceNameDoesNotExist}});
}

kx::Result<TreeSize> Tx::ResourceTreeSize(ResourceID rid) {
  ClientMessage req;
  req.mutable_resource_tree_size()->set_resource_id(rid.Uint64());
  return detail::awaitAnswer<TreeSize>(
      *this, std::move(req),
      [](const ServerMessage& m) {
        // Filled by position: the size first, then the resource count.
        return TreeSize{m.resource_tree_size().size(), m.resource_tree_size().resource_count()};
      },
      {{grpc::StatusCode::NOT_FOUND, ErrResourceDoesNotExist}});
}

// Both outcomes share the return type: the error that the resource holds, and a failure to read
// it. The held one is returned as a permanent error built from the stored text; failures are
// wrapped with the resource they concern. An empty identifier is raised, not returned.
kxerr::Error Tx::GetError(ResourceID errResourceID) {
  if (errResourceID.IsEmpty()) wrongID("wrong <errID> in GetError(<errID>, ...)");
  auto res = GetValue(errResourceID);
  if (!res) return kxerr::Wrapf(res.error(), "cannot get error resource {}", kxfmt::Quote(errResourceID.String()));
  // Compared before decoding, so the data of some other value type is never parsed as an error.
  if (res->Type() != detail::builtinType<qxapiproto::ResourceErrorV1>()) {
    return kxerr::Wrapf(NewResourceTypeError(res->Type(), "resource error"), "resource {} has unsupported type",
                        res->StringShort());
  }
  const std::string data = res->Data().value_or("");
  std::string text;
  kxerr::Error derr;
  // The transaction's setting picks the decoder, not the data itself. Both branches fill text
  // before derr is looked at, and text is used only if decoding succeeded.
  if (formatted_errors_) {
    qxapiproto::StackedError stacked;
    derr = stacked.Unmarshal(data);
    text = stacked.Error();
  } else {
    qxapiproto::ResourceError plain;
    derr = plain.Unmarshal(data);
    text = plain.Error();
  }
  if (derr) {
    // The mixin lets callers recognise malformed data by ErrWrongResourceData, while the decoder's
    // own message is kept.
    return kxerr::Mixin(kxerr::Wrapf(derr, "resource {} has unexpected data format", res->StringShort()),
                        ErrWrongResourceData);
  }
  return NewPermanentError(kxerr::New(std::move(text)));
}

// Turns an identifier returned by a create into the one the core assigned. One that is not local
// comes back at once. For a local one, such as the result of CreateStruct, this waits on the slot
// queueCreate recorded, so a failed create returns its error here.
kx::Result<ResourceID> Tx::ToPersistentID(ResourceID id) {
  if (!id.IsLocal()) return id;
  auto slot = localRecord(id);
  // A local identifier without a record, for instance one this transaction did not hand out, has
  // no answer to wait for.
  if (!slot) return kx::Err(ErrPersistentIDNotExists);
  return slot->wait();
}

void Tx::LockInputs(ResourceID resourceID) {
  ClientMessage req;
  req.mutable_resource_lock_inputs()->set_resource_id(resourceID.Uint64());
  // The null slot means that nobody waits for the answer: the method returns once the request is
  // handed over and reports no outcome. The other void operations below work the same way.
  sendWithSettable(std::move(req), nullptr);
}

void Tx::LockOutputs(ResourceID resourceID) {
  ClientMessage req;
  req.mutable_resource_lock_outputs()->set_resource_id(resourceID.Uint64());
  sendWithSettable(std::move(req), nullptr);
}

// Two separate requests, inputs before outputs, not a single combined one.
void Tx::LockResource(ResourceID resourceID) {
  LockInputs(resourceID);
  LockOutputs(resourceID);
}

void Tx::RemoveResource(ResourceID resourceID) {
  if (resourceID.IsEmpty()) wrongID("wrong <rID> in RemoveResource(<rID>, ...)");
  ClientMessage req;
  req.mutable_resource_remove()->set_id(resourceID.Uint64());
  sendWithSettable(std::move(req), nullptr);
}

void Tx::SetResourceError(ResourceID resourceID, ResourceID errRID) {
  // Both identifiers are checked before the request is built, so a raise leaves nothing half done.
  if (resourceID.IsEmpty()) wrongID("wrong <rID> in SetResourceError(<rID>, <errID>)");
  if (errRID.IsEmpty()) wrongID("wrong <errID> in SetResourceError(<rID>, <errID>)");
  ClientMessage req;
  req.mutable_resource_set_error()->set_resource_id(resourceID.Uint64());
  req.mutable_resource_set_error()->set_error_resource_id(errRID.Uint64());
  sendWithSettable(std::move(req), nullptr);
}

kxerr::Error Tx::SetResourceErrorMessage(ResourceID resourceID, const std::string& msg) {
  auto errRID = CreateError(msg);
  if (!errRID) return errRID.error();
  // errRID is still local at this point. That works without a wait because the create was sent
  // first on the same transaction. An empty return value therefore means that both requests were
  // sent, not that they succeeded.
  SetResourceError(resourceID, *errRID);
  return {};
}

void Tx::ResourceNameSet(const std::string& name, ResourceID target) {
  ClientMessage req;
  req.mutable_resource_name_set()->set_resource_id(target.Uint64());
  req.mutable_resource_name_set()->set_name(name);
  sendWithSettable(std::move(req), nullptr);
}

void Tx::ResourceNameDelete(const std::string& name) {
  ClientMessage req;
  req.mutable_resource_name_delete()->set_name(name);
  sendWithSettable(std::move(req), nullptr);
}

void Tx::CacheSetToField(const FieldID& fID, std::chrono::nanoseconds period) {
  ClientMessage req;
  detail::setFieldRef(req.mutable_cache_set_to_field()->mutable_id(), fID);
  // A protobuf Duration splits the period into whole seconds and nanoseconds: 1500 ms is 1 s and
  // 500000000 ns.
  detail::setDuration(req.mutable_cache_set_to_field()->mutable_period(), period);
  sendWithSettable(std::move(req), nullptr);
}

void Tx::CacheDeleteExpiredRecords() {
  ClientMessage req;
  // The call is made for its side effect: it marks this request as present in the message. It has
  // no parameters to set, and without the call req would go out empty.
  req.mutable_cache_delete_expired_records();
  sendWithSettable(std::move(req), nullptr);
}

void Tx::ControllerFeatureSet(const std::vector<::Velmorin::QX::API::ResourceAPIFeature>& features) {
  ClientMessage req;
  auto* r = req.mutable_controller_features_set();
  // Each feature is copied into the request, so the caller's vector is left untouched. An empty
  // vector still sends the request, with no features in it.
  for (const auto& f : features) *r->add_features() = f;
  sendWithSettable(std::move(req), nullptr);
}

void Tx::ControllerFeatureClear(const std::string& controllerType) {
  ClientMessage req;
  req.mutable_controller_features_clear()->set_controller_type(controllerType);
  sendWithSettable(std::move(req), nullptr);
}

}  // namespace orvane::qxapi
