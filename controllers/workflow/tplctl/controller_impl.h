// The workflow template controller's class, for the package's own files and
// tests; its users go through controller.h. This header holds
// the controller record, its life cycle, the restore pass after a restart,
// the debug snapshot, the dispatch of the main notification loop, the
// execution queue through which every evaluation runs, and the operations
// with which the render-template handlers settle their notifications.
//
// The compilation, the listeners and the per-type handlers sit behind
// TemplateOperations, so that the record, the dispatch and the settlement
// rules stand on their own and can be exercised with stand-ins.
//
// Thread safety: the framework calls BeforeRegister, SetControllerInfo,
// Bootstrap and Start one after the other on its start-up thread; what they
// write is only read afterwards. The main notification loop runs the
// dispatcher on one thread and hands render requests to the execution
// queue without waiting for them (queueRender); listeners call runAndWait
// from theirs. The render requests in flight have their own lock. The two
// locked maps and the error ring each have their own lock; the queue and
// the metrics are safe from any thread. Stop and Wait may come from any
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "controllers/shared/ctlsdk/base.h"
#include "controllers/workflow/cfg/config.h"
#include "controllers/workflow/lang/interpreter.h"
#include "controllers/workflow/tplctl/controller.h"
#include "controllers/workflow/tplloader/registry.h"
#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/notification.h"
#include "qxapi/qxapi/resource_view.h"
#include "util/kxmaps/lockable.h"
#include "util/queue/queue.h"
#include "util/ring/ring.h"
#include "util/service/state.h"

namespace orvane::workflow::tplctl {

inline constexpr std::string_view kExecutionQueueName = "workflow.queue";
// The most bytes a fetched template pack may have: 3.5 MiB.
inline constexpr int64_t kMaxTemplatePackSize = 3670016;
// The most data the core keeps in one resource (3 MiB): a fetched pack is
// stored as one value resource, so a larger pack can never be kept.
inline constexpr int64_t kMaxCoreResourceDataSize = 3145728;
inline constexpr ptrdiff_t kNotifyLoopsErrorsSlots = 10;
// Notifications the main loop reads at once. Render requests in flight stay
// unacknowledged and come back with every read, so a read must reach past
// them to the requests behind.
inline constexpr int kMainLoopBatchSize = 64;
// Render requests queued or running at once; the main loop waits for one to
// end before it queues another.
inline constexpr size_t kMaxRendersInFlight = kMainLoopBatchSize - 1;
// How often the main loop, once a whole read held nothing but render
// requests in flight, looks for a notification queued behind them while it
// waits for one of them to end.
inline constexpr std::chrono::milliseconds kRendersInFlightPoll{50};

// A size in powers of 1024, whole units from the largest down: "3MiB512KiB".
std::string sizeInBinaryUnits(int64_t bytes);

extern const kxerr::Error ErrTemplateIsTooLarge;
// A pack within the download limit that is still more than the core keeps
// in one resource; permanent, since fetching it again gives the same bytes.
kxerr::Error ErrTemplateIsTooLargeForCore(int64_t size);
inline const kxerr::Error ErrRenderTemplateHasErrors = kxerr::New("fields of template have errors");
inline const kxerr::Error ErrNoTemplateIDInPayload =
    kxerr::New("cannot find template ID in payload");
inline const kxerr::Error ErrRenderTemplateWasAlreadyDeleted =
    kxerr::New("render template was already deleted");

// Permanent errors telling the user what went wrong with a pack; the cause
// still matches through them.
kxerr::Error ErrTemplateLoadFailed(const kxerr::Error& cause);
kxerr::Error ErrTemplateConvertFailed(const kxerr::Error& cause);
kxerr::Error ErrTemplateMaterializeFailed(const kxerr::Error& cause);

// Counts running threads; Wait returns once the count is back at zero.
class WaitCounter {
 public:
  void Add(int n);
  void Done() { Add(-1); }
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

struct DebugInfoVirlaCache {
  int64_t items = 0;
  int64_t Size = 0;
};

struct DebugInfo {
  int64_t active_listeners = 0;
  int64_t active_getters = 0;
  cfg::Config Config;
  queue::DebugInfo execution_queue;
  DebugInfoVirlaCache virla_cache;
  qxapi::ControllerInfo Info;
  std::vector<std::string> notify_loops_errors;
};

class TemplateController;

using handlerFn = std::function<kxerr::Error(const kxctx::Context&, const kxlog::Logger&,
                                             const qxapi::Notification&)>;

// The compilation, the listeners and the handlers of the notification kinds
// the controller serves. Each handler tests for a deletion before anything
// else where its kind can be deleted.
class TemplateOperations {
 public:
  virtual ~TemplateOperations() = default;

  // Compiles the template (into the cache when there is one).
  [[nodiscard]] virtual kxerr::Error compileTemplate(TemplateController& c, qxapi::ResourceID id,
                                                     const qxapi::ResourceInfo* info,
                                                     const lang::RuntimeContext& runtimeCtx) = 0;
  virtual void startListenTemplate(TemplateController& c, qxapi::ResourceID subscriptionID,
                                   qxapi::ResourceID renderTemplateID) = 0;
  virtual void cancelListenTemplate(TemplateController& c, qxapi::ResourceID renderTemplateID,
                                    const kxerr::Error& cause) = 0;
  // The compiled-template cache's entry count and byte counter.
  virtual DebugInfoVirlaCache cacheInfo(const TemplateController& c) const = 0;

  virtual kxerr::Error handleInitSimpleTemplate(TemplateController& c, const kxctx::Context& ctx,
                                                const kxlog::Logger& logger,
                                                const qxapi::Notification& n) = 0;
  virtual kxerr::Error handleEvalTemplate(TemplateController& c, const kxctx::Context& ctx,
                                          const qxapi::Notification& n) = 0;
  virtual kxerr::Error initAndStartToListenEphTemplate(TemplateController& c,
                                                       const kxctx::Context& ctx,
                                                       const kxlog::Logger& logger,
                                                       const qxapi::Notification& n) = 0;
  virtual kxerr::Error handleDeleteEphTemplate(TemplateController& c, const kxctx::Context& ctx,
                                               const kxlog::Logger& logger,
                                               const qxapi::Notification& n) = 0;
  virtual kxerr::Error handleVirlaTemplateGetReady(TemplateController& c, const kxctx::Context& ctx,
                                                   const kxlog::Logger& logger,
                                                   const qxapi::Notification& n) = 0;
  virtual kxerr::Error handleVirlaTemplatePackGetReady(TemplateController& c,
                                                       const kxctx::Context& ctx,
                                                       const kxlog::Logger& logger,
                                                       const qxapi::Notification& n) = 0;
  virtual kxerr::Error handleVirlaTemplatePackGetDeleted(TemplateController& c,
                                                         const kxctx::Context& ctx,
                                                         const kxlog::Logger& logger,
                                                         const qxapi::Notification& n) = 0;
  virtual kxerr::Error handleVirlaTemplatePackConvert(TemplateController& c,
                                                      const kxctx::Context& ctx,
                                                      const kxlog::Logger& logger,
                                                      const qxapi::Notification& n) = 0;
  virtual kxerr::Error handleVirlaTemplateReady(TemplateController& c, const kxctx::Context& ctx,
                                                const kxlog::Logger& logger,
                                                const qxapi::Notification& n) = 0;
  virtual kxerr::Error handleVirlaTemplateDeleted(TemplateController& c, const kxctx::Context& ctx,
                                                  const kxlog::Logger& logger,
                                                  const qxapi::Notification& n) = 0;
};

// The operations the controller runs when it is given none.
std::shared_ptr<TemplateOperations> newTemplateOperations(const cfg::Config& settings);

class TemplateController final : public ctlsdk::BaseController,
                                 public ctlsdk::IBeforeRegister,
                                 public ctlsdk::IDebugHandlersController {
 public:
  // A null ops stands for newTemplateOperations(settings). The logger is
  // env's as it is.
  TemplateController(const ctlsdk::ControllerEnv& env, Config config);
  ~TemplateController() override;
  TemplateController(const TemplateController&) = delete;
  TemplateController& operator=(const TemplateController&) = delete;

  // "failed to init template registry %q"; registries stay as they were.
  [[nodiscard]] kxerr::Error BeforeRegister(const kxctx::Context& ctx) override;
  std::vector<qxapi::ResourceSchema> Schemas() override;
  std::map<std::string, kxhttp::Handler> DebugHTTPHandlers() override;

  DebugInfo GetDebugInfo();
  void DebugInfoHandler(const kxhttp::Request& req, kxhttp::Response& resp);

  // The restore steps.
  kxerr::Error restoreTemplateListener(const kxctx::Context& ctx, qxapi::Qx& client,
                                       ctlsdk::BootstrapID bootID, qxapi::Tx& tx,
                                       qxapi::ResourceID id, const qxapi::ResourceInfo& resource);
  kxerr::Error restoreVirlaTemplate(const kxctx::Context& ctx, qxapi::Qx& client,
                                    ctlsdk::BootstrapID bootID, qxapi::Tx& tx, qxapi::ResourceID id,
                                    const qxapi::ResourceInfo& resource);

  // Runs work as one task of the execution queue and returns its result;
  // "cannot execute %q in queue" around a refusal or a failure.
  [[nodiscard]] kxerr::Error runAndWait(std::string taskName, std::function<kxerr::Error()> work);
  // Queues the work of render request n as a task of the execution queue
  // and returns without waiting for it, so that one long evaluation holds
  // up no other request beyond the queue's order. The work settles n itself
  // (acknowledges it, or writes its failure); a retryable failure is tried
  // again on the queue, and what is still left unsettled comes back with a
  // later read. A request already in flight, or one whose resource has a
  // request in flight, is passed over until that one ends. work gets a
  // context of its own that ends the stop timeout after the controller's.
  // "cannot execute %q in queue" around a refusal.
  [[nodiscard]] kxerr::Error queueRender(const qxapi::Notification& n, std::string taskName,
                                         std::function<kxerr::Error(const kxctx::Context&)> work);
  // Whether n waits behind a render request in flight for its resource (or
  // is one), or its request has settled it since it was read; passing over
  // a whole read of such requests waits for a change.
  bool renderHeld(const kxctx::Context& ctx, const qxapi::Notification& n);

  // Settlement of render-template notifications.
  std::pair<std::optional<qxapi::StructuralResource>, kxerr::Error> getRenderTemplate(
      const kxctx::Context& ctx, qxapi::Tx& tx, const qxapi::Notification& n);
  [[nodiscard]] kxerr::Error ackInNewTx(const kxctx::Context& ctx, const std::string& txName,
                                        const qxapi::Notification& n);
  [[nodiscard]] kxerr::Error setErrorsAndAckInNewTx(const kxctx::Context& ctx,
                                                    const kxlog::Logger& logger,
                                                    const std::string& message,
                                                    const qxapi::Notification& n);
  void errIsOKOrSetErrors(const kxctx::Context& ctx, const kxlog::Logger& logger, kxerr::Error* err,
                          const qxapi::Notification& n);
  std::vector<kxerr::Error> readResourceErrors(const kxctx::Context& ctx,
                                               const qxapi::StructuralResource& r);
  [[nodiscard]] kxerr::Error sendError(const kxctx::Context& ctx, const std::string& txName,
                                       qxapi::ResourceID id, const kxerr::Error& err);

  // Keeps a listener loop's end error in the ring of the last ten.
  void saveError(const kxerr::Error& err);

  // What the operations of the other parts of the controller share.
  const cfg::Config& Cfg() const { return cfg_; }
  qxapi::Qx& Qx() const { return *qx_; }
  const std::shared_ptr<qxapi::Qx>& QxPtr() const { return qx_; }
  const lang::Interpreter& Executor() const { return executor_; }
  queue::Queue& ExecutionQueue() { return *execution_queue_; }
  std::shared_ptr<tplloader::Registry> Registry(const std::string& name) const;
  WaitCounter& ActiveGettersWG() { return active_getters_wg_; }
  WaitCounter& ActiveTemplateListenersWG() { return active_template_listeners_wg_; }
  kxmaps::Lockable<qxapi::ResourceID, kxctx::CancelCauseFunc>& ActiveGetters() {
    return active_getters_;
  }
  kxmaps::Lockable<qxapi::ResourceID, kxctx::CancelCauseFunc>& ActiveTemplateListeners() {
    return active_template_listeners_;
  }

 protected:
  ctlsdk::RestoreControllerStateConfig RestoreConfig(ctlsdk::BootstrapID bootID) override;
  // "cannot start Workflow controller: Workflow: <cause>".
  [[nodiscard]] kxerr::Error StartRefused(const kxerr::Error& err) override;
  // The configuration record, the queue's workers, the report.
  [[nodiscard]] kxerr::Error OnStart() override;
  // Stops the queue, waits for the listeners, the getters and the queue;
  // the listener loops' errors.
  [[nodiscard]] kxerr::Error OnStop(const kxerr::Error& cause) override;
  // "cannot wait for execution queue termination: <ctx's cause>".
  [[nodiscard]] kxerr::Error WaitGivenUp(const kxctx::Context& ctx, const kxerr::Error& err) override;
  // The controller's logger with ctx's span, named after n's filter and n.
  kxlog::Logger NotificationLog(const kxctx::Context& ctx, const qxapi::Notification& n) const override;
  // Counted and timed; a render held behind its resource's request in
  // flight waits; the route's error names the resource.
  [[nodiscard]] kxerr::Error HandleNotification(const kxctx::Context& ctx, const kxlog::Logger& log,
                                                const qxapi::Notification& n) override;

 private:
  void startupReport();
  // The filters and the routes by type; called once by the constructor.
  void addRoutes();

  cfg::Config cfg_;
  const std::shared_ptr<qxapi::Qx> qx_;
  const kxlog::Logger logger_;  // the base's
  // Written by BeforeRegister before the controller starts; read-only after.
  std::map<std::string, std::shared_ptr<tplloader::Registry>> registries_;
  WaitCounter active_getters_wg_;
  kxmaps::Lockable<qxapi::ResourceID, kxctx::CancelCauseFunc> active_getters_;
  WaitCounter active_template_listeners_wg_;
  kxmaps::Lockable<qxapi::ResourceID, kxctx::CancelCauseFunc> active_template_listeners_;
  ring::Lockable<kxerr::Error> notify_loops_errors_;
  lang::Interpreter executor_;
  // Render requests in flight (queueRender); before the queue, whose tasks
  // drop their entries when they go.
  class renderTask;
  // settled: the request acknowledged n.
  void renderEnded(const qxapi::Notification& n, bool settled);
  bool renderHeldLocked(const qxapi::Notification& n) const;  // REQUIRES: renders_mu_
  std::mutex renders_mu_;
  std::condition_variable renders_cv_;
  std::set<std::pair<uint64_t, uint64_t>> render_events_;        // guarded by renders_mu_
  std::unordered_map<qxapi::ResourceID, int> render_resources_;  // guarded by renders_mu_
  // The requests that ended settled last, oldest first. A read made while
  // one was in flight still holds its notification, acknowledged since: a
  // second request for it would find nothing to acknowledge and fail the
  // resource. Between a read and the loop's reaching one of its
  // notifications only the requests in flight at the read and those queued
  // from that read can end, fewer than this many.
  static constexpr size_t kSettledRendersKept = 2 * kMainLoopBatchSize;
  std::deque<std::pair<uint64_t, uint64_t>> settled_renders_;  // guarded by renders_mu_
  std::unique_ptr<queue::Queue> execution_queue_;
  const std::shared_ptr<TemplateOperations> ops_;
  // Stops the queue as the stop is asked for, so that no queued task starts
  // after it; declared after the queue, released before it.
  kxctx::StopRegistration queue_stop_;
};

// Never fails. New is this over the framework's interface, with env's
// logger as it is.
std::shared_ptr<TemplateController> NewController(const ctlsdk::ControllerEnv& env, cfg::Config settings,
                                                  std::shared_ptr<TemplateOperations> ops = nullptr);

// Queues the acknowledgement of n (whatever subscription it names) and
// commits.
[[nodiscard]] kxerr::Error ackAndCommit(qxapi::Tx& tx, const qxapi::Notification& n);
// The render template named by the payload's "templateID" (a JSON number).
kx::Result<qxapi::ResourceID> getTemplateIDFromPayload(const qxapi::Notification& n);

// The settings as the log and the snapshot show them: the user information
// and the query of endpoint URLs, where credentials travel, as "***".
std::string configJSON(const cfg::Config& c);

// The common settings, or zero values where they are absent.
const ctlconfig::RetrySettings& retryOf(const cfg::Config& c);
const ctlconfig::TimeoutSettings& timeoutsOf(const cfg::Config& c);

}  // namespace orvane::workflow::tplctl
