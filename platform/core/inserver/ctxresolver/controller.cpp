// The controller: what it registers, the dispatch of notifications, the four
// handlers with their error policy, and the restore at start.
#include <functional>

#include "platform/core/inserver/ctxresolver/ctxresolver.h"
#include "platform/core/inserver/ctxresolver/tx_wrapper.h"
#include "platform/model/convert/convert.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/qxapiproto/types.h"
#include "qxapiproto/resource_types.pb.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::modules::ctxresolver {
namespace {

namespace itx = core::transaction::itx;

constexpr std::string_view kBResolveSingleFilter = "bResolveSingle";
constexpr std::string_view kBResolveChoiceFilter = "bResolveChoice";
constexpr std::string_view kBContextFilter = "bContext";

model::ResourceSchema schemaToModel(const qxapi::ResourceSchema& s, std::string_view name) {
  std::vector<model::FieldSchema> fields;
  for (const qxapi::FieldSchema& f : s.Fields) {
    auto t = model::convert::FieldTypeToModel(
        static_cast<::Velmorin::QX::Base::FieldType>(f.Type.Value()));
    kx::Result<model::FieldSchema> fs = t ? model::NewFieldSchema(*t, f.Name) : kx::Err(t.error());
    if (!fs) {
      std::string described;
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
  if (inputSet) events->set_input_set(true);
  events->set_all_inputs_set(true);
  events->set_resource_deleted(true);
  return f;
}

kxerr::Error ackAndCommit(itx::Tx& tx, const model::Notification& n) {
  if (auto err = tx.AckNotification(n.ID())) return err;
  return tx.Commit();
}

}  // namespace

Controller::Controller(core::iplatform::Platform& qx, bool enableExpensiveAsserts, Config config)
    : qx_(qx), config_(std::move(config)), enable_expensive_asserts_(enableExpensiveAsserts) {}

std::unique_ptr<modulesdk::ModuleController> New(core::iplatform::Platform& qx,
                                                 bool enableExpensiveAsserts, Config config) {
  if (!config.Logger) kxerr::Raise(kxerr::New("logger need to be specified for context resolver"));
  auto c = std::make_shared<Controller>(qx, enableExpensiveAsserts, std::move(config));
  return modulesdk::NewModuleController(c, qx);
}

core::iplatform::Filters Controller::Filters() {
  core::iplatform::Filters out;
  out[model::NotificationFilterName(std::string(kBResolveSingleFilter))] =
      filterOf(kinds::BResolveSingleV1Type, false);
  out[model::NotificationFilterName(std::string(kBResolveChoiceFilter))] =
      filterOf(kinds::BResolveChoiceV1Type, false);
  out[model::NotificationFilterName(std::string(kBContextFilter))] =
      filterOf(kinds::BContextV1Type, true);
  return out;
}

core::iplatform::Schemas Controller::Schemas() {
  core::iplatform::Schemas out;
  out[toModel(kinds::BResolveSingleV1Schema->Type)] =
      schemaToModel(*kinds::BResolveSingleV1Schema, "BResolverSingleV1Schema");
  out[toModel(kinds::BResolveChoiceV1Schema->Type)] =
      schemaToModel(*kinds::BResolveChoiceV1Schema, "BResolverChoiceV1Schema");
  return out;
}

modulesdk::ProcessNotificationsConfig Controller::Handlers() {
  return modulesdk::ProcessNotificationsConfig{
      ctl_->SubscriptionID(),
      [this](const kxctx::Context& ctx, const kxlog::Logger& logger, const model::Notification& n) {
        return processNotification(ctx, logger, n);
      }};
}

modulesdk::RestoreStateConfig Controller::Bootstrap() {
  auto step = [this](auto method) {
    return [this, method](const kxctx::Context& ctx, itx::Tx& tx, bool first, model::ResourceID id,
                          const model::ResourceInfo& info) {
      return (this->*method)(ctx, tx, first, id, info);
    };
  };
  modulesdk::RestoreStateConfig cfg;
  cfg.restore.push_back(
      {toModel(kinds::BContextV1Type), {}, step(&Controller::processOldBContext)});
  cfg.restore.push_back(
      {toModel(kinds::BResolveSingleV1Type), {}, step(&Controller::processOldBResolve)});
  cfg.restore.push_back(
      {toModel(kinds::BResolveChoiceV1Type), {}, step(&Controller::processOldBResolve)});
  return cfg;
}

kxerr::Error Controller::processNotification(const kxctx::Context& ctx, const kxlog::Logger& logger,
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
    err = processInputSetInBContext(ctx, logger, n);
  } else {
    // What a notification holds is what a client's commit made of it: it is
    // that resource's error, never the end of the loop.
    logger.Error("unexpected resource event", kxlog::String("notification", n.String()));
    err = errIsOKOrSetErrors(
        ctx, logger, n,
        kxerr::Newf("unexpected event for {}: {}", kxfmt::Quote(s.ResourceType.String()),
                    kxfmt::Quote(n.String())));
  }
  assertState();
  return err;
}

kxerr::Error Controller::inHandlerTx(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                     const model::Notification& n, std::string_view txName,
                                     std::string_view wrap,
                                     const std::function<kxerr::Error(itx::Tx&)>& body) {
  auto wrapped = [wrap](const kxerr::Error& err) {
    return wrap.empty() ? err : kxerr::Wrap(err, wrap);
  };
  auto opened = qx_.NewTx(ctx, {.name = txName, .writable = true});
  if (!opened) return wrapped(opened.error());
  kxerr::Error err = body(**opened);
  (*opened)->Discard();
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
                       if (!values->empty()) {
                         if (auto e = setOutputsOfResolver(tx, lg, *r, *values)) return e;
                       }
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
        if (auto e = reloadContextChain(lg, tx, id)) return e;
        const bool newLink = ensureContextChainIsDoubleLinked(id);
        auto results = findChildResolvesForParentContexts(id, newLink);
        if (!results) return results.error();
        for (const auto& [requestID, values] : *results) {
          if (auto e = setOutputsOfResolver(tx, lg, mustGetResolve(requestID), values)) return e;
        }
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
                       if (auto it = id_to_resolve_.find(id); it != id_to_resolve_.end()) {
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
    auto orphaned = requestsAtAndBelow(id);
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
          if (kxerr::Is(fields.error(), itx::ErrResourceNotExists)) continue;
          return fields.error();
        }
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

kxerr::Error Controller::processOldBContext(const kxctx::Context&, itx::Tx& etx, bool,
                                            model::ResourceID id, const model::ResourceInfo&) {
  txWrapper tx(etx);
  const kxlog::Logger& logger = *config_.Logger;
  kxerr::Error err = ensureContextChainLoaded(logger, tx, id);
  if (!err) (void)ensureContextChainIsDoubleLinked(id);
  assertState();
  return skipUnreadable(logger, "context", id, kxerr::Wrap(err, "cannot process old b context"));
}

kxerr::Error Controller::processOldBResolve(const kxctx::Context&, itx::Tx& etx, bool,
                                            model::ResourceID id, const model::ResourceInfo&) {
  txWrapper tx(etx);
  const kxlog::Logger& logger = *config_.Logger;
  auto r = readBResolveToState(logger, tx, id);
  assertState();
  return skipUnreadable(
      logger, "resolve request", id,
      r ? kxerr::Error() : kxerr::Wrap(r.error(), "cannot process old b resolve"));
}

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

}  // namespace orvane::modules::ctxresolver
