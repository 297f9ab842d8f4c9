// Field requests and the cache periods of fields.
#include <google/protobuf/duration.pb.h>

#include <limits>

#include "platform/core/apiserver/handler_answers.h"
#include "platform/core/apiserver/paged_iter.h"
#include "platform/model/convert/convert.h"
#include "qxapi/qxapiproto/validate.h"

namespace orvane::core::apiserver {

namespace {

namespace pb = ::Velmorin::QX;
using FAPI = api::FieldAPI;
using CacheAPI = api::CacheAPI;

// An absent reference reads as none, not as resource 0.
template <class Req>
const pb::Base::FieldRef* fieldOf(const Req& req) {
  // The getter of an unset message field returns a default instance, so its address would not be
  // null and the absence would be lost. The pointer refers into the request and must not outlive
  // it.
  return req.has_field() ? &req.field() : nullptr;
}

// The kinds that name one field and answer an empty message.
template <class Resp, class Req, class Op>
Answer<Resp> byField(const Req& req, Op&& op) {
  // The operation runs only once the reference has passed, so the lambdas given to byField need no
  // check of their own.
  if (auto err = qxapiproto::Validate(fieldOf(req))) return invalid<Resp>(err);
  return emptyOr<Resp>(op(req.field()));
}

// The figure is 10000 years of 365.25 days: 3652500 days times 86400 seconds.
constexpr int64_t kMaxDurationSeconds = 315576000000;  // 10000 years

// The rules of the wire's duration type.
kxerr::Error checkDuration(const google::protobuf::Duration* d) {
  // Taking a pointer lets a missing period be told from a present one of zero length, which passes
  // every test below.
  if (d == nullptr) return kxerr::New("invalid nil Duration");
  const std::string text = d->ShortDebugString();
  if (d->seconds() > kMaxDurationSeconds) return kxerr::Newf("duration ({}) exceeds +10000 years", text);
  if (d->seconds() < -kMaxDurationSeconds) return kxerr::Newf("duration ({}) exceeds -10000 years", text);
  // The nanos part has to stay below one full second in size, so -999999999 to 999999999 is
  // accepted.
  if (d->nanos() <= -1000000000 || d->nanos() >= 1000000000) {
    return kxerr::Newf("duration ({}) has out-of-range nanos", text);
  }
  // Zero goes with either sign: 0 seconds with -5 nanos passes, while 1 second with -5 nanos is
  // refused.
  if ((d->seconds() > 0 && d->nanos() < 0) || (d->seconds() < 0 && d->nanos() > 0)) {
    return kxerr::Newf("duration ({}) has seconds and nanos with different signs", text);
  }
  // An empty error tests false, which is how the caller's if reads it as accepted.
  return {};
}

// Seconds and nanoseconds added up, held to the range of int64 nanoseconds.
std::chrono::nanoseconds durationOf(const google::protobuf::Duration& d) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t s = d.seconds();
  // The bound is 9223372036 seconds, roughly 292 years and far below what checkDuration admits. A
  // period of 300 years is therefore valid on the wire and comes out as the largest int64. Testing
  // before the multiplication keeps s * 1000000000 from overflowing.
  if (s > kMax / 1000000000) return std::chrono::nanoseconds(kMax);
  if (s < kMin / 1000000000) return std::chrono::nanoseconds(kMin);
  const int64_t ns = s * 1000000000;
  // The comparison subtracts from the limit because ns + nanos could itself overflow. With
  // 9223372036 seconds there is room for 854775807 more nanoseconds, so 900000000 nanos gives
  // kMax.
  if (d.nanos() > 0 && ns > kMax - d.nanos()) return std::chrono::nanoseconds(kMax);
  // The mirror case: nanos is negative here, so kMin - nanos lies above kMin and cannot overflow.
  if (d.nanos() < 0 && ns < kMin - d.nanos()) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(ns + d.nanos());
}

// The stored fields of one resource as field-list answers.
class FieldCursor final : public PageCursor<FAPI::List::Response> {
 public:
  // The cursor takes over the stored iterator and keeps it for the whole listing; Valid, Next and
  // Close pass straight through to it.
  explicit FieldCursor(std::unique_ptr<interfaces::itx::FieldIterator> items) : items_(std::move(items)) {}
  bool Valid() override { return items_->Valid(); }
  kx::Result<FAPI::List::Response> Read() override {
    // A record can fail in two places, when it is loaded and when it is converted to its wire
    // form. Both are wrapped with the same text, so only the inner error tells them apart.
    auto info = items_->Value();
    if (!info) return kx::Err(kxerr::Wrap(info.error(), "failed to read Resource Field value"));
    auto field = model::convert::FieldInfoToAPI(*info);
    if (!field) return kx::Err(kxerr::Wrap(field.error(), "failed to read Resource Field value"));
    FAPI::List::Response resp;
    *resp.mutable_field() = std::move(*field);
    return resp;
  }
  kx::Result<std::string> Key() override {
    auto id = items_->Key();
    if (!id) return kx::Err(id.error());
    // The field name alone serves as the key, since the walk stays within one resource.
    return id->Name();
  }
  void Next() override { items_->Next(); }
  void Close() override { items_->Close(); }

 private:
  std::unique_ptr<interfaces::itx::FieldIterator> items_;
};

// One field-list answer.
using fieldListIter = PagedIterator<FAPI::List::Response>;

}  // namespace

Answer<FAPI::Create::Response> handleFieldCreate(syncTx& tx, const FAPI::Create::Request& req) {
  using Resp = FAPI::Create::Response;
  // The identifier is checked before the type, and the transaction is not touched until both have
  // passed.
  if (auto err = qxapiproto::Validate(req.has_id() ? &req.id() : nullptr)) return invalid<Resp>(err);
  if (auto err = qxapiproto::Validate(req.type())) return invalid<Resp>(err);
  // The type comes first and the identifier second, the reverse of the resource create calls.
  auto ref = tx.createField(req.type(), req.id());
  if (!ref) return failed<Resp>(ref.error());
  Resp resp;
  *resp.mutable_global_id() = std::move(*ref);
  return {std::move(resp), grpc::Status::OK};
}

Answer<FAPI::Exists::Response> handleFieldExists(syncTx& tx, const FAPI::Exists::Request& req) {
  using Resp = FAPI::Exists::Response;
  if (auto err = qxapiproto::Validate(fieldOf(req))) return invalid<Resp>(err);
  auto r = tx.fieldExists(req.field());
  // This tests whether the lookup failed, not whether the field exists. A lookup that yields false
  // is still an OK answer, with exists set to false.
  if (!r) return failed<Resp>(r.error());
  Resp resp;
  resp.set_exists(*r);
  return {std::move(resp), grpc::Status::OK};
}

Answer<FAPI::Set::Response> handleFieldSet(syncTx& tx, const FAPI::Set::Request& req) {
  using Resp = FAPI::Set::Response;
  if (auto err = qxapiproto::Validate(fieldOf(req))) return invalid<Resp>(err);
  // The value is a message of its own, so its absence is tested separately. Without this test an
  // absent value would read as a default one and be reported by the next line as a wrong
  // reference.
  if (!req.has_value()) return invalid<Resp>(qxapiproto::ErrFieldNoID);
  // Only the resource part of the reference is looked at here; the rest of the value goes to
  // setField as sent.
  if (req.value().resource_id() == 0) return invalid<Resp>(qxapiproto::ErrWrongReference);
  return emptyOr<Resp>(tx.setField(req.field(), req.value()));
}

Answer<FAPI::SetError::Response> handleFieldSetError(syncTx& tx, const FAPI::SetError::Request& req) {
  using Resp = FAPI::SetError::Response;
  if (auto err = qxapiproto::Validate(fieldOf(req))) return invalid<Resp>(err);
  // An error resource left out of the request reads as 0, so this one test covers both a missing
  // and a zero identifier.
  if (req.err_resource_id() == 0) return invalid<Resp>(qxapiproto::ErrResourceWrongID);
  return emptyOr<Resp>(tx.setFieldError(req.field(), model::ResourceID(req.err_resource_id())));
}

Answer<FAPI::Get::Response> handleFieldGet(syncTx& tx, const FAPI::Get::Request& req) {
  using Resp = FAPI::Get::Response;
  if (auto err = qxapiproto::Validate(fieldOf(req))) return invalid<Resp>(err);
  auto f = tx.getField(req.field());
  if (!f) return failed<Resp>(f.error());
  Resp resp;
  *resp.mutable_field() = std::move(*f);
  return {std::move(resp), grpc::Status::OK};
}

Answer<FAPI::Reset::Response> handleFieldReset(syncTx& tx, const FAPI::Reset::Request& req) {
  // Capturing tx by reference is sound because byField calls the lambda before it returns and does
  // not store it.
  return byField<FAPI::Reset::Response>(req, [&](const pb::Base::FieldRef& f) { return tx.resetField(f); });
}

Answer<FAPI::Remove::Response> handleFieldRemove(syncTx& tx, const FAPI::Remove::Request& req) {
  return byField<FAPI::Remove::Response>(req, [&](const pb::Base::FieldRef& f) { return tx.removeField(f); });
}

Answer<CacheAPI::SetToField::Response> handleCacheSetToField(syncTx& tx, const CacheAPI::SetToField::Request& req) {
  using Resp = CacheAPI::SetToField::Response;
  if (auto err = qxapiproto::Validate(req.has_id() ? &req.id() : nullptr)) return invalid<Resp>(err);
  // The period has to be present, though it may be zero. This check must precede durationOf, which
  // clamps large values silently and tests neither the nanos range nor mixed signs.
  if (auto err = checkDuration(req.has_period() ? &req.period() : nullptr)) return invalid<Resp>(err);
  return emptyOr<Resp>(tx.setCacheToField(req.id(), durationOf(req.period())));
}

Answer<CacheAPI::DeleteExpiredRecords::Response> handleCacheDeleteExpiredRecords(
    syncTx& tx, const CacheAPI::DeleteExpiredRecords::Request&) {
  using Resp = CacheAPI::DeleteExpiredRecords::Response;
  // How many went and whether more remain is not the client's concern.
  auto r = tx.t->DeleteExpiredCacheRecords(0);
  if (!r) return failed<Resp>(r.error());
  return {Resp(), grpc::Status::OK};
}

MultiAnswer<FAPI::List::Response> handleResourceFieldsList(syncTx& tx, const FAPI::List::Request& req) {
  using Resp = FAPI::List::Response;
  // List refusals use the list forms of the helpers, since the answer holds an iterator and not a
  // message.
  if (req.resource_id() == 0) return invalidList<Resp>(qxapiproto::ErrResourceWrongID);
  auto items = tx.listFields(model::ResourceID(req.resource_id()), req.start_from());
  if (!items) return failedList<Resp>(items.error());
  // The cursor owns the stored iterator, and the paged iterator owns the cursor. A failure to open
  // the listing is answered above; an error in a single record shows up only when the cursor reads
  // it, after this OK status has been returned.
  return {std::make_unique<fieldListIter>(std::make_unique<FieldCursor>(std::move(*items)), req.limit(),
                                                "failed to read next resource field name"),
          grpc::Status::OK};
}

}  // namespace orvane::core::apiserver
