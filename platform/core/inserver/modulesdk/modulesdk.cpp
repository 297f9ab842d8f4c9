/*
 * Brings a controller up and then drives it. Init registers or updates it and loads
 * controller_info_ first, because the migrations that follow keep their progress in the metadata
 * of the resource named there; restore comes last. Run then feeds notifications to the
 * controller's handler until the loop ends. Failures take two routes: registration, lookup and
 * listing problems end the process through detail::die, while migration errors and a context that
 * ends during restore go back to the caller. Conflicts are retried with a backoff in both phases,
 * with a limit for migrations and none for restore.
 */
#include "platform/core/inserver/modulesdk/modulesdk.h"

#include <pthread.h>

#include <utility>

#include "platform/core/inserver/modulesdk/die.h"
#include "platform/db/codec.h"
#include "platform/db/storage.h"
#include "platform/interfaces/ikv/ikv.h"
#include "qxapiproto/resource_types.pb.h"
#include "util/kxbackoff/kxbackoff.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::core::inserver::modulesdk {
namespace {

namespace itx = interfaces::itx;

// Each retryConflicts call has this budget to itself: a migration may use up to 500 tries, and
// recording its number afterwards may use another 500.
constexpr int kMigrationAttempts = 500;

db::Encoded migrationKey() {
  return db::Encoded(
      db::ByteView(reinterpret_cast<const uint8_t*>(kMigrationKey.data()), kMigrationKey.size()));
}

// Ends tx on every way out; a Discard after a Commit does nothing.
struct DiscardOnExit {
  // Held by reference, so the guard has to be declared after the transaction it watches: locals
  // are destroyed in reverse order, and Discard then runs while the transaction still exists.
  itx::Tx& tx;
  ~DiscardOnExit() { tx.Discard(); }
};

// The conflict retry of the migrations: a conflict sleeps the next delay and
// tries again, anything else is returned at once; after the last conflict
// the result is that conflict wrapped "conflict limit in module migration".
kxerr::Error retryConflicts(const SleepFunc& sleep,
                            const std::function<kxerr::Error(int attempt)>& action) {
  auto backoff =
      kxbackoff::Factor(std::chrono::milliseconds(10), std::chrono::milliseconds(100), 1.3, 0.2);
  kxerr::Error last;
  for (int attempt = 1; attempt <= kMigrationAttempts; ++attempt) {
    last = action(attempt);
    // Success leaves here too, since an empty error is not a conflict.
    if (!kxerr::Is(last, db::ErrConflict)) return last;
    sleep(backoff->Delay());
  }
  return kxerr::Wrap(last, "conflict limit in module migration");
}

// Runs fn on the metadata store of the controller's resource (duplicates
// resolved) in a transaction of its own, discarded on every way out.
kxerr::Error withMigrationStore(
    interfaces::iplatform::Platform& platform, const kxctx::Context& ctx, std::string_view name,
    bool writable, model::ResourceID rid,
    const std::function<kxerr::Error(itx::Tx&, interfaces::ikv::Storage&)>& fn) {
  auto tx = platform.NewTx(ctx, {.name = name, .writable = writable, .formatted_errors = true});
  if (!tx) return tx.error();
  DiscardOnExit guard{**tx};
  auto md = (*tx)->ResourceMetadata(rid, {.ResolveDuplicates = true});
  if (!md) return md.error();
  // Committing is left to fn: if it returns without a commit, the guard drops whatever it wrote.
  return fn(**tx, **md);
}

}  // namespace

ModuleController::ModuleController(std::shared_ptr<IModuleController> c,
                                   interfaces::iplatform::Platform& platform, SleepFunc sleep)
    : c_(std::move(c)), platform_(platform), sleep_(std::move(sleep)) {}

std::unique_ptr<ModuleController> NewModuleController(std::shared_ptr<IModuleController> c,
                                                      interfaces::iplatform::Platform& platform,
                                                      SleepFunc sleep) {
  // Taken before the move below, which leaves c empty. The controller itself stays alive because
  // mc shares its ownership.
  auto* raw = c.get();
  auto mc = std::make_unique<ModuleController>(std::move(c), platform, std::move(sleep));
  raw->SetModuleController(mc.get());
  return mc;
}

kxerr::Error ModuleController::Init(const kxctx::Context& ctx) {
  const kxlog::Logger logger = c_->Logger();
  const model::ControllerType type = c_->Type();

  auto exists = platform_.ControllerExists(ctx, type);
  if (!exists)
    detail::die(logger, "failed to check for module controller registration",
                kxlog::Err(exists.error()));
  kxerr::Error regErr;
  // An existing registration is refreshed with the current filters and schemas, so a change to
  // either reaches the platform on the next start. Both branches leave their failure in regErr for
  // the one check below.
  if (*exists) {
    logger.Debug("controller already is registered in platform, updating");
    regErr = platform_.ControllerUpdate(ctx, type, c_->Filters(), c_->Schemas());
  } else {
    logger.Debug("controller not exists in platform, registering");
    auto reg = platform_.RegisterController(ctx, type, c_->Filters(), c_->Schemas());
    if (!reg) regErr = reg.error();
  }
  if (regErr) detail::die(logger, "failed to register module controller", kxlog::Err(regErr));

  // Read back after either branch, since neither of them keeps the ID and the subscription; the
  // migrations, ControllerInfo() and SubscriptionID() depend on this copy.
  auto info = platform_.GetController(ctx, type);
  if (!info) detail::die(logger, "failed to load module controller info", kxlog::Err(info.error()));
  controller_info_ = *info;
  logger.Debug("controller info", kxlog::Uint64("controllerID", controller_info_.ID.Uint64()),
               kxlog::Uint64("subscriptionID", controller_info_.SubscriptionID.Uint64()));

  if (dynamic_cast<IModuleMigrator*>(c_.get()) != nullptr) {
    if (auto err = applyMigrations(ctx, logger)) {
      return kxerr::Wrap(kxerr::Wrap(err, "failed to apply module migrations"),
                         "failed to initialize core module");
    }
  }
  if (auto err = restore(ctx, logger, !*exists)) {
    return kxerr::Wrap(kxerr::Wrap(err, "failed to restore controller state"),
                       "failed to initialize core module");
  }
  return {};
}

kxerr::Error ModuleController::applyMigrations(const kxctx::Context& ctx,
                                               const kxlog::Logger& logger) {
  const std::vector<ModuleMigration> migrations = dynamic_cast<IModuleMigrator&>(*c_).Migrations();
  const model::ResourceID controllerRID = controller_info_.ID.ResourceID();

  // Stays 0 when the key is missing, which makes the loop below begin with migration 1.
  int32_t applied = 0;
  kxerr::Error readErr = withMigrationStore(
      platform_, ctx, "modulesdk.migrations", false, controllerRID,
      [&](itx::Tx& tx, interfaces::ikv::Storage& md) -> kxerr::Error {
        db::Int32 stored;
        auto found = md.GetValueIfExists(migrationKey(),
                                         [&](db::ByteView b) { return stored.UnmarshalBinary(b); });
        if (!found) return found.error();
        if (*found) applied = stored.value;
        // Nothing was written: the read-only commit's result tells nothing.
        (void)tx.Commit();
        return {};
      });
  if (readErr) return readErr;

  const auto count = static_cast<int64_t>(migrations.size());
  // With 3 migrations in the list and 5 recorded, the start is refused before any migration runs.
  // Equal numbers pass, and the loop then has nothing to do.
  if (count < applied) {
    return kxerr::Newf(
        "module has {} migrations, but last applied migration is {}. It seems you try to "
        "downgrade orvane version",
        count, applied);
  }
  const int32_t from = applied;
  // Indexes count from 0 and migration numbers from 1, so the recorded number is also the index of
  // the next migration. With 2 recorded and a list of 4, the loop runs indexes 2 and 3 as
  // migrations 3 and 4. Elements must therefore keep their positions: removing or reordering old
  // ones would change which migrations count as applied.
  for (int64_t i = applied; i < count; ++i) {
    const auto number = static_cast<int32_t>(i + 1);
    logger.Info("applying core module migration", kxlog::Int("migration", number));
    kxerr::Error err = retryConflicts(sleep_, [&](int attempt) {
      return migrations[i](
          ctx, logger.With(kxlog::Int("migration", number), kxlog::Int("attempt", attempt)),
          controller_info_);
    });
    if (err) {
      logger.Error("failed to apply core module migration", kxlog::Int("migration", number),
                   kxlog::Err(err));
      return err;
    }
    logger.Debug("migration applied, updating controller metadata",
                 kxlog::Int("migration", number));
    // The number is written only after the migration has succeeded, in a separate transaction. If
    // this write fails or the process stops in between, the next start reads the old number and
    // runs the same migration again, so a migration has to tolerate being repeated. Each try opens
    // a new transaction, because withMigrationStore is called inside the retried action.
    err = retryConflicts(sleep_, [&](int) {
      return withMigrationStore(platform_, ctx, "modulesdk.migrations.update", true, controllerRID,
                                [&](itx::Tx& tx, interfaces::ikv::Storage& md) -> kxerr::Error {
                                  db::Int32 value;
                                  value.value = number;
                                  if (auto serr = md.SetValue(migrationKey(), value)) return serr;
                                  return tx.Commit();
                                });
    });
    if (err) return err;
    applied = number;
  }
  if (applied == from) {
    logger.Info("new new core module migrations found", kxlog::Int("migrationVersion", from));
  } else {
    logger.Info("core module migrations are applied", kxlog::Int("migratedFromVersion", from),
                kxlog::Int("migratedToVersion", applied),
                kxlog::Int("migrationsApplied", applied - from));
  }
  return {};
}

kxerr::Error ModuleController::restore(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                       bool firstRegistration) {
  auto tx = platform_.NewTx(ctx, {.name = "bootstrap"});
  if (!tx)
    detail::die(logger, "failed to create transaction for module state restore",
                kxlog::Err(tx.error()));
  // This function does not commit: the transaction is there for the restore steps to read through,
  // and it is dropped once they are done, whatever the result.
  DiscardOnExit guard{**tx};
  return RestoreState(ctx, **tx, logger.Named("bootstrap"), firstRegistration,
                      c_->Bootstrap().restore, sleep_);
}

kxerr::Error ModuleController::Run(const kxctx::Context& ctx) {
  // Linux accepts thread names of at most 15 characters plus the terminator and rejects longer
  // ones instead of cutting them. The prefix takes 4, so the first 11 characters of the type
  // remain.
  pthread_setname_np(pthread_self(), ("mod-" + c_->Type().String()).substr(0, 15).c_str());
  auto* starter = dynamic_cast<IModuleStarter*>(c_.get());
  if (starter != nullptr) starter->Start(ctx);
  // Handlers is asked for here, after Init, so the controller can build its config from the
  // subscription that Init loaded. The call holds this thread until the loop ends.
  ProcessNotifications(
      ctx, c_->Logger().Named("loop"),
      [this](const kxctx::Context& c, model::SubscriptionID id, int max) {
        return platform_.GetNotifications(c, id, max);
      },
      c_->Handlers(), sleep_);
  if (starter != nullptr) starter->Wait();
  return {};
}

kxerr::Error RestoreState(const kxctx::Context& ctx, interfaces::itx::Tx& tx,
                          const kxlog::Logger& logger, bool firstRegistration,
                          const std::vector<RestoreResourceConfig>& restore,
                          const SleepFunc& sleep) {
  for (const RestoreResourceConfig& cfg : restore) {
    auto seq = tx.ListResourcesByType(model::ResourceFilterOf(cfg.Type), cfg.list_options);
    if (!seq)
      detail::die(logger, "failed to list resources to restore module state",
                  kxlog::Err(seq.error()));
    // The listing callback can only answer whether to go on, so an error that ends the restore is
    // carried out through this variable.
    kxerr::Error stopped;
    (*seq)([&](const model::ResourceInfo& info, const kxerr::Error& listErr) {
      if (listErr)
        detail::die(logger, "failed to list resources to restore module state",
                    kxlog::Err(listErr));
      // No limit on conflicts here: no restore step writes, so a conflict
      // can only come from a step that reads what another start changes.
      auto backoff = kxbackoff::Factor(std::chrono::milliseconds(10),
                                       std::chrono::milliseconds(100), 1.1, 0.3);
      int conflicts = 0;
      // Retries repeat the step for the same resource in the same transaction. Since only a
      // conflict comes round again, attempt is conflicts plus one: the third try logs attempt 3
      // and conflicts 2.
      for (int attempt = 1;; ++attempt) {
        const kxlog::Logger l =
            logger.With(kxlog::String("resourceID", info.ID().String()),
                        kxlog::String("resourceType", info.Type().String()),
                        kxlog::Int("attempt", attempt), kxlog::Int("conflicts", conflicts));
        kxerr::Error err = cfg.process(ctx, tx, firstRegistration, info.ID(), info);
        if (!err) return true;
        if (kxerr::Is(err, kxctx::Canceled)) {
          l.Debug("restore context canceled", kxlog::Err(err));
        } else if (kxerr::Is(err, kxctx::DeadlineExceeded)) {
          l.Error("failed to restore module state from resource", kxlog::Err(err));
        } else if (kxerr::Is(err, db::ErrConflict)) {
          l.Debug("failed to restore module state from resource", kxlog::Err(err));
          sleep(backoff->Delay());
          ++conflicts;
          continue;
        } else {
          detail::die(l, "failed to restore module state from resource", kxlog::Err(err));
        }
        // Only a cancelled or timed-out context gets here: conflicts went back to the top of the
        // loop, and other errors ended the process in die.
        stopped = kxerr::Wrapf(err, "restore module state from resource {} ({})",
                               kxfmt::Quote(info.Type().String()), info.ID().String());
        return false;
      }
    });
    if (stopped) return stopped;
  }
  return {};
}

}  // namespace orvane::core::inserver::modulesdk
