/*
 * Sets up the File/Manager controller: which resource events it listens to, which schemas it
 * publishes, and which resources it keeps in the platform while it runs. The constructor registers
 * a named filter per request type, and HandleNotification logs an arriving notification and
 * dispatches it under an idle limit. After registration AfterRegister writes the main
 * configuration and then brings the LS provider in line with the passive storages; OnStop takes
 * the configuration away again. The platform writes run in transactions that are retried as a
 * whole, each attempt under the request timeout.
 */
#include "controllers/datactl/manager/controller_impl.h"

#include <fmt/format.h>

#include <algorithm>

#include "controllers/datactl/shared/mainconfig.h"
#include "controllers/datactl/shared/schemas.h"
#include "qxapi/kinds/blob_copy.h"
#include "qxapi/kinds/blob_requests.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/compute.h"
#include "qxapi/kinds/listing.h"
#include "qxapi/qxapi/logfield/logfield.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"

namespace orvane::datactl::manager {
namespace {

// Assigning through the ResourceFilter base sets only the type part of the filter; events then
// switches on the wanted event flags and leaves the others at their defaults.
qxapi::NotificationFilter filterOf(const qxapi::ResourceType& type,
                                   const std::function<void(qxapi::EventFilter&)>& events) {
  qxapi::NotificationFilter f;
  static_cast<qxapi::ResourceFilter&>(f) = type.Filter();
  events(f);
  return f;
}

void ready(qxapi::EventFilter& e) { e.ResourceReady = true; }

// One type per configured storage, whatever its mode, because the storage ID is part of the type.
std::vector<qxapi::ResourceType> materializeTypes(const cfg::MainConfig& m) {
  std::vector<qxapi::ResourceType> out;
  for (const auto& [id, meta] : m.Storages) out.push_back(kinds::BlobMaterializeV1Type(id));
  return out;
}

std::string describe(const Config& c) {
  return fmt::format("Ctl: {}, M: {}", c.common.String(), c.service.MarshalJSON());
}

qxapi::TryActionOpts retryOpts(const cfg::Common& ctl) {
  qxapi::TryActionOpts o;
  o.Retry = {ctl.Retry->Limit, ctl.Retry->Delay, ctl.Retry->Jitter};
  return o;
}

// The members of from that to lacks, in from's order.
std::vector<std::string> missingFrom(const std::vector<std::string>& from, const std::vector<std::string>& to) {
  // With from {a, b} and to {b, c} the result is {a}; with the arguments swapped it is {c}.
  // initLSProvider uses both directions to find what to remove and what to add.
  std::vector<std::string> out;
  for (const auto& s : from)
    if (std::find(to.begin(), to.end(), s) == to.end()) out.push_back(s);
  return out;
}

}  // namespace

kx::Result<std::shared_ptr<ctlsdk::IBasicController>> New(const ctlsdk::ControllerEnv& env, Config config) {
  return ctlsdk::MakeController<Controller>(env, std::move(config));
}

// The base class reads config before it is moved into cfg_. After the move only cfg_ holds the
// settings, so materialize_types_ is built from cfg_ and cfg_ must be declared ahead of it.
Controller::Controller(const ctlsdk::ControllerEnv& env, Config config)
    : ctlsdk::BaseController(ctlsdk::OptionsOf(env, std::string(kControllerType), env.Logger.Named("main-ctl"),
                                               config.common.Timeouts, config.common.Retry, "File/Manager")),
      cfg_(std::move(config)),
      logger_(BaseController::Logger()),
      qx_(env.Client),
      materialize_types_(materializeTypes(cfg_.service)) {
  logger_.Debug("controller configuration", kxlog::String("config", describe(cfg_)));
  // The names are keys: HandleNotification looks a notification's FilterName up among the filters
  // and in entry_messages_, so a renamed filter needs its message renamed too. Most filters fire
  // when the resource is ready; blobDataLost fires on a field error, and manageStream also on
  // duplicates and errors.
  const std::pair<const char*, qxapi::NotificationFilter> fixed[] = {
      {"storageSpaceRequest", filterOf(kinds::StorageSpaceRequestV1Type(""), ready)},
      {"workdirCreate", filterOf({"WorkdirCreate", "1"}, ready)},
      {"workdirCreateV2", filterOf({"WorkdirCreate", "2"}, ready)},
      {"workdirFill", filterOf({"WorkdirFill", "1"}, ready)},
      {"workdirSave", filterOf({"WorkdirSave", "1"}, ready)},
      {"blobDataLost", filterOf({"Blob", "1"}, [](auto& e) { e.FieldGotError = true; })},
      {"convertStorageBlob", filterOf({"StorageBlobConvert", "1"}, ready)},
      {"blobImportInternal", filterOf({"BlobImportInternal", "1"}, ready)},
      {"blobImportExternal", filterOf({"BlobImportExternal", "1"}, ready)},
      {"blobDownload", filterOf({"BlobDownload", "2"}, ready)},
      {"blobUpload", filterOf({"BlobUpload", "1"}, ready)},
      {"manageStream", filterOf({"StreamManager", "2"},
                                [](auto& e) { e.ResourceReady = e.ResourceDuplicate = e.ResourceError = true; })},
      {"createStream", filterOf({"CreateStream", "2"}, ready)},
  };
  for (const auto& [name, f] : fixed) Routes().Filter(name, f);
  // Storage-dependent filters are named by type, as Name:Version, so two storages cannot share a
  // filter or its message.
  for (const auto& t : materialize_types_) {
    Routes().Filter(t.Name + ":" + t.Version, filterOf(t, ready));
    entry_messages_[t.Name + ":" + t.Version] = "new blob materialize request";
  }
  // blobDataLost has no entry here because HandleNotification logs it itself, as a warning.
  const std::pair<const char*, const char*> messages[] = {
      {"storageSpaceRequest", "new storage space request"},
      {"workdirCreate", "create working directory v1"},
      {"workdirCreateV2", "create working directory v2"},
      {"workdirFill", "new workdir fill request"},
      {"workdirSave", "new workdir save request"},
      {"convertStorageBlob", "new storage blob convert request"},
      {"blobImportInternal", "new import internal request"},
      {"blobImportExternal", "new import external request"},
      {"blobDownload", "new blob download request"},
      {"blobUpload", "new blob upload request"},
      {"manageStream", "stream manager is ready to switch the stream"},
      {"createStream", "create stream for working directory"},
  };
  for (const auto& [name, msg] : messages) entry_messages_[name] = msg;
  addRoutes();
}

kxerr::Error Controller::HandleNotification(const kxctx::Context& ctx, const kxlog::Logger& log,
                                            const qxapi::Notification& n) {
  // The manager serves no deletion (it has no deletion route): the resource
  // is gone, so the routes only acknowledge it, without an entry record.
  if (!n.ResourceDeleted && Routes().Filters().contains(n.FilterName)) {
    if (n.FilterName == "blobDataLost") {
      log.Warn("blob data was lost in attached storage");
    } else if (auto it = entry_messages_.find(n.FilterName); it != entry_messages_.end()) {
      log.Info(it->second);
    }
  }
  // The request limit cuts a handling that gets no answers for that long: one
  // that goes on getting them (a save of many files) is not stuck.
  kxctx::IdleTimeout limit = kxctx::WithIdleTimeout(ctx, cfg_.common.Timeouts->Request);
  kxerr::Error err = Dispatch(limit.ctx, log, n);
  // Called once Dispatch has returned, so nothing a handler leaves running may depend on
  // limit.ctx.
  limit.cancel();
  return err;
}

// Shuts down here because the members of this class are already destroyed when the base destructor
// runs.
Controller::~Controller() { Shutdown(); }

// Combines the fixed schemas with those that depend on the configuration: the import schema of the
// upload manager's storage, a materialize schema and the shared schemas for each storage, and one
// copy schema for each configured transfer direction.
std::vector<qxapi::ResourceSchema> Controller::Schemas() {
  std::vector<qxapi::ResourceSchema> out = {
      *kinds::WorkdirV1Schema,
      kinds::StorageSpaceRequestV1Schema(""),
      *kinds::WorkdirCreateV1Schema,
      *kinds::WorkdirCreateV2Schema,
      *kinds::WorkdirFillV1Schema,
      *kinds::WorkdirSaveV1Schema,
      *kinds::StorageBlobConvertV1Schema,
      *kinds::BlobImportInternalV1Schema,
      *kinds::BlobImportExternalV1Schema,
      *kinds::BlobDownloadV2Schema,
      *kinds::BlobUploadV1Schema,
      *kinds::CreateStreamV2Schema,
      *kinds::StreamManagerV2Schema,
      *kinds::BlobV1Schema,
      kinds::BlobImportExternalStorageV1Schema(cfg_.service.UploadManager),
  };
  for (const auto& [id, meta] : cfg_.service.Storages) {
    out.push_back(kinds::BlobMaterializeV1Schema(id));
    // StorageSchemas returns a temporary vector that lives as long as the loop, so its elements
    // can be moved out.
    for (auto& s : shared::StorageSchemas(id)) out.push_back(std::move(s));
  }
  for (const auto& t : cfg_.service.Transfers) out.push_back(kinds::BlobCopyV1Schema(t.From, t.To));
  return out;
}

// Bounds one attempt by the request timeout. The caller must call the returned cancel on every
// path, early returns included.
std::pair<kxctx::Context, kxctx::CancelFunc> Controller::requestCtx(const kxctx::Context& parent) const {
  return kxctx::WithTimeout(parent, cfg_.common.Timeouts->Request);
}

// Runs after registration because both steps attach resources to this controller's own ID. They
// are retried separately, so trouble with the LS provider does not write the configuration again,
// and a configuration that cannot be written ends the start before the provider is touched.
kxerr::Error Controller::AfterRegister(const kxctx::Context& ctx) {
  const qxapi::ResourceID owner(Info().ID);
  kxerr::Error err = qxapi::TryAction(ctx, retryOpts(cfg_.common), [&](const kxctx::Context& actx, int) {
    auto [rctx, cancel] = requestCtx(actx);
    kxerr::Error e = shared::CreateMainConfigResource(rctx, *qx_, owner, cfg_.service);
    cancel();
    return e;
  });
  if (err) {
    logger_.Error("failed to update main configuration in Platform", kxlog::Err(err));
    return err;
  }
  return qxapi::TryAction(ctx, retryOpts(cfg_.common),
                          [&](const kxctx::Context& actx, int attempt) { return initLSProvider(actx, attempt); });
}

// Finds or creates the provider and changes its storage fields to match the configuration, all in
// one transaction. A retried attempt opens a new transaction and compares again from what is
// stored, so nothing carries over from a failed one.
kxerr::Error Controller::initLSProvider(const kxctx::Context& ctx, int attempt) {
  auto [rctx, cancel] = requestCtx(ctx);
  kxlog::Logger log = logger_.With(kxlog::Int("attempt", attempt));
  auto opened = qxapi::OpenTransaction(rctx, *qx_, "InitLsProvider", true);
  if (!opened) {
    const kxerr::Error err = opened.error();
    log.Error("failed to open transaction for LS provider init", kxlog::Err(err));
    cancel();
    return err;
  }
  auto [tx, txID] = std::move(*opened);
  log = log.With(qxapi::logfield::Hex("tx_id", txID));
  // The work sits in a lambda so that each of its returns, early or not, passes through the
  // Discard and the cancel below.
  auto result = [&, &tx = tx]() -> kxerr::Error {
    auto found = kinds::FindLsProviderV1(*tx);
    if (!found) {
      log.Error("failed to find existing LS provider resource", kxlog::Err(found.error()));
      return found.error();
    }
    kinds::LsProviderV1 provider;
    // Two levels: the outer result is a failed lookup, handled above, and an empty inner value
    // means that no provider exists yet.
    if (*found) {
      provider = std::move(**found);
    } else {
      auto made = kinds::CreateLsProviderV1(*tx, {});
      if (!made) {
        log.Error("failed to create LS provider resource", kxlog::Err(made.error()));
        return made.error();
      }
      provider = std::move(*made);
      tx->ResourceNameSet(std::string(kLsProviderName), provider.ID());
      // The new provider is attached to the controller's resource in the transaction that creates
      // it, so neither the provider nor the field is ever stored alone.
      const qxapi::FieldID field = qxapi::ResourceID(Info().ID).FieldID(std::string(kLsProviderField));
      tx->CreateField(field, qxapi::FieldTypeDynamic);
      tx->SetFieldToResource(field, provider.ID());
    }
    // Only passive storages belong to the provider. If it has {a, b} and the configuration has {b,
    // c} passive, the field of a is removed, c gets a new LS storage, and b keeps its resource
    // untouched. With no difference both loops do nothing.
    std::vector<std::string> old_list, new_list;
    for (const auto& s : provider.Storages) old_list.push_back(s.StorageID);
    for (const auto& [id, meta] : cfg_.service.Storages)
      if (cfg::IsPassive(meta.Mode)) new_list.push_back(id);
    for (const auto& id : missingFrom(old_list, new_list))
      tx->RemoveField(provider.StorageFieldID(id));
    for (const auto& id : missingFrom(new_list, old_list)) {
      auto ls = kinds::CreateLsStorageV1(*tx, id);
      if (!ls) {
        log.Error("failed to create storage LS resource", kxlog::Err(ls.error()));
        // Returning here leaves the removals and creations made so far uncommitted, so the stored
        // list stays as it was.
        return kxerr::Wrap(ls.error(), "failed to create storage LS resource");
      }
      const qxapi::FieldID field = provider.StorageFieldID(id);
      tx->CreateField(field, qxapi::FieldTypeDynamic);
      tx->SetFieldToResource(field, ls->ID());
    }
    return tx->Commit();
  }();
  // Reached after a commit as well as after a failure; in the failure case it drops the open
  // changes.
  tx->Discard();
  cancel();
  return result;
}

// Returns no error whatever happens, so a configuration that cannot be removed is logged but does
// not fail the stop.
kxerr::Error Controller::OnStop(const kxerr::Error& cause) {
  if (cause) {
    logger_.Info("stopping File/Manager module", kxlog::NamedErr("cause", cause));
  } else {
    logger_.Info("stopping File/Manager module");
  }
  // On a context of its own: the stop has cancelled the state's already.
  kxerr::Error err = qxapi::TryAction(kxctx::Context::Background(), retryOpts(cfg_.common),
                                      [this](const kxctx::Context& ctx, int attempt) {
                                        return removeMainConfig(ctx, attempt);
                                      });
  if (err) logger_.Error("failed to remove main configuration resource from Orvane", kxlog::Err(err));
  return {};
}

// Removes the configuration field from the controller's resource. OnStop passes a background
// context, so the request timeout taken here is what bounds each attempt.
kxerr::Error Controller::removeMainConfig(const kxctx::Context& ctx, int attempt) {
  kxlog::Logger log = logger_.With(kxlog::Int("attempt", attempt));
  auto [rctx, cancel] = requestCtx(ctx);
  auto opened = qxapi::OpenTransaction(rctx, *qx_, "DeleteMainConfig", true);
  if (!opened) {
    const kxerr::Error err = opened.error();
    cancel();
    return err;
  }
  auto [tx, txID] = std::move(*opened);
  log = log.With(qxapi::logfield::Hex("tx_id", txID));
  const qxapi::FieldID field = qxapi::ResourceID(Info().ID).FieldID(std::string(shared::kMainConfigField));
  tx->ResetField(field);
  tx->RemoveField(field);
  kxerr::Error err = tx->Commit();
  tx->Discard();
  cancel();
  return err;
}

}  // namespace orvane::datactl::manager
