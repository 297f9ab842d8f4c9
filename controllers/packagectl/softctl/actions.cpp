// The work of the request kinds: downloads, installations and one-step
// requests run as background actions; software already on the machine is
// registered in the notification's own transaction; files go when the
// resources that record them go; and the restore pass takes up the work a
// stop interrupted.
//
// The action protocol, shared by the three background kinds: the start
// inserts the entry under the table's lock; the task takes the action's
// Mutex before the table's lock to write its result and removes the entry
// before it lets the Mutex go; a cancellation takes the Mutex and cancels
// only while the entry is still there. So a deletion either cancels work
// whose result is not committed (and removes its partial files after the
// task ended) or leaves the committed files to their own resource.
#include <fmt/format.h>

#include <thread>

#include "controllers/packagectl/shared/platform.h"
#include "controllers/packagectl/softctl/controller_impl.h"
#include "controllers/shared/ctlsdk/process.h"
#include "controllers/shared/ctlsdk/restore.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/packages.h"
#include "qxapi/kinds/state_checks.h"
#include "qxapi/qxapi/logfield/logfield.h"
#include "qxapi/qxapi/typed.h"
#include "util/kxctx/bind.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/kxfs.h"
#include "util/kxfs/path.h"
#include "util/kxos/kxos.h"

namespace orvane::packagectl::softctl {
namespace {

using namespace std::chrono_literals;

// How long a result field stays cached after its request is done. Each of the three result
// transactions below passes its own value to CacheSetToField.
constexpr auto kArchiveCache = std::chrono::seconds(7'776'000);  // 90 days
constexpr auto kPackageCache = std::chrono::seconds(1'209'600);  // 14 days
constexpr auto kExecutableCache = std::chrono::seconds(7'776'000);
constexpr std::string_view kArchiveDescriptorFile = "package.sw.json";

// A null error gives false. The action bodies use this to tell a cancelled run, which they only
// log, from a failure, which they also report.
bool canceled(const kxerr::Error& err) { return err && kxerr::Is(err, kxctx::Canceled); }

kxerr::Error unknownRegistry(const std::string& name) {
  return kxerr::Newf("registry {} is not found in packageLoader controller configuration",
                     kxfmt::Quote(name));
}

// Goes into the archive and install locations as a suffix, so that two requests for the same
// package work on different paths.
std::string suffixOf(qxapi::ResourceID id) { return "." + id.PathString(); }

std::string resourceCtlType() { return std::string(kControllerType); }

// Hands the rest of the work to a thread of its own; what it needs travels
// in its captures.
void detach(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

}  // namespace

namespace {

// Whether the cleaned path lies below the cleaned root, the root itself
// excluded.
bool strictlyInside(std::string_view root, std::string_view path) {
  // Both paths are cleaned first, so the prefix test below compares them in the same form.
  const std::string base = kxfs::Clean(root);
  const std::string p = kxfs::Clean(path);
  // The closing slash keeps siblings out: for the root /data/pkg the prefix is /data/pkg/, and
  // /data/pkg2/x does not start with it. The root / already ends in a slash and gets no second
  // one.
  const std::string prefix = base == "/" ? "/" : base + "/";
  // The path must be longer than the prefix, so something has to follow the slash. The root
  // /data/pkg itself is one character shorter than its prefix and fails.
  return p.size() > prefix.size() && p.starts_with(prefix);
}

}  // namespace

// Gives the full path of a recorded location, or an empty string when nothing may be removed: the
// record is empty, or the joined path is the root itself or lies outside it. Callers must take the
// empty result as an order to leave the disk alone.
std::string removableLocation(std::string_view root, std::string_view metaPath) {
  if (metaPath.empty()) return {};
  const std::string joined = kxfs::Join(kxfs::Clean(root), metaPath);
  return strictlyInside(root, joined) ? joined : std::string();
}

// The result tells whether the path passed the check, not whether the removal worked. On false,
// err is untouched and no file was removed; on true, err holds the outcome of RemoveAll, which may
// be a failure.
bool removeInsideRoot(std::string_view root, std::string_view metaPath, kxerr::Error& err) {
  const std::string at = removableLocation(root, metaPath);
  if (at.empty()) return false;
  err = kxfs::RemoveAll(at);
  return true;
}

// Retry and per-attempt limit for the transactions in this controller. Retry and Timeouts are
// dereferenced here, so both must be set in the configuration before the first call.
qxapi::TryTxOpts Controller::txOpts() const {
  qxapi::TryTxOpts opts;
  opts.Retry = config_.common.shared.Retry->QxRetryOpts();
  opts.AttemptTimeout = config_.common.shared.Timeouts->Request;
  return opts;
}

// Derived from the controller's own context and not from the one of the notification being
// handled, so an action can outlast its handler. Whoever takes the pair must see that the cancel
// function is called: early exits call it themselves, a started action does so through
// action->Cancel.
std::pair<kxctx::Context, kxctx::CancelCauseFunc> Controller::actionCtx() const {
  return kxctx::WithDelayCause(Ctx(), config_.common.shared.Timeouts->Stop);
}

// False means the id already has an entry. The caller then cancels its own fresh context and
// leaves the work to the action that was there first.
bool Controller::insertAction(qxapi::ResourceID id, const std::shared_ptr<activeAction>& action) {
  return active_actions_.SetNew(id, action);
}

// Runs twice for an action that got as far as its result transaction: once from the body under the
// Mutex, and again from runAction, where it finds nothing left to delete.
void Controller::dropAction(qxapi::ResourceID id, const std::shared_ptr<activeAction>& action) {
  // Only our own entry: a later request under the same id has its own.
  (void)active_actions_.DelIf(id, [&](const std::shared_ptr<activeAction>& v) { return v == action; });
}

// Runs body on a thread of its own and counts it in two groups: the action's, on which a
// cancellation waits before it removes files, and the controller's, which covers the actions of
// all requests. The entry must already be in the table.
void Controller::runAction(qxapi::ResourceID id, std::shared_ptr<activeAction> action,
                           std::function<void()> body) {
  // Both counts go up before the thread exists. Raised inside the thread, they could still be zero
  // when somebody waits right after the start, and that wait would end too early.
  active_actions_wg_.Add(1);
  action->wait_group.Add(1);
  detach([this, id, action = std::move(action), body = std::move(body)] {
    body();
    // Releases the context whatever the outcome, and together with the next line serves the bodies
    // that return early on an error. Since the callback logs, a request that went well also leaves
    // a "cancelling" debug line.
    action->Cancel(kxctx::Canceled);
    dropAction(id, action);
    // Comes after the body, so a waiting cancellation removes files only once the body no longer
    // writes them. The controller's group is released last because that is the thread's final use
    // of this.
    action->wait_group.Done();
    active_actions_wg_.Done();
  });
}

// Shared by the three cancellation handlers. It cancels the action if its entry is still there,
// hands the file removal to another thread and acknowledges the notification in the same
// transaction. The where callback supplies a path relative to the packages root for actions that
// store no Location; with a null callback the stored Location is used.
kxerr::Error Controller::cancelAction(
    const kxctx::Context& ctx, const kxlog::Logger& logger, const qxapi::Notification& n,
    const std::string& txName, const kxerr::Error& cause, const std::string& cleanupFailure,
    const std::function<std::string(qxapi::Tx&, kxerr::Error&)>& where) {
  const std::string root = config_.service.PackagesRoot;
  return qxapi::TryTx(ctx, *qx_, txOpts(), txName, [&](qxapi::Tx& tx, uint64_t, int) {
    auto [action, found] = active_actions_.Get(n.ResourceID);
    if (found && action) {
      // The Mutex first: a result being written is either committed before
      // this look, and the entry is gone, or never written.
      std::unique_lock lock(action->mutex);
      // Asked a second time because the entry may have gone while this thread waited for the
      // Mutex. In that case nothing is cancelled and no file is touched.
      if (active_actions_.Get(n.ResourceID).first == action) {
        action->Cancel(cause);
        // Released before the read and the wait below: a body that already has its package needs
        // this Mutex to reach its end.
        lock.unlock();
        kxerr::Error whereErr;
        // Where the action writes, joined onto the root.
        std::string loc = where ? kxfs::Join(root, where(tx, whereErr)) : action->Location;
        // The cancellation above is not taken back, but this attempt ends without acknowledging
        // the notification.
        if (whereErr) return whereErr;
        // Waiting for the action here would keep the transaction open until the work has stopped,
        // so a separate thread waits. Removing files before the task has ended would let it write
        // them again afterwards.
        detach([action = action, loc, root, logger, cleanupFailure] {
          action->wait_group.Wait();
          // The root itself, or a path outside it, is left alone without a log line.
          if (!strictlyInside(root, loc)) return;
          if (kxerr::Error err = kxfs::RemoveAll(kxfs::Clean(loc)))
            logger.Error(cleanupFailure, kxlog::NamedErr("error", err));
        });
      }
    }
    // Acknowledged whether or not an action was found: without an entry there is nothing left to
    // cancel, and the event is dealt with.
    tx.AckNotification(n.SubscriptionID, n.EventID);
    return kxerr::Error{};
  });
}

// Binds a member function to ctlsdk::ProcessChange, so that a request kind supplies just its
// resource type and its handler.
kxerr::Error Controller::changeRoute(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                     qxapi::ResourceID id, const qxapi::Notification& n,
                                     const qxapi::ResourceType& type, readyFn fn) {
  ctlsdk::ProcessChangeOptions opts;
  opts.DesiredType = type;
  // A request this start's restore pass took up is running already.
  opts.SkipFn = ctlsdk::IsResourceBootstrapped(resourceCtlType(), BootID());
  return ctlsdk::ProcessChange(
      ctx, *qx_, logger, id, &n, opts,
      [this, fn](const kxctx::Context& c, const kxlog::Logger& l, qxapi::Tx& tx,
                 const qxapi::StructuralResource& r, const qxapi::Notification* nn) {
        return (this->*fn)(c, l, tx, r, nn);
      });
}

// The counterpart of changeRoute for deletions. No skip function is set, so a resource carrying
// this start's restore mark is handled like any other, and the handler gets the plain
// ResourceInfo.
kxerr::Error Controller::deletedRoute(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                      const qxapi::Notification& n, const qxapi::ResourceType& type,
                                      removeFn fn) {
  ctlsdk::ProcessDeletedOptions opts;
  opts.DesiredType = type;
  return ctlsdk::ProcessDeleted(
      ctx, *qx_, logger, n, opts,
      [this, fn](const kxctx::Context& c, const kxlog::Logger& l, qxapi::Tx& tx,
                 const qxapi::ResourceInfo& r, const qxapi::Notification& nn) {
        return (this->*fn)(c, l, tx, r, nn);
      });
}

// Asked at the start of each result transaction, because the request may have been deleted while
// its package was loading. An error ends the attempt; a plain false makes the caller return
// without an error and without creating a result, since no request is left to answer.
kx::Result<bool> Controller::requestStillThere(qxapi::Tx& tx, qxapi::ResourceID id,
                                               const kxlog::Logger& l, const std::string& kind) {
  auto exists = tx.ResourceExists(id);
  if (!exists) {
    l.Error("failed to check if " + kind + " still exists after getting a package",
            kxlog::NamedErr("error", exists.error()));
    return exists;
  }
  if (!*exists) l.Info(kind + " resource was removed before the package was loaded");
  return exists;
}

// For events that no handler expects: the message is logged as an error, and the result is
// whatever the acknowledgement through AckUnknown gives.
kxerr::Error Controller::unexpectedEvent(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                         const qxapi::Notification& n, std::string_view message) {
  logger.Error(message);
  return AckUnknown(ctx, n);
}

// ---- Downloads.

ctlsdk::ProcessChangeResult Controller::processPackageGetReady(const kxctx::Context&,
                                                               const kxlog::Logger&, qxapi::Tx& tx,
                                                               const qxapi::StructuralResource& r,
                                                               const qxapi::Notification*) {
  auto got = kinds::GetPackageGetV1(tx, r.Info().ID, r);
  if (!got) return {{}, got.error()};
  const kinds::PackageGetV1& req = got->record;
  // Only a failure to start comes back here. The download does not use tx; its result or error is
  // written later, in a transaction the action opens itself.
  return {{}, getPackage(req.ID(), req.Registry(), req.RawPackage(), req.Descriptor())};
}

// Starts the download for one request and returns once it is under way. Both the change handler
// and the restore pass come through here, and two starts for the same id still give one download.
kxerr::Error Controller::getPackage(qxapi::ResourceID id, const std::string& registryName,
                                    const std::string& rawPackageName,
                                    const std::string& descriptor) {
  // Rebuilt from the plain arguments, so that the package name and, later, the result field can be
  // derived without the transaction in which the request was read.
  kinds::PackageGetV1 req;
  req.id = id;
  req.registry = registryName;
  req.package_name = rawPackageName;
  req.descriptor = descriptor;
  // The name is resolved for this machine: on a 64-bit x86 Linux build the arguments are "linux"
  // and "x64".
  const std::string pkgName = req.Package(shared::OSName(), shared::ArchName());
  const kxlog::Logger log =
      logger_.With(kxlog::String("packageGetID", id.String()),
                   kxlog::String("registry", registryName), kxlog::String("package", pkgName));
  auto [actx, cancel] = actionCtx();
  auto reg = Registry(registryName);
  if (!reg) {
    log.Warn("failed to get package for PackageGet request",
             kxlog::String("error", "unknown registry name"));
    // No entry has been inserted yet, so no action will release the context and it is cancelled by
    // hand. That has to follow sendError, which still uses it.
    kxerr::Error err = sendError(actx, log, "PackageGet", unknownRegistry(registryName), {id});
    cancel(kxctx::Canceled);
    return err;
  }
  // The relative path goes to the registry and into the archive record; the full one is kept in
  // the action, for a cancellation to delete.
  const std::string archiveLoc = ArchiveLocation(registryName, pkgName, suffixOf(id));
  auto action = std::make_shared<activeAction>();
  action->Location = kxfs::Join(config_.service.PackagesRoot, archiveLoc);
  // Holds its own copies of the logger and the cancel function, since another thread may call it
  // after this function has returned.
  action->Cancel = [log, cancel = cancel](kxerr::Error cause) {
    if (cause)
      log.Debug("cancelling PackageGet request", kxlog::NamedErr("cause", cause));
    else
      log.Debug("cancelling PackageGet request");
    cancel(std::move(cause));
  };
  // Inserted before the thread starts, so that a deletion arriving straight away already finds an
  // action to cancel.
  if (!insertAction(id, action)) {
    cancel(kxctx::Canceled);
    return {};  // the running download writes the result
  }
  // Apart from the controller, reached through this, the body works on copies: the referenced
  // strings belong to the caller and may be gone before the download ends.
  runAction(id, action, [this, id, req, pkgName, archiveLoc, registryName, descriptor, reg, log,
                         actx = actx, action] {
    auto got = reg->PackageGet(actx, req, pkgName, archiveLoc);
    if (!got) {
      // Nothing is written to the request. When a deletion was the cause, cancelAction removes the
      // partial files once this body has returned.
      if (canceled(got.error())) {
        log.Warn("package get was canceled", qxapi::logfield::CtxCause(actx));
        return;
      }
      log.Warn("failed to get package for PackageGet request",
               kxlog::NamedErr("error", got.error()));
      mustSendError(actx, log, "PackageGet", id, got.error());
      return;
    }
    // Taken only now that the download is over. Held during the download, it would make a deletion
    // wait for the very work it wants to cancel.
    std::unique_lock lock(action->mutex);
    kxerr::Error err = qxapi::TryTx(
        actx, *qx_, txOpts(), "SetPackageGetResult", [&](qxapi::Tx& tx, uint64_t, int attempt) {
          const kxlog::Logger l = log.With(kxlog::Int("attempt", attempt));
          auto exists = requestStillThere(tx, id, l, "PackageGet");
          if (!exists) return exists.error();
          if (!*exists) return kxerr::Error{};
          kinds::PackageArchiveV1Data data;
          data.Hash = got->Sum;
          kinds::PackageArchiveV1Meta meta;
          meta.Path = archiveLoc;
          // Marks the file as the controller's own: processPackageArchiveRemove deletes it with
          // its record and leaves external ones on the disk.
          meta.IsExternal = false;
          meta.Origin = {registryName, got->origin_url, pkgName};
          // Without a signature from the registry the field stays unset rather than empty, and a
          // later install passes the absence on as an empty optional.
          if (!got->sig.empty()) meta.Signature = got->sig;
          auto archive = kinds::CreatePackageArchiveV1(tx, data, meta, descriptor);
          if (!archive) {
            l.Error("failed to create package archive resource after getting a package",
                    kxlog::NamedErr("error", archive.error()));
            return archive.error();
          }
          // Creating the archive and linking it to the request share one transaction, so the
          // request does not point to an archive that failed to commit.
          tx.SetFieldToResource(req.ArchiveFieldID(), archive->ID());
          tx.CacheSetToField(req.ArchiveFieldID(), kArchiveCache);
          return kxerr::Error{};
        });
    // Must happen while the Mutex is still held. Dropped after the unlock, the entry could be
    // found by a deletion in between, which would then remove the files of a committed archive.
    dropAction(id, action);
    lock.unlock();
    if (canceled(err)) {
      log.Warn("package get was canceled", qxapi::logfield::CtxCause(actx));
    } else if (err) {
      log.Warn("failed to set PackageGet result", kxlog::NamedErr("error", err));
      // The failed transaction cannot carry its own error, so the report is made separately, once
      // the Mutex is free.
      mustSendError(actx, log, "PackageGet", id, err);
    }
  });
  return {};
}

kxerr::Error Controller::handlePackageGetCancel(const kxctx::Context& ctx,
                                                const kxlog::Logger& logger, qxapi::ResourceID id,
                                                const qxapi::Notification& n) {
  // The null callback at the end means the stored Location is what gets removed; the resource does
  // not have to be read for it.
  return cancelAction(
      ctx, logger, n, "CancelPackageGet",
      kxerr::Newf("PackageGet resource {} was deleted", kxfmt::Quote(id.String())),
      "failed to remove partially loaded package after PackageGet cancellation", nullptr);
}

// ---- Installations.

ctlsdk::ProcessChangeResult Controller::processPackageInstallReady(
    const kxctx::Context&, const kxlog::Logger&, qxapi::Tx& tx, const qxapi::StructuralResource& r,
    const qxapi::Notification*) {
  auto got = kinds::GetPackageInstallV1(tx, r.Info().ID, r);
  if (!got) return {{}, got.error()};
  return {{}, installPackage(got->record)};
}

// Follows the course of getPackage, but the registry and the package name come from the origin
// recorded with the archive, and the archive file is opened before any thread starts.
kxerr::Error Controller::installPackage(const kinds::PackageInstallV1& req) {
  const qxapi::ResourceID id = req.ID();
  const kinds::PackageArchiveV1 archive = req.pkg;
  const std::string registryName = archive.meta.Origin.Registry;
  const std::string pkgName = archive.meta.Origin.PackageName;
  const kxlog::Logger log =
      logger_.With(kxlog::String("packageInstallID", id.String()),
                   kxlog::String("registry", registryName), kxlog::String("package", pkgName));
  auto [actx, cancel] = actionCtx();
  auto reg = Registry(registryName);
  if (!reg) {
    log.Warn("failed to get package for PackageInstall request",
             kxlog::String("error", "unknown registry name"));
    kxerr::Error err = sendError(actx, log, "PackageInstall", unknownRegistry(registryName), {id});
    cancel(kxctx::Canceled);
    return err;
  }
  const std::string root = config_.service.PackagesRoot;
  // Relative to the packages root, like the archive location; the same string is later recorded as
  // the path of the installed package.
  const std::string installLoc = installedLocation(registryName, pkgName, suffixOf(id));
  auto action = std::make_shared<activeAction>();
  action->Location = kxfs::Join(root, installLoc);
  action->Cancel = [log, cancel = cancel](kxerr::Error cause) {
    log.Debug("cancelling package install request");
    cancel(std::move(cause));
  };
  if (!insertAction(id, action)) {
    cancel(kxctx::Canceled);
    return {};
  }
  // Opened here rather than in the body, so an archive that cannot be opened is reported before
  // any thread starts. The entry is in the table by now and runAction will not be reached on that
  // path, so the failure branch must cancel and drop the action itself.
  auto file = kxfs::OpenFile(archive.Path(root), O_RDONLY, 0);
  if (!file) {
    log.Error("failed to open package for installation", kxlog::NamedErr("error", file.error()));
    kxerr::Error err =
        sendError(actx, log, "PackageInstall",
                  kxerr::Wrap(file.error(), "failed to open package for installation"),
                  {id, archive.ID()});
    action->Cancel(file.error());
    dropAction(id, action);
    return err;
  }
  // The lambda is mutable because the body moves the opened file on to the registry, which also
  // means it is good for one run only.
  runAction(id, action, [this, id, req, archive, pkgName, installLoc, root, reg, log, actx = actx,
                         action, file = *file]() mutable {
    std::optional<Signature> sig;
    if (archive.meta.Signature) sig = *archive.meta.Signature;
    auto got = reg->PackageInstall(actx, pkgName, std::move(file), sig, installLoc);
    // Compared only when the install succeeded and the archive record holds a hash. The sum is
    // that of the archive file as the install read it, not that of the unpacked content.
    if (got && archive.data.Hash && *archive.data.Hash != got->file_sum) {
      // The file is not what was downloaded: a local registry links its own
      // file, which may change after the download.
      kxerr::Error ignored;
      // The mismatch below is the error reported; what the removal met is kept in ignored.
      (void)removeInsideRoot(root, installLoc, ignored);
      // Replaces the success with an error, so that a mismatch takes the same branch below as a
      // failure from the registry.
      got = kx::Err(kxerr::Newf(
          "package archive {} does not match the hash recorded at its download",
          kxfmt::Quote(archive.meta.Path)));
    }
    if (!got) {
      if (canceled(got.error())) {
        log.Warn("package install was canceled", qxapi::logfield::CtxCause(actx));
        return;
      }
      log.Warn("failed to install pacakge", kxlog::NamedErr("error", got.error()));
      mustSendError(actx, log, "PackageInstall", archive.ID(), got.error());
      return;
    }
    std::unique_lock lock(action->mutex);
    kxerr::Error err = qxapi::TryTx(
        actx, *qx_, txOpts(), "SetPackageInstallResult",
        [&](qxapi::Tx& tx, uint64_t, int attempt) {
          const kxlog::Logger l = log.With(kxlog::Int("attempt", attempt));
          auto exists = requestStillThere(tx, id, l, "PackageInstall");
          if (!exists) return exists.error();
          if (!*exists) return kxerr::Error{};
          std::string descriptor = archive.Descriptor();
          // The descriptor stored with the archive wins, and the one the install found in the
          // package is only a fallback. With neither, the request fails below.
          if (descriptor.empty() && got->Descriptor) descriptor = *got->Descriptor;
          if (descriptor.empty()) {
            // An archive whose origin has no package name is named by its path in the message.
            const std::string named =
                archive.meta.Origin.PackageName.empty() ? archive.meta.Path
                                                        : archive.meta.Origin.PackageName;
            // Mixing in ErrPermanent marks the failure as one that another attempt cannot cure:
            // the same archive would still have no descriptor.
            return kxerr::Mixin(
                kxerr::Newf("failed to install package {}: package archive has no {} file "
                            "inside and no package descriptor associated with archive",
                            kxfmt::Quote(named), kxfmt::Quote(kArchiveDescriptorFile)),
                qxapi::ErrPermanent);
          }
          kinds::InstalledPackageV1Data data;
          data.Hash = got->Sum;
          kinds::InstalledPackageV1Meta meta;
          meta.Path = installLoc;
          meta.IsExternal = false;
          // Carried over from the archive, so that the removal of the installed package can still
          // log the registry and the URL it came from.
          meta.Origin = archive.meta.Origin;
          auto pkg = kinds::CreateInstalledPackageV1(tx, data, meta, descriptor);
          if (!pkg) {
            l.Error("failed to create package resource after installing a package",
                    kxlog::NamedErr("error", pkg.error()));
            return pkg.error();
          }
          tx.SetFieldToResource(req.PackageFieldID(), pkg->ID());
          // Set from field to field and not to a fixed id: the new package's archive field refers
          // to the archive field of the request.
          tx.SetFieldToField(pkg->ArchiveFieldID(), req.ArchiveFieldID());
          tx.CacheSetToField(req.PackageFieldID(), kPackageCache);
          return kxerr::Error{};
        });
    dropAction(id, action);
    lock.unlock();
    if (canceled(err)) {
      log.Warn("package install was canceled", qxapi::logfield::CtxCause(actx));
    } else if (err) {
      log.Warn("failed to set PackageInstall result", kxlog::NamedErr("error", err));
      mustSendError(actx, log, "PackageInstall", archive.ID(), err);
    }
  });
  return {};
}

kxerr::Error Controller::handlePackageInstallCancel(const kxctx::Context& ctx,
                                                    const kxlog::Logger& logger,
                                                    qxapi::ResourceID id,
                                                    const qxapi::Notification& n) {
  // As for downloads, the Location stored at the start is removed, here the install directory.
  return cancelAction(
      ctx, logger, n, "CancelPackageInstall",
      kxerr::Newf("PackageInstall resource {} was deleted", kxfmt::Quote(id.String())),
      "failed to remove partially loaded package after PackageInstall cancellation", nullptr);
}

// ---- Software already on the machine, and removals.

ctlsdk::ProcessChangeResult Controller::processPackageUseReady(const kxctx::Context&,
                                                               const kxlog::Logger& logger,
                                                               qxapi::Tx& tx,
                                                               const qxapi::StructuralResource& r,
                                                               const qxapi::Notification*) {
  auto got = kinds::GetPackageUseV1(tx, r.Info().ID, r);
  if (!got) return {{}, got.error()};
  const kinds::PackageUseV1& req = got->record;
  kinds::InstalledPackageV1Data data;
  data.Hash = req.settings.Hash;
  kinds::InstalledPackageV1Meta meta;
  meta.Path = req.settings.Path;
  // The controller did not put this software on the machine. The flag makes
  // processInstalledPackageRemove leave the files in place when the record goes.
  meta.IsExternal = true;
  meta.Origin = req.settings.Origin;
  std::string descriptor;
  // A request without a descriptor leaves the string empty, which, unlike in an install, is not
  // refused here.
  if (req.settings.Descriptor)
    descriptor.assign(req.settings.Descriptor->begin(), req.settings.Descriptor->end());
  auto pkg = kinds::CreateInstalledPackageV1(tx, data, meta, descriptor);
  if (!pkg) {
    logger.Error("failed to create orvane resource for installed package",
                 kxlog::NamedErr("error", pkg.error()));
    return {{}, pkg.error()};
  }
  // There is nothing to download or unpack, so the result is written straight into the transaction
  // the handler was given, without an action, an entry or a Mutex.
  tx.SetFieldToResource(req.SoftwareFieldID(), pkg->ID());
  return {{}, {}};
}

// The path and the flags are read from the deleted resource while the transaction is open; only
// the removal itself is left to a thread.
ctlsdk::ProcessChangeResult Controller::processInstalledPackageRemove(
    const kxctx::Context&, const kxlog::Logger& logger, qxapi::Tx& tx, const qxapi::ResourceInfo& r,
    const qxapi::Notification&) {
  auto got = kinds::GetInstalledPackageV1(tx, r.ID, r);
  if (!got) {
    logger.Error("failed to read installed package", kxlog::NamedErr("error", got.error()));
    return {{}, got.error()};
  }
  const kinds::InstalledPackageV1& pkg = got->record;
  const std::string root = config_.service.PackagesRoot;
  const kxlog::Logger log = logger.With(kxlog::String("packagePath", pkg.Path(root)),
                                        kxlog::String("originRegistry", pkg.meta.Origin.Registry),
                                        kxlog::String("originURL", pkg.meta.Origin.URL));
  if (pkg.meta.IsExternal) {
    log.Info("skipping external software removal");
    return {{}, {}};
  }
  // The thread works on copies of the root, the path and the logger and needs neither the
  // controller nor the transaction. The handler reports success without waiting, so a failed
  // removal shows only in the log.
  detach([root, rel = pkg.meta.Path, log] {
    kxerr::Error rerr;
    if (!removeInsideRoot(root, rel, rerr)) {
      log.Warn("installed package path is not inside the packages root: nothing removed");
      return;
    }
    if (rerr) log.Error("failed to remove installed package", kxlog::NamedErr("error", rerr));
  });
  return {{}, {}};
}

ctlsdk::ProcessChangeResult Controller::processPackageArchiveRemove(
    const kxctx::Context&, const kxlog::Logger& logger, qxapi::Tx& tx, const qxapi::ResourceInfo& r,
    const qxapi::Notification&) {
  // GetPackageArchiveV1 is given a value resource here, so the plain info of the deleted resource
  // is converted first.
  auto value = qxapi::NewValueResource(r);
  if (!value) {
    logger.Error("failed to read package archive", kxlog::NamedErr("error", value.error()));
    return {{}, value.error()};
  }
  auto got = kinds::GetPackageArchiveV1(tx, r.ID, *value);
  if (!got) {
    logger.Error("failed to read package archive", kxlog::NamedErr("error", got.error()));
    return {{}, got.error()};
  }
  const kinds::PackageArchiveV1& archive = got->record;
  const std::string root = config_.service.PackagesRoot;
  const kxlog::Logger log =
      logger.With(kxlog::String("archivePath", archive.Path(root)),
                  kxlog::String("originRegistry", archive.meta.Origin.Registry),
                  kxlog::String("originURL", archive.meta.Origin.URL));
  if (archive.meta.IsExternal) {
    log.Info("skipping external package archive removal");
    return {{}, {}};
  }
  // The check is made here instead of through removeInsideRoot because the removal goes through
  // safeRemoveItem, which takes a full path. An empty result is carried into the thread, which
  // then only logs.
  const std::string at = removableLocation(root, archive.meta.Path);
  detach([at, log] {
    if (at.empty()) {
      log.Warn("package archive path is not inside the packages root: nothing removed");
      return;
    }
    safeRemoveItem(log, at);
  });
  return {{}, {}};
}

// ---- The one-step form.

ctlsdk::ProcessChangeResult Controller::processBinaryGetReady(const kxctx::Context&,
                                                              const kxlog::Logger&, qxapi::Tx& tx,
                                                              const qxapi::StructuralResource& r,
                                                              const qxapi::Notification*) {
  auto got = kinds::GetBinaryGetV1(tx, r.Info().ID, r);
  if (!got) return {{}, got.error()};
  const kinds::BinaryGetV1& req = got->record;
  return {{}, getBinary(req.ID(), req.Registry(), req.RawPackage())};
}

// Does in one step what the other two kinds do in two: the registry's result goes straight into an
// executable record, without an archive or an installed package in between.
kxerr::Error Controller::getBinary(qxapi::ResourceID id, const std::string& registryName,
                                   const std::string& rawPackage) {
  kinds::BinaryGetV1 req;
  req.id = id;
  req.registry = registryName;
  req.pkg = rawPackage;
  const std::string pkgName = req.Package(shared::OSName(), shared::ArchName());
  const kxlog::Logger log =
      logger_.With(kxlog::String("binaryGetID", id.String()),
                   kxlog::String("registry", registryName), kxlog::String("package", pkgName));
  auto [actx, cancel] = actionCtx();
  auto reg = Registry(registryName);
  if (!reg) {
    log.Warn("failed to get package for BinaryGet request",
             kxlog::String("error", "unknown registry name"));
    kxerr::Error err = sendError(actx, log, "BinaryGet", unknownRegistry(registryName), {id});
    cancel(kxctx::Canceled);
    return err;
  }
  // No Location is set, unlike in the other two kinds; handleBinaryGetCancel works the directory
  // out from the request instead.
  auto action = std::make_shared<activeAction>();
  action->Cancel = [log, cancel = cancel](kxerr::Error cause) {
    if (cause)
      log.Debug("cancelling BinaryGet request", kxlog::NamedErr("cause", cause));
    else
      log.Debug("cancelling BinaryGet request");
    cancel(std::move(cause));
  };
  if (!insertAction(id, action)) {
    cancel(kxctx::Canceled);
    return {};
  }
  runAction(id, action, [this, id, req, pkgName, registryName, reg, log, actx = actx, action] {
    auto got = reg->BinaryGet(actx, req, pkgName);
    if (!got) {
      if (canceled(got.error())) {
        log.Warn("package get was canceled", qxapi::logfield::CtxCause(actx));
        return;
      }
      log.Warn("failed to get package for BinaryGet request",
               kxlog::NamedErr("error", got.error()));
      reportBinGetError(actx, log, id, registryName, pkgName, got.error());
      return;
    }
    // As for downloads, taken after the long work and let go only once the entry is dropped, so
    // that a deletion cannot mistake a committed executable for a running one.
    std::unique_lock lock(action->mutex);
    kxerr::Error err = qxapi::TryTx(
        actx, *qx_, txOpts(), "SetGetBinaryResult", [&](qxapi::Tx& tx, uint64_t, int attempt) {
          const kxlog::Logger l = log.With(kxlog::Int("attempt", attempt));
          auto exists = requestStillThere(tx, id, l, "BinaryGet");
          if (!exists) return exists.error();
          if (!*exists) return kxerr::Error{};
          auto exe = kinds::CreateExecutableInfoV1(tx, {"", pkgName}, {*got, registryName});
          if (!exe) {
            l.Error("failed to create executable info after getting a package",
                    kxlog::NamedErr("error", exe.error()));
            return exe.error();
          }
          tx.SetFieldToResource(req.ExecutableFieldID(), exe->ID());
          tx.CacheSetToField(req.ExecutableFieldID(), kExecutableCache);
          return kxerr::Error{};
        });
    dropAction(id, action);
    lock.unlock();
    // Tested before the general error, so that a cancellation during the commit is logged and not
    // reported as a failure of the package.
    if (canceled(err)) {
      log.Warn("package get was canceled", qxapi::logfield::CtxCause(actx));
    } else if (err) {
      log.Warn("failed to set BinaryGet result", kxlog::NamedErr("error", err));
      reportBinGetError(actx, log, id, registryName, pkgName, err);
    }
  });
  return {};
}

// Adds the package and the registry to the error and writes it to the request. It returns nothing
// because the calling body has nobody to pass a failure to; if the report fails too, both errors
// go into one log line.
void Controller::reportBinGetError(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                   qxapi::ResourceID id, const std::string& registryName,
                                   const std::string& pkgName, const kxerr::Error& err) {
  const kxerr::Error toReport = kxerr::Wrapf(err, "failed to get package {} from registry {}",
                                             kxfmt::Quote(pkgName), kxfmt::Quote(registryName));
  kxerr::Error failed =
      qxapi::TryTx(ctx, *qx_, txOpts(), "SetBinaryGetError",
                   [&](qxapi::Tx& tx, uint64_t, int) { return qxapi::SendError(tx, id, toReport); });
  // The report runs on the action's context, so it can itself be cut short by a cancellation.
  if (canceled(failed)) {
    logger.Warn("package get was canceled", qxapi::logfield::CtxCause(ctx));
  } else if (failed) {
    logger.Error("failed to report an error to BinaryGet", kxlog::NamedErr("error", failed),
                 kxlog::NamedErr("errorToReprt", toReport));
  }
}

kxerr::Error Controller::handleBinaryGetCancel(const kxctx::Context& ctx,
                                               const kxlog::Logger& logger, qxapi::ResourceID id,
                                               const qxapi::Notification& n) {
  // Cancelled as downloads are, under the action's Mutex and only while the
  // entry is there: a committed result keeps its directory, which goes with
  // its ExecutableInfo.
  return cancelAction(
      ctx, logger, n, "CancelBinaryGet",
      kxerr::Newf("BinaryGet resource {} was deleted", kxfmt::Quote(id.String())),
      "failed to remove partially loaded package after BinaryGet cancellation",
      [id, &logger](qxapi::Tx& tx, kxerr::Error& err) -> std::string {
        auto req = kinds::GetBinaryGetV1(tx, id, std::nullopt);
        if (!req) {
          logger.Error("failed to read BinaryGet resource state to cancel active run",
                       kxlog::NamedErr("error", req.error()));
          // The return value is the path, so the error leaves through the parameter; cancelAction
          // checks it before it uses the path.
          err = req.error();
          return {};
        }
        // Relative to the packages root, which cancelAction joins in front. The name is built from
        // the same two platform names as in getBinary, so both speak of the same package.
        return uniquePackageLocation(id, req->record.Package(shared::OSName(), shared::ArchName())).first;
      });
}

// Removes the files of a deleted executable record. It opens its own transaction to read the
// record and to acknowledge the event, where the removals above are handed one.
kxerr::Error Controller::handleExecutableInfoRemove(const kxctx::Context& ctx,
                                                    const kxlog::Logger& logger,
                                                    qxapi::ResourceID id,
                                                    const qxapi::Notification& n) {
  const std::string root = config_.service.PackagesRoot;
  return qxapi::TryTx(ctx, *qx_, txOpts(), "CancelBinaryGet", [&](qxapi::Tx& tx, uint64_t, int) {
    auto got = kinds::GetExecutableInfoV1(tx, id, std::nullopt);
    if (!got) {
      logger.Error("failed to load executable info from resource to process its removal",
                   kxlog::NamedErr("error", got.error()));
      return got.error();
    }
    const kinds::ExecutableInfoV1& exe = got->record;
    const kxlog::Logger log = logger.With(kxlog::String("packagePath", exe.Path()),
                                          kxlog::String("packageName", exe.PackageName()),
                                          kxlog::String("registry", exe.OriginRegistry()));
    // The path and the logger are copied, because the record lives only as long as this attempt
    // while the thread may run on after it.
    detach([root, rel = exe.Path(), log] {
      kxerr::Error rerr;
      if (!removeInsideRoot(root, rel, rerr)) {
        log.Warn("executable path is not inside the packages root: nothing removed");
        return;
      }
      if (rerr) log.Error("failed to remove package", kxlog::NamedErr("error", rerr));
    });
    tx.AckNotification(n.SubscriptionID, n.EventID);
    return kxerr::Error{};
  });
}

// ---- Restore at start.

kxerr::Error Controller::bootstrapRequest(const kxctx::Context& ctx, qxapi::Tx& bootTx,
                                          qxapi::ResourceID id,
                                          const qxapi::ResourceInfo& resource, int kind) {
  // What differs between the kinds as far as checking and reporting go; reading the request and
  // starting its work is left to the two switches on kind.
  struct Step {
    const char* logger;
    kinds::StateCheckResult (*outputs)(kinds::StateCheckTx&, qxapi::ResourceID,
                                       const std::optional<qxapi::StructuralResource>&);
    const char* parse_failure;
    const char* action;
    const char* wrap;
  };
  // The order of the rows gives kind its meaning, so a new row must agree with both switches.
  // BinaryGet is checked with AllOutputsSet, the other two with AllOutputsAssigned.
  static const Step kSteps[] = {
      {"binaryGetBootstrap", &kinds::AllOutputsSet,
       "failed to read and parse BinaryGetV1 resource state", "bootstrapBinaryGet",
       "failed to resume package loading process for resource {}"},
      {"packageGetBootstrap", &kinds::AllOutputsAssigned,
       "failed to read and parse PackageGetV1 resource state", "bootstrapPackageGet",
       "failed to resume package loading process for resource {}"},
      {"packageInstallBootstrap", &kinds::AllOutputsAssigned,
       "failed to read and parse PackageInstallV1 resource state", "bootstrapPackageInstall",
       "failed to resume package installation process for resource {}"},
  };
  const Step& step = kSteps[kind];
  const kxlog::Logger log =
      logger_.Named(step.logger)
          .With(kxlog::String("resource_id", id.String()),
                kxlog::String("resource_type", resource.Type.String()));
  const ctlsdk::BootstrapID bootID = BootID();

  bool pending = false;
  // Only the record that belongs to kind gets filled. It is copied out of the transaction so that
  // the work can start after the transaction is over.
  kinds::BinaryGetV1 bin;
  kinds::PackageGetV1 get;
  kinds::PackageInstallV1 install;
  auto txNum = qx_->TxAction(ctx, 1, {.name = "MarkResourceBootstrapped", .writable = true},
                                    [&](qxapi::Tx& tx, int) -> kxerr::Error {
    // Reset so that the flag speaks for the latest run of this body alone.
    pending = false;
    auto view = qxapi::NewStructuralResource(resource);
    if (!view) return view.error();
    kinds::StateCheckResult ready = kinds::ResourceIsReady(bootTx, id, *view);
    if (ready.err) {
      log.Error("failed to check if bootstrap is needed for resource",
                kxlog::NamedErr("error", ready.err));
      return ready.err;
    }
    // A request whose inputs are not ready gets no mark, so changeRoute does not skip it and its
    // later change notification can start it in the usual way.
    if (!ready.result) return {};
    kinds::StateCheckResult done = step.outputs(bootTx, id, ready.resource);
    if (done.err) {
      log.Error("failed to check if bootstrap is needed for resource",
                kxlog::NamedErr("error", done.err));
      return done.err;
    }
    // The outputs are already there, so the work was finished earlier and is not repeated.
    if (done.result) return {};
    kxerr::Error rerr;
    switch (kind) {
      case 0: {
        auto r = kinds::GetBinaryGetV1(bootTx, id, done.resource);
        if (r) bin = r->record;
        rerr = r ? kxerr::Error() : r.error();
        break;
      }
      case 1: {
        auto r = kinds::GetPackageGetV1(bootTx, id, done.resource);
        if (r) get = r->record;
        rerr = r ? kxerr::Error() : r.error();
        break;
      }
      default: {
        auto r = kinds::GetPackageInstallV1(bootTx, id, done.resource);
        if (r) install = r->record;
        rerr = r ? kxerr::Error() : r.error();
        break;
      }
    }
    if (rerr) return rerr;
    // Carries the id of this start, which the skip function in changeRoute is also given: a mark
    // from an earlier start does not match it, and the request can be taken up again after each
    // restart.
    if (kxerr::Error merr = ctlsdk::SetBootstrapMark(tx, id, resourceCtlType(), bootID))
      return merr;
    // Set last, so that an error in any step above leaves it false and no work starts without a
    // mark.
    pending = true;
    return {};
  });
  // The number of the marking transaction is of no use here.
  kxerr::Error err = txNum ? kxerr::Error() : txNum.error();
  // A permanent error is written to the resource, and err then takes the outcome of that report.
  // Once the report has gone through, a request that cannot be read no longer counts as a failure
  // of the restore; other errors go back to the caller.
  if (err && kxerr::Is(err, qxapi::ErrPermanent)) {
    log.Error(step.parse_failure, kxlog::NamedErr("error", err));
    err = sendError(Ctx(), log, step.action, err, {id});
  }
  // The text comes from the table and not from a literal at this place, so fmt::runtime is needed
  // to format with it.
  if (err) return kxerr::Wrap(err, fmt::format(fmt::runtime(step.wrap), kxfmt::Quote(id.String())));
  if (!pending) {
    log.Debug("resource bootstrap was skipped");
    return {};
  }
  // Runs outside the marking transaction. Each start inserts its entry in the active table as
  // usual, so these requests can be cancelled by a deletion like any other.
  switch (kind) {
    case 0:
      // Each action writes its own outcome, errors included, to the resource; the bootstrap itself went well.
      (void)getBinary(bin.ID(), bin.Registry(), bin.RawPackage());
      break;
    case 1:
      // As above: the outcome is on the resource.
      (void)getPackage(get.ID(), get.Registry(), get.RawPackage(), get.Descriptor());
      break;
    default:
      // As above: the outcome is on the resource.
      (void)installPackage(install);
      break;
  }
  return {};
}

}  // namespace orvane::packagectl::softctl
