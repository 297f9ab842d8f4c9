#include "controllers/packagectl/softctl/controller_impl.h"

#include <fmt/format.h>

#include "controllers/packagectl/softctl/io.h"
#include "controllers/shared/ctlsdk/process.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/qxapi/logfield/logfield.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxbackoff/kxbackoff.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/path.h"
#include "util/tracing/tracing.h"

namespace orvane::packagectl::softctl {
namespace {

using namespace std::chrono_literals;

qxapi::NotificationFilter filterOf(const qxapi::ResourceType& type, bool ready, bool deleted) {
  qxapi::NotificationFilter f;
  static_cast<qxapi::ResourceFilter&>(f) = type.Filter();
  f.ResourceReady = ready;
  f.ResourceDeleted = deleted;
  return f;
}

std::string quotedText(std::string_view s) { return kxfmt::Quote(s); }

}  // namespace

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ <= 0; });
}

kx::Result<std::shared_ptr<ctlsdk::IBasicController>> New(const ctlsdk::ControllerEnv& env, Config config) {
  return ctlsdk::MakeController<Controller>(env, std::move(config));
}

Controller::Controller(const ctlsdk::ControllerEnv& env, Config config)
    : ctlsdk::BaseController(ctlsdk::OptionsOf(env, std::string(kControllerType), env.Logger.Named("software"),
                                               config.common.shared.Timeouts, config.common.shared.Retry,
                                               "Runner/Software")),
      config_(std::move(config)),
      logger_(BaseController::Logger()),
      r_type_pkg_get_(kinds::PackageGetV1Type),
      r_type_pkg_install_(kinds::PackageInstallV1Type),
      r_type_pkg_use_(kinds::PackageUseV1Type),
      qx_(env.Client) {
  Routes()
      .Filter("binaryGet", filterOf(kinds::BinaryGetV1Type, true, true))
      .Filter("executableCleanup", filterOf(kinds::ExecutableInfoV1Type, false, true))
      .Filter("packagesCleanup", filterOf(kinds::InstalledPackageV1Type, false, true))
      .Filter("archivesCleanup", filterOf(kinds::PackageArchiveV1Type, false, true))
      .Filter("packageGet", filterOf(r_type_pkg_get_, true, true))
      .Filter("packageInstall", filterOf(r_type_pkg_install_, true, true))
      .Filter("packageUse", filterOf(r_type_pkg_use_, true, false));
  using C = const kxctx::Context&;
  using L = const kxlog::Logger&;
  using N = const qxapi::Notification&;
  using Fn = ctlsdk::Dispatcher::NotificationFn;
  // Each type's handlers run within one request's time, and a deletion is
  // tested before anything else: a notification may carry a deletion
  // together with other events, and the change path of the framework
  // refuses a deletion outright. What a type's filter never delivers is
  // recorded and acknowledged, so that it does not come back. prelude is
  // logged first for every notification of its type.
  auto logged = [](std::string prelude, Fn fn) -> Fn {
    if (prelude.empty()) return fn;
    return [prelude = std::move(prelude), fn = std::move(fn)](C ctx, L log, N n) {
      log.Info(prelude);
      return fn(ctx, log, n);
    };
  };
  auto unexpected = [this](std::string text) -> Fn {
    return [this, text = std::move(text)](C ctx, L log, N n) { return unexpectedEvent(ctx, log, n, text); };
  };
  auto route = [&](const qxapi::ResourceType& type, const std::string& prelude, Fn deleted, Fn ready,
                   const std::string& text) {
    Routes().OnTypeEvents(type, {.deleted = logged(prelude, std::move(deleted)),
                                 .ready = ready ? logged(prelude, std::move(ready)) : Fn(),
                                 .otherwise = logged(prelude, unexpected(text)),
                                 .bounded = true});
  };
  route(
      kinds::BinaryGetV1Type, "new binary get request",
      [this](C ctx, L log, N n) { return handleBinaryGetCancel(ctx, log, n.ResourceID, n); },
      [this](C ctx, L log, N n) {
        return changeRoute(ctx, log, n.ResourceID, n, kinds::BinaryGetV1Type, &Controller::processBinaryGetReady);
      },
      "unexpected event type for BinaryGet resource");
  route(
      kinds::ExecutableInfoV1Type, "removing executable (not necessary any more)",
      [this](C ctx, L log, N n) { return handleExecutableInfoRemove(ctx, log, n.ResourceID, n); }, nullptr,
      "unexpected event type for ExecutableInfo resource");
  route(
      kinds::PackageGetV1Type, "",
      [this](C ctx, L log, N n) {
        log.Info("package get request was canceled");
        return handlePackageGetCancel(ctx, log, n.ResourceID, n);
      },
      [this](C ctx, L log, N n) {
        log.Info("new package get request");
        return changeRoute(ctx, log, n.ResourceID, n, r_type_pkg_get_, &Controller::processPackageGetReady);
      },
      "unexpected event type for PackageGet resource");
  route(
      kinds::PackageInstallV1Type, "",
      [this](C ctx, L log, N n) {
        log.Info("package install request was canceled");
        return handlePackageInstallCancel(ctx, log, n.ResourceID, n);
      },
      [this](C ctx, L log, N n) {
        log.Info("new package install request");
        return changeRoute(ctx, log, n.ResourceID, n, r_type_pkg_install_, &Controller::processPackageInstallReady);
      },
      "unexpected event type for PackageInstall resource");
  // Not bound to the loop's context: the work is one transaction and must
  // not be cut short by the loop's own timeouts. The filter asks for no
  // deletion; one that comes has nothing to undo.
  auto detached = [](auto fn) -> Fn {
    return [fn = std::move(fn)](C, L log, N n) {
      auto [wctx, release] = kxctx::WithCancel(kxctx::Context::Background());
      kxerr::Error err = fn(wctx, log, n);
      release();
      return err;
    };
  };
  const std::string useText = "unexpected event type for PackageUse resource";
  Routes().OnTypeEvents(
      kinds::PackageUseV1Type,
      {.deleted = detached([this, useText](C ctx, L log, N n) { return unexpectedEvent(ctx, log, n, useText); }),
       .ready = detached([this](C ctx, L log, N n) {
         log.Info("new package use request");
         return changeRoute(ctx, log, n.ResourceID, n, r_type_pkg_use_, &Controller::processPackageUseReady);
       }),
       .otherwise =
           detached([this, useText](C ctx, L log, N n) { return unexpectedEvent(ctx, log, n, useText); })});
  route(
      kinds::InstalledPackageV1Type, "removing installed package (not necessary any more)",
      [this](C ctx, L log, N n) {
        return deletedRoute(ctx, log, n, kinds::InstalledPackageV1Type, &Controller::processInstalledPackageRemove);
      },
      nullptr, "unexpected event type for PackageInstalledV1 resource");
  route(
      kinds::PackageArchiveV1Type, "removing package archive (not necessary any more)",
      [this](C ctx, L log, N n) {
        return deletedRoute(ctx, log, n, kinds::PackageArchiveV1Type, &Controller::processPackageArchiveRemove);
      },
      nullptr, "unexpected event type for PackageArchiveV1 resource");
}

Controller::~Controller() {
  Shutdown();
  // Actions the restore pass started on a controller that never started
  // are not waited for by a stop waiter; their contexts end a stop timeout
  // after the stop.
  active_actions_wg_.Wait();
}

kxerr::Error Controller::BeforeRegister(const kxctx::Context&) {
  if (config_.service.registries.empty())
    return kxerr::New("software loader controller is useless: registries list is empty");
  for (const auto& r : config_.service.registries) {
    auto built = newPackagesRegistry(logger_, config_.service.PackagesRoot, r);
    if (!built) {
      logger_.Error("Failed to init software registry", kxlog::String("registryName", r.Name),
                    kxlog::NamedErr("error", built.error()), kxlog::LogToCLI);
      return kxerr::Wrapf(built.error(), "failed to init software registry {}", quotedText(r.Name));
    }
    registries_[r.Name] = *built;
  }
  return {};
}

std::vector<qxapi::ResourceSchema> Controller::Schemas() {
  return {*kinds::BinaryGetV1Schema, *kinds::PackageGetV1Schema, *kinds::PackageInstallV1Schema,
          *kinds::PackageUseV1Schema, *kinds::InstalledPackageV1Schema};
}

std::shared_ptr<registry> Controller::Registry(const std::string& name) const {
  auto it = registries_.find(name);
  return it == registries_.end() ? nullptr : it->second;
}

ctlsdk::RestoreControllerStateConfig Controller::RestoreConfig(ctlsdk::BootstrapID) {
  ctlsdk::RestoreControllerStateConfig c = RetriedRestore();
  int kind = 0;
  for (const auto* type : {&kinds::BinaryGetV1Type, &r_type_pkg_get_, &r_type_pkg_install_}) {
    ctlsdk::RestoreResourcesConfig step;
    step.Type = *type;
    step.Process = [this, kind](const kxctx::Context& ctx, qxapi::Qx&, ctlsdk::BootstrapID,
                                qxapi::Tx& bootTx, qxapi::ResourceID id,
                                const qxapi::ResourceInfo& r) {
      return bootstrapRequest(ctx, bootTx, id, r, kind);
    };
    c.Restore.push_back(std::move(step));
    ++kind;
  }
  return c;
}

kxerr::Error Controller::OnStart() {
  logger_.Debug("controller configuration", kxlog::String("config", describeConfig(config_)));
  return {};
}

kxerr::Error Controller::OnStop(const kxerr::Error&) {
  logger_.Debug("waiting for active actions to finsh");
  active_actions_wg_.Wait();
  return {};
}

// ---- Shared operations.

std::pair<kxctx::Context, kxctx::CancelFunc> Controller::requestCtx(const kxctx::Context& ctx) const {
  return kxctx::WithTimeout(ctx, config_.common.shared.Timeouts->Request);
}

kxerr::Error Controller::sendError(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                   const std::string& action, const kxerr::Error& err,
                                   const std::vector<qxapi::ResourceID>& ids) {
  qxapi::TryTxOpts opts;
  opts.Retry = config_.common.shared.Retry->QxRetryOpts();
  opts.AttemptTimeout = config_.common.shared.Timeouts->Request;
  kxerr::Error result = qxapi::TryTx(ctx, *qx_, opts, action, [&](qxapi::Tx& tx, uint64_t, int) {
    std::vector<kxerr::Error> errs;
    for (const auto& id : ids) errs.push_back(qxapi::SendError(tx, id, err));
    return kxerr::JoinList(errs);
  });
  if (result && kxerr::Is(result, kxctx::Canceled)) {
    logger.Info(action + " was canceled");
    return {};
  }
  return result;
}

void Controller::mustSendError(const kxctx::Context& ctx, const kxlog::Logger& logger,
                               const std::string& action, qxapi::ResourceID id,
                               const kxerr::Error& err) {
  if (kxerr::Error failed = sendError(ctx, logger, action, err, {id})) {
    logger.Error("failed to report error for " + action, kxlog::NamedErr("error", failed));
  }
}

namespace {

std::string location(std::string_view tree, std::string_view registryName, std::string_view pkgName,
                     std::string_view suffix, bool keepExt) {
  const std::string_view ext = getExt(pkgName);
  const std::string base(pkgName.substr(0, pkgName.size() - ext.size()));
  const std::string name =
      base + std::string(suffix) + (keepExt ? std::string(ext) : std::string());
  return kxfs::Join(kxfs::Join(tree, registryName), name);
}

}  // namespace

std::string ArchiveLocation(std::string_view registryName, std::string_view pkgName,
                            std::string_view suffix) {
  return location("archives", registryName, pkgName, suffix, true);
}

std::string installedLocation(std::string_view registryName, std::string_view pkgName,
                              std::string_view suffix) {
  return location("installed", registryName, pkgName, suffix, false);
}

void safeRemoveItem(const kxlog::Logger& logger, std::string_view loc) {
  auto backoff = kxbackoff::Factor(1s, 300s, 2, 0.3);
  kxerr::Error err =
      kxfs::SafeRemoveFn([](std::string_view p) { return kxfs::Remove(p); }, loc, *backoff, 10);
  if (err) logger.Error("failed to remove item from storage", kxlog::NamedErr("error", err));
}

std::string describeConfig(const Config& c) {
  const auto& s = c.common.shared;
  std::string keys = "null";
  if (c.common.signature_key) {
    keys = "[";
    for (size_t i = 0; i < c.common.signature_key->size(); ++i) keys += i ? ", \"***\"" : "\"***\"";
    keys += "]";
  }
  std::string regs;
  for (const auto& r : c.service.registries) {
    std::string eps;
    for (const auto& e : r.Endpoints) {
      if (!eps.empty()) eps += ", ";
      eps +=
          fmt::format("{{Type: {}, Path: {}, URL: {}}}", quotedText(e.Type), quotedText(e.FS.Path),
                      quotedText(e.URL.URL.empty() ? "" : redactedURL(e.URL.URL)));
    }
    if (!regs.empty()) regs += ", ";
    regs += fmt::format("{{Name: {}, RequireSignatures: {}, Endpoints: [{}]}}", quotedText(r.Name),
                        r.require_signatures, eps);
  }
  return fmt::format(
      "Ctl: {{OrvaneAddr: {}, Timeouts: {{init: {}ns, stop: {}ns, request: {}ns}}, Retry: {{limit: "
      "{}, delay: {}ns, "
      "jitter: {}}}, SignatureKey: {}}}, S: {{PackagesRoot: {}, UseGA: {}, Registries: [{}]}}",
      quotedText(s.OrvaneAddr), s.Timeouts ? s.Timeouts->Init.count() : 0,
      s.Timeouts ? s.Timeouts->Stop.count() : 0, s.Timeouts ? s.Timeouts->Request.count() : 0,
      s.Retry ? s.Retry->Limit : 0, s.Retry ? s.Retry->Delay.count() : 0,
      s.Retry ? s.Retry->Jitter : 0, keys, quotedText(c.service.PackagesRoot), c.service.UseGA, regs);
}

}  // namespace orvane::packagectl::softctl
