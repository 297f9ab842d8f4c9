/*
 * Sets up the storage controller of one configured storage and takes it through its life, from
 * construction to destruction. Construction makes the work queue, the task tables and the routes;
 * BeforeRegister then loads the main configuration and builds the file-system or S3 driver, and
 * AfterRegister ties that driver to the hooks and HTTP handlers that need it. Notification
 * filters, restore steps and directory setup depend on the storage's mode and on whether it
 * manages working directories, so the main configuration has to be loaded before they are asked
 * for. OnStart gives the queue its workers. OnStop and the destructor end the running work in a
 * fixed order, because that work uses the controller's members.
 */
#include "controllers/datactl/storagectl/controller_impl.h"

#include <fmt/format.h>
#include "util/kxhttp/message.h"

#include <filesystem>

#include "controllers/datactl/shared/mainconfig.h"
#include "controllers/datactl/storagectl/fs_driver.h"
#include "controllers/datactl/storagectl/s3_driver.h"
#include "controllers/shared/ctlsdk/compute/planner.h"
#include "qxapi/qxapi/tx.h"
#include "util/kxctx/bind.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/kxfs.h"
#include "util/kxs3/kxs3.h"
#include "util/queue/queue.h"

namespace orvane::datactl::storagectl {
namespace {

// The storage identifier becomes part of the type name, so two storages never share a resource
// type: base "Blob" with id "lib" gives the type "Blob/lib" of version "1".
qxapi::ResourceType perStorage(std::string_view base, const cfg::StorageID& id,
                               std::string version = "1") {
  return {fmt::format("{}/{}", base, id), std::move(version)};
}

qxapi::NotificationFilter filterOf(const qxapi::ResourceType& type,
                                   std::function<void(qxapi::EventFilter&)> events) {
  qxapi::NotificationFilter f;
  // The cast assigns only the resource half of the notification filter. The event half keeps its
  // defaults until the callback below switches on the flags it wants.
  static_cast<qxapi::ResourceFilter&>(f) = type.Filter();
  events(f);
  return f;
}

// A route of a path that answers one method; the router hands every method
// of the path to it.
kxhttp::Handler onlyMethod(std::string method, std::function<void(const kxhttp::Request&, kxhttp::Response&)> h) {
  // The method and the handler are moved into the closure, because the route is called long after
  // this function has returned.
  return [method = std::move(method), h = std::move(h)](const kxhttp::Request& req, kxhttp::Response& res) {
    if (req.method != method) {
      res.status = 405;
      // HTTP requires a 405 answer to name the accepted methods in an Allow header.
      res.set_header("Allow", method);
      res.set_content("Method Not Allowed", "text/plain");
      return;
    }
    h(req, res);
  };
}
// The same for a handler that reads the body as it arrives.
kxhttp::StreamingHandler onlyMethod(std::string method, kxhttp::StreamingHandler h) {
  return [method = std::move(method), h = std::move(h)](const kxhttp::Request& req, kxhttp::Response& res,
                                                        const kxhttp::BodyReader& body) {
    // The check comes before the body reader is handed on, so a request with the wrong method is
    // answered without this wrapper reading any of its body.
    if (req.method != method) {
      res.status = 405;
      res.set_header("Allow", method);
      res.set_content("Method Not Allowed", "text/plain");
      return;
    }
    h(req, res, body);
  };
}

// A path pattern of the router (an RE2 expression) for "{itemName...}".
std::string routePattern(const cfg::StorageID& id, std::string_view op) {
  // Characters of the identifier that mean something in a regular expression must match only
  // themselves. For the id "my.lib" and the operation "download" the result is
  // /api/storage/my\.lib/download/(.*), where an unescaped dot would also match "my-lib" and catch
  // another storage's requests.
  std::string escaped;
  for (char c : id) {
    // Bytes past ASCII are literals as they stand: the router reads paths
    // byte for byte, and an escape before one would not be.
    const auto u = static_cast<unsigned char>(c);
    // The test runs on the unsigned value, since std::isalnum is undefined for a negative char.
    // Letters, digits, '-' and '_' stay bare; a backslash before a letter or digit could turn it
    // into a character class or another escape.
    if (u < 0x80 && !std::isalnum(u) && c != '-' && c != '_') escaped += '\\';
    escaped += c;
  }
  // The group takes the whole rest of the path, slashes included, so item names may contain
  // directories.
  return fmt::format("/api/storage/{}/{}/(.*)", escaped, op);
}

// The settings as the debug record shows them: the S3 key and secret only as
// "***" (the service's own String).
std::string describe(const Config& c) {
  const auto& st = c.service;
  // The {:?} fields are printed quoted and escaped, which keeps an empty or oddly spaced value
  // visible in the record.
  std::string out = fmt::format("Ctl: {}, Storage: {{Type: {}, ID: {:?}, IndexCachePeriod: {}ns", c.common.String(),
                                cfg::String(st.Type), st.ID, st.IndexCachePeriod.count());
  // Only the section of the configured type is printed; the settings of the other type are left
  // out.
  if (cfg::IsFS(st.Type)) {
    out += fmt::format(", FS: {{RootPath: {:?}, UseHardlinks: {:?}, AllowRemoteAccess: {}, ExternalURL: {:?}, "
                       "PresignedURLExpireIn: {}ns, UploadKeyPrefix: {:?}}}",
                       st.FS.RootPath, st.FS.UseHardlinks.value, st.FS.AllowRemoteAccess, st.FS.ExternalURL,
                       st.FS.PresignedURLExpireIn.count(), st.FS.UploadKeyPrefix);
  }
  if (cfg::IsS3(st.Type)) {
    out += fmt::format(", S3: {{Service: {}, KeyPrefix: {:?}, UploadKeyPrefix: {:?}, CreateBucket: {}, "
                       "ChecksumMode: {}, KeyNameDelimiter: {:?}}}",
                       st.S3.Service.String(), st.S3.KeyPrefix, st.S3.UploadKeyPrefix, st.S3.CreateBucket,
                       cfg::String(st.S3.ChecksumMode), st.S3.KeyNameDelimiter);
  }
  return out + "}";
}

}  // namespace

std::string ControllerType(const cfg::StorageID& id) { return fmt::format("File/Storage/{}", id); }

// Both versions of WorkdirCreate share one name and differ only in the version, so a filter or
// route has to be set for each of them.
ResourceTypes::ResourceTypes(const cfg::StorageID& id)
    : ssRequestRType(perStorage("StorageSpaceRequest", id)),
      ssAllocationRType(perStorage("StorageSpaceAllocation", id)),
      wdCreateV1RType(perStorage("WorkdirCreate", id)),
      wdCreateV2RType(perStorage("WorkdirCreate", id, "2")),
      wdFillRType(perStorage("WorkdirFill", id)),
      wdSaveRType(perStorage("WorkdirSave", id)),
      wdRType(perStorage("WorkingDirectory", id)),
      indexRType(perStorage("BlobIndex", id)),
      blobUploadRType(perStorage("BlobUpload", id)),
      blobRType(perStorage("Blob", id)),
      streamWDType(perStorage("StreamWorkdir", id)),
      lsType(perStorage("LS", id)) {}

// ---- httpHandlers

kxerr::Error httpHandlers::AfterRegister(const kxctx::Context&, Controller& controller) {
  // The cast gives null both for a driver of another class and for no driver at all; the message
  // below tells the two apart.
  auto fs = std::dynamic_pointer_cast<drvFS>(controller.Driver());
  if (!fs) {
    const driver* d = controller.Driver().get();
    // The pointer is tested before typeid, which throws std::bad_typeid for a dereferenced null
    // pointer. For a real driver typeid names its dynamic class, not the base.
    return kxerr::Newf("unexpected type of storage driver {}", d ? typeid(*d).name() : "<nil>");
  }
  std::lock_guard lock(mu_);
  driver_ = fs;
  return {};
}

std::shared_ptr<drvFS> httpHandlers::Driver() const {
  // The pointer is copied under the lock, so a request goes on with its own reference to the
  // driver after the lock is released.
  std::lock_guard lock(mu_);
  return driver_;
}

// ---- Controller

kx::Result<std::shared_ptr<ctlsdk::IBasicController>> New(const ctlsdk::ControllerEnv& env, Config config) {
  return ctlsdk::MakeController<Controller>(env, std::move(config));
}

// The base class is built first and reads config while it is still whole; only then is config
// moved into cfg_. Members are initialised in the order of their declaration, so types_ may read
// cfg_ and handlers_ may read logger_. From the move on, the body must use cfg_ and not config.
Controller::Controller(const ctlsdk::ControllerEnv& env, Config config)
    : ctlsdk::BaseController(ctlsdk::OptionsOf(
          env, ControllerType(config.service.ID),
          env.Logger.Named("storage").With(kxlog::String("storageID", config.service.ID)), config.common.Timeouts,
          config.common.Retry)),
      cfg_(std::move(config)),
      logger_(BaseController::Logger()),
      qx_(env.Client),
      types_(cfg_.service.ID),
      random_(std::make_shared<kxrand::Rand>(kxrand::New())),
      handlers_(logger_.Named("endpoint"), "download", "upload") {
  logger_.Debug("controller configuration", kxlog::String("config", describe(cfg_)));
  SetRestoreHooks({});
  std::tie(bg_ctx_, bg_cancel_) = kxctx::WithCancel(kxctx::Context::Background());
  // Quotas exist only for file-system storages. For the other type limits_ stays null, and code
  // that goes through Limits() has to expect that.
  if (cfg::IsFS(cfg_.service.Type)) {
    const auto& fs = cfg_.service.FS;
    limits_ = ctlsdk::compute::NewManager(logger_.Named("limits"), fs.Resources,
                                          fs.DefaultQueueName, fs.Queues);
  }
  queue::Settings qs;
  qs.Logger = logger_.Named("queue");
  qs.Name = "Manage";
  // The number of workers is not decided here: OnStart sets it from MaxConcurrency.
  qs.Concurrency = 0;
  // Queued removals and working-directory tasks that have not begun when the queue stops are
  // dropped, so they must be recoverable or harmless to lose.
  qs.StopMode = queue::DiscardTasksOnStop;
  qs.ProcessingMode = queue::ProcessFIFO;
  queue_ = std::make_unique<queue::Queue>(std::move(qs));
  index_tasks_ = indexTaskMap::Make({}, cfg_.common.CleanupDelay);
  active_uploads_ = uploadMap::Make({}, cfg_.common.CleanupDelay);
  addRoutes();
}

Controller::~Controller() {
  // Shutdown has to run in this body and not later in the base destructor: here the members are
  // still alive, and a virtual call still reaches the overrides of this class.
  Shutdown();
  // Result computations and removals hold the controller: end them first.
  bg_cancel_();
  // Uploads have contexts of their own, so ending the background context alone would not be
  // enough. Each one is cancelled before the join, which would otherwise wait for its work to run
  // to the end.
  for (const auto& s : active_uploads_->Values()) s->cancel();
  bg_threads_.Join();
  // Tasks that the restore pass started before a start that never came
  // still use the controller; their context ends with the stop timeout.
  for (const auto& t : index_tasks_->Values()) (void)t->Wait(kxctx::Context::Background());
  // Runs of tasks that a newer one replaced in the table, and the removals
  // that cancelled runs gave.
  index_threads_.Join();
}

// The entry is returned by value, and a storage without one gets default settings instead of an
// exception. That is also the answer before BeforeRegister has loaded the main configuration, so a
// caller that runs too early sees no error, only defaults.
cfg::StorageMeta Controller::Meta() const {
  auto it = main_cfg_.Storages.find(cfg_.service.ID);
  return it == main_cfg_.Storages.end() ? cfg::StorageMeta{} : it->second;
}

// The map's keys name the subscriptions. Index, upload and space events are taken for every
// storage, blob events only for an active one, and working-directory events only for the manager
// of working directories.
std::map<std::string, qxapi::NotificationFilter> Controller::Filters() {
  const cfg::StorageMeta meta = Meta();
  std::map<std::string, qxapi::NotificationFilter> f;
  f["index"] = filterOf(types_.indexRType, [](auto& e) {
    e.ResourceReady = e.ResourceDeleted = e.FieldGotError = true;
  });
  f["upload"] = filterOf(types_.blobUploadRType, [](auto& e) { e.ResourceReady = e.ResourceDeleted = true; });
  f["spaceRequested"] = filterOf(types_.ssRequestRType, [](auto& e) { e.ResourceReady = e.ResourceDeleted = true; });
  // An allocation's creation needs no event, because this controller makes it itself; only its
  // deletion, which frees the space, comes from outside.
  f["allocationFreed"] = filterOf(types_.ssAllocationRType, [](auto& e) { e.ResourceDeleted = true; });
  if (cfg::IsActive(meta.Mode)) {
    // This watches the blobs of this storage, while the "blob" filter below watches the shared
    // type "Blob", which carries no storage identifier. The second is needed only when copies are
    // made as soon as a blob appears.
    f["storage"] = filterOf(types_.blobRType, [](auto& e) { e.ResourceCreated = e.ResourceDeleted = true; });
    if (cfg::IsImmediately(meta.Upload))
      f["blob"] = filterOf({"Blob", "1"}, [](auto& e) { e.ResourceCreated = true; });
  }
  if (IsWorkdirManager()) {
    f["streamWD"] = filterOf(types_.streamWDType, [](auto& e) { e.ResourceDeleted = true; });
    f["workdir"] = filterOf(types_.wdRType, [](auto& e) { e.ResourceDeleted = true; });
    f["workdirCreateV1"] = filterOf(types_.wdCreateV1RType, [](auto& e) { e.ResourceReady = true; });
    f["workdirCreateV2"] = filterOf(types_.wdCreateV2RType, [](auto& e) { e.ResourceReady = true; });
    f["workdirFill"] = filterOf(types_.wdFillRType, [](auto& e) { e.ResourceReady = e.ResourceDeleted = true; });
    f["workdirSave"] = filterOf(types_.wdSaveRType, [](auto& e) { e.ResourceReady = true; });
  }
  return f;
}

ctlsdk::RestoreControllerStateConfig Controller::RestoreConfig(ctlsdk::BootstrapID) {
  ctlsdk::RestoreControllerStateConfig c = RetriedRestore();
  // Turns a member function into a restore step for one resource type. The member pointer is
  // captured by value, as the local step and its argument are gone when the framework calls
  // Process.
  auto step = [this](qxapi::ResourceType type, restoreStep fn) {
    ctlsdk::RestoreResourcesConfig r;
    r.Type = std::move(type);
    r.Process = [this, fn](const kxctx::Context& ctx, qxapi::Qx&, ctlsdk::BootstrapID boot, qxapi::Tx& tx,
                           qxapi::ResourceID id, const qxapi::ResourceInfo& info) {
      return (this->*fn)(ctx, boot, tx, id, info);
    };
    return r;
  };
  // Allocations are booked before pending requests resume, so that the
  // planner knows what is handed out already.
  c.Restore.push_back(step(types_.indexRType, &Controller::bootstrapIndex));
  // The entries are listed in the order in which they are to run, so a new step belongs at the
  // place its dependencies allow and not simply at the end.
  c.Restore.push_back(step(types_.blobUploadRType, &Controller::bootstrapBlobUpload));
  c.Restore.push_back(step(types_.ssAllocationRType, &Controller::bootstrapStorageSpaceAllocation));
  c.Restore.push_back(step(types_.ssRequestRType, &Controller::bootstrapStorageSpaceRequest));
  // Copies whose request was lost between a blob and its shared blob.
  const cfg::StorageMeta meta = Meta();
  // The same condition as for the "blob" filter in Filters: the step makes up for creation events
  // of that filter, so the two conditions must change together.
  if (cfg::IsActive(meta.Mode) && cfg::IsImmediately(meta.Upload))
    c.Restore.push_back(step(types_.blobRType, &Controller::bootstrapStorageBlob));
  // Creations acknowledged before the stop but never answered.
  if (IsWorkdirManager()) {
    c.Restore.push_back(step(types_.wdCreateV1RType, &Controller::bootstrapWorkdirCreate));
    c.Restore.push_back(step(types_.wdCreateV2RType, &Controller::bootstrapWorkdirCreate));
  }
  // Fills are added for every storage, whatever its role. They alone leave the choice of resources
  // to the framework through NeedsProcessing, where the index, upload and space steps decide for
  // themselves.
  auto fills = step(types_.wdFillRType, &Controller::bootstrapWorkdirFill);
  fills.MarkBootstrapped = true;
  fills.NeedsProcessing = ctlsdk::CheckNeedsProcessingOpts{.RequireReadyForCalculation = true};
  c.Restore.push_back(std::move(fills));
  return c;
}

struct ctlsdk::HTTPEndpoint Controller::HTTPHandlers() {
  ctlsdk::HTTPEndpoint e;
  // An empty endpoint means no routes. AfterRegister binds the driver to the handlers under the
  // same condition, so a route should never be offered where that binding is skipped.
  if (!cfg::IsFS(cfg_.service.Type) || !cfg_.service.FS.IsHTTPAccessEnabled()) return e;
  e.Paths[routePattern(cfg_.service.ID, handlers_.DownloadPrefix())] =
      onlyMethod("GET", [this](const kxhttp::Request& q, kxhttp::Response& r) { handlers_.Download(q, r); });
  // A part streams into its file, whatever its content type says.
  e.streaming_paths[routePattern(cfg_.service.ID, handlers_.UploadPrefix())] =
      onlyMethod("PUT", [this](const kxhttp::Request& q, kxhttp::Response& r, const kxhttp::BodyReader& body) {
        handlers_.Upload(q, r, body);
      });
  return e;
}

struct ctlsdk::GRPC Controller::GRPC() {
  ctlsdk::GRPC g;
  // The order matters: the names below are taken by position, so a service inserted in the middle
  // would attach the features to the wrong services.
  g.Services = {SvcProgress(), SvcDownload(), SvcUpload(), SvcStream(), SvcLs()};
  const std::string progress = g.Services[0].Desc, download = g.Services[1].Desc, upload = g.Services[2].Desc,
                    streaming = g.Services[3].Desc, ls = g.Services[4].Desc;
  // The framework fills in the controller type of every feature.
  g.Features = {{progress, types_.indexRType, ""},      {progress, types_.blobUploadRType, ""},
                {download, types_.blobRType, ""},       {upload, types_.blobUploadRType, ""},
                {streaming, types_.blobRType, ""},      {streaming, types_.streamWDType, ""},
                {ls, types_.lsType, ""}};
  return g;
}

void Controller::RunInBackground(std::function<void()> fn) { bg_threads_.Go(std::move(fn)); }

// The main configuration comes first, since Meta, IsWorkdirManager and both driver setups read it.
// The storage's own settings are checked next, before a driver touches a disk or a bucket.
kxerr::Error Controller::BeforeRegister(const kxctx::Context& ctx) {
  const auto& retry = *cfg_.common.Retry;
  auto main = cfg_.wait_main_config
                  ? cfg_.wait_main_config(ctx)
                  : shared::WaitForMainConfig(ctx, *qx_, std::string(shared::kMainConfigResourceName),
                                              retry.Delay, retry.Jitter);
  if (main) main_cfg_ = *main;
  if (!main) return main.error();
  logger_.Debug("main module configuration was loaded from Orvane",
                kxlog::String("mainConfig", main_cfg_.MarshalJSON()));
  const cfg::StorageID& id = cfg_.service.ID;
  // Without this check Meta would quietly answer with default settings, and the storage would run
  // in a mode nobody configured.
  if (!main_cfg_.HasStorage(id)) {
    auto err = kxerr::Newf(
        "main configuration of data controller was found in Orvane, but it does not contain record for "
        "storage {:?}",
        id);
    logger_.Error("incorrect Data.Main configuration", kxlog::Err(err), kxlog::LogToCLI);
    return err;
  }
  const cfg::StorageMeta meta = Meta();
  if (cfg::IsActive(meta.Mode) && cfg_.service.ShouldCheckCacheRequirements()) {
    // A reference, so that the default chosen below is stored in cfg_ and seen by all later
    // readers of the period.
    auto& period = cfg_.service.IndexCachePeriod;
    // Zero stands for "not set" and becomes one hour for the manager of working directories or one
    // minute for another active storage. A set value of 30 seconds is refused, while exactly one
    // minute passes.
    if (period == std::chrono::nanoseconds(0)) {
      period = IsWorkdirManager() ? std::chrono::hours(1) : std::chrono::minutes(1);
      logger_.Debug("index cache period of active storage was set to default",
                    kxlog::Duration("indexCachePeriod", period));
    } else if (period < std::chrono::minutes(1)) {
      auto err = kxerr::New("active storage needs indexCachePeriod to be at least 1m0s");
      logger_.Error("incorrect storage configuration", kxlog::Err(err), kxlog::LogToCLI);
      return err;
    }
  }
  kxerr::Error err;
  switch (cfg_.service.Type) {
    case cfg::StorageType::FS:
      err = initFS();
      break;
    case cfg::StorageType::S3:
      err = initS3(ctx);
      break;
    default:
      err = kxerr::Newf("unsupported storage type {:?}: no driver implementation", cfg::String(cfg_.service.Type));
      logger_.Error("incorrect storage configuration", kxlog::Err(err), kxlog::LogToCLI);
      return err;
  }
  if (err) return err;
  // A passive storage is listed once, so that a wrong path, bucket or key stops the start instead
  // of showing up at the first user request. A driver that cannot list is not checked.
  if (cfg::IsPassive(meta.Mode)) {
    if (auto* l = dynamic_cast<lister*>(drv_.get())) {
      auto listed = l->List(ctx, "");
      if (!listed) {
        if (kxs3::IsCredentialsError(listed.error()) && cfg::IsS3(cfg_.service.Type)) {
          return kxerr::Newf("missing credentials while listing {:?} storage: {}", id,
                             credentialsErrorMsg(meta));
        }
        logger_.Error(fmt::format("Cannot list storage {} items", kxfmt::Quote(id)), kxlog::Err(listed.error()),
                      kxlog::LogToCLI);
        return listed.error();
      }
    }
  }
  return {};
}

namespace {

// Makes root/rel (the root itself for an empty rel) unless it already is a
// directory.
kxerr::Error ensureDir(const kxlog::Logger& logger, const std::string& root, const std::string& rel,
                       uint32_t mode) {
  // With root "/data" and rel "archive" this is "/data/archive"; an empty rel leaves the root
  // without a trailing separator.
  const std::string path = rel.empty() ? root : (std::filesystem::path(root) / rel).string();
  // A missing path counts as "no directory" and leads to its creation; other failures of the check
  // end the setup.
  auto is = kxfs::IsDir(path, {.SkipNotExist = true});
  if (!is) return is.error();
  // An existing directory is left as it is, so the given mode applies only to directories made
  // here.
  if (*is) return {};
  if (kxerr::Error err = kxfs::MkdirAll(path, mode))
    return kxerr::Wrap(err, "failed to create storage root directory");
  logger.Info(fmt::format("Directory {} was created", kxfmt::Quote(path)), kxlog::LogToCLI);
  return {};
}

}  // namespace

kxerr::Error Controller::initFS() {
  const cfg::StorageID& id = cfg_.service.ID;
  auto wrap = [&](const kxerr::Error& err) { return kxerr::Wrapf(err, "failed to init FS storage {:?}", id); };
  const cfg::StorageMeta meta = Meta();
  FsDriverOptions o;
  o.storage_id = id;
  o.fs = cfg_.service.FS;
  o.read_only = cfg::IsPassive(meta.Mode);
  o.buffer_size = cfg_.common.CopyBufferSize;
  o.max_speed = cfg_.common.MaxSpeedBytes;
  o.logger = logger_;
  o.random = random_;
  auto d = newFSDriver(std::move(o));
  if (!d) return wrap(kxerr::Wrap(d.error(), "FS driver"));
  drv_ = *d;
  const std::string& root = cfg_.service.FS.RootPath;
  // The success path runs through the wrap as well, so wrapping a nil error must leave it nil. A
  // passive storage returns here with only its root made.
  if (cfg::IsPassive(meta.Mode) && !root.empty()) return wrap(ensureDir(logger_, root, "", 0750));
  if (IsWorkdirManager()) {
    logger_.Debug("creating directories for WD management");
    // Both directories are attempted even if one fails, and the joined error reports both failures
    // at once. The root is made along with them as their parent.
    kxerr::Error joined = kxerr::Join(ensureDir(logger_, root, "archive", 0750),
                                      ensureDir(logger_, root, "workdirs", 0700));
    if (joined)
      return wrap(kxerr::Wrap(joined, "failed to initialize storage for commands working directories"));
  }
  return {};
}

// Only the primary and passive modes have command line options to point to. For a primary storage
// the text names '--primary-storage-s3-key' and '--primary-storage-s3-secret'.
std::string credentialsErrorMsg(const cfg::StorageMeta& meta) {
  std::string prefix;
  if (cfg::IsPrimary(meta.Mode)) prefix = "--primary-storage-s3";
  if (cfg::IsPassive(meta.Mode)) prefix = "--data-library-s3";
  if (prefix.empty()) return "";
  return fmt::format(
      "\n\nPlease, check credentials set for the storage. You can provide them with:\n- '{0}-key' and "
      "'{0}-secret' command line options\n- 'AWS_ACCESS_KEY_ID' and 'AWS_SECRET_ACCESS_KEY' env variables\n- "
      "~/.aws/config file or file pointed by 'AWS_CONFIG_FILE' env variable\n- Service Account role "
      "permissions of AWS EC2 instance or other AWS-hosted container, where Orvane Backend is executed.\n",
      prefix);
}

kxerr::Error Controller::initS3(const kxctx::Context& ctx) {
  const cfg::StorageMeta meta = Meta();
  const std::string hint = credentialsErrorMsg(meta);
  kxerr::Error err = initS3Driver(ctx, meta);
  // The hint is added only when the error chain holds a credentials error, since advice about keys
  // would mislead for a network failure or a missing bucket. The original error stays in the
  // chain.
  if (err && !hint.empty() && kxerr::Is(err, kxs3::ErrCredentials)) return kxerr::Wrap(err, hint);
  return err;
}

kxerr::Error Controller::initS3Driver(const kxctx::Context& ctx, const cfg::StorageMeta& meta) {
  const cfg::StorageID& id = cfg_.service.ID;
  // Checked before the driver is made, so a wrong choice of storage type is reported without any
  // contact with S3.
  if (IsWorkdirManager()) {
    const std::string type = cfg::String(cfg_.service.Type);
    return kxerr::Newf(
        "module misconfiguration: storage {0:?} has type {1:?} and is set as working directory manager. {1:?} "
        "storage does not provide working directories API and cannot meet the requirement, set in 'main' "
        "module. Please, euther choose another storage type for {0:?}, or mark another storage as workdir "
        "manager.",
        id, type);
  }
  S3DriverOptions o;
  o.storage_id = id;
  o.s3 = cfg_.service.S3;
  o.request_timeout = cfg_.common.Timeouts->Request;
  o.max_speed = cfg_.common.MaxSpeedBytes;
  o.logger = logger_;
  o.random = random_;
  auto d = newS3Driver(std::move(o));
  if (!d) return d.error();
  // The driver is stored before the bucket is tried, so it is already set when one of the checks
  // below fails and the start ends with an error.
  drv_ = *d;
  // Only a primary storage has to take writes; for other modes the test object is never written,
  // and their credentials may be read-only.
  if (!cfg::IsPrimary(meta.Mode)) return {};
  const auto& s3 = (*d)->Client();
  const kxlog::Field key = kxlog::String("objectKey", std::string(kBucketAccessTestObject));
  auto exists = s3->ObjectExists(ctx, std::string(kBucketAccessTestObject));
  if (!exists) {
    logger_.Error("Failed to check access to S3 bucket", kxlog::Err(exists.error()), kxlog::LogToCLI);
    return exists.error();
  }
  auto remove = [&]() -> kxerr::Error {
    kxerr::Error e = s3->DeleteObject(ctx, std::string(kBucketAccessTestObject));
    if (e) logger_.Error("S3 bucket access issue: cannot remove test object", key, kxlog::Err(e), kxlog::LogToCLI);
    return e;
  };
  // The object can remain from an earlier start that ended between its creation and its removal.
  // It is deleted first, which also shows that deletion is permitted.
  if (*exists) {
    if (kxerr::Error e = remove()) return e;
  }
  auto put = s3->PutObject(ctx, {.key = std::string(kBucketAccessTestObject), .body = ""});
  if (!put) {
    logger_.Error("S3 bucket access issue: cannot create test object", key, kxlog::Err(put.error()),
                  kxlog::LogToCLI);
    return put.error();
  }
  // The last removal is part of the check: a bucket that takes writes but refuses deletions fails
  // the start too.
  return remove();
}

kxerr::Error Controller::AfterRegister(const kxctx::Context& ctx) {
  // The hook is optional, so a driver without it is passed over. It runs before the handlers are
  // bound, and its failure keeps them unbound.
  if (auto* hook = dynamic_cast<afterRegisterHook*>(drv_.get())) {
    if (kxerr::Error err = hook->AfterRegister(ctx, *this)) return err;
  }
  if (cfg::IsFS(cfg_.service.Type) && cfg_.service.FS.IsHTTPAccessEnabled())
    return handlers_.AfterRegister(ctx, *this);
  return {};
}

kxctx::Context Controller::IndexTaskContext() const {
  // The cancel function of the pair is dropped, so this context ends only through the controller's
  // own context and the delay. Tasks thus get a stop timeout's worth of time to finish after the
  // controller's context has ended.
  return kxctx::WithDelay(Ctx(), cfg_.common.Timeouts->Stop).first;
}

void Controller::AddIndexTask(qxapi::ResourceID id, std::shared_ptr<taskIndex> task) {
  index_tasks_->Set(id, std::move(task));
}
void Controller::RemoveIndexTask(qxapi::ResourceID id) { index_tasks_->Del(id); }
std::shared_ptr<taskIndex> Controller::IndexTask(qxapi::ResourceID id) { return index_tasks_->Get(id).first; }

void Controller::logStartupReport() const {
  const auto& s = cfg_.service;
  std::vector<kxlog::Field> fields{kxlog::String("StorageType", cfg::String(s.Type)),
                                   kxlog::String("StorageID", s.ID),
                                   kxlog::Duration("IndexCachePeriod", s.IndexCachePeriod)};
  if (cfg::IsFS(s.Type)) {
    const auto& fs = s.FS;
    std::string queues;
    // Only the names are reported, joined by commas without a trailing one: queues "heavy" and
    // "light" give "heavy,light".
    for (const auto& q : fs.Queues) queues += (queues.empty() ? "" : ",") + q.Name;
    fields.push_back(kxlog::Float64("FS.AdvanceFactor", fs.AdvanceFactor));
    fields.push_back(kxlog::String("FS.Resources", fmt::format("cpu={} memory={}", fs.Resources.CPU,
                                                               fs.Resources.RAM.Int64())));
    fields.push_back(kxlog::String("FS.Queues", queues));
    fields.push_back(kxlog::String("FS.DefaultQueueName", fs.DefaultQueueName));
    fields.push_back(kxlog::String("FS.RootPath", fs.RootPath));
    fields.push_back(kxlog::String("FS.UseHardlinks", fs.UseHardlinks.value));
    fields.push_back(kxlog::Bool("FS.AllowRemoteAccess", fs.AllowRemoteAccess));
    fields.push_back(kxlog::String("FS.ExternalURL", fs.ExternalURL));
    fields.push_back(kxlog::Duration("FS.PresignedURLExpireIn", fs.PresignedURLExpireIn));
    fields.push_back(kxlog::String("FS.UploadKeyPrefix", fs.UploadKeyPrefix));
  }
  fields.push_back(kxlog::LogToCLI);
  logger_.Log(kxlog::Level::kDebug, "Storage Controller info", fields);
}

// Tasks queued before this point, such as those from the restore pass, are taken up once the
// workers are set.
kxerr::Error Controller::OnStart() {
  logStartupReport();
  return queue_->SetWorkers(cfg_.common.MaxConcurrency);
}

kxerr::Error Controller::OnStop(const kxerr::Error&) {
  // The queue is told to stop before the index tasks are gathered, and its own wait comes later,
  // so its running tasks wind down in parallel with them.
  queue_->Stop();
  // The tasks recorded now; each ends within the stop timeout of its
  // context plus the time it needs to notice.
  std::vector<std::shared_ptr<taskIndex>> tasks = index_tasks_->Values();
  // One after the other: the wait ends when the last has ended, as a wait
  // for all at once would, without a thread a task.
  std::vector<kxerr::Error> errs{queue_->Wait(kxctx::Context::Background())};
  // The wait uses the background context, as one tied to the controller could have ended already
  // and would return before the task has. A run that ignores its context would therefore hold up
  // the stop.
  for (const auto& t : tasks) errs.push_back(t->Wait(kxctx::Context::Background()));
  // Streams are stopped last, so clients keep being served while the queue and the index tasks
  // finish.
  stopStreams(kxerr::New("storage controller is stopping"));
  return kxerr::JoinList(errs);
}

}  // namespace orvane::datactl::storagectl
