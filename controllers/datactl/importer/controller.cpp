#include "controllers/datactl/importer/controller_impl.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <random>

#include "controllers/datactl/shared/mainconfig.h"
#include "controllers/shared/ctlgrpc/uploadapi/upload.h"
#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapi/logfield/logfield.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxctx/bind.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxgrpc/status.h"

namespace orvane::datactl::importer {

struct Controller::ActiveImport {
  kxctx::CancelCauseFunc cancel;
  bool done = false;  // guarded by the controller's mu_
};

namespace {

std::string quoted(qxapi::ResourceID id) { return kxfmt::Quote(id.String()); }

// err's text with url shown as logs may show it.
kxlog::Field redactedErr(const kxerr::Error& err, const std::string& url) {
  std::string text(err.Text());
  if (!url.empty()) {
    const std::string safe = RedactURL(url);
    for (size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + safe.size()))
      text.replace(at, url.size(), safe);
  }
  return kxlog::String("error", text);
}

bool importPending(const qxapi::ResourceInfo& r) { return r.ResourceReady && !r.AreAllOutputsSet(); }

// One upload call under ctx: routed by the core to the storage that serves
// uploads of type, and cancelled when ctx ends.
template <class Call>
kxerr::Error callUpload(const kxctx::Context& ctx, const qxapi::ResourceType& type, std::chrono::nanoseconds timeout,
                        Call call) {
  grpc::ClientContext cc;
  cc.AddMetadata("resourcetype", type.Name + ":" + type.Version);
  if (timeout.count() > 0)
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  auto stop = ctx.OnDone([&cc] { cc.TryCancel(); });
  grpc::Status st = call(&cc);
  if (ctx.Done()) return ctx.Cause();
  return st.ok() ? kxerr::Error() : kxgrpc::FromStatus(st);
}

}  // namespace

kx::Result<std::shared_ptr<ctlsdk::IBasicController>> New(const ctlsdk::ControllerEnv& env, Config config) {
  return ctlsdk::MakeController<Controller>(env, std::move(config));
}

Controller::Controller(const ctlsdk::ControllerEnv& env, Config config)
    : ctlsdk::BaseController(ctlsdk::OptionsOf(env, std::string(kControllerType), env.Logger.Named("data-import"),
                                               config.common.Timeouts, config.common.Retry, "File/ImportExternal")),
      cfg_(std::move(config)),
      logger_(BaseController::Logger()),
      qx_(env.Client),
      dialer_(env.Dialer),
      loader_(cfg_.service.AllowRules, cfg_.service.Proxy) {}

Controller::~Controller() {
  Shutdown();
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

size_t Controller::ActiveImports() const {
  std::lock_guard lock(mu_);
  return active_.size();
}

std::vector<qxapi::ResourceSchema> Controller::Schemas() {
  return {kinds::BlobImportExternalStorageV1Schema(main_.UploadManager)};
}

kxerr::Error Controller::BeforeRegister(const kxctx::Context& ctx) {
  const auto& retry = *cfg_.common.Retry;
  auto m = shared::WaitForMainConfig(ctx, *qx_, std::string(shared::kMainConfigResourceName), retry.Delay,
                                     retry.Jitter);
  if (!m) return m.error();
  main_ = std::move(*m);
  logger_.Debug("main module configuration was loaded from Orvane", kxlog::String("mainConfig", main_.MarshalJSON()));
  import_type_ = kinds::BlobImportExternalStorageV1Type(main_.UploadManager);

  qxapi::NotificationFilter filter;
  static_cast<qxapi::ResourceFilter&>(filter) = import_type_.Filter();
  filter.ResourceReady = filter.ResourceDeleted = true;
  Routes().Filter("import", filter);

  using C = const kxctx::Context&;
  using L = const kxlog::Logger&;
  using N = const qxapi::Notification&;
  // A deletion waits for the cancelled import under the notification's own
  // context; a start needs only one request's time. What is not a deletion
  // is a start: the change's own test of events acknowledges one that is
  // not a readiness.
  auto start = [this](C ctx, L log, N n) -> kxerr::Error {
    log.Info("new external blob import request");
    ctlsdk::ProcessChangeOptions opts;
    opts.DesiredType = import_type_;
    opts.AllowEvents.ResourceReady = true;
    opts.SkipFn = ctlsdk::IsResourceBootstrapped(Type(), BootID());
    auto [rctx, cancel] = kxctx::WithTimeout(ctx, cfg_.common.Timeouts->Request);
    kxerr::Error err =
        ctlsdk::ProcessChange(rctx, Client(), log, n.ResourceID, &n, opts,
                              [this](C, L log, qxapi::Tx& tx, const qxapi::StructuralResource& res,
                                     const qxapi::Notification*) -> ctlsdk::ProcessChangeResult {
                                auto req = kinds::GetBlobImportExternalStorageV1(tx, res.ID(), res);
                                if (!req) return {{}, req.error()};
                                importData(log, req->record);
                                return {};
                              });
    cancel();
    return err;
  };
  auto cancelImport = [this](C ctx, L log, N n) {
    return ctlsdk::ProcessDeleted(
        ctx, Client(), log, n, {import_type_, "CancelBlobImportExternal"},
        [this](C, L, qxapi::Tx&, const qxapi::ResourceInfo& r, N) -> ctlsdk::ProcessChangeResult {
          std::unique_lock lock(mu_);
          auto it = active_.find(r.ID);
          if (it == active_.end()) return {};
          std::shared_ptr<ActiveImport> entry = it->second;
          entry->cancel(kxerr::Newf("BlobImportExternal resource {} was deleted", quoted(r.ID)));
          idle_.wait(lock, [&] { return entry->done; });
          return {};
        });
  };
  Routes().OnTypeEvents(import_type_,
                        {.deleted = cancelImport, .ready = start, .otherwise = start});
  return {};
}

kxerr::Error Controller::HandleNotification(const kxctx::Context& ctx, const kxlog::Logger& log,
                                            const qxapi::Notification& n) {
  if (n.ResourceType != import_type_ || !Routes().Filters().contains(n.FilterName)) return AckUnknown(ctx, n);
  return Dispatch(ctx, log, n);
}

ctlsdk::RestoreControllerStateConfig Controller::RestoreConfig(ctlsdk::BootstrapID) {
  ctlsdk::RestoreControllerStateConfig c = RetriedRestore();
  c.Restore.push_back({import_type_, [this](const kxctx::Context& ctx, qxapi::Qx&, ctlsdk::BootstrapID bootID,
                                            qxapi::Tx& bootTx, qxapi::ResourceID id, const qxapi::ResourceInfo& r) {
                         return bootstrapImport(ctx, bootID, bootTx, id, r);
                       }});
  return c;
}

kxerr::Error Controller::bootstrapImport(const kxctx::Context& ctx, ctlsdk::BootstrapID bootID, qxapi::Tx& bootTx,
                                         qxapi::ResourceID id, const qxapi::ResourceInfo& r) {
  const kxlog::Logger log = logger_.Named("dataImportBootstrap")
                                .With(kxlog::String("resource_id", id.String()),
                                      kxlog::String("resource_type", r.Type.String()));
  auto wrap = [&](const kxerr::Error& err) {
    return kxerr::Wrapf(err, "failed to resume data import process for resource {}", quoted(id));
  };
  if (!importPending(r)) {
    log.Debug("resource bootstrap was skipped");
    return {};
  }
  auto read = kinds::GetBlobImportExternalStorageV1(bootTx, id, r.AsStruct());
  if (!read) {
    const kxerr::Error& err = read.error();
    log.Error("failed to read and parse BlobImportExternalV1 resource state", kxlog::Err(err));
    if (kxerr::Is(err, qxapi::ErrPermanent)) return wrap(sendError(Ctx(), id, err));
    return wrap(err);
  }
  const auto& retry = *cfg_.common.Retry;
  qxapi::TryTxOpts opts;
  opts.Retry = {retry.Limit, retry.Delay, retry.Jitter};
  opts.AttemptTimeout = cfg_.common.Timeouts->Request;
  bool resume = false;
  kxerr::Error err = qxapi::TryTx(ctx, *qx_, opts, "Bootstrap.BlobImportExternalV1", [&](qxapi::Tx& tx, uint64_t, int) {
    resume = importPending(r);
    if (!resume) {
      log.Debug("resource bootstrap was skipped");
      return kxerr::Error();
    }
    return ctlsdk::SetBootstrapMark(tx, id, Type(), bootID);
  });
  if (err) return wrap(err);
  if (resume) importData(log, read->record);
  return {};
}

void Controller::importData(const kxlog::Logger& base, const kinds::BlobImportExternalStorageV1& req) {
  const kxlog::Logger log = base.With(kxlog::String("dataURL", RedactURL(req.data_url)),
                                      kxlog::String("dataVersion", req.data_version));
  log.Info("processing data import request");
  std::lock_guard lock(mu_);
  // A second start (the change transaction retried after its import began)
  // would run a task that the entry's cancel never reaches.
  if (active_.contains(req.id)) {
    log.Info("data import is already running for this request");
    return;
  }
  auto [ctx, cancel] = kxctx::WithDelayCause(Ctx(), cfg_.common.Timeouts->Stop);
  auto entry = std::make_shared<ActiveImport>();
  entry->cancel = [log, cancel = cancel](kxerr::Error cause) {
    log.Debug("cancelling import request");
    cancel(std::move(cause));
  };
  active_[req.id] = entry;
  ++running_;
  std::thread([this, log, ctx = ctx, cancel = cancel, req, entry] {
    runImport(log, ctx, cancel, req, entry);
  }).detach();
}

void Controller::runImport(const kxlog::Logger& log, const kxctx::Context& ctx, kxctx::CancelCauseFunc cancel,
                           const kinds::BlobImportExternalStorageV1& req, const std::shared_ptr<ActiveImport>& entry) {
  auto report = [&](const kxerr::Error& err) {
    kxerr::Error sendErr = sendError(ctx, req.id, err);
    if (sendErr && !kxgrpc::IsCanceled(sendErr))
      log.Error("failed to report external data import error", redactedErr(err, req.data_url),
                kxlog::NamedErr("sendErr", sendErr));
  };
  // At least one attempt, so that a failure is always reported.
  const int limit = std::max(1, cfg_.common.Retry->Limit);
  kxerr::Error last;
  for (int attempt = 0; attempt < limit; ++attempt) {
    kxerr::Error err = tryImport(ctx, req);
    log.Info("tried to import external blob", kxlog::Int("attempt", attempt), redactedErr(err, req.data_url));
    if (!err || kxgrpc::IsCanceled(err) || ctx.Done()) {
      last = {};
      break;
    }
    log.Error("data import from exteral source attempt failed", kxlog::Int("attempt", attempt),
              redactedErr(err, req.data_url));
    if (kxerr::Is(err, qxapi::ErrPermanent)) {
      report(err);
      last = {};
      break;
    }
    last = err;
  }
  if (last) report(last);
  cancel(kxerr::Error());
  std::lock_guard lock(mu_);
  if (auto it = active_.find(req.id); it != active_.end() && it->second == entry) active_.erase(it);
  entry->done = true;
  --running_;
  idle_.notify_all();
}

kxerr::Error Controller::tryImport(const kxctx::Context& ctx, const kinds::BlobImportExternalStorageV1& req) {
  Headers headers;
  if (req.data_headers)
    for (const auto& h : *req.data_headers) headers.emplace_back(h.name, h.value);
  auto src = loader_.OpenRead(ctx, req.data_url, headers);
  if (!src) return src.error();
  auto upload = createUpload(ctx, src->size, src->version, req);
  if (!upload) return upload.error();
  const qxapi::ResourceType type = upload->Type();
  auto channel = dialer_->Channel(grpc::InsecureChannelCredentials(), grpc::ChannelArguments());
  if (!channel) {
    return kxerr::Wrapf(kxerr::Wrap(channel.error(), "failed to connect to Orvane"),
                        "failed to init uploader client for storage {}", kxfmt::Quote(type.Name + ":" + type.Version));
  }
  auto client = ctlgrpc::uploadapi::NewUploadClient(*channel);
  const auto timeout = cfg_.common.Timeouts->Request;
  const uint64_t rid = upload->id.Uint64();

  ctlgrpc::uploadapi::pb::uploadapi::Init::Request initReq;
  initReq.set_resource_id(rid);
  ctlgrpc::uploadapi::pb::uploadapi::Init::Response init;
  if (auto err = callUpload(ctx, type, timeout, [&](grpc::ClientContext* cc) { return client->Init(cc, initReq, &init); }))
    return err;
  uint64_t previous = 0;
  std::string part;
  for (uint64_t n = 1; n <= init.parts_count(); ++n) {
    ctlgrpc::uploadapi::pb::uploadapi::GetPartURL::Request partReq;
    partReq.set_resource_id(rid);
    partReq.set_part_number(n);
    partReq.set_uploaded_part_size(previous);
    partReq.set_is_internal_use(true);
    ctlgrpc::uploadapi::pb::uploadapi::GetPartURL::Response where;
    if (auto err = callUpload(ctx, type, timeout,
                              [&](grpc::ClientContext* cc) { return client->GetPartURL(cc, partReq, &where); }))
      return err;
    if (where.chunk_end() < where.chunk_start())
      return kxerr::Newf("storage gave part {} an empty range {}-{}", n, where.chunk_start(), where.chunk_end());
    const uint64_t want = where.chunk_end() - where.chunk_start();
    part.clear();
    part.reserve(want);
    char buf[65536];
    while (part.size() < want) {
      const size_t ask = std::min<uint64_t>(sizeof(buf), want - part.size());
      auto got = src->body->Read(std::span<char>(buf, ask));
      if (!got) return kxerr::Wrapf(got.error(), "failed to read part {} from remote data source", n);
      if (*got == 0) return kxerr::Newf("remote data source ended before part {} was complete", n);
      part.append(buf, *got);
    }
    Headers partHeaders;
    for (const auto& h : where.headers()) partHeaders.emplace_back(h.name(), h.value());
    if (auto err = loader_.SendPart(ctx, where.method(), where.upload_url(), partHeaders, part)) return err;
    previous = want;
  }
  ctlgrpc::uploadapi::pb::uploadapi::Finalize::Request finReq;
  finReq.set_resource_id(rid);
  ctlgrpc::uploadapi::pb::uploadapi::Finalize::Response fin;
  return callUpload(ctx, type, timeout, [&](grpc::ClientContext* cc) { return client->Finalize(cc, finReq, &fin); });
}

kx::Result<kinds::StorageBlobUploadV1> Controller::createUpload(const kxctx::Context& ctx, uint64_t size,
                                                                const std::string& version,
                                                                const kinds::BlobImportExternalStorageV1& req) {
  const std::string dataVersion = !req.data_version.empty() ? req.data_version
                                  : !version.empty()         ? version
                                                             : randomVersion();
  const auto& retry = *cfg_.common.Retry;
  qxapi::TryTxOpts opts;
  opts.Retry = {retry.Limit, retry.Delay, retry.Jitter};
  opts.AttemptTimeout = cfg_.common.Timeouts->Request;
  kinds::StorageBlobUploadV1 upload;
  kxerr::Error err = qxapi::TryTx(ctx, *qx_, opts, "CreateUpload", [&](qxapi::Tx& tx, uint64_t, int) -> kxerr::Error {
    auto handle = tx.GetField(req.id.FieldID("handle"));
    if (!handle) return handle.error();
    if (!handle->Value.IsEmpty()) {
      auto found = kinds::GetStorageBlobUploadV1(tx, handle->Value, std::nullopt);
      if (!found) return found.error();
      upload = std::move(found->record);
      return kxerr::Error();
    }
    kinds::BlobUploadV1Data data;
    data.data_version = dataVersion;
    data.local_path = req.data_url;
    data.size_bytes = kxjson::BigUInt<uint64_t>(size);
    auto made = kinds::CreateStorageBlobUploadV1(tx, req.StorageID, data);
    if (!made) return made.error();
    tx.SetFieldToResource(req.id.FieldID("handle"), made->id);
    tx.SetFieldToField(req.id.FieldID("blob"), made->id.FieldID("blob"));
    auto persistent = tx.ToPersistentID(made->id);
    if (!persistent) return persistent.error();
    upload = *made;
    upload.id = *persistent;
    return {};
  });
  if (err) return kx::Err(err);
  return upload;
}

kxerr::Error Controller::sendError(const kxctx::Context& ctx, qxapi::ResourceID id, const kxerr::Error& err) {
  const auto& retry = *cfg_.common.Retry;
  qxapi::TryTxOpts opts;
  opts.Retry = {retry.Limit, retry.Delay, retry.Jitter};
  opts.AttemptTimeout = cfg_.common.Timeouts->Request;
  return qxapi::TryTx(ctx, *qx_, opts, "BlobImportExternalFailed",
                      [&](qxapi::Tx& tx, uint64_t, int) { return qxapi::SendError(tx, id, err); });
}

std::string Controller::randomVersion() {
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kLetters.size() - 1);
  std::string out(32, ' ');
  for (char& c : out) c = kLetters[pick(gen)];
  return out;
}

kxerr::Error Controller::OnStop(const kxerr::Error&) {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
  return {};
}

}  // namespace orvane::datactl::importer
