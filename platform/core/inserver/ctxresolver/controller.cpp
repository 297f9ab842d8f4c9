// The controller: what it registers, the dispatch of notifications, the four
// handlers with their error policy, and the restore at start.
#include <pthread.h>

#include <algorithm>
#include <functional>

#include "platform/core/inserver/ctxresolver/ctxresolver.h"
#include "platform/core/inserver/ctxresolver/tx_wrapper.h"
#include "platform/core/inserver/modulesdk/die.h"
#include "platform/core/inserver/modulesdk/own_subscription.h"
#include "platform/model/convert/convert.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/qxapiproto/types.h"
#include "qxapiproto/resource_types.pb.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxtime/kxtime.h"

namespace orvane::core::inserver::ctxresolver {
namespace {

namespace itx = interfaces::itx;

// Each filter is attached under one of these names and a notification brings the name back, which
// is how handleNotification picks a handler. The two request names are used on both subscriptions,
// so telling the loops apart takes the subscription ID as well.
constexpr std::string_view kBResolveSingleFilter = "bResolveSingle";
constexpr std::string_view kBResolveChoiceFilter = "bResolveChoice";
constexpr std::string_view kBContextFilter = "bContext";
// Handlings of one notification that conflict in a row while it holds the
// picture.
constexpr int kConflictsInTurn = 20;

// Builds the model's schema field by field and raises on the first field that does not convert, so
// a schema is never registered with a field left out. The name argument serves the error text
// alone.
model::ResourceSchema schemaToModel(const qxapi::ResourceSchema& s, std::string_view name) {
  std::vector<model::FieldSchema> fields;
  for (const qxapi::FieldSchema& f : s.Fields) {
    auto t = model::convert::FieldTypeToModel(
        static_cast<::Velmorin::QX::Base::FieldType>(f.Type.Value()));
    // A failed type conversion is carried into fs as its error, so the one check below covers both
    // the type and the field's construction.
    kx::Result<model::FieldSchema> fs = t ? model::NewFieldSchema(*t, f.Name) : kx::Err(t.error());
    if (!fs) {
      std::string described;
      // The message lists the schema's whole field set, not just the field that failed, with types
      // as raw numbers because the failing one may have no model counterpart.
      for (const auto& d : s.Fields) {
        if (!described.empty()) described.append(", ");
        described.append(fmt::format("qxapi.FieldSchema{{Name:{}, Type:{}}}", kxfmt::Quote(d.Name),
                                     d.Type.Value()));
      }
      kxerr::Raise(kxerr::Wrapf(fs.error(),
                                "cannot convert {} qxapi.ResourceSchema{{Type:{}, Fields:[{}]}}",
                                name, s.Type.String(), described));
    }
    fields.push_back(*fs);
  }
  return model::ResourceSchema(std::move(fields));
}

::Velmorin::QX::RTypes::NotificationFilter filterOf(const qxapi::ResourceType& t, bool inputSet) {
  auto f = qxapiproto::Filter(t.ToProto());
  auto* events = f.mutable_event_filter();
  // Contexts pass true and are reported as soon as a single input is set. Requests pass false,
  // since handleNotification has no branch for a request with just some inputs set and would treat
  // it as an unexpected event.
  if (inputSet) events->set_input_set(true);
  events->set_all_inputs_set(true);
  events->set_resource_deleted(true);
  return f;
}

// The filters of the requests, which their own subscription carries.
interfaces::iplatform::Filters requestFilters() {
  interfaces::iplatform::Filters out;
  out[model::NotificationFilterName(std::string(kBResolveSingleFilter))] =
      filterOf(kinds::BResolveSingleV1Type, false);
  out[model::NotificationFilterName(std::string(kBResolveChoiceFilter))] =
      filterOf(kinds::BResolveChoiceV1Type, false);
  return out;
}

// The acknowledgement goes into the same transaction as the handler's writes, so both become
// visible together or not at all. On an error nothing is committed here and the caller discards
// the transaction.
kxerr::Error ackAndCommit(itx::Tx& tx, const model::Notification& n) {
  if (auto err = tx.AckNotification(n.ID())) return err;
  return tx.Commit();
}

}  // namespace

// A ticket lock: callers get in strictly in the order they arrived, which std::mutex does not
// promise. With both counters at 5, the first caller draws 5 and enters, the second draws 6 and
// waits until unlock moves serving_ to 6.
void TurnLock::lock() {
  std::unique_lock l(mu_);
  const uint64_t mine = next_++;
  cv_.wait(l, [&] { return serving_ == mine; });
}

void TurnLock::unlock() {
  {
    std::lock_guard l(mu_);
    ++serving_;
  }
  // Each waiter waits for its own number, so all must be woken. Waking a single one could pick a
  // thread whose turn has not come, and the one whose turn it is would sleep on.
  cv_.notify_all();
}

Controller::Controller(interfaces::iplatform::Platform& qx, bool enableExpensiveAsserts, Config config)
    : qx_(qx), config_(std::move(config)), enable_expensive_asserts_(enableExpensiveAsserts) {}

// The request loop's callbacks hold a bare this pointer, so the thread has to be joined before the
// members are destroyed. Wait does not ask the loop to stop; it returns once the loop has ended by
// itself.
Controller::~Controller() { Wait(); }

std::unique_ptr<modulesdk::ModuleController> New(interfaces::iplatform::Platform& qx,
                                                 bool enableExpensiveAsserts, Config config) {
  // Checked once here because Start and the restore steps dereference config_.Logger without
  // testing it.
  if (!config.Logger) kxerr::Raise(kxerr::New("logger need to be specified for context resolver"));
  auto c = std::make_shared<Controller>(qx, enableExpensiveAsserts, std::move(config));
  return modulesdk::NewModuleController(c, qx);
}

interfaces::iplatform::Filters Controller::Filters() {
  // The kit's subscription keeps the requests' filters: what it holds of
  // them from before the request subscription existed is delivered only
  // while they stay attached.
  interfaces::iplatform::Filters out = requestFilters();
  // Context changes arrive through the kit's subscription alone; requestFilters, which the request
  // subscription is built from, does not carry this filter.
  out[model::NotificationFilterName(std::string(kBContextFilter))] =
      filterOf(kinds::BContextV1Type, true);
  return out;
}

interfaces::iplatform::Schemas Controller::Schemas() {
  interfaces::iplatform::Schemas out;
  out[toModel(kinds::BResolveSingleV1Schema->Type)] =
      schemaToModel(*kinds::BResolveSingleV1Schema, "BResolverSingleV1Schema");
  out[toModel(kinds::BResolveChoiceV1Schema->Type)] =
      schemaToModel(*kinds::BResolveChoiceV1Schema, "BResolverChoiceV1Schema");
  return out;
}

// Reads the subscription ID from ctl_, which must therefore be set before this is called. The
// callback ends in the same processNotification as the request loop's, where turns_ keeps the two
// loops from touching the picture at once.
modulesdk::ProcessNotificationsConfig Controller::Handlers() {
  return modulesdk::ProcessNotificationsConfig{
      ctl_->SubscriptionID(),
      [this](const kxctx::Context& ctx, const kxlog::Logger& logger, const model::Notification& n) {
        return processNotification(ctx, logger, n);
      }};
}

modulesdk::RestoreStateConfig Controller::Bootstrap() {
  // Turns a member function pointer into the callback the kit expects. It captures this, so the
  // returned config must not be used after the controller is gone.
  auto step = [this](auto method) {
    return [this, method](const kxctx::Context& ctx, itx::Tx& tx, bool first, model::ResourceID id,
                          const model::ResourceInfo& info) {
      return (this->*method)(ctx, tx, first, id, info);
    };
  };
  modulesdk::RestoreStateConfig cfg;
  cfg.restore.push_back(
      {toModel(kinds::BContextV1Type), {}, step(&Controller::processOldBContext)});
  // Both request types share one restore step, as readBResolveToState works from the resource ID
  // and needs no separate path for each type.
  cfg.restore.push_back(
      {toModel(kinds::BResolveSingleV1Type), {}, step(&Controller::processOldBResolve)});
  cfg.restore.push_back(
      {toModel(kinds::BResolveChoiceV1Type), {}, step(&Controller::processOldBResolve)});
  return cfg;
}

// Returns the subscription recorded by an earlier start, or creates and records one. Lookup,
// creation, filters and record share one transaction, so a failure part way leaves nothing behind
// and the call can simply be repeated, as Start does on a conflict.
kx::Result<model::SubscriptionID> Controller::ensureRequestSubscription(const kxctx::Context& ctx) {
  auto opened = qx_.NewTx(ctx, {.name = "RequestSubscription", .writable = true});
  if (!opened) return kx::Err(opened.error());
  itx::Tx& tx = **opened;
  const model::ResourceID owner = ctl_->ControllerInfo().ID.ResourceID();
  auto run = [&]() -> kx::Result<model::SubscriptionID> {
    auto recorded = modulesdk::RecordedOwnSubscription(tx, kRequestSubscriptionKey, owner);
    if (!recorded) return kx::Err(recorded.error());
    std::optional<model::SubscriptionID> sub = *recorded;
    if (sub) {
      auto exists = tx.ResourceExists(sub->ResourceID());
      if (!exists) return kx::Err(exists.error());
      // A record can outlive the subscription it names. It is then treated as if there were none,
      // and the block below creates a new subscription and records that.
      if (!*exists) sub.reset();
    }
    if (!sub) {
      // A root: nothing but the record holds it.
      auto made = tx.CreateSubscription({.blocking = true});
      if (!made) return made;
      for (const auto& [name, filter] : requestFilters()) {
        auto id = tx.CreateNotificationFilter(filter);
        if (!id) return kx::Err(id.error());
        if (auto err = tx.AttachFilter(*made, name, *id)) return kx::Err(err);
      }
      // Must be in the transaction that creates the subscription: nothing else refers to it, so
      // committing it without the record would leave a subscription that the next start could not
      // find.
      if (auto err = modulesdk::RecordOwnSubscription(tx, kRequestSubscriptionKey, owner, *made)) {
        return kx::Err(err);
      }
      sub = *made;
    }
    if (auto err = tx.Commit()) return kx::Err(err);
    return *sub;
  };
  // run returns from many places, with and without a commit, so the transaction is discarded here
  // once for all of them.
  auto sub = run();
  tx.Discard();
  return sub;
}

void Controller::Start(const kxctx::Context& ctx) {
  const kxlog::Logger logger = config_.Logger->Named("requestLoop");
  kx::Result<model::SubscriptionID> sub = ensureRequestSubscription(ctx);
  // Only conflicts are retried; another error goes straight to the check below. With 100 retries
  // after the first call there are at most 101 attempts, and the sleeps add up to about one
  // second.
  for (int conflicts = 0; !sub && kxerr::Is(sub.error(), itx::ErrConflict) && conflicts < 100;
       ++conflicts) {
    kxtime::Sleep(std::chrono::milliseconds(10));
    sub = ensureRequestSubscription(ctx);
  }
  if (!sub) {
    // A stop during the start: the kit's loop ends at once too.
    if (ctx.Done()) return;
    modulesdk::detail::die(logger, "failed to open the request subscription",
                           kxlog::Err(sub.error()));
  }
  // Set before the thread is started, so the request loop can read it without a lock.
  // dedupedNotification compares against it to tell which subscription delivered a notification.
  request_sub_ = *sub;
  qx_.KeepFromClients(request_sub_);
  // ctx and logger are captured by value because Start returns while the loop is still running;
  // references to them would dangle.
  request_loop_ = std::thread([this, ctx, logger] {
    // Linux allows 15 characters for a thread name and rejects longer ones outright; this one has
    // 14.
    pthread_setname_np(pthread_self(), "ctxres-request");
    modulesdk::ProcessNotifications(
        ctx, logger,
        [this](const kxctx::Context& c, model::SubscriptionID id, int max) {
          return qx_.GetNotifications(c, id, max);
        },
        {request_sub_,
         [this](const kxctx::Context& c, const kxlog::Logger& l, const model::Notification& n) {
           return processNotification(c, l, n);
         }});
  });
}

void Controller::Wait() {
  // The thread is not joinable when Start never ran, returned early on a stop, or was already
  // waited for. The test makes a second call harmless, such as the destructor's after an explicit
  // Wait.
  if (request_loop_.joinable()) request_loop_.join();
}

kxerr::Error Controller::processNotification(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                             const model::Notification& n) {
  // Held over all attempts and the sleeps between them, not just one handling. It also guards
  // served_ and the picture's maps, which the handlers change without a lock of their own.
  std::lock_guard turn(turns_);
  // A handler changes the picture before its commit; one that conflicts is
  // run again before the other loop's turn, which would otherwise act on
  // what was never committed (close a request whose answer was not written,
  // say). After that many attempts the kit's retry takes over.
  kxerr::Error err;
  for (int attempt = 1; attempt <= kConflictsInTurn; ++attempt) {
    err = dedupedNotification(ctx, logger, n);
    // Success leaves the loop here too, as an empty error is not a conflict. A stop ends the
    // retries early and hands the conflict back to the caller.
    if (!kxerr::Is(err, itx::ErrConflict) || ctx.Done()) break;
    logger.Debug("notification conflicted, handled again in its turn", kxlog::Int("attempt", attempt),
                 kxlog::Err(err));
    // The pause grows from 10 ms to 100 ms at attempt 10 and stays there. Twenty conflicts in a
    // row sleep 550 + 1000 = 1550 ms in all, during which the other loop waits for its turn.
    kxtime::Sleep(std::chrono::milliseconds(std::min(10 * attempt, 100)));
  }
  return err;
}

kxerr::Error Controller::dedupedNotification(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                             const model::Notification& n) {
  const std::string& filter = n.FilterName().String();
  if (filter != kBResolveSingleFilter && filter != kBResolveChoiceFilter) {
    return handleNotification(ctx, logger, n);
  }
  // A request's change reaches both subscriptions; the request loop is
  // nearly always first, and the kit's copy then needs only its
  // acknowledgement. A copy the kit's loop meets first is handled there,
  // and again on the request loop (both handlings are idempotent).
  const std::pair<model::ResourceID, bool> change{
      n.Summary()->ResourceID, n.Summary()->ResourceDeleted && !n.Summary()->AllInputsSet};
  if (n.ID().SubscriptionID() != request_sub_) {
    // The entry is used up by the copy it was kept for. If the acknowledgement fails it is put
    // back, so that the next attempt again needs just the acknowledgement instead of a full
    // handling.
    if (served_.erase(change) > 0) {
      kxerr::Error err = ackInNewTx(ctx, n, "requestServedAlready");
      if (err) served_.insert(change);
      return err;
    }
    return handleNotification(ctx, logger, n);
  }
  kxerr::Error err = handleNotification(ctx, logger, n);
  // Recorded after success only. Had a failed handling been recorded, the kit's copy would be
  // acknowledged with the work undone.
  if (!err) served_.insert(change);
  return err;
}

kxerr::Error Controller::handleNotification(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                            const model::Notification& n) {
  const model::ResourceChangeSummary& s = *n.Summary();
  const std::string& filter = n.FilterName().String();
  const bool request = filter == kBResolveSingleFilter || filter == kBResolveChoiceFilter;
  const bool context = filter == kBContextFilter;
  // Deletion first: one notification can carry a resource's last change
  // together with its deletion, and a deleted resource has nothing to read.
  kxerr::Error err;
  if (request && s.ResourceDeleted) {
    err = processDeleteBResolve(ctx, logger, n);
  } else if (request && s.AllInputsSet) {
    err = processReadBResolve(ctx, logger, n);
  } else if (context && s.ResourceDeleted) {
    err = processDeleteBContext(ctx, logger, n);
  } else if (context && (s.InputSet || s.AllInputsSet)) {
    // A context's partial and complete inputs take the same path: the handler reloads what is
    // there now, so it does not matter which of the two events brought it.
    err = processInputSetInBContext(ctx, logger, n);
  } else {
    // What a notification holds is what a client's commit made of it: it is
    // that resource's error, never the end of the loop.
    logger.Error("unexpected resource event", kxlog::String("notification", n.String()));
    // This error matches none of the special cases in errIsOKOrSetErrors, so it is written to the
    // resource and the notification is acknowledged. Left unacknowledged, it would not be done
    // with.
    err = errIsOKOrSetErrors(
        ctx, logger, n,
        kxerr::Newf("unexpected event for {}: {}", kxfmt::Quote(s.ResourceType.String()),
                    kxfmt::Quote(n.String())));
  }
  // Runs after failed handlings as well, so a handler's error paths must also leave the picture
  // consistent.
  assertState();
  return err;
}

// The shared frame of the four handlers: open a writable transaction, run the body, discard, then
// apply the error policy. The body commits for itself through ackAndCommit; if it returns an error
// before that, its writes are dropped while its changes to the in-memory picture remain.
kxerr::Error Controller::inHandlerTx(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                     const model::Notification& n, std::string_view txName,
                                     std::string_view wrap,
                                     const std::function<kxerr::Error(itx::Tx&)>& body) {
  // An empty wrap passes the error on unchanged. A wrapped conflict must still be recognised by
  // kxerr::Is, since processNotification decides on that whether to run the handler again.
  auto wrapped = [wrap](const kxerr::Error& err) {
    return wrap.empty() ? err : kxerr::Wrap(err, wrap);
  };
  auto opened = qx_.NewTx(ctx, {.name = txName, .writable = true});
  if (!opened) return wrapped(opened.error());
  kxerr::Error err = body(**opened);
  (*opened)->Discard();
  // Comes after the discard because the policy may open a transaction of its own to acknowledge or
  // to set errors; the failed handler's writes are gone by then.
  return wrapped(errIsOKOrSetErrors(ctx, logger, n, err));
}

kxerr::Error Controller::processReadBResolve(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                             const model::Notification& n) {
  const kxlog::Logger lg = logger.Named("ReadBResolve");
  return inHandlerTx(ctx, logger, n, "ReadBResolve", "cannot process read resolve",
                     [&](itx::Tx& etx) -> kxerr::Error {
                       txWrapper tx(etx);
                       auto r = readBResolveToState(lg, tx, n.Summary()->ResourceID);
                       if (!r) return r.error();
                       auto values = findResolvedValuesInParentContexts(*r, lg);
                       if (!values) return values.error();
                       // Finding nothing is not an error: the contexts that answer the request may
                       // still be to come, and processInputSetInBContext then sets the outputs.
                       if (!values->empty()) {
                         if (auto e = setOutputsOfResolver(tx, lg, *r, *values)) return e;
                       }
                       // Outputs are checked and locked only when the chain above the start
                       // context is complete. Before that a later context could still add a value,
                       // so the request stays open and its notification is acknowledged all the
                       // same.
                       if (isChainComplete(toModel(r->StartContextID))) {
                         if (auto e = checkAndLockOutputsOfResolve(tx, lg, *r, *values)) return e;
                       }
                       return ackAndCommit(etx, n);
                     });
}

kxerr::Error Controller::processInputSetInBContext(const kxctx::Context& ctx,
                                                   const kxlog::Logger& logger,
                                                   const model::Notification& n) {
  const kxlog::Logger lg = logger.Named("InputSetInBContext");
  const model::ResourceID id = n.Summary()->ResourceID;
  return inHandlerTx(
      ctx, logger, n, "InputSetInBContext", "cannot process input set in b context",
      [&](itx::Tx& etx) -> kxerr::Error {
        txWrapper tx(etx);
        // The order matters: the chain is reloaded first, then linked from parent to child, and
        // only then can the search go down from this context to the requests below it.
        if (auto e = reloadContextChain(lg, tx, id)) return e;
        const bool newLink = ensureContextChainIsDoubleLinked(id);
        auto results = findChildResolvesForParentContexts(id, newLink);
        if (!results) return results.error();
        for (const auto& [requestID, values] : *results) {
          // The IDs come from the picture a moment ago and this loop still holds the turn, so each
          // request must still be there.
          if (auto e = setOutputsOfResolver(tx, lg, mustGetResolve(requestID), values)) return e;
        }
        // The description is built only when debug logging is on. For one request R with values A
        // and B it reads {"R":[A,B]}; a size above 1 means something already follows the opening
        // brace, so a comma is due.
        if (lg.Enabled(kxlog::Level::kDebug)) {
          std::string described = "{";
          for (const auto& [requestID, values] : *results) {
            if (described.size() > 1) described.push_back(',');
            described.append("\"").append(requestID.String()).append("\":[");
            for (size_t i = 0; i < values.size(); ++i) {
              if (i > 0) described.push_back(',');
              described.append(values[i].AddressJSON());
            }
            described.append("]");
          }
          described.push_back('}');
          lg.Debug("found and set results for the new context",
                   kxlog::String("notification", n.String()), kxlog::String("context", id.String()),
                   kxlog::RawJSON("results", described));
        }
        // This context's data can complete the chain of contexts below it, so the final check goes
        // over them too and not just over requests that received a value now. results is passed
        // along so that the check knows what this transaction has already set.
        for (model::ResourceID child : findAllChildrenContextsWithSpecsSet(id)) {
          if (auto e = checkAndLockOutputsOfResolves(tx, lg, child, *results)) return e;
        }
        return ackAndCommit(etx, n);
      });
}

kxerr::Error Controller::processDeleteBResolve(const kxctx::Context& ctx,
                                               const kxlog::Logger& logger,
                                               const model::Notification& n) {
  return inHandlerTx(ctx, logger, n, "DeleteBResolve", "cannot process delete b resolve",
                     [&](itx::Tx& etx) {
                       const model::ResourceID id = n.Summary()->ResourceID;
                       // An unknown request is no error, because both subscriptions report the
                       // deletion and the second handling finds nothing left to remove. The same
                       // holds for a rerun after a conflict; the notification is acknowledged
                       // either way.
                       if (auto it = id_to_resolve_.find(id); it != id_to_resolve_.end()) {
                         // The start context is read from the entry, so the request must leave its
                         // context's set before the entry itself is erased.
                         auto set = ctx_to_resolves_.find(toModel(it->second.StartContextID));
                         if (set != ctx_to_resolves_.end()) set->second.erase(id);
                         id_to_resolve_.erase(it);
                       }
                       return ackAndCommit(etx, n);
                     });
}

kxerr::Error Controller::processDeleteBContext(const kxctx::Context& ctx,
                                               const kxlog::Logger& logger,
                                               const model::Notification& n) {
  return inHandlerTx(ctx, logger, n, "BContextDeleted", "", [&](itx::Tx& etx) {
    const model::ResourceID id = n.Summary()->ResourceID;
    // Has to run before deleteBContext, which takes away the links that lead to these requests.
    auto orphaned = requestsAtAndBelow(id);
    // extract hands over what a conflicted attempt kept and removes it from the map. If the first
    // attempt found two requests and conflicted, the second finds none in the picture but gets the
    // same two from here.
    if (auto kept = orphans_of_deleted_.extract(id)) {
      orphaned.insert(orphaned.end(), kept.mapped().begin(), kept.mapped().end());
    }
    // The picture lets the context go before the acknowledgement commits:
    // once the commit is visible (a client's sync returns on it) the state
    // already shows it. A conflict runs the handler again, which then finds
    // the orphaned requests kept here rather than in the picture.
    deleteBContext(id);
    kxerr::Error err = [&]() -> kxerr::Error {
      if (!orphaned.empty()) {
        // Their chains lost a link for good: each request says so, rather
        // than waiting for an answer that cannot come.
        logger.Error("block context deleted before the requests below it",
                     kxlog::String("context", id.String()),
                     kxlog::Int("requests", static_cast<int64_t>(orphaned.size())));
      }
      txWrapper tx(etx);
      const std::string message = fmt::format(
          "block context {} was deleted before the requests below it", kxfmt::Quote(id.String()));
      for (const auto& [start, r] : orphaned) {
        auto fields = tx.GetFields(r);
        if (!fields) {
          // A request may itself have been deleted in the meantime. It needs no error then, and
          // the others still get theirs.
          if (kxerr::Is(fields.error(), itx::ErrResourceNotExists)) continue;
          return fields.error();
        }
        // Outputs that already hold a value cannot take an error, so an answer given before the
        // deletion stands.
        std::erase_if(*fields, [](const model::FieldInfo& f) { return f.HasValue(); });
        if (auto e = tx.createAndSetError(r, *fields, message)) return e;
      }
      return ackAndCommit(etx, n);
    }();
    if (kxerr::Is(err, itx::ErrConflict) && !orphaned.empty()) {
      orphans_of_deleted_[id] = std::move(orphaned);
    }
    return err;
  });
}

// Decides what becomes of a handler's error. A conflict goes back untouched so the handler is run
// again; a vanished resource or one already in error is just acknowledged; success needs nothing
// more, as the body has committed its acknowledgement; anything else is written to the resource as
// its error.
kxerr::Error Controller::errIsOKOrSetErrors(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                            const model::Notification& n, const kxerr::Error& err) {
  if (kxerr::Is(err, itx::ErrConflict)) return err;
  if (kxerr::Is(err, ErrBResolveDoesNotExists) || kxerr::Is(err, ErrBContextDoesNotExists)) {
    return ackInNewTx(ctx, n, "bResolverOrBCtxWereAlreadyDeleted");
  }
  if (kxerr::Is(err, ErrResourceHasError)) return ackInNewTx(ctx, n, "resourceHadError");
  if (!err) return {};
  return setErrorsAndAckInNewTx(ctx, logger, n, std::string(err.Text()));
}

// Needed because the handler's transaction was discarded, and any acknowledgement in it with it. A
// failure here is returned, so the notification stays unacknowledged.
kxerr::Error Controller::ackInNewTx(const kxctx::Context& ctx, const model::Notification& n,
                                    std::string_view txName) {
  auto opened = qx_.NewTx(ctx, {.name = txName, .writable = true});
  if (!opened) return kxerr::Wrap(opened.error(), "cannot ack in new tx");
  kxerr::Error err = ackAndCommit(**opened, n);
  (*opened)->Discard();
  return kxerr::Wrap(err, "cannot ack in new tx");
}

kxerr::Error Controller::setErrorsAndAckInNewTx(const kxctx::Context& ctx,
                                                const kxlog::Logger& logger,
                                                const model::Notification& n,
                                                const std::string& message) {
  logger.Error("cannot resolve contexts of blocks, will set errors and ack in new tx",
               kxlog::String("error", message));
  auto opened = qx_.NewTx(ctx, {.name = "setErrorsAndAckErroredNotification", .writable = true});
  if (!opened)
    return kxerr::Wrap(opened.error(), "cannot even set errors and ack errored notification");
  itx::Tx& etx = **opened;
  txWrapper tx(etx);
  const model::ResourceID id = n.Summary()->ResourceID;
  kxerr::Error err = [&]() -> kxerr::Error {
    // Serves as an existence check. If the resource is gone there is nothing to put an error on,
    // and acknowledging is all that remains.
    auto info = tx.GetResourceInfo(id);
    if (!info) {
      if (kxerr::Is(info.error(), itx::ErrResourceNotExists)) return ackAndCommit(etx, n);
      return info.error();
    }
    auto fields = tx.GetFields(id);
    if (!fields) return fields.error();
    // An output that holds a value cannot take an error, and a failure here
    // would stop the process: such outputs keep their values.
    std::erase_if(*fields, [](const model::FieldInfo& f) { return f.HasValue(); });
    if (auto e = tx.createAndSetError(id, *fields, message)) return e;
    return ackAndCommit(etx, n);
  }();
  etx.Discard();
  return kxerr::Wrap(err, "cannot even set errors and ack errored notification");
}

// Restores one context into the picture in the transaction the caller provides. Unlike the
// notification path it sets no outputs, acknowledges nothing and commits nothing.
kxerr::Error Controller::processOldBContext(const kxctx::Context&, itx::Tx& etx, bool,
                                            model::ResourceID id, const model::ResourceInfo&) {
  txWrapper tx(etx);
  const kxlog::Logger& logger = *config_.Logger;
  kxerr::Error err = ensureContextChainLoaded(logger, tx, id);
  // Linking a chain that loaded cannot fail; the load's error is the one returned.
  if (!err) (void)ensureContextChainIsDoubleLinked(id);
  assertState();
  return skipUnreadable(logger, "context", id, kxerr::Wrap(err, "cannot process old b context"));
}

kxerr::Error Controller::processOldBResolve(const kxctx::Context&, itx::Tx& etx, bool,
                                            model::ResourceID id, const model::ResourceInfo&) {
  txWrapper tx(etx);
  const kxlog::Logger& logger = *config_.Logger;
  // Only loads the request into the picture; no values are looked up or written during the
  // restore.
  auto r = readBResolveToState(logger, tx, id);
  assertState();
  return skipUnreadable(
      logger, "resolve request", id,
      r ? kxerr::Error() : kxerr::Wrap(r.error(), "cannot process old b resolve"));
}

// Turns the four errors listed below into a warning and success, so the restore goes on with the
// next resource. An empty error matches none of them and is returned as it is, and so is a failure
// of another kind, such as a conflict.
kxerr::Error Controller::skipUnreadable(const kxlog::Logger& logger, std::string_view what,
                                        model::ResourceID id, const kxerr::Error& err) {
  // What a client wrote (a resource in error, a missing parent, data that
  // does not read, a cycle) must not stop the server's start: the resource
  // stays out of the picture, as the notification path would acknowledge it.
  if (kxerr::Is(err, ErrResourceHasError) || kxerr::Is(err, ErrBContextDoesNotExists) ||
      kxerr::Is(err, ErrUnreadableData) || kxerr::Is(err, ErrBContextCycle)) {
    logger.Warn(fmt::format("cannot restore block {}, left out", what),
                kxlog::String("id", id.String()), kxlog::Err(err));
    return {};
  }
  return err;
}

}  // namespace orvane::core::inserver::ctxresolver
