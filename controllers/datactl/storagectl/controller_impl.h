// The storage controller's class, for the package's own files, tests and
// benchmarks; its users go through controller.h. This is its spine:
// construction, the per-storage resource types, the filters of its mode and
// roles, the loop settings, the restore steps in their order, the HTTP
// routes of a file-system storage, start and stop with the stop watcher, and
// the tables the request handlers share.
//
// Thread safety: the framework calls BeforeRegister, Filters, Bootstrap,
// AfterRegister and Start one after the other on its start-up thread; the
// settings they write (the main configuration, the driver) are only read
// afterwards. Each table has its own lock; Stop and Wait may come from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "controllers/datactl/storagectl/controller.h"
#include "controllers/datactl/storagectl/driver.h"
#include "controllers/datactl/storagectl/upload_state.h"
#include "controllers/shared/ctlsdk/base.h"
#include "qxapi/kinds/blob.h"
#include "util/kxio/progress.h"
#include "util/kxmaps/del_delay.h"
#include "util/kxmaps/lockable.h"
#include "util/kxrand/kxrand.h"
#include "util/service/background.h"
#include "util/service/state.h"

namespace orvane::queue {
class Queue;
}
namespace orvane::ctlsdk::tasks {
class SimpleTask;
}
namespace orvane::kinds {
struct WorkdirFillStorageV1;
struct WorkdirSaveStorageV1;
struct WorkdirSaveRule;
struct WorkdirV1;
}
namespace orvane::ctlsdk::compute {
class Manager;
class Quota;
}  // namespace orvane::ctlsdk::compute

namespace orvane::datactl::storagectl {

class drvFS;
class Controller;
struct SavePlaces;
struct FillResult;
class svcUpload;
struct streamTarget;

// Written and removed again by a Primary S3 storage at every start, to learn
// before serving anything that its bucket takes writes.
inline constexpr std::string_view kBucketAccessTestObject =
    "_OrvaneBucketAccessTest_HH_D7F27F7A5E4E6F440174102355CBB2E6A87757BBC45316D79E9ADB506591026C";

// What to tell the operator beside a credentials failure of an S3 storage:
// where the server's command line and environment take them from; empty for
// the modes the command line does not configure.
std::string credentialsErrorMsg(const cfg::StorageMeta& meta);

// The index task of one BlobIndex request: its run, on a thread of the
// controller's index list once started, under a context that outlives the
// controller's by the stop timeout. The task owns no thread: whoever drops
// the last reference, its own run's thread included, may destroy it.
//
// Thread safety: every method may be called from any thread.
class taskIndex : public std::enable_shared_from_this<taskIndex> {
 public:
  using RunFn = std::function<kxerr::Error(const kxctx::Context& ctx)>;
  // Called on the run's thread once the task is done, with the task.
  using EndFn = std::function<void(const taskIndex& task)>;
  // REQUIRES: threads outlives the run (the controller joins its list
  // before it goes); the task is held by a shared_ptr before Start.
  taskIndex(std::string name, service::Background& threads, kxctx::Context ctx, RunFn run);
  // A task that Stop cancels through cancel, reporting to progress; ended
  // (may be empty) follows the run.
  taskIndex(std::string name, service::Background& threads, kxctx::Context ctx, kxctx::CancelCauseFunc cancel,
            std::shared_ptr<kxio::ProgressWriter> progress, RunFn run, EndFn ended = nullptr);
  ~taskIndex();
  taskIndex(const taskIndex&) = delete;
  taskIndex& operator=(const taskIndex&) = delete;

  const std::string& Name() const { return name_; }
  // Hands the run to the threads once; later calls do nothing. The run
  // waits there, in order, while the list is at its bound.
  void Start();
  // Cancels the run's context with cause, which then also matches the plain
  // cancellation; harmless once the run ended or before it started.
  void Stop(const kxerr::Error& cause);
  // The run's error once it ended (nil for a task never started); ctx's
  // error when ctx ends first.
  [[nodiscard]] kxerr::Error Wait(const kxctx::Context& ctx);
  bool Done() const;
  // Null for a task made without one.
  const std::shared_ptr<kxio::ProgressWriter>& Progress() const { return progress_; }

 private:
  void run();

  const std::string name_;
  service::Background& threads_;
  const kxctx::Context ctx_;
  const kxctx::CancelCauseFunc cancel_;
  const std::shared_ptr<kxio::ProgressWriter> progress_;
  RunFn run_;
  const EndFn ended_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;  // guarded by mu_
  bool done_ = false;     // guarded by mu_
  kxerr::Error err_;      // guarded by mu_
};

// Removes location through remove (usually a driver's Remove), with the
// removal back-off of the data controllers; a failure is only logged
// ("failed to remove item from storage", with ctx's cancellation cause when
// the failure is a cancellation). Blocks: callers that must not wait run it
// on a thread of their own.
void safeRemoveItem(const kxctx::Context& ctx, const kxlog::Logger& logger, remover& r,
                    const std::string& location);

// The cores and memory of a space request that names neither, for the queue
// name it is filed under and that queue's cores and memory soft limit.
std::pair<int64_t, int64_t> storageSpaceDefaults(const std::string& queue, int64_t cores, int64_t softLimit);

// The removal of one storage blob's item ("RemoveBlobData(<id>)"), as a
// task of the queue "Manage".
std::shared_ptr<orvane::ctlsdk::tasks::SimpleTask> TaskRemoveBlobData(
    const kxlog::Logger& logger, std::shared_ptr<remover> drv, const kinds::StorageBlobV1& blob);

// The HTTP handlers of a file-system storage with an external address:
// downloads and part uploads at the storage's own presigned addresses.
class httpHandlers {
 public:
  httpHandlers(kxlog::Logger logger, std::string downloadPrefix, std::string uploadPrefix)
      : logger_(std::move(logger)),
        download_prefix_(std::move(downloadPrefix)),
        upload_prefix_(std::move(uploadPrefix)) {}
  // Binds the controller's file-system driver; "unexpected type of storage
  // driver %T" for another driver.
  [[nodiscard]] kxerr::Error AfterRegister(const kxctx::Context& ctx, Controller& controller);
  void Download(const kxhttp::Request& req, kxhttp::Response& res);
  // Writes the body into the part's range as it arrives.
  void Upload(const kxhttp::Request& req, kxhttp::Response& res, const kxhttp::BodyReader& body);

  // A reader of the item the path names, limited by the "Range" header.
  kx::Result<std::shared_ptr<kxio::Reader>> newFileReader(const kxctx::Context& ctx, drvFS& drv,
                                                          const kxhttp::Request& req);
  // 404 "Not Found" for a missing item, 500 with the error's text otherwise.
  void handleHTTPError(const kxhttp::Request& req, kxhttp::Response& res, const kxerr::Error& err);

  const std::string& DownloadPrefix() const { return download_prefix_; }
  const std::string& UploadPrefix() const { return upload_prefix_; }
  std::shared_ptr<drvFS> Driver() const;

 private:
  const kxlog::Logger logger_;
  const std::string download_prefix_, upload_prefix_;
  mutable std::mutex mu_;
  std::shared_ptr<drvFS> driver_;  // guarded by mu_; bound once after registration
};

// "bytes=from-to" or "from-to" (the prefix optional, either number empty
// for 0) into from and to; to is exclusive and 0 means the end.
kx::Result<std::pair<int64_t, int64_t>> rangeParts(std::string_view text);

// The host a client's call was addressed to, for the addresses handed out
// in answer: the first "host" of the call's incoming metadata, else the
// first "x-forwarded-host"; empty outside a call or without either.
std::string hostFromMetadata(const kxctx::Context& ctx);
// The same over metadata already taken from a call (null: none).
std::string hostFromIncoming(const std::map<std::string, std::vector<std::string>>* md);

// The per-storage resource types, computed once from the storage identifier.
struct ResourceTypes {
  qxapi::ResourceType ssRequestRType, ssAllocationRType, wdCreateV1RType, wdCreateV2RType,
      wdFillRType, wdSaveRType, wdRType, indexRType, blobUploadRType, blobRType, streamWDType,
      lsType;
  explicit ResourceTypes(const cfg::StorageID& id);
};

// The request handlers' entry points that the restore pass resumes work
// through; a hook left empty is the controller's own handler (a fill, whose
// handler comes later, is left as it is).
struct RestoreHooks {
  // Makes the index task of the request and records it (not started).
  std::function<std::shared_ptr<taskIndex>(Controller& c, const kinds::BlobIndexV1& request)> indexTask;
  // Handles a ready space request in tx, without a notification.
  std::function<kxerr::Error(Controller& c, const kxctx::Context& ctx, const kxlog::Logger& logger,
                             qxapi::Tx& tx, qxapi::ResourceID request)>
      handleStorageSpaceRequestReady;
  // Handles a ready fill request as its notification would.
  std::function<kxerr::Error(Controller& c, const kxctx::Context& ctx, const kxlog::Logger& logger,
                             qxapi::ResourceID request)>
      handleWorkdirFillReady;
  // What a booked allocation's grant does.
  std::function<void(Controller& c, const std::shared_ptr<ctlsdk::compute::Quota>& quota)>
      allocateStorageSpace;
};

class Controller final : public ctlsdk::BaseController,
                         public ctlsdk::IBeforeRegister,
                         public ctlsdk::IAfterRegister,
                         public ctlsdk::IGRPCController,
                         public ctlsdk::IHTTPController {
 public:
  Controller(const ctlsdk::ControllerEnv& env, Config config);
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Of the storage's mode and roles, unlike the routes, which take every
  // type. REQUIRES: BeforeRegister has read the main configuration.
  std::map<std::string, qxapi::NotificationFilter> Filters() override;
  struct ctlsdk::HTTPEndpoint HTTPHandlers() override;
  struct ctlsdk::GRPC GRPC() override;

  // The main configuration, the storage's own entry and settings, the
  // driver with the checks its storage allows (directories, bucket writes,
  // listing of a passive storage).
  kxerr::Error BeforeRegister(const kxctx::Context& ctx) override;
  kxerr::Error AfterRegister(const kxctx::Context& ctx) override;


  // ---- For the request handlers and the restore steps.
  const Config& Cfg() const { return cfg_; }
  const ResourceTypes& Types() const { return types_; }
  const cfg::MainConfig& MainCfg() const { return main_cfg_; }
  cfg::StorageMeta Meta() const;
  bool IsWorkdirManager() const { return main_cfg_.WorkdirManager == cfg_.service.ID; }
  const std::shared_ptr<driver>& Driver() const { return drv_; }
  // For tests and the initialisation: the driver to use.
  void SetDriver(std::shared_ptr<driver> drv) { drv_ = std::move(drv); }
  void SetMainConfig(cfg::MainConfig mainCfg) { main_cfg_ = std::move(mainCfg); }
  // Before the restore pass; a hook left empty keeps its stand-in.
  void SetRestoreHooks(RestoreHooks hooks);
  kxrand::RandomIntn& Random() { return *random_; }
  queue::Queue& Queue() { return *queue_; }
  ctlsdk::compute::Manager* Limits() { return limits_.get(); }  // null for S3
  httpHandlers& HTTP() { return handlers_; }

  // ---- Shared by the request handlers.
  // action in a writable transaction named name, committed, retried with
  // the controller's retry settings; each attempt has the request timeout.
  [[nodiscard]] kxerr::Error tryTx(const kxctx::Context& ctx, const std::string& name,
                                   const std::function<kxerr::Error(qxapi::Tx& tx, uint64_t txID, int attempt)>& action);
  // "archive" joined with parts the storage's way. A storage type without an
  // archive is a broken invariant (a fault).
  std::string archivePath(const std::vector<std::string>& parts) const;
  // Makes and records the index task of request, not started.
  std::shared_ptr<taskIndex> indexTask(const kxlog::Logger& logger, const kinds::BlobIndexV1& request);
  // Whether the request's "incarnation" has a value; a missing field is
  // false without error.
  kx::Result<bool> checkIndexDone(const kxctx::Context& ctx, qxapi::ResourceID id);
  // Whether the upload request's "blob" has a value; a missing field is
  // false without error.
  kx::Result<bool> checkUploadDone(const kxctx::Context& ctx, qxapi::ResourceID id);
  // The client upload service of this storage, made once.
  ctlsdk::GRPCService SvcUpload();
  // The other client services, each a fresh object over the controller.
  ctlsdk::GRPCService SvcStream();
  ctlsdk::GRPCService SvcProgress();
  ctlsdk::GRPCService SvcLs();
  ctlsdk::GRPCService SvcDownload();

  // shared::CheckBlobItem for an item of this storage, recorded in its log.
  kxerr::Error checkBlobItem(qxapi::ResourceID blob, const std::string& item, uint64_t want,
                             const kx::Result<uint64_t>& have) const;

  // The item a stream resource stands for, looked up under the request
  // timeout.
  kx::Result<streamTarget> getStreamTarget(const kxctx::Context& ctx, qxapi::ResourceID id);
  // Records a running stream of id until unregisterStream.
  void registerStream(qxapi::ResourceID id, const std::shared_ptr<service::StopWaiter>& stream);
  void unregisterStream(qxapi::ResourceID id, const std::shared_ptr<service::StopWaiter>& stream);
  // Stops every running stream and waits until each has ended.
  void stopStreams(const kxerr::Error& cause);
  // Runs fn on a thread of its own that the controller joins when it goes
  // away; fn must end once BackgroundContext ends or its upload's context
  // is cancelled.
  void RunInBackground(std::function<void()> fn);
  // Ends when the controller goes away.
  const kxctx::Context& BackgroundContext() const { return bg_ctx_; }

  // Files a ready space request with the quota manager in tx, without a
  // notification; the restore pass resumes requests through it.
  kxerr::Error handleStorageSpaceRequestReady(const kxctx::Context& ctx, const kxlog::Logger& logger, qxapi::Tx& tx,
                                              qxapi::ResourceID id);
  // Handles a ready fill request (n null: from the restore pass).
  kxerr::Error handleWorkdirFillReady(const kxctx::Context& ctx, const kxlog::Logger& logger, qxapi::ResourceID id,
                                      const qxapi::Notification* n);
  // Handles a ready save request in the notification's own transaction.
  kxerr::Error handleWorkdirSaveReady(const kxctx::Context& ctx, const kxlog::Logger& logger, qxapi::ResourceID id,
                                      const qxapi::Notification* n);
  // What the manager's grant of quota does: the allocation resource, then
  // the booking under its id.
  void allocateStorageSpace(const std::shared_ptr<ctlsdk::compute::Quota>& quota);

  // Threads of the index runs at once: enough to keep the core busy with
  // results while some runs wait on slow items; a save of thousands of
  // files queues the rest.
  static constexpr int kIndexThreads = 32;
  // A context for index tasks: it ends the stop timeout after the
  // controller's own context ends.
  kxctx::Context IndexTaskContext() const;
  // Where index tasks run; joined at destruction.
  service::Background& IndexThreads() { return index_threads_; }
  // Records the task; a later removal keeps it for cleanupDelay.
  void AddIndexTask(qxapi::ResourceID id, std::shared_ptr<taskIndex> task);
  void RemoveIndexTask(qxapi::ResourceID id);
  std::shared_ptr<taskIndex> IndexTask(qxapi::ResourceID id);

  using indexTaskMap = kxmaps::DelDelay<qxapi::ResourceID, std::shared_ptr<taskIndex>>;
  using uploadMap = kxmaps::DelDelay<qxapi::ResourceID, std::shared_ptr<uploadState>>;
  const std::shared_ptr<indexTaskMap>& indexTasks() { return index_tasks_; }
  const std::shared_ptr<uploadMap>& activeUploads() { return active_uploads_; }
  kxmaps::Lockable<qxapi::ResourceID, std::shared_ptr<service::StopWaiter>>& wdFillTasks() {
    return wd_fill_tasks_;
  }
  kxmaps::Lockable<qxapi::ResourceID, std::vector<std::shared_ptr<service::StopWaiter>>>& activeStreams() {
    return active_streams_;
  }
  // Touched by the notification handlers only (the loop's one thread).
  std::set<std::pair<std::string, std::string>>& waitingForUpload() { return waiting_for_upload_; }

 protected:
  ctlsdk::RestoreControllerStateConfig RestoreConfig(ctlsdk::BootstrapID bootID) override;
  // The report and the workers of "Manage".
  kxerr::Error OnStart() override;
  // The queue's and the awaited index tasks' errors, joined.
  kxerr::Error OnStop(const kxerr::Error& cause) override;
  // A debug record of n, then its route.
  kxerr::Error HandleNotification(const kxctx::Context& ctx, const kxlog::Logger& log,
                                  const qxapi::Notification& n) override;

 private:
  using restoreStep = kxerr::Error (Controller::*)(const kxctx::Context&, ctlsdk::BootstrapID, qxapi::Tx&,
                                                   qxapi::ResourceID, const qxapi::ResourceInfo&);
  kxerr::Error bootstrapIndex(const kxctx::Context& ctx, ctlsdk::BootstrapID bootID, qxapi::Tx& tx,
                              qxapi::ResourceID id, const qxapi::ResourceInfo& info);
  kxerr::Error bootstrapBlobUpload(const kxctx::Context& ctx, ctlsdk::BootstrapID bootID, qxapi::Tx& tx,
                                   qxapi::ResourceID id, const qxapi::ResourceInfo& info);
  kxerr::Error bootstrapStorageSpaceAllocation(const kxctx::Context& ctx, ctlsdk::BootstrapID bootID,
                                               qxapi::Tx& tx, qxapi::ResourceID id,
                                               const qxapi::ResourceInfo& info);
  kxerr::Error bootstrapStorageSpaceRequest(const kxctx::Context& ctx, ctlsdk::BootstrapID bootID,
                                            qxapi::Tx& tx, qxapi::ResourceID id,
                                            const qxapi::ResourceInfo& info);
  kxerr::Error bootstrapStorageBlob(const kxctx::Context& ctx, ctlsdk::BootstrapID bootID, qxapi::Tx& tx,
                                    qxapi::ResourceID id, const qxapi::ResourceInfo& info);
  kxerr::Error bootstrapWorkdirFill(const kxctx::Context& ctx, ctlsdk::BootstrapID bootID, qxapi::Tx& tx,
                                    qxapi::ResourceID id, const qxapi::ResourceInfo& info);
  // Working directories (workdir.cpp, fill.cpp, save.cpp).
  kxerr::Error bootstrapWorkdirCreate(const kxctx::Context& ctx, ctlsdk::BootstrapID bootID, qxapi::Tx& tx,
                                      qxapi::ResourceID id, const qxapi::ResourceInfo& info);
  // Acknowledges a notification that reports the request deleted.
  kxerr::Error ackDeletedRequest(const kxctx::Context& ctx, const qxapi::Notification& n);
  kxerr::Error handleWorkdirCreateReady(const kxctx::Context& ctx, const kxlog::Logger& logger, qxapi::ResourceID id,
                                        const qxapi::Notification* n, bool v2);
  // Queues the creation task of the request (its allocation for version 2).
  void queueWorkdirCreate(const kxctx::Context& ctx, const kxlog::Logger& logger, qxapi::ResourceID id, bool v2);
  void runWorkdirCreate(const kxctx::Context& ctx, const kxlog::Logger& logger, qxapi::ResourceID id,
                        const std::optional<qxapi::Reference>& allocation);
  kxerr::Error setWDCreateResult(const kxctx::Context& ctx, int attempt, const std::string& location,
                                 const kxerr::Error& createErr, const kxlog::Logger& logger, qxapi::ResourceID id,
                                 const std::optional<qxapi::Reference>& allocation);
  // fn in a writable transaction named name under the request timeout,
  // discarded on every way out; one that cannot be opened is logged as
  // openFailMsg. fn gets the logger with "tx_id".
  kxerr::Error inNamedTx(const kxctx::Context& ctx, const kxlog::Logger& logger, const std::string& name,
                         std::string_view openFailMsg,
                         const std::function<kxerr::Error(qxapi::Tx&, const kxlog::Logger&)>& fn);
  // The texts of a request's failure report: the wrap of the error set on
  // its empty outputs ("" for none), the record when that fails, the
  // warning once it is committed.
  struct FailureTexts {
    std::string_view wrap, report_failed, warn;
  };
  // Sets the error on the request's empty outputs, acknowledges n (when
  // given) and commits; nil once committed.
  kxerr::Error reportRequestFailed(qxapi::Tx& tx, const kxlog::Logger& logger, qxapi::ResourceID id,
                                   const std::optional<qxapi::StructuralResource>& resource,
                                   const kxerr::Error& err, const qxapi::Notification* n,
                                   const FailureTexts& texts);
  kxerr::Error reportWorkdirCreateFailed(qxapi::Tx& tx, const kxlog::Logger& logger, qxapi::ResourceID id,
                                         const std::optional<qxapi::StructuralResource>& resource,
                                         const kxerr::Error& createErr, const qxapi::Notification* n);
  kxerr::Error handleWorkdirDeleted(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                    const qxapi::Notification& n);
  kxerr::Error handleWorkdirFillDeleted(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                        const qxapi::Notification& n);
  void queueWorkdirFill(const kxctx::Context& ctx, const kxlog::Logger& logger,
                        const kinds::WorkdirFillStorageV1& request, std::map<std::string, kinds::StorageBlobV1> blobs,
                        std::map<std::string, std::vector<uint8_t>> data);
  void runWorkdirFill(const kxlog::Logger& logger, const kinds::WorkdirFillStorageV1& request,
                      const std::map<std::string, kinds::StorageBlobV1>& blobs,
                      const std::map<std::string, std::vector<uint8_t>>& data);
  kxerr::Error saveFillResult(const kxctx::Context& ctx, const kxlog::Logger& logger,
                              const kinds::WorkdirFillStorageV1& request,
                              const kx::Result<FillResult>& result);
  // The save's rules and outputs in tx; the output working directory (0
  // when it could not be made), or the error that fails the request.
  kx::Result<qxapi::ResourceID> applyWorkdirSaveRules(qxapi::Tx& tx, const kinds::WorkdirSaveStorageV1& request);
  // Each records the rule's own failure on its map fields and returns only
  // a failure of recording it.
  kxerr::Error workdirSaveFile(qxapi::Tx& tx, qxapi::ResourceID blobs, qxapi::ResourceID progress,
                               const kinds::WorkdirSaveRule& rule, const kinds::WorkdirV1& wd,
                               const SavePlaces& places);
  kxerr::Error workdirSaveContent(qxapi::Tx& tx, qxapi::ResourceID values, const kinds::WorkdirSaveRule& rule,
                                  const kinds::WorkdirV1& wd, const SavePlaces& places);
  kx::Result<qxapi::ResourceID> createOutWorkdir(qxapi::Tx& tx, const kinds::WorkdirV1& wd);
  kxerr::Error reportWorkdirSaveFailed(qxapi::Tx& tx, const kxlog::Logger& logger, qxapi::ResourceID id,
                                       const std::optional<qxapi::StructuralResource>& resource,
                                       const kxerr::Error& saveErr, const qxapi::Notification* n);
  // The restore's own decision for steps 1 to 4: a ready resource, or one
  // with outputs still empty. Logs a skip and a failed check.
  kx::Result<bool> needsRestore(qxapi::Tx& tx, qxapi::ResourceID id, const kxlog::Logger& logger);
  bool queueUsable(const std::string& queue) const;
  // The manager's checks of a queue name are fatal: an error for a name it
  // would refuse.
  kxerr::Error checkQueue(const std::string& queue) const;
  kxerr::Error processStorageSpaceRequestReady(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                               const qxapi::Notification& n);
  // A space request's event that no route takes: logged and acknowledged
  // under the request time limit.
  kxerr::Error ackUnhandledSpaceRequest(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                        const qxapi::Notification& n);
  kxerr::Error processStorageSpaceRequestDeleted(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                 const qxapi::Notification& n);
  kxerr::Error processStorageSpaceAllocationChange(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                                   const qxapi::Notification& n);
  // Whether field has a value, read in a read-only transaction named
  // txName; a missing field is false without error.
  kx::Result<bool> fieldHasValue(const kxctx::Context& ctx, const std::string& txName, const qxapi::FieldID& field);
  // Writes resErr as the resource's error with the framework's task,
  // waiting under ctx.
  kxerr::Error writeResourceError(const kxctx::Context& ctx, qxapi::ResourceID id, const kxerr::Error& resErr);
  kxerr::Error initFS();
  kxerr::Error initS3(const kxctx::Context& ctx);
  kxerr::Error initS3Driver(const kxctx::Context& ctx, const cfg::StorageMeta& meta);
  // How long the storage value of a working directory (and with it the
  // directory on disk) is kept after a successful or a failed fill or
  // save; 0 sets no cache period.
  std::chrono::nanoseconds workdirCacheOnSuccess() const {
    return cfg_.service.WorkdirCacheOnSuccess.value_or(cfg_.service.WorkdirCache);
  }
  std::chrono::nanoseconds workdirCacheOnFailure() const {
    return cfg_.service.WorkdirCacheOnFailure.value_or(cfg_.service.WorkdirCache);
  }
  // The dispatcher's routes by type; called once by the constructor.
  void addRoutes();
  kxerr::Error handleBlobIndexReady(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                    const qxapi::Notification& n);
  // fn in a writable transaction named name under the request timeout,
  // discarded on every way out; fn gets the logger with "tx_id".
  kxerr::Error inBlobIndexTx(const kxctx::Context& ctx, const kxlog::Logger& logger, const std::string& name,
                             const std::function<kxerr::Error(qxapi::Tx&, const kxlog::Logger&)>& fn);
  kxerr::Error blobIndexReady(qxapi::Tx& tx, const kxlog::Logger& logger, const kxlog::Logger& log,
                              const qxapi::Notification& n);
  kxerr::Error handleBlobIndexDeleted(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                      const qxapi::Notification& n);
  kxerr::Error handleBlobUploadReady(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                     const qxapi::Notification& n);
  kxerr::Error handleBlobUploadDeleted(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                       const qxapi::Notification& n);
  // The blob life cycle of an Active storage.
  kxerr::Error processBlobChange(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                 const qxapi::Notification& n);
  kxerr::Error handleStorageBlobCreated(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                        const qxapi::Notification& n);
  kxerr::Error handleStorageBlobDeleted(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                        const qxapi::Notification& n);
  // The storage blob of n; a permanent failure is written to it and n
  // acknowledged (answered set, answer the outcome).
  kx::Result<kinds::StorageBlobV1> readStorageBlob(qxapi::Tx& tx, const kxlog::Logger& log,
                                                   const qxapi::Notification& n, bool& answered,
                                                   kxerr::Error& answer);
  kxerr::Error uploadImmediately(qxapi::Tx& tx, const kxlog::Logger& logger, const kinds::StorageBlobV1& blob);
  kx::Result<bool> uploadOnDelete(qxapi::Tx& tx, const kxlog::Logger& logger, const kinds::StorageBlobV1& blob);
  // Requests the copy of storageBlob to the primary in tx; false when none
  // was needed.
  kx::Result<bool> startUpload(qxapi::Tx& tx, const kxlog::Logger& logger, const kinds::BlobV1& blob,
                               const kinds::StorageBlobV1& storageBlob);
  void removeFromStorage(const kinds::StorageBlobV1& blob);
  // fn in the writable transaction "Transfer" under the request timeout,
  // discarded on every way out.
  kxerr::Error inTransferTx(const kxctx::Context& ctx, const kxlog::Logger& logger,
                            const std::function<kxerr::Error(qxapi::Tx&, const kxlog::Logger&)>& fn);
  kxerr::Error handleStreamWDDeleted(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                     const qxapi::Notification& n);
  kxerr::Error handleBlobIndexFieldGotError(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                            const qxapi::Notification& n);
  // One attempt of writing an index result to its request.
  kxerr::Error sendIndexResult(const kxctx::Context& ctx, const std::string& taskName, const kxlog::Logger& logger,
                               const kinds::BlobIndexV1& request, const indexResult& result,
                               const kxctx::Context& taskCtx);
  // After a cancellation (err matches it): logs msg and removes what the
  // task archived at path in the background; true then. False otherwise.
  bool indexCleanup(const kxerr::Error& err, const kxlog::Logger& logger, const std::string& path,
                    const std::string& msg, const kxctx::Context& taskCtx);
  std::string indexDstPath(const kinds::BlobIndexV1& request) const;
  void logStartupReport() const;

  Config cfg_;
  const kxlog::Logger logger_;  // the base's
  const std::shared_ptr<qxapi::Qx> qx_;
  const ResourceTypes types_;
  std::shared_ptr<kxrand::RandomIntn> random_;
  std::unique_ptr<ctlsdk::compute::Manager> limits_;
  httpHandlers handlers_;
  std::unique_ptr<queue::Queue> queue_;

  cfg::MainConfig main_cfg_;    // written by BeforeRegister, read after
  std::shared_ptr<driver> drv_;  // written by BeforeRegister, read after

  std::shared_ptr<indexTaskMap> index_tasks_;
  kxmaps::Lockable<qxapi::ResourceID, std::shared_ptr<service::StopWaiter>> wd_fill_tasks_;
  kxmaps::Lockable<qxapi::ResourceID, std::vector<std::shared_ptr<service::StopWaiter>>> active_streams_;
  // The working-directory streams the lookup has met: a resource's type
  // never changes, so their later lookups send no guessed blob reads. It
  // starts over once it holds kKnownWorkdirStreams.
  static constexpr size_t kKnownWorkdirStreams = 4096;
  std::mutex known_wd_streams_mu_;
  std::unordered_set<qxapi::ResourceID> known_wd_streams_;  // guarded by known_wd_streams_mu_
  std::shared_ptr<uploadMap> active_uploads_;
  std::set<std::pair<std::string, std::string>> waiting_for_upload_;  // hash origin and value

  RestoreHooks hooks_;  // written before the restore pass, read after

  std::shared_ptr<svcUpload> upload_svc_;  // made by the first SvcUpload
  kxctx::Context bg_ctx_;
  kxctx::CancelFunc bg_cancel_;
  // Joined at destruction. Each stream and progress call holds one while it
  // runs, each finished upload one while its checksum is computed.
  service::Background bg_threads_{{.name = "storage-bg", .max_threads = 256}};
  // The index tasks' runs and the removals of what cancelled runs archived;
  // joined at destruction, after the tasks ended.
  service::Background index_threads_{{.name = "storage-index", .max_threads = kIndexThreads}};
};

}  // namespace orvane::datactl::storagectl
