/*
 * Turns blob copy requests between one source and one destination storage into queued tasks that
 * run until they end or are stopped. A ready request is checked, made into a task that
 * transfer_tasks_ keeps by resource ID, and handed to queue_ after the commit; a deletion looks
 * the task up in that map and stops it. The restore pass goes through bootstrapCopy, which resumes
 * an incomplete copy, writes an error into the resource, or clears an upload left open by a
 * finished one. BeforeRegister has to come before tasks are made, because it may change the
 * destination settings that driverEnv reads. OnStart sets the number of queue workers, and OnStop
 * gives running copies a grace period before it cancels them.
 */
#include "controllers/datactl/transfer/controller_impl.h"

#include <fmt/format.h>

#include <thread>

#include "controllers/datactl/shared/mainconfig.h"
#include "controllers/shared/ctlsdk/process.h"
#include "controllers/shared/ctlsdk/tasks/tasks.h"
#include "qxapi/kinds/state_checks.h"
#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapi/tx.h"
#include "util/kxfmt/kxfmt.h"
#include "util/queue/queue.h"
#include "util/tracing/tracing.h"

namespace orvane::datactl::transfer {
namespace {

// The text is for the log only. Fields that apply to one storage type are added just for that
// type, so a file system storage shows no S3 settings.
std::string describeStorage(const cfg::StorageConfig& s) {
  std::string out = fmt::format("{{type: {}, id: {}", cfg::String(s.Type), kxfmt::Quote(s.ID));
  if (cfg::IsFS(s.Type)) {
    out += fmt::format(", rootPath: {}, useHardlinks: {}", kxfmt::Quote(s.FS.RootPath), s.FS.UseHardlinks.value);
  }
  if (cfg::IsS3(s.Type)) {
    // The service's own text shows key and secret as "***".
    out += fmt::format(", s3: {}, keyPrefix: {}, uploadPutSizeLimit: {}, uploadMultipartMaxConcurrency: {}",
                       s.S3.Service.String(), kxfmt::Quote(s.S3.KeyPrefix), s.S3.TransferPutSizeLimit.Int64(),
                       s.S3.TransferMultipartMaxConcurrency);
  }
  // The cast cuts off fractions: a period of 1500ms is shown as 1s, and one below a second as 0s.
  return out + fmt::format(", indexCachePeriod: {}s}}",
                           std::chrono::duration_cast<std::chrono::seconds>(s.IndexCachePeriod).count());
}

// Timeouts is dereferenced here, so the configuration must carry it by the time the constructor
// logs.
std::string describe(const Config& c) {
  const auto& t = *c.common.Timeouts;
  return fmt::format(
      "{{src: {}, dst: {}, maxConcurrency: {}, copyBufferSize: {}, maxSpeedBytes: {}, "
      "cleanupDelay: {}s, "
      "timeouts: {{stop: {}ms, request: {}ms}}}}",
      describeStorage(c.service.Src), describeStorage(c.service.dst), c.common.MaxConcurrency,
      c.common.CopyBufferSize, c.common.MaxSpeedBytes,
      std::chrono::duration_cast<std::chrono::seconds>(c.common.CleanupDelay).count(),
      std::chrono::duration_cast<std::chrono::milliseconds>(t.Stop).count(),
      std::chrono::duration_cast<std::chrono::milliseconds>(t.Request).count());
}

// The type name holds both storage IDs, so "a" and "b" give "BlobCopy/aTob". Event routes and the
// restore pass use this same type, which keeps a controller to the requests of its own pair.
qxapi::ResourceType copyTypeOf(const cfg::TransferConfig& tr) {
  return {fmt::format("{}/{}To{}", "BlobCopy", tr.Src.ID, tr.dst.ID), "1"};
}

}  // namespace

// Direction is part of the name: "a" to "b" gives "File/Transfer/a->b", which differs from the
// reverse transfer.
std::string ControllerType(const cfg::StorageID& src, const cfg::StorageID& dst) {
  return fmt::format("File/Transfer/{}->{}", src, dst);
}

kx::Result<std::shared_ptr<ctlsdk::IBasicController>> New(const ctlsdk::ControllerEnv& env, Config config) {
  return ctlsdk::MakeController<Controller>(env, std::move(config));
}

namespace {

ctlsdk::BaseOptions optionsOf(const ctlsdk::ControllerEnv& env, const Config& config) {
  const cfg::TransferConfig& t = config.service;
  ctlsdk::BaseOptions o = ctlsdk::OptionsOf(
      env, ControllerType(t.Src.ID, t.dst.ID),
      env.Logger.Named("transfer").With(kxlog::String("srcStorageID", t.Src.ID),
                                        kxlog::String("srcStorageType", cfg::String(t.Src.Type)),
                                        kxlog::String("dstStorageID", t.dst.ID),
                                        kxlog::String("dstStorageType", cfg::String(t.dst.Type))),
      config.common.Timeouts, config.common.Retry);
  o.bare_hex_ids = true;
  return o;
}

}  // namespace

// The base is built from config before config is moved into config_, so the body must use config_
// only. copyTypeOf reads config_ too, which requires config_ to be declared before copy_type_ in
// the class, since members are initialised in declaration order.
Controller::Controller(const ctlsdk::ControllerEnv& env, Config config)
    : ctlsdk::BaseController(optionsOf(env, config)),
      config_(std::move(config)),
      logger_(BaseController::Logger()),
      qx_(env.Client),
      copy_type_(copyTypeOf(config_.service)),
      random_(std::make_shared<kxrand::Rand>(kxrand::New())) {
  logger_.Debug("controller configuration", kxlog::String("config", describe(config_)));
  queue::Settings qs;
  qs.Logger = logger_.Named("queue");
  qs.Name = "Transfer";
  // The real worker count comes from MaxConcurrency, which OnStart passes to SetWorkers.
  qs.Concurrency = 0;
  qs.StopMode = queue::DiscardTasksOnStop;
  qs.ProcessingMode = queue::ProcessFIFO;
  queue_ = std::make_unique<queue::Queue>(std::move(qs));
  transfer_tasks_ = taskMap::Make({}, config_.common.CleanupDelay);
  qxapi::NotificationFilter f;
  // The cast assigns only the resource part of the filter and leaves the event flags alone; the
  // next line then picks the two events wanted.
  static_cast<qxapi::ResourceFilter&>(f) = copy_type_.Filter();
  f.ResourceReady = f.ResourceDeleted = true;
  Routes().Filter("transfer", f);
  using C = const kxctx::Context&;
  using L = const kxlog::Logger&;
  using N = const qxapi::Notification&;
  Routes().OnTypeEvents(copy_type_,
                        {.deleted = [this](C ctx, L logger, N n) { return handleBlobCopyDeleted(ctx, logger, n); },
                         .ready = [this](C ctx, L logger, N n) { return handleBlobCopyReady(ctx, logger, n); },
                         .unexpected = "unexpected BlobCopy resource event",
                         .on_unexpected = ctlsdk::Dispatcher::Unexpected::kFail});
}

// Tasks are stopped after Shutdown, and the delayed stoppers are ended last, so that none of their
// threads outlives the controller.
Controller::~Controller() {
  const kxerr::Error cause = kxerr::New("transfer controller destroyed");
  Shutdown(cause);
  // Copies the restore pass resumed on a controller that never started.
  for (const auto& t : transfer_tasks_->Values()) t->Stop(cause);
  // The threads are moved out under the lock but joined outside it, when this vector is destroyed.
  std::vector<std::jthread> stoppers;
  {
    std::lock_guard lock(stop_mu_);
    stoppers.swap(stoppers_);
  }
  // Asking each thread to stop before the first join cuts their waits short together; a woken
  // stopper skips the rest of the grace period and stops its tasks at once.
  for (auto& s : stoppers) s.request_stop();
}

// Fails when the main configuration can't be read or doesn't list this transfer. It may also
// change config_, so it must finish before driverEnv is used for a task.
kxerr::Error Controller::BeforeRegister(const kxctx::Context& ctx) {
  const auto& retry = *config_.common.Retry;
  auto main = shared::WaitForMainConfig(ctx, *qx_, std::string(shared::kMainConfigResourceName), retry.Delay,
                                        retry.Jitter);
  if (main) main_cfg_ = *main;
  if (!main) return main.error();
  const auto& src = config_.service.Src.ID;
  const auto& dst = config_.service.dst.ID;
  // The match is directional: an entry from "a" to "b" does not admit a controller copying from
  // "b" to "a".
  bool listed = std::any_of(main_cfg_.Transfers.begin(), main_cfg_.Transfers.end(),
                            [&](const cfg::DirectTransfer& t) { return t.From == src && t.To == dst; });
  if (!listed) {
    logger_.Error("transfer of the controller is not listed in main controller's configuration", kxlog::LogToCLI);
    return kxerr::Newf("transfer from {} to {} is not found in main controller config", kxfmt::Quote(src),
                       kxfmt::Quote(dst));
  }
  // The one-hour default applies only if the destination is a known, active storage, is the
  // working-directory manager, and has a period of zero. A configured ten minutes stays ten
  // minutes. The constructor has logged the configuration by now with the old value, hence the
  // separate log line.
  auto meta = main_cfg_.Storages.find(dst);
  if (meta != main_cfg_.Storages.end() && cfg::IsActive(meta->second.Mode) &&
      main_cfg_.WorkdirManager == dst && config_.service.dst.IndexCachePeriod.count() == 0) {
    config_.service.dst.IndexCachePeriod = std::chrono::hours(1);
    logger_.Debug("index cache period of workdir manager was set to default",
                  kxlog::Duration("indexCachePeriod", config_.service.dst.IndexCachePeriod));
  }
  return {};
}

// Returns a nil error when the request's source storage is the one this controller reads from.
// Both the ready handler and the restore pass ask this before they build a task.
kxerr::Error Controller::sourceMismatch(const kinds::BlobCopyV1& request) const {
  if (request.SrcStorageID() == config_.service.Src.ID) return {};
  return kxerr::Newf("source blob {} is not from storage {}: {}", kxfmt::Quote(request.Source.ID().String()),
                     kxfmt::Quote(config_.service.Src.ID), kxfmt::Quote(request.SrcStorageID()));
}

// The task is built before the notification is acknowledged, so a request that can't be turned
// into a task fails while its event is still pending. It is queued only after the commit.
kxerr::Error Controller::handleBlobCopyReady(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                             const qxapi::Notification& n) {
  logger.Info("new blob copy request");
  ctlsdk::ProcessChangeOptions opts;
  opts.DesiredType = copy_type_;
  opts.TxName = "StartTransfer";
  opts.AllowEvents.ResourceReady = true;
  kxerr::Error err = ctlsdk::ProcessChange(
      ctx, *qx_, logger, n.ResourceID, &n, opts,
      [&](const kxctx::Context&, const kxlog::Logger& log, qxapi::Tx& tx, const qxapi::StructuralResource& resource,
          const qxapi::Notification* note) -> ctlsdk::ProcessChangeResult {
        auto read = kinds::GetBlobCopyV1(tx, n.ResourceID, resource);
        if (!read) return {{}, read.error()};
        const kinds::BlobCopyV1& request = read->record;
        // Marked permanent because another attempt would compare the same two storage IDs again.
        if (auto mismatch = sourceMismatch(request)) return {{}, qxapi::NewPermanentError(mismatch)};
        auto task = newTransferTask(log, request);
        if (!task) return {{}, qxapi::NewPermanentError(task.error())};
        // The flag and the acknowledgement go into one transaction, so either both are stored or
        // neither is.
        tx.ResourceKeyValueSetFlag(n.ResourceID, std::string(kReadyHandledKey), true);
        tx.AckNotification(note->SubscriptionID, note->EventID);
        // The commit happens here rather than in ProcessChange, because queueing must follow it:
        // if it fails, the copy is not started. SkipAckAndCommit tells ProcessChange that both
        // steps were taken care of.
        if (auto cerr = tx.Commit()) return {{.SkipAckAndCommit = true}, cerr};
        queue_->MustAddTask(std::make_shared<ctlsdk::tasks::simpleTaskWrapper>(*task));
        return {{.SkipAckAndCommit = true}, {}};
      });
  return err;
}

kxerr::Error Controller::handleBlobCopyDeleted(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                               const qxapi::Notification& n) {
  logger.Info("blob copy request was deleted");
  return ctlsdk::ProcessDeleted(
      ctx, *qx_, logger, n, {copy_type_, "CancelTransfer"},
      [&](const kxctx::Context&, const kxlog::Logger& log, qxapi::Tx&, const qxapi::ResourceInfo&,
          const qxapi::Notification&) -> ctlsdk::ProcessChangeResult {
        // No entry means there is no copy to stop, which is not an error; the deletion is then
        // processed as usual.
        auto [task, found] = transfer_tasks_->Get(n.ResourceID);
        if (found) {
          kxerr::Error cause = kxerr::Newf("BlobCopy resource {} was deleted", kxfmt::Quote(n.ResourceID.String()));
          log.Debug("stopping active Transfer task", kxlog::NamedErr("stopCause", cause));
          // Del removes only the map entry. The queue holds the task through its own wrapper, so
          // Stop is what tells a waiting or running copy to give up.
          task->Stop(cause);
          transfer_tasks_->Del(n.ResourceID);
        }
        return {{}, {}};
      });
}

// Reads the settings at the time of the call, so an environment made before BeforeRegister would
// carry the unadjusted index cache period. The environments share one random generator.
DriverEnv Controller::driverEnv() const {
  DriverEnv env;
  env.Task =
      TaskEnv{qx_, config_.common, config_.service.dst.ID, config_.service.dst.IndexCachePeriod, copy_type_};
  env.Tr = config_.service;
  env.random = random_;
  env.stall_limit = stall_limit_;
  return env;
}

// Picks the driver by the pair of storage types; a pair without a branch, such as S3 to S3, yields
// an error and leaves the map untouched.
taskResult Controller::newTransferTask(const kxlog::Logger& logger, const kinds::BlobCopyV1& request) {
  const DriverEnv env = driverEnv();
  const auto src = config_.service.Src.Type, dst = config_.service.dst.Type;
  // Starts as an error only to have a value; each branch that does not return replaces it.
  taskResult task = kx::Err(kxerr::Error());
  if (cfg::IsFS(src) && cfg::IsFS(dst)) task = newTaskFStoFS(env, logger, request);
  else if (cfg::IsFS(src) && cfg::IsS3(dst)) task = newTaskFStoS3(env, logger, request);
  else if (cfg::IsS3(src) && cfg::IsFS(dst)) task = newTaskS3toFS(env, logger, request);
  else {
    return kx::Err(kxerr::Newf("transfer mode is not implemented: {} -> {}", kxfmt::Quote(cfg::String(src)),
                               kxfmt::Quote(cfg::String(dst))));
  }
  if (!task) return task;
  // Registered before the caller queues it, so that a deletion or OnStop can find the copy while
  // it still waits for a worker.
  transfer_tasks_->Set(request.ID(), *task);
  return task;
}

std::shared_ptr<taskTransfer> Controller::Task(qxapi::ResourceID id) { return transfer_tasks_->Get(id).first; }

ctlsdk::RestoreControllerStateConfig Controller::RestoreConfig(ctlsdk::BootstrapID) {
  ctlsdk::RestoreControllerStateConfig c;
  ctlsdk::RestoreResourcesConfig r;
  r.Type = copy_type_;
  // The callback captures this, so the controller must outlive the restore pass that uses the
  // returned configuration.
  r.Process = [this](const kxctx::Context& ctx, qxapi::Qx&, ctlsdk::BootstrapID, qxapi::Tx& tx,
                     qxapi::ResourceID rid, const qxapi::ResourceInfo& info) {
    return bootstrapCopy(ctx, tx, rid, info);
  };
  c.Restore.push_back(std::move(r));
  return c;
}

// Writes through a task of its own on qx_, not in the caller's transaction, and waits for it. The
// returned error tells whether the writing went well, not what resErr says.
kxerr::Error Controller::writeResourceError(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                            qxapi::ResourceID id, const kxerr::Error& resErr) {
  ctlsdk::tasks::SetResourceErrorSettings s;
  static_cast<ctlconfig::RetrySettings&>(s) = *config_.common.Retry;
  s.Logger = logger;
  s.RequestTimeout = config_.common.Timeouts->Request;
  auto task = ctlsdk::tasks::SetResourceError(qx_, id, resErr, s);
  task->Start();
  return task->Wait(ctx);
}

// Three cases: outputs all set means the copy is over and only a left upload may need clearing;
// not ready means nothing to do yet; ready with outputs missing means the copy was cut off and is
// queued again.
kxerr::Error Controller::bootstrapCopy(const kxctx::Context& ctx, qxapi::Tx& tx, qxapi::ResourceID id,
                                       const qxapi::ResourceInfo& info) {
  const kxlog::Logger log = logger_.Named("blobTransferBootstrap")
                                .With(kxlog::String("resource_id", id.String()),
                                      kxlog::String("resource_type", info.Type.String()));
  auto step = [&]() -> kxerr::Error {
    kinds::StateCheckResult ready = kinds::ResourceIsReady(tx, id, std::nullopt);
    kinds::StateCheckResult all;
    // Skipped after a failed readiness check, whose error is then the one reported. The resource
    // already read is passed on to this check.
    if (!ready.err) all = kinds::AllOutputsSet(tx, id, ready.resource);
    kxerr::Error cerr = ready.err ? ready.err : all.err;
    if (cerr) {
      log.Error("failed to check if bootstrap is needed for resource", kxlog::Err(cerr));
      return cerr;
    }
    // Tested before readiness, because a finished request is also ready and would otherwise be
    // copied again.
    if (all.result) return abortLeftUploadOf(tx, id, log);
    if (!ready.result) {
      log.Debug("resource bootstrap was skipped");
      return {};
    }
    auto read = kinds::GetBlobCopyV1(tx, id, std::nullopt);
    if (!read) {
      const kxerr::Error& rerr = read.error();
      // A permanent failure is recorded on the resource, and if that succeeds the step returns
      // nil, so one unreadable request does not fail its restore. Other errors are passed up.
      if (kxerr::Is(rerr, qxapi::ErrPermanent)) return writeResourceError(ctx, log, id, rerr);
      return rerr;
    }
    const kinds::BlobCopyV1& request = read->record;
    if (auto mismatch = sourceMismatch(request)) return writeResourceError(ctx, log, id, mismatch);
    auto task = newTransferTask(log, request);
    if (!task) return task.error();
    return queue_->AddTask(std::make_shared<ctlsdk::tasks::simpleTaskWrapper>(*task));
  };
  kxerr::Error err = step();
  if (err) return kxerr::Wrapf(err, "failed to resume BlobCopy process for resource {}", kxfmt::Quote(id.String()));
  return {};
}

kxerr::Error Controller::abortLeftUploadOf(qxapi::Tx& tx, qxapi::ResourceID id, const kxlog::Logger& log) {
  log.Debug("resource bootstrap was skipped");
  // Two levels of result: an error means the read failed and is returned, while an empty optional
  // means no upload was recorded.
  auto record = tx.ResourceKeyValueGetIfExists(id, std::string(kLeftUploadKey));
  if (!record) return record.error();
  if (!record->has_value()) return {};
  // Only a multipart destination leaves uploads open.
  if (!cfg::IsFS(config_.service.Src.Type) || !cfg::IsS3(config_.service.dst.Type)) return {};
  const DriverEnv env = driverEnv();
  auto drv = newFStoS3Driver(env, log);
  if (!drv) {
    // A clean-up that cannot begin holds no start up: the record stays.
    log.Error("failed to abort multipart upload left open by a failed copy", kxlog::Err(drv.error()));
    return {};
  }
  abortLeftUpload(*drv, env.Task, log, id, **record);
  return {};
}

kxerr::Error Controller::OnStart() { return queue_->SetWorkers(config_.common.MaxConcurrency); }

// The queue is stopped first, then the known tasks are told to stop, at once or after the grace
// period, and finally the queue is awaited.
kxerr::Error Controller::OnStop(const kxerr::Error& cause) {
  queue_->Stop();
  std::vector<std::shared_ptr<taskTransfer>> tasks = transfer_tasks_->Values();
  const auto grace = config_.common.Timeouts->Stop;
  // With no stop time configured, or a negative one, copies are cancelled immediately.
  if (grace.count() <= 0) {
    for (const auto& t : tasks) t->Stop(cause);
  } else {
    // Running copies get the stop time to finish before they are cancelled.
    std::lock_guard lock(stop_mu_);
    // The delay needs its own thread because OnStop blocks on the queue below. The thread owns its
    // list of tasks and does not touch the controller. With a grace of 5s and copies that end
    // after 2s, OnStop need not wait for this thread, which the destructor wakes.
    stoppers_.emplace_back([tasks = std::move(tasks), cause, grace](std::stop_token st) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lk(mu);
      // Nothing notifies this variable and the predicate is false throughout, so the wait ends
      // only on timeout or on a stop request.
      cv.wait_for(lk, st, grace, [] { return false; });
      for (const auto& t : tasks) t->Stop(cause);
    });
  }
  queue_->StoppedCh().Wait();
  return {};
}

}  // namespace orvane::datactl::transfer
