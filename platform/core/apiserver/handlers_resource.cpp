// Resource requests: create, read, lock, remove and mark resources.
#include "platform/core/apiserver/handler_answers.h"
#include "qxapi/qxapiproto/validate.h"

namespace orvane::core::apiserver {

namespace {

namespace pb = ::Velmorin::QX;

// Copies the whole string by its length, so zero bytes inside the data survive.
db::Bytes bytes(const std::string& s) { return db::Bytes(s.begin(), s.end()); }

// The type first, then the new resource's identifier.
kxerr::Error checkCreate(const pb::Base::ResourceType& type, uint64_t id) {
  // All five create handlers go through these tests before touching the transaction. A bad type
  // wins over a missing identifier when both are wrong.
  if (auto err = qxapiproto::Validate(type)) return err;
  if (id == 0) return qxapiproto::ErrResourceWrongID;
  return {};
}

// Also answers getValueID, whose message likewise holds one resource identifier. The result is
// taken by const reference because only its number is read.
template <class Resp>
Answer<Resp> created(const kx::Result<model::ResourceID>& r) {
  if (!r) return failed<Resp>(r.error());
  Resp resp;
  resp.set_resource_id(r->Uint64());
  return {std::move(resp), grpc::Status::OK};
}

// Takes the result by value so that the resource, which may be large, can be moved into the
// message instead of copied.
template <class Resp>
Answer<Resp> withResource(kx::Result<pb::API::Resource> r) {
  if (!r) return failed<Resp>(r.error());
  Resp resp;
  *resp.mutable_resource() = std::move(*r);
  return {std::move(resp), grpc::Status::OK};
}

// The kinds that name one resource and answer an empty message.
template <class Resp, class Op>
Answer<Resp> byID(uint64_t id, Op&& op) {
  // An identifier that was not sent reads as 0, so this refuses it before rid and op see it.
  if (id == 0) return invalid<Resp>(qxapiproto::ErrResourceWrongID);
  return emptyOr<Resp>(op(rid(id)));
}

}  // namespace

using RAPI = api::ResourceAPI;

Answer<RAPI::CreateRoot::Response> handleRootCreate(syncTx& tx, const RAPI::CreateRoot::Request& req) {
  using Resp = RAPI::CreateRoot::Response;
  if (auto err = checkCreate(req.type(), req.id())) return invalid<Resp>(err);
  // The answer carries the identifier that the transaction returns, not the one in the request.
  // Callers should not assume that the two are equal.
  return created<Resp>(tx.createRoot(rid(req.id()), req.type()));
}

Answer<RAPI::CreateStruct::Response> handleResourceCreateStruct(syncTx& tx, const RAPI::CreateStruct::Request& req) {
  using Resp = RAPI::CreateStruct::Response;
  if (auto err = checkCreate(req.type(), req.id())) return invalid<Resp>(err);
  std::optional<db::Bytes> data;
  // Absent data and empty data stay distinct: without the field the optional holds nothing, while
  // a field sent with no bytes gives an optional holding an empty buffer.
  if (req.has_data()) data = bytes(req.data());
  return created<Resp>(tx.createStruct(rid(req.id()), req.type(), std::move(data)));
}

Answer<RAPI::CreateEphemeral::Response> handleResourceCreateEphemeral(syncTx& tx,
                                                                     const RAPI::CreateEphemeral::Request& req) {
  using Resp = RAPI::CreateEphemeral::Response;
  if (auto err = checkCreate(req.type(), req.id())) return invalid<Resp>(err);
  // The same distinction as for a struct: nothing held means that no data was sent.
  std::optional<db::Bytes> data;
  if (req.has_data()) data = bytes(req.data());
  return created<Resp>(tx.createEphemeral(rid(req.id()), req.type(), std::move(data)));
}

Answer<RAPI::CreateValue::Response> handleResourceCreateValue(syncTx& tx, const RAPI::CreateValue::Request& req) {
  using Resp = RAPI::CreateValue::Response;
  if (auto err = checkCreate(req.type(), req.id())) return invalid<Resp>(err);
  // Data is not optional for a value: an absent field reads as empty and is passed as zero bytes.
  // What happens when the value already exists is left to the transaction, steered by
  // error_if_exists.
  return created<Resp>(tx.createValue(rid(req.id()), req.type(), req.error_if_exists(), bytes(req.data())));
}

Answer<RAPI::CreateSingleton::Response> handleResourceCreateSingleton(syncTx& tx,
                                                                     const RAPI::CreateSingleton::Request& req) {
  using Resp = RAPI::CreateSingleton::Response;
  if (auto err = checkCreate(req.type(), req.id())) return invalid<Resp>(err);
  // Takes the same arguments as createValue in the same order, so a mix-up of the two calls would
  // still compile.
  return created<Resp>(tx.createSingleton(rid(req.id()), req.type(), req.error_if_exists(), bytes(req.data())));
}

Answer<RAPI::GetValueID::Response> handleResourceGetValueID(syncTx& tx, const RAPI::GetValueID::Request& req) {
  using Resp = RAPI::GetValueID::Response;
  if (auto err = qxapiproto::Validate(req.type())) return invalid<Resp>(err);
  auto r = tx.getValueID(req.type(), bytes(req.data()));
  // This case has to be caught before created, which would send it through failed like any other
  // error. Here the code is fixed as NOT_FOUND and the error's text is kept. The !r test comes
  // first because error() is meaningful only on a failed result.
  if (!r && kxerr::Is(r.error(), interfaces::itx::ErrResourceNotExists)) {
    return {std::nullopt, grpc::Status(grpc::StatusCode::NOT_FOUND, std::string(r.error().Text()))};
  }
  return created<Resp>(r);
}

Answer<RAPI::GetSingleton::Response> handleResourceGetSingleton(syncTx& tx, const RAPI::GetSingleton::Request& req) {
  using Resp = RAPI::GetSingleton::Response;
  if (auto err = qxapiproto::Validate(req.type())) return invalid<Resp>(err);
  // The data together with the type names the singleton, so no resource identifier is asked for or
  // checked.
  return withResource<Resp>(tx.getSingleton(req.type(), bytes(req.data()), req.load_fields()));
}

Answer<RAPI::Get::Response> handleResourceGet(syncTx& tx, const RAPI::Get::Request& req) {
  using Resp = RAPI::Get::Response;
  if (req.resource_id() == 0) return invalid<Resp>(qxapiproto::ErrResourceWrongID);
  return withResource<Resp>(tx.getResource(rid(req.resource_id()), false, req.load_fields()));
}

Answer<RAPI::Exists::Response> handleResourceExists(syncTx& tx, const RAPI::Exists::Request& req) {
  using Resp = RAPI::Exists::Response;
  if (req.resource_id() == 0) return invalid<Resp>(qxapiproto::ErrResourceWrongID);
  auto r = tx.resourceExists(rid(req.resource_id()));
  // !r is a failed lookup; a false inside r is a normal answer and is sent with an OK status.
  if (!r) return failed<Resp>(r.error());
  Resp resp;
  resp.set_exists(*r);
  return {std::move(resp), grpc::Status::OK};
}

Answer<RAPI::Remove::Response> handleRemoveResource(syncTx& tx, const RAPI::Remove::Request& req) {
  // The removal request calls its field id, where the lock requests call it resource_id, so byID
  // takes the bare number and not the request.
  return byID<RAPI::Remove::Response>(req.id(), [&](model::ResourceID id) { return tx.removeResource(id); });
}

Answer<RAPI::SetError::Response> handleResourceSetError(syncTx& tx, const RAPI::SetError::Request& req) {
  using Resp = RAPI::SetError::Response;
  // Both identifiers are required, and one shared error covers either, so the client is not told
  // which was missing.
  if (req.resource_id() == 0 || req.error_resource_id() == 0) return invalid<Resp>(qxapiproto::ErrResourceWrongID);
  // The resource to be marked comes first and the one holding the error second. Both have the same
  // type, so a swap would compile and mark the wrong resource.
  return emptyOr<Resp>(tx.setResourceError(rid(req.resource_id()), rid(req.error_resource_id())));
}

Answer<RAPI::LockInputs::Response> handleResourceLockInputs(syncTx& tx, const RAPI::LockInputs::Request& req) {
  // byID calls the lambda before returning, so the captured reference to tx does not outlive this
  // call.
  return byID<RAPI::LockInputs::Response>(req.resource_id(), [&](model::ResourceID id) { return tx.lockInputs(id); });
}

Answer<RAPI::LockOutputs::Response> handleResourceLockOutputs(syncTx& tx, const RAPI::LockOutputs::Request& req) {
  return byID<RAPI::LockOutputs::Response>(req.resource_id(), [&](model::ResourceID id) { return tx.lockOutputs(id); });
}

}  // namespace orvane::core::apiserver
