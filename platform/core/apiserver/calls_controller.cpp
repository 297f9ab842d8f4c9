// The unary calls through which a controller takes part in the system:
// registration and its reads, the long polls of notifications, the filters
// of a subscription and the API features.
#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <variant>

#include "platform/core/apiserver/errors.h"
#include "platform/core/apiserver/guards.h"
#include "platform/core/apiserver/handlers.h"
#include "platform/core/apiserver/server.h"
#include "platform/core/apiserver/sync_tx.h"
#include "platform/core/qx/qx.h"
#include "platform/model/convert/convert.h"
#include "platform/modules/notify/notifyread/reader.h"
#include "qxapi/qxapiproto/validate.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxgrpc/status.h"

namespace orvane::core::apiserver {

namespace {

namespace pb = ::Velmorin::QX;
using CAPI = api::ControllerAPI;

// Answers a controller's unary calls by checking the request, handing it to the core and turning
// the result into a gRPC status. Calls finish before they return, through the default reactor,
// except the two long polls: these return a PollReactor that a callback from the core finishes.
// The feature calls run in a transaction opened just for them. Calls that name a subscription by
// identifier first compare it with the subscriptions the server keeps for itself, part of which is
// cached under a mutex. Statuses pass through answerStatus on the way out, whichever path made
// them.
grpc::Status invalidArgument(std::string_view message) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(message));
}
grpc::Status internal(std::string_view message) { return grpc::Status(grpc::StatusCode::INTERNAL, std::string(message)); }

// The default reactor belongs to the call's context, so nothing is allocated or freed here. The
// handler must return this reactor and must not finish it a second time.
grpc::ServerUnaryReactor* finish(grpc::CallbackServerContext* ctx, const grpc::Status& status) {
  auto* r = ctx->DefaultReactor();
  r->Finish(answerStatus(status));
  return r;
}
// An empty error counts as success, so a handler can pass the result of a core call straight in,
// as the two filter calls do.
grpc::ServerUnaryReactor* finish(grpc::CallbackServerContext* ctx, const kxerr::Error& err) {
  return finish(ctx, err ? unaryStatus(err) : grpc::Status::OK);
}

// A unary call has no stream whose local identifiers it could translate:
// it names persistent resources only.
grpc::Status checkPersistent(uint64_t id, std::string_view what) {
  const model::ResourceID rid(id);
  if (!rid.IsLocal()) return grpc::Status::OK;
  return invalidArgument(
      fmt::format("{} ID {} is local: a unary call names persistent resources only", what, kxfmt::Q{rid.String()}));
}

// A count of the wire (0: no limit) as the reader takes it.
int maxOf(uint32_t max) { return static_cast<int>(std::min<uint32_t>(max, std::numeric_limits<int>::max())); }

kxerr::Error validateNotificationFilters(const google::protobuf::Map<std::string, pb::RTypes::NotificationFilter>& f) {
  // In name order, so that of two failing filters the same one is reported.
  std::map<std::string, const pb::RTypes::NotificationFilter*> sorted;
  // The map holds pointers into the request's own filters rather than copies, so it must not
  // outlive f. Protobuf leaves the iteration order of its maps unspecified, hence the second
  // container.
  for (const auto& [name, filter] : f) sorted.emplace(name, &filter);
  for (const auto& [name, filter] : sorted) {
    if (auto err = qxapiproto::Validate(*filter)) return err;
  }
  return {};
}

// Copies the filters under the model's name type. The names are already unique as keys of the
// source map, so emplace drops none of them. Validation is not repeated here: callers run
// checkRegistration first.
interfaces::iplatform::Filters filtersOf(const google::protobuf::Map<std::string, pb::RTypes::NotificationFilter>& f) {
  interfaces::iplatform::Filters out;
  for (const auto& [name, filter] : f) out.emplace(model::NotificationFilterName(name), filter);
  return out;
}

// Builds text for the debug log only. Going through a std::map hands the entries over in name
// order, so equal filter sets do not depend on the order in which protobuf walks its map.
std::string filtersText(const google::protobuf::Map<std::string, pb::RTypes::NotificationFilter>& f) {
  std::map<std::string, std::string> m;
  for (const auto& [name, filter] : f) m.emplace(name, "{" + filter.ShortDebugString() + "}");
  return kxfmt::FormatMap(m);
}

std::string schemasText(const google::protobuf::RepeatedPtrField<api::ResourceSchema>& schemas) {
  std::string out = "[";
  for (const auto& s : schemas) {
    // A size above 1 means that something already follows the opening bracket, so the space goes
    // between entries only: no schema gives "[]", and two give "[{...} {...}]".
    if (out.size() > 1) out += " ";
    out += "{" + s.ShortDebugString() + "}";
  }
  return out + "]";
}

// The checks and the conversion that registration and update share: the
// type, the filters, the schemas' types, then the schemas. A failure is the
// answer's status.
template <class Req>
std::variant<grpc::Status, interfaces::iplatform::Schemas> checkRegistration(const Req& req) {
  // The order decides which failure a request with several faults reports. The validators' errors
  // all become INVALID_ARGUMENT, while the refusal of a reserved type goes through ToStatus and so
  // keeps a code of its own, which clients see as PERMISSION_DENIED.
  if (auto err = qxapiproto::ValidateControllerType(req.controller_type())) return invalidArgument(err.Text());
  if (auto err = checkNotServerController(req.controller_type())) return kxgrpc::ToStatus(err);
  if (auto err = validateNotificationFilters(req.filters())) return invalidArgument(err.Text());
  if (auto err = qxapiproto::ValidateResourceSchemas(req.resource_schemas())) return invalidArgument(err.Text());
  // Runs only after the schemas have been validated. The result is what the core takes, so the
  // handlers use it as it is and do not convert the request a second time.
  auto schemas = model::convert::ResourceSchemasToModel(req.resource_schemas());
  if (!schemas) return kxgrpc::ToStatus(kxerr::Wrap(schemas.error(), "cannot parse resource schema"));
  return std::move(*schemas);
}

// "incorrect controller type: %s" for the reads of a registration.
grpc::Status checkTypeToRead(const std::string& controllerType) {
  if (auto err = qxapiproto::ValidateControllerType(controllerType)) {
    return invalidArgument(fmt::format("incorrect controller type: {}", err.Text()));
  }
  return grpc::Status::OK;
}

// A unary reactor whose call may end while the framework's thread has long
// returned: the long poll completes it from the thread that delivers the
// notifications (or the call's end). The client's cancellation and deadline
// end the poll's context, and so does the server's stop (parent).
class PollReactor final : public grpc::ServerUnaryReactor {
 public:
  // Derives a context from the parent, so that either the parent's end or cancel_ ends the poll.
  // The object must come from new, because OnDone deletes it.
  explicit PollReactor(const kxctx::Context& parent) {
    auto [ctx, cancel] = kxctx::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  const kxctx::Context& Ctx() const { return ctx_; }
  // Only cancels the context and does not finish the call. The core's callback still has to run
  // and call Finish, since gRPC reports OnDone only after a Finish; finishing here too would
  // answer the call twice.
  void OnCancel() override { cancel_(); }
  // The last reaction gRPC delivers for a call. Cancelling here also releases the derived context
  // of a poll that ended normally, where OnCancel may never have run. After the delete no one may
  // use the reactor.
  void OnDone() override {
    cancel_();
    delete this;
  }

 private:
  kxctx::Context ctx_;
  kxctx::CancelFunc cancel_;
};

}  // namespace

// Converts one notification for the wire. One without a summary keeps the resource, event and
// field change parts unset, and one without a payload gets an empty payload message rather than
// none.
kx::Result<api::Notification> notificationToAPI(const model::Notification& n) {
  api::Notification out;
  out.set_subscription_id(n.ID().SubscriptionID().Uint64());
  out.set_event_id(n.ID().EventID());
  if (const auto& s = n.Summary()) {
    out.set_resource_id(s->ResourceID.Uint64());
    *out.mutable_resource_type() = model::convert::ResourceTypeToAPI(s->ResourceType);
    *out.mutable_events() = model::convert::NotificationEventsToAPI(*s);
    if (s->FieldChanges) {
      for (const auto& [id, change] : *s->FieldChanges) {
        auto c = model::convert::FieldChangeToAPI(change);
        // One field change that cannot be converted fails the whole notification, so a client
        // never receives it with a part of its changes silently left out.
        if (!c) return kx::Err(c.error());
        (*out.mutable_field_changes())[id.Name()] = std::move(*c);
      }
    }
  }
  *out.mutable_payload() = n.Payload() ? model::convert::FilterPayloadToAPI(*n.Payload())
                                       : pb::RTypes::NotificationFilter::Payload();
  out.set_filter_name(n.FilterName().String());
  // The transaction's span information has an empty path and no carrier.
  out.mutable_tx_span();
  return out;
}

// Appends to out as it goes and stops at the first failure, so out may then hold a part of the
// list. Callers answer with an error status in that case, and a unary call with such a status
// delivers no response message.
kxerr::Error notificationsToAPI(const std::vector<model::Notification>& list,
                                google::protobuf::RepeatedPtrField<api::Notification>* out) {
  for (const model::Notification& n : list) {
    auto w = notificationToAPI(n);
    if (!w) return w.error();
    *out->Add() = std::move(*w);
  }
  return {};
}

grpc::ServerUnaryReactor* Server::ControllerRegister(grpc::CallbackServerContext* ctx, const CAPI::Register::Request* req,
                                                     CAPI::Register::Response* resp) {
  auto checked = checkRegistration(*req);
  // A status in the variant means that a check failed, and the core has not been touched yet. Past
  // this line the variant holds the schemas, which makes the std::get below unable to throw.
  if (auto* st = std::get_if<grpc::Status>(&checked)) return finish(ctx, *st);
  // The background context separates the registration from the call: a client that cancels or runs
  // into its deadline does not interrupt the core halfway through.
  auto reg = core_->RegisterController(kxctx::Context::Background(), req->controller_type(),
                                       filtersOf(req->filters()), std::get<interfaces::iplatform::Schemas>(checked));
  if (!reg) return finish(ctx, reg.error());
  resp->set_controller_id(reg->controller_id.Uint64());
  resp->set_subscription_id(reg->subscription_id.Uint64());
  logger_.Debug("API request handled", kxlog::String("method_name", "ControllerRegister"),
                kxlog::String("controller_type", req->controller_type()),
                kxlog::String("filters", filtersText(req->filters())),
                kxlog::String("schemas", schemasText(req->resource_schemas())),
                kxlog::Uint64("controller_id", resp->controller_id()),
                kxlog::Uint64("subscription_id", resp->subscription_id()));
  return finish(ctx, grpc::Status::OK);
}

grpc::ServerUnaryReactor* Server::ControllerUpdate(grpc::CallbackServerContext* ctx, const CAPI::Update::Request* req,
                                                   CAPI::Update::Response*) {
  // Runs the same checks in the same order as a registration, so an update cannot bring in a
  // filter or schema that ControllerRegister would have refused.
  auto checked = checkRegistration(*req);
  if (auto* st = std::get_if<grpc::Status>(&checked)) return finish(ctx, *st);
  if (auto err = core_->ControllerUpdate(kxctx::Context::Background(), req->controller_type(),
                                         filtersOf(req->filters()), std::get<interfaces::iplatform::Schemas>(checked))) {
    return finish(ctx, err);
  }
  logger_.Debug("API request handled", kxlog::String("method_name", "ControllerUpdate"),
                kxlog::String("controller_type", req->controller_type()),
                kxlog::String("filters", filtersText(req->filters())),
                kxlog::String("schemas", schemasText(req->resource_schemas())));
  return finish(ctx, grpc::Status::OK);
}

grpc::ServerUnaryReactor* Server::ControllerCreate(grpc::CallbackServerContext* ctx, const CAPI::Create::Request* req,
                                                   CAPI::Create::Response* resp) {
  if (auto err = checkNotServerController(req->controller_type())) return finish(ctx, err);
  auto id = core_->ControllerCreate(kxctx::Context::Background(), req->controller_type());
  // The core's error is answered as INTERNAL with its plain text, unlike in the two reads that
  // follow, where the finish overload for errors chooses the status through unaryStatus.
  if (!id) return finish(ctx, internal(id.error().Text()));
  resp->set_controller_id(id->Uint64());
  return finish(ctx, grpc::Status::OK);
}

grpc::ServerUnaryReactor* Server::ControllerExists(grpc::CallbackServerContext* ctx, const CAPI::Exists::Request* req,
                                                   CAPI::Exists::Response* resp) {
  // Reads check the form of the type only. The types reserved for the server's own controllers may
  // be asked about, since reading changes nothing.
  if (auto st = checkTypeToRead(req->controller_type()); !st.ok()) return finish(ctx, st);
  auto exists = core_->ControllerExists(kxctx::Context::Background(), req->controller_type());
  if (!exists) return finish(ctx, exists.error());
  resp->set_exists(*exists);
  logger_.Debug("API request handled", kxlog::String("method_name", "ControllerExists"),
                kxlog::String("controller_type", req->controller_type()), kxlog::Bool("exists", *exists));
  return finish(ctx, grpc::Status::OK);
}

grpc::ServerUnaryReactor* Server::ControllerGet(grpc::CallbackServerContext* ctx, const CAPI::Get::Request* req,
                                                CAPI::Get::Response* resp) {
  if (auto st = checkTypeToRead(req->controller_type()); !st.ok()) return finish(ctx, st);
  auto info = core_->GetController(kxctx::Context::Background(), req->controller_type());
  if (!info) return finish(ctx, info.error());
  auto* c = resp->mutable_controller();
  // These three values come from one answer of the core, so the type, controller and subscription
  // belong together.
  c->set_type(info->Type.String());
  c->set_id(info->ID.Uint64());
  c->set_subscriptionid(info->SubscriptionID.Uint64());
  logger_.Debug("API request handled", kxlog::String("method_name", "ControllerGet"),
                kxlog::String("controller_type", req->controller_type()),
                kxlog::String("controller_info", c->ShortDebugString()));
  return finish(ctx, grpc::Status::OK);
}

grpc::ServerUnaryReactor* Server::ControllerDeregister(grpc::CallbackServerContext* ctx,
                                                       const CAPI::Deregister::Request* req,
                                                       CAPI::Deregister::Response*) {
  if (auto err = qxapiproto::ValidateControllerType(req->controller_type())) return finish(ctx, invalidArgument(err.Text()));
  // Comes after the form check, so an empty or overlong type is reported as an invalid argument
  // and only a well-formed reserved one as refused.
  if (auto err = checkNotServerController(req->controller_type())) return finish(ctx, err);
  if (auto err = core_->DeregisterController(kxctx::Context::Background(), req->controller_type())) {
    // A type that was never registered ends here too, so the client gets INTERNAL for it and not
    // NOT_FOUND.
    return finish(ctx, internal(err.Text()));
  }
  return finish(ctx, grpc::Status::OK);
}

grpc::ServerUnaryReactor* Server::GetControllerNotifications(grpc::CallbackServerContext* ctx,
                                                             const CAPI::GetNotifications::Request* req,
                                                             CAPI::GetNotifications::Response* resp) {
  if (auto err = qxapiproto::ValidateControllerType(req->controller_type())) return finish(ctx, invalidArgument(err.Text()));
  // Zero would mean "no limit" to maxOf, so it is refused here. NotificationsGet has no such check
  // and passes a zero on to the reader.
  if (req->max_notifications() == 0) return finish(ctx, invalidArgument("maxNotifications should be specified"));
  // The parent is the server's context, not one of the call: the client's side reaches the poll
  // through OnCancel, and the server's stop reaches it through ctx_.
  auto* r = new PollReactor(ctx_);
  core_->GetControllerNotificationsAsync(
      r->Ctx(), req->controller_type(), maxOf(req->max_notifications()), pollOwner(),
      [this, r, resp](kx::Result<std::vector<model::Notification>> read) {
        if (!read) {
          r->Finish(answerStatus(pollFailed(read.error())));
          return;
        }
        auto err = notificationsToAPI(*read, resp->mutable_notifications());
        r->Finish(answerStatus(err ? kxgrpc::ToStatus(err) : grpc::Status::OK));
      });
  // The callback may have finished the call before this return. The callback API allows that and
  // holds the Finish back until it has the reactor.
  return r;
}

grpc::ServerUnaryReactor* Server::NotificationsGet(grpc::CallbackServerContext* ctx,
                                                   const api::NotificationAPI::Get::Request* req,
                                                   api::NotificationAPI::Get::Response* resp) {
  const model::SubscriptionID sub(req->subscription());
  // Checked before the poll starts, because a poll can evict another that waits on the same
  // subscription. A refused client therefore never gets near a poll of the server's own.
  if (auto err = checkNotServerSubscription(sub.ResourceID(), serverSubscriptions())) {
    return finish(ctx, err);
  }
  auto* r = new PollReactor(ctx_);
  core_->GetNotificationsAsync(
      r->Ctx(), sub, maxOf(req->max_notifications()), pollOwner(),
      [this, r, resp](kx::Result<std::vector<model::Notification>> read) {
        if (!read) {
          // Tested ahead of pollFailed, so an unknown subscription is answered with NOT_FOUND even
          // while the server is stopping. Every other failure goes the common way.
          if (kxerr::Is(read.error(), modules::notify::notifyread::ErrSubscriptionDoesNotExists)) {
            r->Finish(answerStatus(grpc::Status(grpc::StatusCode::NOT_FOUND, std::string(read.error().Text()))));
          } else {
            r->Finish(answerStatus(pollFailed(read.error())));
          }
          return;
        }
        auto err = notificationsToAPI(*read, resp->mutable_notifications());
        r->Finish(answerStatus(err ? kxgrpc::ToStatus(err) : grpc::Status::OK));
      });
  return r;
}

grpc::ServerUnaryReactor* Server::SubscriptionAttachFilter(grpc::CallbackServerContext* ctx,
                                                           const api::SubscriptionAPI::AttachFilter::Request* req,
                                                           api::SubscriptionAPI::AttachFilter::Response*) {
  // The checks go from the request's form to its identifiers and then to ownership. Both
  // identifiers must be persistent before they are turned into model types, as a local one means
  // something only inside its own transaction stream.
  if (auto err = checkAttachFilter(*req)) return finish(ctx, invalidArgument(err.Text()));
  if (auto st = checkPersistent(req->subscription_id(), "subscription"); !st.ok()) return finish(ctx, st);
  if (auto st = checkPersistent(req->filter_id(), "filter"); !st.ok()) return finish(ctx, st);
  const model::SubscriptionID sub(req->subscription_id());
  if (auto err = checkNotServerSubscription(sub.ResourceID(), serverSubscriptions())) {
    return finish(ctx, err);
  }
  return finish(ctx, core_->AttachFilter(kxctx::Context::Background(), sub, req->filter_name(),
                                         model::NotificationFilterID(model::ResourceID(req->filter_id()))));
}

grpc::ServerUnaryReactor* Server::SubscriptionDetachFilter(grpc::CallbackServerContext* ctx,
                                                           const api::SubscriptionAPI::DetachFilter::Request* req,
                                                           api::SubscriptionAPI::DetachFilter::Response*) {
  // Detaching goes by the filter's name, so the subscription is the only identifier to check here.
  if (auto err = checkDetachFilter(*req)) return finish(ctx, invalidArgument(err.Text()));
  if (auto st = checkPersistent(req->subscription_id(), "subscription"); !st.ok()) return finish(ctx, st);
  const model::SubscriptionID sub(req->subscription_id());
  if (auto err = checkNotServerSubscription(sub.ResourceID(), serverSubscriptions())) {
    return finish(ctx, err);
  }
  return finish(ctx, core_->DetachFilter(kxctx::Context::Background(), sub, req->filter_name()));
}

namespace {

// Runs op in a writable transaction of its own, committed when op succeeds.
template <class Op>
grpc::Status inOwnTx(qx::Qx& core, std::string_view name, const std::function<std::string(const kxerr::Error&)>& openFailed,
                     Op&& op) {
  auto t = core.NewTx(kxctx::Context::Background(), {.name = name, .writable = true});
  // Nothing has to be discarded when opening fails. The caller's text tells which operation was
  // meant, and the code is INTERNAL whatever the cause.
  if (!t) return internal(openFailed(t.error()));
  syncTx tx;
  tx.t = std::move(*t);
  // Any error from op discards the whole transaction, so a list of features that fails partway
  // leaves none of its changes behind.
  if (auto err = op(tx)) {
    tx.t->Discard();
    return kxgrpc::ToStatus(err);
  }
  // Success is reported only once the commit has gone through. A failed commit is followed by a
  // discard, so that the transaction is closed on this path as well.
  if (auto err = tx.t->Commit()) {
    tx.t->Discard();
    return kxgrpc::ToStatus(err);
  }
  return grpc::Status::OK;
}

}  // namespace

grpc::ServerUnaryReactor* Server::ControllerSetFeatures(grpc::CallbackServerContext* ctx,
                                                        const CAPI::SetFeatures::Request* req,
                                                        CAPI::SetFeatures::Response*) {
  // The whole list is replaced in one transaction: either every feature of the request takes
  // effect or none does. The lambdas may capture the request by reference because inOwnTx calls
  // them before it returns.
  return finish(ctx, inOwnTx(
                         *core_, "SetAPIFeatures",
                         [](const kxerr::Error& err) {
                           return fmt::format("failed to open transaction for API features update: {}", err.Text());
                         },
                         [&](syncTx& tx) { return tx.replaceAPIFeatures(req->features()); }));
}

grpc::ServerUnaryReactor* Server::ControllerClearFeatures(grpc::CallbackServerContext* ctx,
                                                          const CAPI::ClearFeatures::Request* req,
                                                          CAPI::ClearFeatures::Response*) {
  // Opening, clearing and committing all happen before finish is reached, so an OK tells the
  // client that the removal has been committed.
  return finish(ctx, inOwnTx(
                         *core_, "ClearAPIFeatures",
                         [&](const kxerr::Error& err) {
                           return fmt::format("failed to open transaction for API features clear for {}: {}",
                                              kxfmt::Q{req->controller_type()}, err.Text());
                         },
                         [&](syncTx& tx) { return tx.clearAPIFeatures(req->controller_type()); }));
}

namespace {

// Shared by the three calls below, which ignore their requests and answer alike. It is never
// modified, so concurrent calls can read it without a lock.
const grpc::Status kDeprecatedURLs(grpc::StatusCode::UNAVAILABLE, "controller aliases and URLs are deprecated");

}  // namespace

grpc::ServerUnaryReactor* Server::WriteControllerAliasesAndUrls(grpc::CallbackServerContext* ctx,
                                                                const CAPI::WriteAliasesAndUrls::Request*,
                                                                CAPI::WriteAliasesAndUrls::Response*) {
  return finish(ctx, kDeprecatedURLs);
}

grpc::ServerUnaryReactor* Server::GetControllerUrl(grpc::CallbackServerContext* ctx, const CAPI::GetUrl::Request*,
                                                   CAPI::GetUrl::Response*) {
  return finish(ctx, kDeprecatedURLs);
}

grpc::ServerUnaryReactor* Server::RemoveControllerAliasesAndUrls(grpc::CallbackServerContext* ctx,
                                                                 const CAPI::RemoveAliasesAndUrls::Request*,
                                                                 CAPI::RemoveAliasesAndUrls::Response*) {
  return finish(ctx, kDeprecatedURLs);
}

// Chooses the status of a failed poll. A stop of the server cancels the poll's context, which
// alone would look like a cancellation by the client, so the stop's status is preferred whenever
// there is one.
grpc::Status Server::pollFailed(const kxerr::Error& err) const {
  // Ended by the server's stop rather than by its client.
  if (grpc::Status st = stoppedStatus(); !st.ok()) return st;
  return kxgrpc::ToStatus(err);
}

// Gathers the subscriptions that clients may not name: the server's own, those of its controllers
// and those the core reports as kept. A controller's subscription is looked up until it is found
// and then remembered in controller_subscriptions_, at the index its type has in
// kServerControllerTypes.
std::vector<model::ResourceID> Server::serverSubscriptions() const {
  std::vector<model::ResourceID> owned{core_->ServerSubscription().ResourceID()};
  std::array<model::ResourceID, kServerControllerTypes.size()> known;
  {
    // The cache is copied so that the lock is released before the core is asked. Holding owned_mu_
    // during GetController would make every other caller wait for that read.
    std::lock_guard l(owned_mu_);
    known = controller_subscriptions_;
  }
  for (size_t i = 0; i < known.size(); ++i) {
    if (!known[i].IsSet()) {
      // Registered by the core once it starts its controllers, possibly after
      // this server: until then there is nothing to protect.
      auto info = core_->GetController(kxctx::Context::Background(),
                                       model::ControllerType(std::string(kServerControllerTypes[i])));
      // A failed lookup adds nothing and caches nothing, so the next call tries again. The other
      // controllers are still handled.
      if (!info) continue;
      known[i] = info->SubscriptionID.ResourceID();
      // The lock is taken again for the one write. Two callers may have looked up the same
      // controller meanwhile; each stores what it found under the lock, at the same index.
      std::lock_guard l(owned_mu_);
      controller_subscriptions_[i] = known[i];
    }
    owned.push_back(known[i]);
  }
  // Read afresh on each call and not cached, so subscriptions that the core adds to or drops from
  // this set take effect at once.
  for (model::SubscriptionID sub : core_->KeptFromClients()) owned.push_back(sub.ResourceID());
  return owned;
}

// The owner is decided by the options of the server that received the call and not by anything in
// the request, so a client cannot claim it.
modules::notify::notifyread::PollOwner Server::pollOwner() const {
  return options_.server_owned_polls ? modules::notify::notifyread::PollOwner::kServer
                                     : modules::notify::notifyread::PollOwner::kClient;
}

}  // namespace orvane::core::apiserver
