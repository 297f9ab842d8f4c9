// The unary calls for leases, resource types and authentication. Each runs
// on the framework's thread for the call; the lease calls retry their own
// conflicts inside the core.
#include <limits>

#include "platform/auth/auth.h"
#include "platform/auth/jwt.h"
#include "platform/core/apiserver/errors.h"
#include "platform/core/apiserver/server.h"
#include "platform/core/qx/qx.h"
#include "platform/model/cache.h"
#include "util/kxgrpc/hosted.h"
#include "util/kxgrpc/status.h"

namespace orvane::core::apiserver {

namespace {

// A duration beyond what a signed 64-bit count of nanoseconds holds is
// clamped to the nearest end of that range; an absent one reads as zero.
std::chrono::nanoseconds fromProto(const google::protobuf::Duration& d) {
  using Limits = std::numeric_limits<int64_t>;
  // Limits::max() / kNanosPerSecond is 9223372036 whole seconds, so the two tests on seconds leave
  // a range in which the multiplication below cannot overflow. The lower limit is -9223372036,
  // because integer division drops the fraction towards zero.
  constexpr int64_t kNanosPerSecond = 1000000000;
  if (d.seconds() > Limits::max() / kNanosPerSecond) return std::chrono::nanoseconds(Limits::max());
  if (d.seconds() < Limits::min() / kNanosPerSecond) return std::chrono::nanoseconds(Limits::min());
  const int64_t whole = d.seconds() * kNanosPerSecond;
  // At 9223372036 seconds only 854775807 nanoseconds of room are left, so nanos of 900000000
  // clamps here although the seconds passed. The test subtracts from the limit because whole +
  // nanos would itself overflow. Seconds and nanos of opposite signs are simply added: 1 and
  // -500000000 give half a second.
  if (d.nanos() > 0 && whole > Limits::max() - d.nanos()) return std::chrono::nanoseconds(Limits::max());
  if (d.nanos() < 0 && whole < Limits::min() - d.nanos()) return std::chrono::nanoseconds(Limits::min());
  return std::chrono::nanoseconds(whole + d.nanos());
}

// Whole seconds, the fraction dropped towards the past.
int64_t unixSeconds(int64_t nanos) {
  // The floor matters before the epoch: -1 nanosecond gives -1, where a duration_cast would give
  // 0. After it both agree, and 1999999999 gives 1.
  return std::chrono::floor<std::chrono::seconds>(std::chrono::nanoseconds(nanos)).count();
}

// Reads the raw bytes of a request's lease_id. The span only views the string, so bytes must
// outlive the call; an id that does not parse comes back as the error, which the callers answer
// with.
kx::Result<model::LeaseID> leaseID(const std::string& bytes) {
  return model::NewLeaseID(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Ends a unary call on the context's own reactor, which gRPC owns, so nobody deletes it. A handler
// must fill its response before it comes here and may finish only once. Each status, OK included,
// passes through answerStatus.
grpc::ServerUnaryReactor* finishCall(grpc::CallbackServerContext* ctx, const grpc::Status& st) {
  auto* r = ctx->DefaultReactor();
  r->Finish(answerStatus(st));
  return r;
}

// An empty error means success, so a handler can pass on directly what the core returned.
grpc::ServerUnaryReactor* finishCall(grpc::CallbackServerContext* ctx, const kxerr::Error& err) {
  return finishCall(ctx, err ? kxgrpc::ToStatus(err) : grpc::Status::OK);
}

}  // namespace

kxctx::Context Server::callContext(grpc::CallbackServerContext* ctx) const {
  // A configured call_context wins over the pipeline's context, even when the call is hosted.
  if (options_.call_context) return options_.call_context(ctx);
  // Served through a pipeline, the call's context carries what its
  // interceptors found (the authenticated user among it).
  if (const kxgrpc::ServerCall* call = kxgrpc::HostedCall()) return call->ctx;
  // Here nothing of ctx reaches the core: the work is not tied to the end of this call.
  return kxctx::Context::Background();
}

grpc::ServerUnaryReactor* Server::LeaseResource(grpc::CallbackServerContext* ctx,
                                                const api::LocksAPI::Lease::Create::Request* req,
                                                api::LocksAPI::Lease::Create::Response* resp) {
  auto id = core_->LeaseResource(callContext(ctx), model::ResourceID(req->resource_id()), fromProto(req->timeout()),
                                 req->name());
  if (!id) return finishCall(ctx, id.error());
  // The id goes out as the raw bytes of its hash, not as text; UpdateLease and ReleaseLease take
  // bytes back through leaseID.
  resp->set_lease_id(std::string(id->Hash().begin(), id->Hash().end()));
  return finishCall(ctx, grpc::Status::OK);
}

grpc::ServerUnaryReactor* Server::UpdateLease(grpc::CallbackServerContext* ctx,
                                              const api::LocksAPI::Lease::Update::Request* req,
                                              api::LocksAPI::Lease::Update::Response*) {
  // The id is parsed first, so a malformed one ends the call before the core is asked to do
  // anything.
  auto id = leaseID(req->lease_id());
  if (!id) return finishCall(ctx, id.error());
  return finishCall(ctx, core_->UpdateLease(callContext(ctx), model::ResourceID(req->resource_id()), *id,
                                        fromProto(req->timeout()), req->name()));
}

grpc::ServerUnaryReactor* Server::ReleaseLease(grpc::CallbackServerContext* ctx,
                                               const api::LocksAPI::Lease::Release::Request* req,
                                               api::LocksAPI::Lease::Release::Response*) {
  auto id = leaseID(req->lease_id());
  if (!id) return finishCall(ctx, id.error());
  return finishCall(ctx, core_->ReleaseLease(callContext(ctx), model::ResourceID(req->resource_id()), *id));
}

grpc::ServerUnaryReactor* Server::ListResourceTypes(grpc::CallbackServerContext* ctx,
                                                    const api::MiscAPI::ListResourceTypes::Request*,
                                                    api::MiscAPI::ListResourceTypes::Response* resp) {
  auto types = core_->ListResourceTypes(callContext(ctx));
  if (!types) return finishCall(ctx, types.error());
  for (const model::ResourceType& t : *types) {
    auto* out = resp->add_types();
    out->set_name(t.Name());
    out->set_version(t.Version());
  }
  return finishCall(ctx, grpc::Status::OK);
}

grpc::ServerUnaryReactor* Server::AuthMethods(grpc::CallbackServerContext* ctx,
                                              const api::AuthAPI::ListMethods::Request*,
                                              api::AuthAPI::ListMethods::Response* resp) {
  // No user is looked up here: the UNAUTHENTICATED answer of GetJWTToken sends callers to this
  // method to learn how to sign in.
  for (const auto& m : options_.auth_methods) {
    auto* info = resp->add_methods();
    info->set_type(m->Type());
    info->set_name(m->Name());
    for (const auto& [k, v] : m->MethodInfo()) (*info->mutable_info())[k] = v;
  }
  return finishCall(ctx, grpc::Status::OK);
}

grpc::ServerUnaryReactor* Server::GetJWTToken(grpc::CallbackServerContext* ctx,
                                              const api::AuthAPI::GetJWTToken::Request* req,
                                              api::AuthAPI::GetJWTToken::Response* resp) {
  if (!auth_jwt_) {
    return finishCall(ctx, grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                                    "JWT auth source is not configured in Orvane Core. Token generation is not "
                                    "available."));
  }
  // The user comes from the call's context and never from the request, so a caller gets a token
  // only for the identity the context carries.
  const auth::UserInfo user = auth::CtxGetUserInfo(callContext(ctx));
  if (user.IsEmpty()) {
    return finishCall(ctx, grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                                    "Token generation requires authentication. Use AuthMethods to see available "
                                    "authentication methods."));
  }
  auth::JWTInfo claims;
  claims.User = user;
  // An absent or zero expiration skips this block, and both time claims keep their defaults.
  if (const std::chrono::nanoseconds expiration = fromProto(req->expiration()); expiration.count() != 0) {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    int64_t end = 0;
    // A very long expiration, such as one that fromProto clamped to the maximum, would wrap past
    // the end when added to now. It is held at the limit instead, which gives an ExpiresAt of
    // 9223372036.
    if (__builtin_add_overflow(now, expiration.count(), &end)) {
      end = expiration.count() > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    // Both times are floored to seconds: issued at 100.9 for half a second, the token carries 100
    // and 101, so the stated expiry is never later than the one asked for.
    claims.IssuedAt = unixSeconds(now);
    claims.ExpiresAt = unixSeconds(end);
  }
  auto token = auth_jwt_->GenerateToken(claims);
  // A failure to generate is answered as INTERNAL with the error's text, whatever its kind, while
  // the core's errors above go through kxgrpc::ToStatus.
  if (!token) return finishCall(ctx, grpc::Status(grpc::StatusCode::INTERNAL, std::string(token.error().Text())));
  resp->set_token(*token);
  return finishCall(ctx, grpc::Status::OK);
}

}  // namespace orvane::core::apiserver
