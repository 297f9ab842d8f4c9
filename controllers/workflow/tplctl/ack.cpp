/*
 * Settles notifications about render templates: it finds the resource a notification means and
 * turns a failed evaluation into errors on that resource plus an ack. errIsOKOrSetErrors picks the
 * route by the kind of error, and each route that acks opens its own transaction.
 * getRenderTemplate serves the error route too, where its sentinel errors decide what happens
 * next. The ack is committed in the same transaction as the error writes.
 */
#include <nlohmann/json.hpp>

#include "controllers/workflow/tplctl/controller_impl.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::workflow::tplctl {

namespace {

// Only outputs named like "outputs..." are the template's own results; an
// "output" or "result" field belongs to the script's data.
inline constexpr std::string_view kOutputsPrefix = "outputs";

// Name and version must both match, so another version of either type is refused.
bool isRenderTemplateType(const qxapi::ResourceType& t) {
  auto is = [&](const qxapi::ResourceType& want) {
    return t.Name == want.Name && t.Version == want.Version;
  };
  return is(kinds::RenderTemplateV1Type) || is(kinds::EphRenderTemplateV1Type);
}

}  // namespace

// The payload value is JSON text: 42 gives resource 42, while a quoted "42", -1 and 4.0 are
// errors. ErrNoTemplateIDInPayload covers an empty payload and an absent key, and lets
// getRenderTemplate fall back to the notification's own resource. A malformed value must not carry
// it, or that fallback would hide the bad id.
kx::Result<qxapi::ResourceID> getTemplateIDFromPayload(const qxapi::Notification& n) {
  if (n.Payload.empty()) return tl::unexpected(kxerr::Wrap(ErrNoTemplateIDInPayload, "no payload"));
  auto it = n.Payload.find("templateID");
  if (it == n.Payload.end())
    return tl::unexpected(kxerr::Wrap(ErrNoTemplateIDInPayload, "no tplID key"));
  try {
    auto j = nlohmann::json::parse(it->second);
    if (!j.is_number_unsigned()) {
      return tl::unexpected(
          kxerr::Newf("cannot unmarshal {} into a resource identifier", j.dump()));
    }
    return qxapi::ResourceID(j.get<uint64_t>());
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(kxerr::New(e.what()));
  }
}

// Gives a resource alone, an error alone, or both when the template has errors. Callers must check
// the kind of error before they touch the resource.
std::pair<std::optional<qxapi::StructuralResource>, kxerr::Error>
TemplateController::getRenderTemplate(const kxctx::Context& ctx, qxapi::Tx& tx,
                                      const qxapi::Notification& n) {
  auto wrap = [&](const kxerr::Error& err) {
    return kxerr::Wrapf(err, "cannot get render template {}", kxfmt::Q{n.ResourceID.String()});
  };
  qxapi::ResourceID id = n.ResourceID;
  if (auto fromPayload = getTemplateIDFromPayload(n)) {
    id = *fromPayload;
  } else if (!kxerr::Is(fromPayload.error(), ErrNoTemplateIDInPayload)) {
    return {std::nullopt, wrap(fromPayload.error())};
  }
  auto r = tx.GetStruct(id, true);
  if (!r) {
    // A resource that no longer exists and one marked deleted end in the same sentinel, so callers
    // need a single test.
    if (kxerr::Is(r.error(), qxapi::ErrResourceDoesNotExist)) {
      return {std::nullopt, wrap(ErrRenderTemplateWasAlreadyDeleted)};
    }
    return {std::nullopt, wrap(r.error())};
  }
  if (r->IsDeleted()) return {std::nullopt, wrap(ErrRenderTemplateWasAlreadyDeleted)};
  bool inputErrors = false;
  // Inputs are examined one by one only when all fields are loaded; otherwise the HasErrors flag
  // alone decides.
  if (r->AllFieldsLoaded()) {
    for (const auto& [name, f] : r->Inputs()) inputErrors = inputErrors || (f && f->HasError());
  }
  if (r->Info().HasErrors || inputErrors) {
    // The sentinel is joined with the field errors so that kxerr::Is still finds it;
    // setErrorsAndAckInNewTx relies on that to carry on. The errors are read before the resource
    // is moved out.
    auto errs = readResourceErrors(ctx, *r);
    return {std::move(*r), wrap(kxerr::Join(ErrRenderTemplateHasErrors, kxerr::JoinList(errs)))};
  }
  if (!isRenderTemplateType(r->Type())) {
    return {std::nullopt,
            wrap(kxerr::Newf("wrong Render Template type: {}", kxfmt::Q{r->Type().String()}))};
  }
  return {std::move(*r), {}};
}

// The commit carries the ack together with the writes made earlier in tx, so this has to be the
// last step.
kxerr::Error ackAndCommit(qxapi::Tx& tx, const qxapi::Notification& n) {
  tx.AckNotification(n.SubscriptionID, n.EventID);
  return tx.Commit();
}

kxerr::Error TemplateController::ackInNewTx(const kxctx::Context& ctx, const std::string& txName,
                                            const qxapi::Notification& n) {
  auto tx = qx_->NewTx(ctx, {.name = txName, .writable = true});
  if (!tx) return kxerr::Wrap(tx.error(), "cannot ack in new tx");
  kxerr::Error err = ackAndCommit(**tx, n);
  (*tx)->Discard();
  return kxerr::Wrap(err, "cannot ack in new tx");
}

// err is both input and result. Null or empty is left alone, and a retryable error stays in place
// with no ack, so a passing failure is not written onto the template. Otherwise *err becomes the
// outcome of the new transaction, and the original error survives only in what was recorded.
void TemplateController::errIsOKOrSetErrors(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                            kxerr::Error* err, const qxapi::Notification& n) {
  if (!err || !*err) return;
  if (qxapi::IsRetryableError(*err)) return;
  if (kxerr::Is(*err, ErrRenderTemplateWasAlreadyDeleted)) {
    *err = ackInNewTx(ctx, "templateWasAlreadyDeleted", n);
    return;
  }
  *err = setErrorsAndAckInNewTx(ctx, logger, std::string(err->Text()), n);
}

// Stores message as one error resource, which the resource error and all the unset outputs then
// share.
kxerr::Error TemplateController::setErrorsAndAckInNewTx(const kxctx::Context& ctx,
                                                        const kxlog::Logger& logger,
                                                        const std::string& message,
                                                        const qxapi::Notification& n) {
  auto wrap = [](const kxerr::Error& err) {
    return kxerr::Wrap(err, "cannot set errors and ack errored notification");
  };
  logger.Error("cannot eval or init template, will set errors and ack in new tx",
               kxlog::String("error", message));
  auto opened = qx_->NewTx(ctx, {.name = "setErrorsAndAckErroredNotification", .writable = true});
  if (!opened) return wrap(opened.error());
  qxapi::Tx& tx = **opened;
  // Arguments are evaluated before the body, so finish(ackAndCommit(tx, n)) commits first and
  // discards afterwards.
  auto finish = [&](kxerr::Error err) {
    tx.Discard();
    return wrap(err);
  };
  auto [rt, err] = getRenderTemplate(ctx, tx, n);
  if (err) {
    // A deleted template has nothing left to mark, so the ack is enough. One that already has
    // errors came back with its resource and goes on below; any other error returns without an
    // ack.
    if (kxerr::Is(err, ErrRenderTemplateWasAlreadyDeleted)) return finish(ackAndCommit(tx, n));
    if (!kxerr::Is(err, ErrRenderTemplateHasErrors)) return finish(err);
  }
  auto errRID = tx.CreateError(message);
  if (!errRID) return finish(errRID.error());
  // A resource error set earlier is kept, not overwritten.
  if (rt->OneTimeWritables().find("resourceError") == rt->OneTimeWritables().end()) {
    tx.SetResourceError(rt->ID(), *errRID);
  }
  for (const auto& [name, f] : rt->Outputs()) {
    // The prefix has 7 characters: "outputs" and "outputsX" pass, "output" with 6 does not.
    if (name.size() < kOutputsPrefix.size() || !name.starts_with(kOutputsPrefix)) continue;
    // Outputs that already have a value keep it. The rest must be filled before LockOutputs below.
    if (f && f->IsSet()) continue;
    tx.SetFieldToError(rt->FieldID(name), *errRID);
  }
  tx.LockOutputs(rt->ID());
  ops_->cancelListenTemplate(*this, rt->ID(), kxerr::New(message));
  return finish(ackAndCommit(tx, n));
}

// Covers every field in the resource's info, not just the inputs, and reads the errors in a
// transaction of its own.
std::vector<kxerr::Error> TemplateController::readResourceErrors(
    const kxctx::Context& ctx, const qxapi::StructuralResource& r) {
  std::vector<kxerr::Error> out;
  auto tx = qx_->NewTx(ctx, {.name = "readTemplateErrors", .writable = true});
  // Without a transaction the caller still has the fact that errors stand.
  if (!tx) return out;
  for (const auto& [name, f] : r.Info().Fields) {
    if (!f || !f->HasError()) continue;
    out.push_back((*tx)->GetError(f->Error));
  }
  (*tx)->Discard();
  return out;
}

// Without Retry or Timeouts configured, the defaults of TryTxOpts stand. The lambda may run once
// per attempt, so it should have no effects outside tx.
kxerr::Error TemplateController::sendError(const kxctx::Context& ctx, const std::string& txName,
                                           qxapi::ResourceID id, const kxerr::Error& err) {
  qxapi::TryTxOpts opts;
  if (cfg_.common.Retry) opts.Retry = cfg_.common.Retry->QxRetryOpts();
  if (cfg_.common.Timeouts) opts.AttemptTimeout = cfg_.common.Timeouts->Request;
  return qxapi::TryTx(ctx, *qx_, opts, txName,
                      [&](qxapi::Tx& tx, uint64_t, int) { return qxapi::SendError(tx, id, err); });
}

}  // namespace orvane::workflow::tplctl
