// The get-field controller object and the records it reads, shared by the
// files of the package: getfield.cpp (json/getField and the reporting),
// createmap.cpp (json/createMap), watch.cpp (watch subscriptions and their
// listeners) and migration.cpp (the one migration). Internal to the package.
//
// Thread safety: the main handlers run on the kit's Run thread, the watch
// handlers on the dispatcher thread, one at a time (concurrency_limiter_);
// the two may meet, each in its own engine transaction. The listener table
// and the start gate guard themselves.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/inserver/getfield/getfield.h"
#include "platform/core/inserver/modulesdk/modulesdk.h"
#include "platform/interfaces/iplatform/iplatform.h"
#include "platform/interfaces/itx/itx.h"
#include "platform/model/field_info.h"
#include "platform/model/ids.h"
#include "platform/model/kinds.h"
#include "platform/model/notifications.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"
#include "util/kxmaps/lockable.h"

namespace orvane::core::inserver::getfield {

namespace itx = interfaces::itx;

inline constexpr std::string_view kControllerType = "get-field";
inline constexpr std::string_view kResourceField = "resource";
inline constexpr std::string_view kResultField = "result";
// The watcher's reference to its watch subscription; the same name for both
// kinds.
inline constexpr std::string_view kSubscriptionField = "watch/get-field/subscription";
// The watcher's record of the watch subscription that the controller made
// for it (a key the API refuses to clients): the only one it listens to.
inline constexpr std::string_view kOwnSubscriptionKey = "internal/get-field/watch-subscription";
inline constexpr std::string_view kGetFieldWatchFilterPrefix = "watch/get-field";
inline constexpr std::string_view kCreateMapWatchFilterPrefix = "watch/create-map";
inline constexpr std::string_view kGetFieldPayloadKey = "get-field/WatchSettings";
inline constexpr std::string_view kCreateMapPayloadKey = "create-map/WatchSettings";
// A field name is stored with a 2-byte length: a longer name can match no
// field.
inline constexpr size_t kMaxFieldNameSize = 65535;

// The data of a json/getField.
struct WatchFieldSettings {
  std::string field_name;
  model::FieldType field_type;
};

// The data of a json/createMap.
struct WatchPrefixSettings {
  std::string prefix_name;
  model::FieldType field_type;
};

// The payload of a getField's watch filter: the getField, then its settings.
struct WatchFieldPayload : WatchFieldSettings {
  uint64_t get_field_id = 0;
};

// The payload of a createMap's watch filter.
struct WatchPrefixPayload : WatchPrefixSettings {
  uint64_t create_map_id = 0;
};

// The controller's view of one json/getField. Fields are zero when the
// reading stopped before them.
struct GetField {
  model::ResourceID id;
  model::ResourceKind kind;  // unknown when deleted
  bool is_deleted = false;
  model::FieldInfo watch;         // "resource"
  model::FieldInfo result;        // "result"
  model::FieldInfo subscription;  // kSubscriptionField; zero when absent
  WatchFieldSettings watch_settings;
};

// The controller's view of one json/createMap.
struct CreateMap {
  model::ResourceID id;
  bool is_deleted = false;
  model::FieldInfo watch;
  model::FieldInfo result;
  model::FieldInfo subscription;
  WatchPrefixSettings watch_settings;
};

kx::Result<GetField> getGetField(itx::Tx& tx, model::ResourceID id);
kx::Result<CreateMap> getCreateMap(itx::Tx& tx, model::ResourceID id);
kx::Result<WatchFieldPayload> getWatchFieldPayload(
    const std::optional<model::FilterPayload>& payload);
kx::Result<WatchPrefixPayload> getWatchPrefixPayload(
    const std::optional<model::FilterPayload>& payload);
kx::Result<std::string> encodeWatchFieldPayload(const WatchFieldPayload& p);
kx::Result<std::string> encodeWatchPrefixPayload(const WatchPrefixPayload& p);

// The reporting shared by both kinds. A notification, when given, is
// acknowledged in the commit that reports.
[[nodiscard]] kxerr::Error sendErrorMessage(itx::Tx& tx, const kxlog::Logger& logger,
                                            model::ResourceID rid, const std::string& message,
                                            const model::Notification* n);
[[nodiscard]] kxerr::Error sendError(itx::Tx& tx, const kxlog::Logger& logger,
                                     model::ResourceID rid, model::ResourceID errID,
                                     const model::Notification* n);
[[nodiscard]] kxerr::Error setErrorToResource(itx::Tx& tx, const kxlog::Logger& logger,
                                              model::ResourceID rid, model::ResourceID errID);
[[nodiscard]] kxerr::Error setErrorToOutputs(itx::Tx& tx, const kxlog::Logger& logger,
                                             model::ResourceID rid, model::ResourceID errID);
[[nodiscard]] kxerr::Error ackAndCommit(itx::Tx& tx, const model::Notification* n);
bool isValueOfFieldChanged(std::string_view name, const model::Notification* n);
// Ends tx on every way out; a Discard after a Commit does nothing.
struct DiscardOnExit {
  itx::Tx& tx;
  ~DiscardOnExit() { tx.Discard(); }
};

// The handler's logger with the fields of the notification.
kxlog::Logger withNotificationFields(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                     const model::Notification& n);
std::string notFoundMessage(model::FieldType t, const std::string& name, model::ResourceID target,
                            const model::ResourceType& targetType);
std::string unwatchableMessage(model::FieldType t);
// Logs and returns the error of a notification with none of the events
// the handler serves.
kxerr::Error unexpectedEvent(const kxlog::Logger& logger, const model::Notification& n);

// Whether the resource can still get fields of type t: inputs (Input,
// Service) or outputs (Output) not locked.
bool canStillGetField(bool inputsLocked, bool outputsLocked, model::FieldType t);
// Only Input, Output and Service fields are served.
bool isWatchableType(model::FieldType t);
// The report for a watched name that no field can have or that no watch
// filter can carry; empty when the name is fine. kind is "field" or
// "prefix".
std::string nameTooLongMessage(std::string_view kind, std::string_view name);

// Closed once, by the listener's end; whoever stops a listener waits here.
class DoneSignal {
 public:
  void Close();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
};

// One running listener in the table.
struct activeListener {
  kxctx::CancelFunc stop;
  std::shared_ptr<DoneSignal> done;  // empty for the empty entry
  std::string id;                    // the listener's short identity text
};

// What one migration batch did: done when nothing is left behind last, the
// last resource it handled.
struct BatchResult {
  bool done = false;
  model::ResourceID last;
  kxerr::Error err;
};

class Dispatcher;
class WatchListener;

class Controller final : public modulesdk::IModuleController,
                         public modulesdk::IModuleMigrator,
                         public modulesdk::IModuleStarter {
 public:
  Controller(interfaces::iplatform::Platform& platform, Config config);
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  modulesdk::RestoreStateConfig Bootstrap() override;
  interfaces::iplatform::Filters Filters() override;
  modulesdk::ProcessNotificationsConfig Handlers() override;
  kxlog::Logger Logger() override { return config_.logger; }
  interfaces::iplatform::Schemas Schemas() override;
  void SetModuleController(modulesdk::ModuleController* mc) override { ctl_ = mc; }
  model::ControllerType Type() override {
    return model::ControllerType(std::string(kControllerType));
  }
  std::vector<modulesdk::ModuleMigration> Migrations() override;
  // Opens the start gate: listeners registered before read from now on.
  void Start(const kxctx::Context& ctx) override;
  // Returns once every listener has ended.
  void Wait() override;

 private:
  friend class WatchListener;

  // Main notifications.
  kxerr::Error processMainNotification(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                       const model::Notification& n);
  kxerr::Error processGetFieldNotification(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                           const model::Notification& n);
  kxerr::Error processGetFieldReady(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                    model::ResourceID getFieldID, const model::Notification* n);
  kxerr::Error processGetFieldResourceSet(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                          model::ResourceID getFieldID,
                                          const model::Notification* n);
  kxerr::Error processGetFieldDeleted(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                      const model::Notification& n);
  // Both kinds' deletion: the listener stopped, then the notification
  // acknowledged in txName.
  kxerr::Error processWatcherDeleted(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                     const model::Notification& n, std::string_view txName);
  kxerr::Error startWatchingGetFieldTarget(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                           itx::Tx& tx, model::ResourceID getFieldID,
                                           const model::Notification* n, const GetField& gf);
  // The target's field fieldName was read: serves the getField by the result.
  kxerr::Error serveGetFieldTarget(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                   itx::Tx& tx, model::ResourceID getFieldID,
                                   const model::Notification* n, const GetField& gf, bool ready);
  kxerr::Error processGetFieldWatchedResource(const kxctx::Context& ctx,
                                              const kxlog::Logger& logger,
                                              const model::Notification& n);
  kxerr::Error sendGetFieldResult(itx::Tx& tx, const kxlog::Logger& logger,
                                  model::ResourceID getFieldID, model::FieldType desired,
                                  const model::Notification* n, const model::FieldInfo& watched);

  kxerr::Error processCreateMapNotification(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                            const model::Notification& n);
  kxerr::Error processCreateMapResourceSet(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                           model::ResourceID createMapID,
                                           const model::Notification* n);
  kxerr::Error processCreateMapDeleted(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                       const model::Notification& n);
  kxerr::Error startWatchingCreateMapTarget(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                            itx::Tx& tx, model::ResourceID mapID,
                                            const model::Notification* n, const CreateMap& cm);
  kxerr::Error processCreateMapWatchedResource(const kxctx::Context& ctx,
                                               const kxlog::Logger& logger,
                                               const model::Notification& n);
  kxerr::Error mirrorFieldToMap(itx::Tx& tx, const kxlog::Logger& logger,
                                const model::FieldID& source, model::FieldType sourceType,
                                model::ResourceID mapID, const WatchPrefixSettings& settings);

  // Watch subscriptions and listeners.
  kx::Result<model::SubscriptionID> subscribeForFieldChanges(itx::Tx& tx,
                                                             model::ResourceID watcherID,
                                                             model::ResourceID targetID,
                                                             const std::string& filterName,
                                                             const model::FilterPayload& payload,
                                                             const model::Notification* n);
  void listenWatchSubscription(const kxctx::Context& ctx, std::string_view logKey,
                               model::ResourceID watcherID, model::SubscriptionID sub);
  kxerr::Error processWatchNotification(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                        const model::Notification& n);
  kxerr::Error restoreListener(const kxctx::Context& ctx, itx::Tx& tx, std::string_view logKey,
                               model::ResourceID id);
  // The watcher's subscription field names sub, which the controller did
  // not make for it: no listener, and the watcher gets the error (n
  // acknowledged in the commit).
  kxerr::Error refuseForeignSubscription(itx::Tx& tx, const kxlog::Logger& logger,
                                         model::ResourceID watcherID, model::SubscriptionID sub,
                                         const model::Notification* n);
  // Stops the watcher's listener, if any, and waits for its end.
  void stopListener(model::ResourceID watcherID);
  // The end of a listener: its entry (when still its own) leaves the table.
  void listenerEnded(model::ResourceID watcherID, const std::shared_ptr<DoneSignal>& done,
                     const kxlog::Logger& logger);

  kxerr::Error migration000(const kxctx::Context& ctx, const kxlog::Logger& logger,
                            const model::ControllerInfo& info);
  BatchResult migration000processGetFieldBatch(const kxctx::Context& ctx,
                                               const kxlog::Logger& logger, model::ResourceID after,
                                               int batchSize);
  BatchResult migration000processCreateMapBatch(const kxctx::Context& ctx,
                                                const kxlog::Logger& logger,
                                                model::ResourceID after, int batchSize);

  kx::Result<std::unique_ptr<itx::Tx>> newTx(const kxctx::Context& ctx, std::string_view name);

  interfaces::iplatform::Platform& platform_;
  Config config_;
  modulesdk::ModuleController* ctl_ = nullptr;

  // Held while a watch notification is handled: at most one at a time
  // across all listeners. The main handlers never take it.
  std::mutex concurrency_limiter_;

  // From watcher to its running listener; an entry is removed only by its
  // own listener.
  kxmaps::Lockable<model::ResourceID, activeListener> active_listeners_;

  std::mutex listeners_mu_;
  std::condition_variable listeners_changed_;
  int running_listeners_ = 0;  // guarded by listeners_mu_
  // The start gate: listeners registered before Start wait here.
  bool bootstrap_ended_ = false;                       // guarded by listeners_mu_
  std::vector<std::shared_ptr<WatchListener>> gated_;  // guarded by listeners_mu_

  std::shared_ptr<Dispatcher> dispatcher_;
};

}  // namespace orvane::core::inserver::getfield
