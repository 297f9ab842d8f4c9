#include <utility>

#include "platform/core/inserver/forloop/forloop.h"
#include "platform/core/inserver/forloop/view.h"
#include "platform/core/inserver/modulesdk/own_subscription.h"
#include "platform/db/codec.h"
#include "qxapiproto/resource_types.pb.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxjson/json.h"
#include "util/kxmaps/lockable.h"

namespace orvane::core::inserver::forloop {
namespace {

namespace itx = interfaces::itx;
using Velmorin::QX::RTypes::NotificationFilter;

const model::ResourceType kForLoopType("ForLoop", "1");
const model::NotificationFilterName kMainFilter("forLoop");
// Loop handlers of different loops run at the same time on these workers.
constexpr int kListenerWorkers = 4;
// The loop's record of the subscription that the controller made for it (a
// key the API refuses to clients): the only one it attaches filters to and
// listens to.
constexpr std::string_view kOwnSubscriptionKey = "internal/for-loop/subscription";
// Commits in a row that may conflict while the restore reports a loop it
// leaves out.
constexpr int kReportAttempts = 10;

struct DiscardOnExit {
  itx::Tx& tx;
  ~DiscardOnExit() { tx.Discard(); }
};

// The loop a notification is about: the payload's loop identifier on a
// loop's own subscription, the changed resource on the main one.
kx::Result<model::ResourceID> loopIDOf(const model::Notification& n) {
  const auto& payload = n.Payload();
  if (!payload || !payload->Exists(kPayloadLoopID)) return n.Summary()->ResourceID;
  const db::Bytes raw = payload->Get(kPayloadLoopID);
  auto j =
      kxjson::ParseJson(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  if (!j) return kx::Err(j.error());
  if (!j->is_number_unsigned()) return kx::Err(ErrNoForLoopIDInPayload);
  return model::ResourceID(j->get<uint64_t>());
}

struct LoopFilter {
  std::string_view name;
  std::string_view wrap;
};
const LoopFilter kStaticArgsInputsLocked{"StaticArgsInputsLocked",
                                         "cannot subscribe to static args"};
const LoopFilter kStaticArgsInputsSet{"StaticArgsInputsSet",
                                      "cannot subscribe to static args input set"};
const LoopFilter kNestedStaticArgs{"NestedStaticArgs", "cannot subscribe to nested static args"};
const LoopFilter kDynamicArgsLocked{"DynamicArgsLocked", "cannot subscribe to dynamic args"};

// Attaches a filter on target's events, carrying the loop's identifier, to
// the loop's subscription.
kxerr::Error subscribe(itx::Tx& tx, const ForLoop& loop, const LoopFilter& filter,
                       model::ResourceID target,
                       const std::function<void(NotificationFilter::EventFilter&)>& events) {
  NotificationFilter f;
  f.set_resource_id(target.Uint64());
  events(*f.mutable_event_filter());
  (*f.mutable_payload()->mutable_values())[std::string(kPayloadLoopID)] =
      std::to_string(loop.ID.Uint64());
  kxerr::Error err;
  auto id = tx.CreateNotificationFilter(f);
  if (!id) {
    err = id.error();
  } else {
    err = tx.AttachFilter(loop.SubscriptionValue,
                          model::NotificationFilterName(std::string(filter.name)), *id);
  }
  return err ? kxerr::Wrap(err, filter.wrap) : kxerr::Error();
}

kxerr::Error makeBodies(itx::Tx& tx, const kxlog::Logger& logger, ForLoop& loop) {
  if (kxerr::Error err = GetOrCreateOutputMaps(tx, loop)) return err;
  for (const std::string& arg : loop.RemainDynamicArgs()) {
    auto body = MakeBody(tx, logger, loop, arg);
    if (!body) return body.error();
    if (kxerr::Error err = PutBodyOutputs(tx, *body, loop.OutputMaps, arg)) return err;
    loop.KVState.processed_dynamic_args.push_back(arg);
  }
  if (loop.AreDynamicArgsInputsLocked) return LockOutputMaps(tx, loop.OutputMaps);
  return {};
}

kxerr::Error writeState(itx::Tx& tx, const ForLoop& loop) {
  auto encoded = EncodeState(loop.KVState);
  if (!encoded) {
    return kxerr::Wrapf(encoded.error(), "cannot marshal state: {}", kxfmt::Quote(loop.String()));
  }
  kxerr::Error err;
  auto md = tx.ResourceMetadata(loop.ID, {.ResolveDuplicates = false});
  if (!md) {
    err = md.error();
  } else {
    err = (*md)->SetValue(db::String8(kStateKey),
                          db::Raw32(db::Bytes(encoded->begin(), encoded->end())));
  }
  return err ? kxerr::Wrap(err, "cannot set processed fields") : kxerr::Error();
}

// One step of the loop per notification; the first row that applies wins.
kxerr::Error advance(itx::Tx& tx, const kxlog::Logger& logger, ForLoop& loop) {
  if (!loop.IsSubscriptionExists()) {
    auto sub = tx.CreateSubscription({.blocking = true, .gc = true});
    if (!sub) return kxerr::Wrap(sub.error(), "cannot create subscription");
    if (kxerr::Error err =
            tx.AssignFieldResourceRef(loop.ID.Field("subscription"), sub->ResourceID())) {
      return kxerr::Wrap(err, "cannot create subscription");
    }
    if (kxerr::Error err =
            modulesdk::RecordOwnSubscription(tx, kOwnSubscriptionKey, loop.ID, *sub)) {
      return kxerr::Wrap(err, "cannot create subscription");
    }
    loop.SetSubscription(*sub);
  }
  kxerr::Error err;
  ForLoopKVState& st = loop.KVState;
  if (loop.ShouldSubscribeToStaticArgs()) {
    err = subscribe(tx, loop, kStaticArgsInputsLocked, loop.StaticArgsID,
                    [](NotificationFilter::EventFilter& e) { e.set_inputs_locked(true); });
    st.static_args_inputs_locked_filter_exists = true;
  } else if (loop.ShouldSubscribeToStaticArgsInputs()) {
    err = subscribe(tx, loop, kStaticArgsInputsSet, loop.StaticArgsID,
                    [](NotificationFilter::EventFilter& e) { e.set_input_set(true); });
    st.static_args_input_set_filter_exists = true;
  } else if (loop.ShouldSubscribeToNestedArgs()) {
    // The bodies wait for the lock, which may come with nothing set.
    err = subscribe(tx, loop, kNestedStaticArgs, loop.NestedStaticArgsID,
                    [](NotificationFilter::EventFilter& e) {
                      e.set_input_set(true);
                      e.set_inputs_locked(true);
                    });
    st.nested_static_args_filter_exists = true;
  } else if (loop.Settings.mode == kModeNested &&
             !(loop.NestedStaticArgsID.IsSet() && loop.AreNestedStaticArgsLocked)) {
    // Bodies of a nested loop are built over its nested arguments: none is
    // made before the static arguments name them and those are locked. A
    // notification may well come while they are still open (the one that
    // named them, when a retry of the step before already attached their
    // filter), and a body made then would miss the arguments still to come.
  } else if (loop.AreDynamicArgsInputsLocked || st.dynamic_args_filter_exists) {
    err = makeBodies(tx, logger, loop);
  } else {
    err = subscribe(tx, loop, kDynamicArgsLocked, loop.DynamicArgsID,
                    [](NotificationFilter::EventFilter& e) {
                      e.set_inputs_locked(true);
                      e.set_field_created(true);
                    });
    st.dynamic_args_filter_exists = true;
    // The filter reports only fields created from now on: the arguments
    // already there get their bodies in this step, or a quiet graph would
    // leave them waiting for good.
    if (!err) err = makeBodies(tx, logger, loop);
  }
  if (err) return err;
  return writeState(tx, loop);
}

// The resource gets an error resource with text, which also goes to every
// output field without an error; its outputs are locked.
kxerr::Error setErrors(itx::Tx& tx, const kxlog::Logger& logger, model::ResourceID rid,
                       const std::string& text) {
  logger.Error("cannot process for loop, will set errors and ack in new tx",
               kxlog::String("error", text));
  auto exists = tx.ResourceExists(rid);
  if (!exists) return kxerr::Wrap(exists.error(), "cannot set errors");
  if (!*exists) return {};
  kxerr::Error err = [&]() -> kxerr::Error {
    auto errID = tx.CreateError(text);
    if (!errID) return errID.error();
    if (kxerr::Error e = tx.SetResourceError(rid, *errID)) return e;
    auto fields = tx.GetFields(rid);
    if (!fields) return fields.error();
    for (const model::FieldInfo& f : *fields) {
      if (f.IsDeleted() || f.FieldType() != model::FieldTypeOutput || f.HasError()) continue;
      if (kxerr::Error e = tx.AssignFieldError(f.ID(), *errID)) return e;
    }
    return tx.LockOutputs(rid);
  }();
  if (err) return kxerr::Wrap(kxerr::Wrap(err, "cannot create and set error"), "cannot set errors");
  return {};
}

class Controller final : public modulesdk::IModuleController, public modulesdk::IModuleStarter {
 public:
  Controller(const kxctx::Context& ctx, interfaces::iplatform::Platform& platform,
             kxlog::Logger logger, ReadNotificationsAsyncFunc readAsync)
      : platform_(platform),
        logger_(std::move(logger)),
        ctx_(ctx),
        listeners_(std::move(readAsync), kListenerWorkers) {}

  ~Controller() override {
    // Started listeners call back into this object until they end.
    cancelListeners();
    listeners_.Wait();
  }

  modulesdk::RestoreStateConfig Bootstrap() override {
    modulesdk::RestoreResourceConfig r;
    r.Type = kForLoopType;
    r.process = [this](const kxctx::Context& ctx, itx::Tx& tx, bool, model::ResourceID id,
                       const model::ResourceInfo& info) { return restoreLoop(ctx, tx, id, info); };
    return modulesdk::RestoreStateConfig{{r}};
  }

  interfaces::iplatform::Filters Filters() override {
    NotificationFilter f;
    f.mutable_resource_type()->set_name(kForLoopType.Name());
    f.mutable_resource_type()->set_version(kForLoopType.Version());
    f.mutable_event_filter()->set_all_inputs_set(true);
    return {{kMainFilter, f}};
  }

  modulesdk::ProcessNotificationsConfig Handlers() override {
    return {mc_->SubscriptionID(),
            [this](const kxctx::Context& ctx, const kxlog::Logger& logger,
                   const model::Notification& n) { return processMain(ctx, logger, n); }};
  }

  kxlog::Logger Logger() override { return logger_; }
  interfaces::iplatform::Schemas Schemas() override { return {}; }
  void SetModuleController(modulesdk::ModuleController* mc) override { mc_ = mc; }
  model::ControllerType Type() override {
    return model::ControllerType(std::string(kControllerType));
  }

  // Listeners restored at start wait for this.
  void Start(const kxctx::Context&) override { listeners_.Open(); }
  void Wait() override {
    cancelListeners();
    listeners_.Wait();
  }

 private:
  // The entry of a running listener; the listener removes it when it ends,
  // only if it is still its own.
  struct Active {
    kxctx::CancelFunc cancel;
  };

  kxerr::Error processMain(const kxctx::Context& ctx, const kxlog::Logger& logger,
                           const model::Notification& n) {
    if (n.FilterName() == kMainFilter) return processForLoop(ctx, logger, n);
    logger.Error("unexpected resource event", kxlog::String("notification", n.String()));
    return kxerr::Newf("unexpected event for {}: {}",
                       kxfmt::Quote(n.Summary()->ResourceType.String()), kxfmt::Quote(n.String()));
  }

  kxerr::Error processForLoop(const kxctx::Context& ctx, const kxlog::Logger& parent,
                              const model::Notification& n) {
    const kxlog::Logger logger = parent.Named("processForLoop");
    ForLoop loop;
    kxerr::Error err = [&]() -> kxerr::Error {
      auto tx = platform_.NewTx(ctx, {.name = "ProcessForLoop", .writable = true});
      if (!tx) return tx.error();
      DiscardOnExit discard{**tx};
      auto id = loopIDOf(n);
      if (!id) return id.error();
      auto read = ReadForLoop(**tx, logger, *id);
      if (!read) return read.error();
      loop = std::move(*read);
      if (loop.IsSubscriptionExists()) {
        // A subscription that a client put into the field is another's: its
        // filters and listener would take that one's notifications.
        auto own = modulesdk::IsOwnSubscription(**tx, kOwnSubscriptionKey, loop.ID,
                                                loop.SubscriptionValue);
        if (!own) return own.error();
        if (!*own)
          return kxerr::New(modulesdk::NotOwnSubscriptionMessage(loop.SubscriptionValue, loop.ID));
      }
      if (kxerr::Error e = advance(**tx, logger, loop)) return e;
      if (kxerr::Error e = (*tx)->AckNotification(n.ID())) return e;
      return (*tx)->Commit();
    }();
    if (!err) {
      if (loop.SubscriptionJustCreated || !active_.Exists(loop.ID))
        startListener(loop.ID, loop.SubscriptionValue);
      return {};
    }
    // A stopping server is no fault of the loop: the notification stays and
    // is handled after the restart.
    if (kxerr::Is(err, db::ErrConflict) || kxerr::Is(err, kxctx::Canceled)) return err;
    if (kxerr::Is(err, ErrForLoopDoesNotExists)) {
      err = ackInNewTx(ctx, "ForLoopWasAlreadyDeleted", n);
    } else {
      err = setErrorsAndAck(ctx, logger, n, std::string(err.Text()));
    }
    return err ? kxerr::Wrap(err, "cannot process for loop notification") : kxerr::Error();
  }

  kxerr::Error ackInNewTx(const kxctx::Context& ctx, std::string_view txName,
                          const model::Notification& n) {
    kxerr::Error err = [&]() -> kxerr::Error {
      auto tx = platform_.NewTx(ctx, {.name = txName, .writable = true});
      if (!tx) return tx.error();
      DiscardOnExit discard{**tx};
      if (kxerr::Error e = (*tx)->AckNotification(n.ID())) return e;
      return (*tx)->Commit();
    }();
    return err ? kxerr::Wrap(err, "cannot ack in new tx") : kxerr::Error();
  }

  kxerr::Error setErrorsAndAck(const kxctx::Context& ctx, const kxlog::Logger& logger,
                               const model::Notification& n, const std::string& text) {
    kxerr::Error err = [&]() -> kxerr::Error {
      auto tx =
          platform_.NewTx(ctx, {.name = "setErrorsAndAckErroredNotification", .writable = true});
      if (!tx) return tx.error();
      DiscardOnExit discard{**tx};
      if (kxerr::Error e = setErrors(**tx, logger, n.Summary()->ResourceID, text)) return e;
      if (kxerr::Error e = (*tx)->AckNotification(n.ID())) return e;
      return (*tx)->Commit();
    }();
    return err ? kxerr::Wrap(err, "cannot even set errors and ack errored notification")
               : kxerr::Error();
  }

  // A loop whose subscription exists was handled before this start: its
  // listener starts again, or its argument notifications would stay unread
  // (and, being blocking, hold back the events behind them) for good. Only
  // a subscription made for the loop is listened to.
  kxerr::Error restoreLoop(const kxctx::Context& ctx, itx::Tx& tx, model::ResourceID id,
                           const model::ResourceInfo& info) {
    if (info.IsDeleted()) return {};
    auto f = tx.GetFieldInfo(id.Field("subscription"));
    if (!f) return kxerr::Is(f.error(), itx::ErrFieldNotExists) ? kxerr::Error() : f.error();
    if (f->IsDeleted() || !f->HasValue()) return {};
    const model::SubscriptionID sub(f->Value().Uint64());
    auto own = modulesdk::IsOwnSubscription(tx, kOwnSubscriptionKey, id, sub);
    if (!own) return own.error();
    if (*own) {
      startListener(id, sub);
      return {};
    }
    const kxlog::Logger logger = logger_.With(kxlog::String("forLoopID", id.String()),
                                              kxlog::String("subscriptionID", sub.String()));
    logger.Warn("subscription of the loop was not made for it, no listener is started");
    // The restore only reads: the loop hears of it in a commit of its own.
    kxerr::Error err;
    for (int attempt = 0; attempt < kReportAttempts; ++attempt) {
      auto wtx = platform_.NewTx(ctx, {.name = "ForLoopRestoreRefused", .writable = true});
      if (!wtx) {
        err = wtx.error();
        break;
      }
      DiscardOnExit discard{**wtx};
      err = setErrors(**wtx, logger, id, modulesdk::NotOwnSubscriptionMessage(sub, id));
      if (!err) err = (*wtx)->Commit();
      if (!kxerr::Is(err, db::ErrConflict)) break;
    }
    // The start goes on without this loop either way.
    if (err) logger.Error("failed to report a loop left out of the restore", kxlog::Err(err));
    return {};
  }

  void startListener(model::ResourceID loopID, model::SubscriptionID sub) {
    auto [ctx, cancel] = kxctx::WithCancel(ctx_);
    auto entry = std::make_shared<Active>(Active{cancel});
    if (!active_.SetNew(loopID, entry)) {
      logger_.Warn("attempt to start listener for the same forloop twice",
                   kxlog::String("forLoopID", loopID.String()));
      cancel();
      return;
    }
    modulesdk::ProcessNotificationsConfig config{
        sub, [this](const kxctx::Context& c, const kxlog::Logger& l, const model::Notification& n) {
          return processForLoop(c, l, n);
        }};
    OwnFilters own{{}, [this](const kxctx::Context& c, const model::Notification& n) {
                     return ackInNewTx(c, "ForLoopForeignNotification", n);
                   }};
    for (const LoopFilter* f : {&kStaticArgsInputsLocked, &kStaticArgsInputsSet, &kNestedStaticArgs,
                                &kDynamicArgsLocked}) {
      own.names.emplace_back(std::string(f->name));
    }
    listeners_.Listen(ctx, logger_.Named("forLoop." + loopID.String()), std::move(config),
                      std::move(own), [this, loopID, entry] {
                        active_.DelIf(loopID,
                                      [&](const std::shared_ptr<Active>& v) { return v == entry; });
                        entry->cancel();
                      });
  }

  void cancelListeners() {
    for (const std::shared_ptr<Active>& a : active_.Values()) a->cancel();
  }

  interfaces::iplatform::Platform& platform_;
  const kxlog::Logger logger_;
  // The context the listeners derive from.
  const kxctx::Context ctx_;
  modulesdk::ModuleController* mc_ = nullptr;
  // The running listener of each loop.
  kxmaps::Lockable<model::ResourceID, std::shared_ptr<Active>> active_;
  Listeners listeners_;
};

}  // namespace

std::unique_ptr<modulesdk::ModuleController> New(const kxctx::Context& ctx,
                                                 interfaces::iplatform::Platform& platform,
                                                 const kxlog::Logger& logger,
                                                 ReadNotificationsAsyncFunc readAsync) {
  auto c = std::make_shared<Controller>(ctx, platform, logger, std::move(readAsync));
  return modulesdk::NewModuleController(std::move(c), platform);
}

}  // namespace orvane::core::inserver::forloop
