/*
 * Runs a controller's handler inside one write transaction and settles how that transaction ends.
 * ProcessChange first rejects misuse, opens the transaction through HandlingTx, lets
 * CheckNeedsHanding load the resource and decide whether work is left, and then calls the handler,
 * through lockWrapper if a usage lock is asked for. The result is an acknowledgement with a
 * commit, an error written into the resource, or a returned error with the transaction discarded.
 * ProcessDeleted follows the same path without the state checks, and UpdateResource repeats
 * ProcessChange under a retry policy.
 */
#include "controllers/shared/ctlsdk/process.h"

#include <array>
#include <vector>

#include "qxapi/kinds/helpers.h"
#include "qxapi/qxapi/logfield/logfield.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::ctlsdk {
namespace {

using qxapi::ResourceEvents;

// Only a type with both parts empty stands for "any type"; one with just a name or just a version
// still switches the type checks on.
bool isEmptyType(const qxapi::ResourceType& t) { return t.Name.empty() && t.Version.empty(); }

// The fourteen events a change may carry (all but ResourceDeleted), with
// the names the records show.
struct EventFlag {
  // A pointer to member lets one table serve the test, the comparison and the text of the events,
  // for options and notifications alike.
  bool ResourceEvents::*flag;
  const char* name;
};
// The size has to grow with the list: an extra entry does not compile, while a missing one leaves
// a null member pointer that the loops below would follow.
constexpr std::array<EventFlag, 14> kChangeEvents = {{
    {&ResourceEvents::ResourceCreated, "ResourceCreated"},
    {&ResourceEvents::ResourceReady, "ResourceReady"},
    {&ResourceEvents::ResourceDuplicate, "ResourceDuplicate"},
    {&ResourceEvents::ResourceError, "ResourceError"},
    {&ResourceEvents::InputsLocked, "InputsLocked"},
    {&ResourceEvents::OutputsLocked, "OutputsLocked"},
    {&ResourceEvents::FieldCreated, "FieldCreated"},
    {&ResourceEvents::FieldGotError, "FieldGotError"},
    {&ResourceEvents::InputSet, "InputSet"},
    {&ResourceEvents::AllInputsSet, "AllInputsSet"},
    {&ResourceEvents::OutputSet, "OutputSet"},
    {&ResourceEvents::AllOutputsSet, "AllOutputsSet"},
    {&ResourceEvents::GenericOTWSet, "GenericOTWSet"},
    {&ResourceEvents::DynamicChanged, "DynamicChanged"},
}};

// Tells an event filter that was set from one left at its defaults, which accepts every change.
bool anyEvent(const ResourceEvents& e) {
  if (e.ResourceDeleted) return true;
  for (const auto& f : kChangeEvents) {
    if (e.*f.flag) return true;
  }
  return false;
}

// One common event is enough. With InputSet allowed, a notification carrying InputSet and
// FieldCreated passes, while one carrying only FieldCreated does not.
bool eventAccepted(const ResourceEvents& allow, const ResourceEvents& got) {
  for (const auto& f : kChangeEvents) {
    if (allow.*f.flag && got.*f.flag) return true;
  }
  return false;
}

std::string eventsText(const ResourceEvents& e) {
  std::string out;
  if (e.ResourceDeleted) out = "ResourceDeleted";
  for (const auto& f : kChangeEvents) {
    if (!(e.*f.flag)) continue;
    if (!out.empty()) out += ",";
    out += f.name;
  }
  return out;
}

kxlog::Field notificationField(const qxapi::Notification& n) {
  // The key keeps its historical spelling: log queries look for it.
  return kxlog::String("notificaiton", n.String());
}

// The name is needed to open the transaction, before the resource is loaded, so it is built from
// what the caller already has. For the desired type "test/a" version "1" it is "test/a:1.Change";
// the resource ID serves only when no type is known.
std::string changeTxName(const ProcessChangeOptions& opts, qxapi::ResourceID id, const qxapi::Notification* n) {
  if (!opts.TxName.empty()) return opts.TxName;
  if (!isEmptyType(opts.DesiredType)) return opts.DesiredType.String() + ".Change";
  if (n != nullptr) return n->ResourceType.String() + ".Change";
  return "ProcessResource." + id.String() + ".Change";
}

// The write transaction of one handling, discarded on every way out
// (nothing after a commit), and the logger that names it.
struct HandlingTx {
  // On failure err is set and tx stays null, so callers must look at err before they touch tx. The
  // failure is logged here and need not be logged again.
  HandlingTx(const kxctx::Context& ctx, qxapi::Qx& client, const kxlog::Logger& given, const std::string& name,
             std::string_view openFailure)
      : logger(given) {
    auto opened = qxapi::OpenTransaction(ctx, client, name, true);
    if (!opened) {
      err = opened.error();
      given.Error(openFailure, kxlog::Err(err));
      return;
    }
    tx = std::move(opened->tx);
    // Derived from the given logger, so that everything the handler logs carries the number of its
    // transaction.
    logger = given.With(qxapi::logfield::Hex("tx_id", opened->number));
  }
  ~HandlingTx() {
    if (tx) tx->Discard();
  }
  HandlingTx(const HandlingTx&) = delete;
  HandlingTx& operator=(const HandlingTx&) = delete;

  std::unique_ptr<qxapi::Tx> tx;
  kxlog::Logger logger;
  kxerr::Error err;
};

// The target of the error, the acknowledgement and the commit.
qxapi::Tx& target(const ProcessChangeMod& mod, qxapi::Tx& own) { return mod.ChangeTx ? *mod.ChangeTx : own; }

// Runs processChange once this resource holds the usage lock of the
// resource lockFn names. A lock taken just now is committed alone first, so
// that it is stored before any work; the work then runs in a new
// transaction.
ProcessChangeFn lockWrapper(const kxctx::Context& ctx, qxapi::Qx& client, const kxlog::Logger& firstLogger,
                            qxapi::ResourceID resourceID, const qxapi::Notification* n,
                            const ProcessChangeOptions& opts, const ProcessChangeFn& processChange) {
  // resourceID and n are parameters of this call, which ends before the
  // wrapper runs: copied, not referred to.
  return [&, resourceID, n](const kxctx::Context& hctx, const kxlog::Logger& logger, qxapi::Tx& tx,
             const qxapi::StructuralResource& resource, const qxapi::Notification* hn) -> ProcessChangeResult {
    auto toLock = opts.LockResource(tx, resource);
    // Returned without SkipAckAndCommit: the transaction is still open, and ProcessChange can
    // write a permanent failure into the resource.
    if (!toLock) return {{}, toLock.error()};
    auto needCommit = kinds::LockResource(tx, *toLock, resource.ID());
    if (!needCommit) return {{}, needCommit.error()};
    // The lock needs no commit of its own, so the handler runs in the transaction that is already
    // open and its work is committed as usual.
    if (!*needCommit) return processChange(hctx, logger, tx, resource, hn);
    if (auto cerr = tx.Commit()) {
      // The transaction has been used up by the commit attempt, so the caller must not write an
      // error or an acknowledgement into it.
      return {{.SkipAckAndCommit = true},
              kxerr::Wrapf(cerr, "failed to commit transaction to acquire a lock on {} for {}",
                           kxfmt::Quote(toLock->String()), kxfmt::Quote(resource.ID().String()))};
    }
    ProcessChangeOptions rest = opts;
    // Without this the nested call would wrap the handler again instead of running it directly.
    rest.LockResource = nullptr;
    // The nested call opens its own transaction and loads and checks the resource afresh, since it
    // may have changed after the commit. It also acknowledges and commits by itself, so the outer
    // call only passes its error on. It gets firstLogger, which does not yet carry the number of
    // the finished transaction.
    return {{.SkipAckAndCommit = true}, ProcessChange(ctx, client, firstLogger, resourceID, n, rest, processChange)};
  };
}

}  // namespace

// Collects conditions under which the resource is skipped and joins them with Or, so a single one
// that holds is enough; the result is then negated into needs_processing.
kx::Result<NeedsHandling> CheckNeedsHanding(qxapi::Tx& tx, qxapi::ResourceID rID, const CheckNeedsProcessingOpts& opts) {
  std::vector<kinds::StateCheckFunc> skip;
  if (!opts.DontCheckErrors) skip.push_back(kinds::ResourceHasErrors(false));
  if (!opts.DontCheckOutputs) {
    // By default outputs that are all assigned already end the work; with ProcessIfAssigned the
    // resource is handled until they are all set.
    skip.push_back(opts.ProcessIfAssigned ? kinds::StateCheckFunc(&kinds::AllOutputsSet)
                                          : kinds::StateCheckFunc(&kinds::AllOutputsAssigned));
  }
  if (opts.RequireReadyForCalculation) skip.push_back(kinds::Not(&kinds::ResourceIsReady));
  if (opts.SkipFn) skip.push_back(opts.SkipFn);
  // With every check switched off, a constant check keeps the list given to Or from being empty.
  if (skip.empty()) skip.push_back(kinds::FakeStateCheck(false));
  auto r = kinds::CheckResourceState(tx, rID, true, {kinds::Or(std::move(skip))});
  if (r.err) return kx::Err(r.err);
  return NeedsHandling{!r.result, std::move(r.resource)};
}

kxerr::Error ProcessChange(const kxctx::Context& ctx, qxapi::Qx& client, const kxlog::Logger& logger,
                           qxapi::ResourceID resourceID, const qxapi::Notification* n,
                           const ProcessChangeOptions& opts, const ProcessChangeFn& processChange) {
  if (opts.AllowEvents.ResourceDeleted || (n != nullptr && n->ResourceDeleted)) {
    logger.Panic("attempt to handle 'ResourceDeleted' notification with ProcessChange. Use ProcessDeleted",
                 n != nullptr ? notificationField(*n) : kxlog::Skip());
  }
  // The checks and the error go to resourceID while the acknowledgement goes to n, so the two must
  // name the same resource.
  if (n != nullptr && n->ResourceID != resourceID) {
    logger.Panic("inconsistent resource processing call: notification is from another resource",
                 kxlog::String("declaredResourceID", resourceID.String()),
                 kxlog::String("notificationResourceID", n->ResourceID.String()));
  }
  if (n != nullptr && anyEvent(opts.AllowEvents) && !eventAccepted(opts.AllowEvents, *n)) {
    logger.Panic("unexpected event", notificationField(*n),
                 kxlog::String("eventFiltration", eventsText(opts.AllowEvents)));
  }
  // Copies just the check options out of opts, so that they can be adjusted without changing the
  // caller's. A handler that accepts FieldGotError has to see resources with errors, which the
  // error check would otherwise skip.
  CheckNeedsProcessingOpts checks = opts;
  if (opts.AllowEvents.FieldGotError) checks.DontCheckErrors = true;

  HandlingTx h(ctx, client, logger, changeTxName(opts, resourceID, n),
               "failed to open transaction for resource notification processing");
  if (h.err) return h.err;
  qxapi::Tx* tx = h.tx.get();
  const kxlog::Logger& txLogger = h.logger;

  const bool typed = !isEmptyType(opts.DesiredType);
  // The notification names the type, so a mismatch is caught before the resource is loaded.
  // Without a notification the type is known only after loading, and the same check follows
  // further down.
  if (typed && n != nullptr) {
    if (auto terr = qxapi::CheckType(n->ResourceID, n->ResourceType, opts.DesiredType)) {
      txLogger.Panic("attempt to handle notification for wrong resource", kxlog::Err(terr));
    }
  }
  auto check = CheckNeedsHanding(*tx, resourceID, checks);
  if (!check) {
    // A permanent failure is recorded in the resource; any other is returned, and HandlingTx
    // discards the transaction.
    if (kxerr::Is(check.error(), qxapi::ErrPermanent)) return kinds::SendError(*tx, resourceID, check.error(), n);
    txLogger.Error("failed to get and check resource before processing", kxlog::Err(check.error()));
    return check.error();
  }
  if (typed && n == nullptr && check->resource) {
    if (auto terr = qxapi::CheckType(resourceID, check->resource->Type(), opts.DesiredType)) {
      txLogger.Panic("attempt to handle notification for wrong resource", kxlog::Err(terr));
    }
  }
  // Still acknowledged and committed, because a notification that calls for no work has been dealt
  // with too.
  if (!check->needs_processing || !check->resource) {
    txLogger.Info("resource does not need handling from controller");
    return qxapi::AckAndCommit(*tx, n);
  }

  const ProcessChangeFn handler =
      opts.LockResource ? lockWrapper(ctx, client, logger, resourceID, n, opts, processChange) : processChange;
  auto [mod, herr] = handler(ctx, txLogger, *tx, *check->resource, n);
  // If the handler supplied ChangeTx, the error or the acknowledgement goes there, and the
  // framework's own transaction is discarded when h goes out of scope.
  qxapi::Tx& out = target(mod, *tx);
  // A handler that ended the transaction itself (the lock wrapper among
  // them, after its own commit) leaves nothing to write into.
  if (mod.SkipAckAndCommit) return herr;
  if (herr) {
    // Work the handler did before a permanent error is not undone here: SendError gets the same
    // transaction that the handler wrote into.
    if (kxerr::Is(herr, qxapi::ErrPermanent)) return kinds::SendError(out, resourceID, herr, n);
    return herr;
  }
  return qxapi::AckAndCommit(out, n);
}

kxerr::Error ProcessDeleted(const kxctx::Context& ctx, qxapi::Qx& client, const kxlog::Logger& logger,
                            const qxapi::Notification& n, const ProcessDeletedOptions& opts,
                            const ProcessDeletedFn& processDeleted) {
  if (!n.ResourceDeleted) logger.Panic("not 'ResourceDeleted' notification", notificationField(n));
  const bool typed = !isEmptyType(opts.DesiredType);
  std::string name = opts.TxName;
  // A type "test/a" version "1" gives "test/a:1.Deleted"; without a desired type the
  // notification's own type is used.
  if (name.empty()) name = (typed ? opts.DesiredType.String() : n.ResourceType.String()) + ".Deleted";

  HandlingTx h(ctx, client, logger, name, "failed to open transaction for 'ResourceDeleted' notification processing");
  if (h.err) return h.err;
  qxapi::Tx* tx = h.tx.get();
  const kxlog::Logger& txLogger = h.logger;
  if (typed) {
    if (auto terr = qxapi::CheckType(n.ResourceID, n.ResourceType, opts.DesiredType)) {
      txLogger.Panic("attempt to handle 'ResourceDeleted' event for wrong resource", kxlog::Err(terr));
    }
  }
  auto resource = tx->GetResource(n.ResourceID, true);
  if (!resource) return resource.error();
  auto [mod, herr] = processDeleted(ctx, txLogger, *tx, *resource, n);
  // Checked before SkipAckAndCommit, and permanent errors get no special treatment: the
  // notification stays unacknowledged and the transaction is discarded.
  if (herr) return herr;
  if (mod.SkipAckAndCommit) return {};
  return qxapi::AckAndCommit(target(mod, *tx), &n);
}

kxerr::Error UpdateResource(const kxctx::Context& ctx, qxapi::Qx& client, const kxlog::Logger& logger,
                            qxapi::ResourceID resourceID, const qxapi::RetryOpts& retryOpts,
                            const ProcessChangeOptions& opts, const ProcessChangeFn& processChange) {
  // Each attempt is a complete ProcessChange with a new transaction and a freshly loaded resource,
  // so the handler may run several times and any effect it has outside the transaction must bear
  // repeating.
  return qxapi::TryAction(ctx, {.Retry = retryOpts, .ConflictsLimit = 0},
                          [&](const kxctx::Context& actx, int attempt) {
                            return ProcessChange(actx, client, logger.With(qxapi::logfield::Attempt(attempt)),
                                                 resourceID, nullptr, opts, processChange);
                          });
}

LockResourceFn InputValueLocker(std::string inputName) {
  // The returned function owns its copy of the name, so it can outlive this call. An input that
  // cannot be read gives an error, which stops the handling before any lock is taken.
  return [inputName = std::move(inputName)](qxapi::Tx&,
                                            const qxapi::StructuralResource& resource) -> kx::Result<qxapi::ResourceID> {
    auto input = resource.GetInput(inputName);
    if (!input) return kx::Err(input.error());
    return (*input)->Value;
  };
}

}  // namespace orvane::ctlsdk
