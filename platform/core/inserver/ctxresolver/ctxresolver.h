// The context resolver: the in-server controller that answers block resolve
// requests ("BResolveSingle", "BResolveChoice") from an in-memory picture of
// every block context ("BContext") and request. A request is answered when
// its inputs are all set and again whenever its start context or a context
// above it gets new inputs; once a chain is complete its requests are closed.
// The core builds it with New and runs it through the module controller kit.
//
// Requests are notified through a subscription of their own too, read by a
// loop of its own beside the kit's: a request need not wait behind a long
// chain's contexts, only for the notification being handled. The request
// subscription is recorded in the controller resource's metadata and kept
// from clients.
//
// Thread safety: the restore runs before either loop starts; the two loops
// then take turns at the picture, one whole notification (its commit
// included) at a time, in the order they asked (TurnLock). Nothing else may
// call into a Controller meanwhile.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/inserver/modulesdk/modulesdk.h"
#include "platform/interfaces/iplatform/iplatform.h"
#include "platform/interfaces/itx/itx.h"
#include "platform/model/ids.h"
#include "platform/model/notifications.h"
#include "qxapi/kinds/block_query.h"
#include "qxapi/kinds/blocks.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::core::inserver::ctxresolver {

inline const kxerr::Error ErrBResolveDoesNotExists = kxerr::New("BResolve is not exist");
inline const kxerr::Error ErrBContextDoesNotExists = kxerr::New("BContext is not exist");
inline const kxerr::Error ErrResourceHasError = kxerr::New("resource has error");
inline const kxerr::Error ErrNoData = kxerr::New(
    "There is no calculated data for the provided specification, please rerun blocks this block "
    "depends from.");
// Matched by the error of a chain that leads back into itself ("block
// context %q is its own ancestor"), met while the chain is loaded.
inline const kxerr::Error ErrBContextCycle = kxerr::New("block context is its own ancestor");

inline constexpr std::string_view kControllerType = "context-resolver";
// The metadata key of the controller's resource under which its request
// subscription is recorded.
inline constexpr std::string_view kRequestSubscriptionKey =
    "internal/context-resolver/request-subscription";

// A mutex that its waiters get in the order they asked for it, so that a
// thread that gives it up and asks again at once cannot pass one that was
// waiting.
class TurnLock {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;     // guarded by mu_
  uint64_t serving_ = 0;  // guarded by mu_
};

struct Config {
  std::optional<kxlog::Logger> Logger;  // required
};

// A found value: the block identifier of its context and the value.
struct fullBContextValue {
  std::string blockID;
  kinds::BContextValue value;

  // The address object {"blockId":..,"name":..} in compact JSON.
  std::string AddressJSON() const;
  [[nodiscard]] kxerr::Error Validate() const { return value.Validate(); }
};

// The compact JSON of a value address; strings escaped as the JSON writer
// does by default (<, >, &, U+2028 and U+2029 included).
std::string bAddressJSON(std::string_view blockID, std::string_view name);

// A pair (context, parent); parent 0: the context has no parent set at all.
struct ParentPair {
  model::ResourceID context;
  model::ResourceID parent;
};

class txWrapper;

// The controller record. The walks and loads are public for the package's
// tests; only the kit and the core drive it otherwise.
class Controller final : public modulesdk::IModuleController, public modulesdk::IModuleStarter {
 public:
  Controller(interfaces::iplatform::Platform& qx, bool enableExpensiveAsserts, Config config);
  ~Controller() override;

  // IModuleController.
  modulesdk::RestoreStateConfig Bootstrap() override;
  interfaces::iplatform::Filters Filters() override;
  modulesdk::ProcessNotificationsConfig Handlers() override;
  kxlog::Logger Logger() override { return *config_.Logger; }
  interfaces::iplatform::Schemas Schemas() override;
  void SetModuleController(modulesdk::ModuleController* mc) override { ctl_ = mc; }
  model::ControllerType Type() override {
    return model::ControllerType(std::string(kControllerType));
  }

  // IModuleStarter: Start opens the request subscription (made at the
  // first start) and starts its loop; Wait waits for it to end with ctx.
  void Start(const kxctx::Context& ctx) override;
  void Wait() override;
  // Unset before Start.
  model::SubscriptionID RequestSubscriptionID() const { return request_sub_; }

  // Handlers. processNotification takes its turn at the picture.
  [[nodiscard]] kxerr::Error processNotification(const kxctx::Context& ctx,
                                                 const kxlog::Logger& logger,
                                                 const model::Notification& n);
  [[nodiscard]] kxerr::Error processOldBContext(const kxctx::Context& ctx,
                                                interfaces::itx::Tx& tx,
                                                bool firstRegistration, model::ResourceID id,
                                                const model::ResourceInfo& info);
  [[nodiscard]] kxerr::Error processOldBResolve(const kxctx::Context& ctx,
                                                interfaces::itx::Tx& tx,
                                                bool firstRegistration, model::ResourceID id,
                                                const model::ResourceInfo& info);

  // Loading. A load that fails leaves the picture as it was before it.
  kx::Result<kinds::BResolveV1> readBResolveToState(const kxlog::Logger& logger, txWrapper& tx,
                                                    model::ResourceID id);
  kx::Result<kinds::BContextV1> reloadContext(const kxlog::Logger& logger, txWrapper& tx,
                                              model::ResourceID id);
  [[nodiscard]] kxerr::Error ensureContextChainLoaded(const kxlog::Logger& logger, txWrapper& tx,
                                                      model::ResourceID startID);
  // reloadContext, then ensureContextChainLoaded: both or neither change the
  // picture.
  [[nodiscard]] kxerr::Error reloadContextChain(const kxlog::Logger& logger, txWrapper& tx,
                                                model::ResourceID id);

  // Lookups.
  std::pair<const kinds::BContextV1*, bool> getCtx(model::ResourceID id) const;
  const kinds::BContextV1& mustGetCtx(model::ResourceID id) const;
  const kinds::BResolveV1& mustGetResolve(model::ResourceID id) const;

  // Walks: every context listed once, at its first depth-first occurrence.
  std::vector<model::ResourceID> getAllCtxAscendants(model::ResourceID id) const;
  std::vector<model::ResourceID> getAllCtxDescendants(model::ResourceID id) const;
  std::vector<ParentPair> getAllCtxParentPairs(model::ResourceID id) const;
  // Links what the last load stored and brings the completeness of the
  // contexts it changed, and of those below them, up to date.
  bool ensureContextChainIsDoubleLinked(model::ResourceID startID);

  // Completeness. areAllSpecsOfParentsSet walks the whole chain;
  // isChainComplete answers from what linking keeps up to date.
  bool areAllParentsSet(const std::vector<ParentPair>& pairs) const;
  bool areAllSpecsOfParentsSet(model::ResourceID ctxID, model::ResourceID notCheck) const;
  bool isChainComplete(model::ResourceID ctxID) const { return complete_.contains(ctxID); }
  std::vector<model::ResourceID> findAllChildrenContextsWithSpecsSet(
      model::ResourceID startCtxID) const;

  // Matching.
  using ResolveResults = std::map<model::ResourceID, std::vector<fullBContextValue>>;
  kx::Result<std::vector<fullBContextValue>> findResolvedValuesInParentContexts(
      const kinds::BResolveV1& request, const kxlog::Logger& logger) const;
  kx::Result<ResolveResults> findChildResolvesForParentContexts(model::ResourceID ctxID,
                                                                bool traverseParents) const;
  kx::Result<std::vector<model::ResourceID>> findChildResolvesForChange(
      model::ResourceID ctxID, const kinds::BFieldID& field, const kinds::BObjectSpec& spec,
      std::vector<model::ResourceID> results) const;

  // Takes the context, every context below it and the requests started at
  // them out of the picture.
  void deleteBContext(model::ResourceID id);
  void assertState() const;

  // Results.
  [[nodiscard]] kxerr::Error setOutputsOfResolver(txWrapper& tx, const kxlog::Logger& logger,
                                                  const kinds::BResolveV1& request,
                                                  std::vector<fullBContextValue> values);
  [[nodiscard]] kxerr::Error checkAndLockOutputsOfResolves(txWrapper& tx,
                                                           const kxlog::Logger& logger,
                                                           model::ResourceID ctxID,
                                                           const ResolveResults& results);
  [[nodiscard]] kxerr::Error checkAndLockOutputsOfResolve(
      txWrapper& tx, const kxlog::Logger& logger, const kinds::BResolveV1& request,
      const std::vector<fullBContextValue>& values);

  // The picture, read-only.
  const std::map<model::ResourceID, kinds::BContextV1>& idToContext() const {
    return id_to_context_;
  }
  const std::map<model::ResourceID, kinds::BResolveV1>& idToResolve() const {
    return id_to_resolve_;
  }
  const std::map<model::ResourceID, std::set<model::ResourceID>>& ctxToResolves() const {
    return ctx_to_resolves_;
  }
  const std::map<model::ResourceID, std::set<model::ResourceID>>& ctxToChildren() const {
    return ctx_to_children_;
  }

 private:
  // What a load changed, so that a failed one can be taken back.
  struct Undo {
    std::map<model::ResourceID, std::optional<kinds::BContextV1>> contexts;  // first old record
    std::vector<model::ResourceID> new_set_entries;
  };
  class LoadScope;

  // Runs body in a writable engine transaction of its own, discarded on the
  // way out, then applies the error policy and wrap (none when empty).
  // The request subscription, made and recorded with the requests' filters
  // attached when there is none.
  kx::Result<model::SubscriptionID> ensureRequestSubscription(const kxctx::Context& ctx);
  // A request's change that the request loop handled already is only
  // acknowledged on the kit's loop.
  kxerr::Error dedupedNotification(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                   const model::Notification& n);
  kxerr::Error handleNotification(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                  const model::Notification& n);
  kxerr::Error inHandlerTx(const kxctx::Context& ctx, const kxlog::Logger& logger,
                           const model::Notification& n, std::string_view txName,
                           std::string_view wrap,
                           const std::function<kxerr::Error(interfaces::itx::Tx&)>& body);
  kxerr::Error processReadBResolve(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                   const model::Notification& n);
  kxerr::Error processInputSetInBContext(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                         const model::Notification& n);
  kxerr::Error processDeleteBResolve(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                     const model::Notification& n);
  kxerr::Error processDeleteBContext(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                     const model::Notification& n);
  kxerr::Error errIsOKOrSetErrors(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                  const model::Notification& n, const kxerr::Error& err);
  kxerr::Error setErrorsAndAckInNewTx(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                      const model::Notification& n, const std::string& message);
  kxerr::Error ackInNewTx(const kxctx::Context& ctx, const model::Notification& n,
                          std::string_view txName);
  // A restore step that fails on what a client wrote is logged and skipped.
  kxerr::Error skipUnreadable(const kxlog::Logger& logger, std::string_view what,
                              model::ResourceID id, const kxerr::Error& err);

  kxerr::Error setOutputsOfSingle(txWrapper& tx, const kxlog::Logger& logger,
                                  const kinds::BResolveV1& request,
                                  const std::vector<fullBContextValue>& values);
  kxerr::Error setResultSingle(txWrapper& tx, const kinds::BResolveV1& request,
                               const fullBContextValue& value);
  kxerr::Error setOutputsOfChoice(txWrapper& tx, const kinds::BResolveV1& request,
                                  const std::vector<fullBContextValue>& values);
  kxerr::Error setErrorSingle(txWrapper& tx, const kxlog::Logger& logger,
                              model::ResourceID requestID, const std::string& message);
  kxerr::Error setNoResultSingle(txWrapper& tx, const kxlog::Logger& logger,
                                 model::ResourceID requestID);

  void storeContext(kinds::BContextV1 c);
  void ensureSetEntries(model::ResourceID id);
  // Re-derives whether the chains of ids are complete, and of every context
  // below one whose answer changed.
  void refreshCompleteness(std::vector<model::ResourceID> ids);
  // The requests started at ctxID or below it, each with its start context,
  // in the order of the walk down.
  std::vector<std::pair<model::ResourceID, model::ResourceID>> requestsAtAndBelow(
      model::ResourceID ctxID) const;
  kxerr::Error acceptingRequests(
      const std::vector<std::pair<model::ResourceID, model::ResourceID>>& requests,
      const kinds::BFieldID& field, const kinds::BObjectSpec& spec,
      std::vector<model::ResourceID>& results) const;

  void assertCtxIDsAreEqualInMaps() const;
  void assertResolveIDsAreEqualInMaps() const;
  void assertParentChildLinksAreEstablished() const;
  void assertResolveStartContextIsRight() const;
  void assertCompletenessIsRight() const;

  interfaces::iplatform::Platform& qx_;
  modulesdk::ModuleController* ctl_ = nullptr;
  std::map<model::ResourceID, kinds::BContextV1> id_to_context_;
  std::map<model::ResourceID, kinds::BResolveV1> id_to_resolve_;
  std::map<model::ResourceID, std::set<model::ResourceID>> ctx_to_resolves_;
  std::map<model::ResourceID, std::set<model::ResourceID>> ctx_to_children_;
  // The contexts whose whole chain is complete, so that a notification need
  // not walk the chain above it again: a context is complete when it is
  // complete itself and all its parents are. Linking keeps it up to date.
  std::set<model::ResourceID> complete_;
  // Requests orphaned by a context deletion whose commit conflicted, for the
  // handler's next run: the picture has already let them go.
  std::map<model::ResourceID, std::vector<std::pair<model::ResourceID, model::ResourceID>>>
      orphans_of_deleted_;
  Config config_;
  bool enable_expensive_asserts_;
  // The load under way, when one records what it changes.
  Undo* undo_ = nullptr;
  TurnLock turns_;
  model::SubscriptionID request_sub_;
  // The request changes (request, deleted) that the request loop handled
  // and whose copy the kit's loop has not met yet.
  std::set<std::pair<model::ResourceID, bool>> served_;
  std::thread request_loop_;
};

// The context resolver as the kit drives it. A config without a logger is a
// broken invariant ("logger need to be specified for context resolver").
// REQUIRES: qx outlives the result.
std::unique_ptr<modulesdk::ModuleController> New(interfaces::iplatform::Platform& qx,
                                                 bool enableExpensiveAsserts, Config config);

}  // namespace orvane::core::inserver::ctxresolver
