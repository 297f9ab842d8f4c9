// The background cleanup of notification queues: when a subscription
// resource is deleted its queue must be emptied, and when a filter is
// detached from a subscription the queued notifications of that filter must
// go. Both can be large, so they are done afterwards, in batches of separate
// transactions, by this controller. It learns of the work through a blocking
// subscription of its own, so the deletion of a subscription and the removal
// of its detached filters wait for it. The notification module creates and
// stops it; the core starts it once the modules are bootstrapped.
//
// Thread safety: Start and Stop are called by one thread at a time;
// RemoveQueue and RemoveFilter may run on any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/db/batch.h"
#include "platform/db/storage.h"
#include "platform/model/ids.h"
#include "platform/model/indexes.h"
#include "platform/model/notifications.h"
#include "platform/modules/notify/notifyread/reader.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"
#include "util/tracing/tracing.h"

// The API's notification filter message.
namespace Velmorin::QX::RTypes {
class NotificationFilter;
}

namespace orvane::modules::notify::background {

// The name under which the cleanup finds its subscription again.
inline const model::ResourceName SubscriptionName{"system/notify/background_subscription"};
// The name of the subscription's only filter.
inline const model::NotificationFilterName MainFilterName{"main"};

// What the cleanup uses of an engine transaction.
class Tx {
 public:
  virtual ~Tx() = default;
  virtual kx::Result<bool> ResourceNameExists(const model::ResourceName& name) = 0;
  virtual kx::Result<model::ResourceID> ResourceNameGet(const model::ResourceName& name) = 0;
  [[nodiscard]] virtual kxerr::Error ResourceNameSet(model::ResourceID id,
                                                     const model::ResourceName& name) = 0;
  virtual kx::Result<model::SubscriptionID> CreateSubscription(model::SubscriptionOptions options) = 0;
  virtual kx::Result<model::NotificationFilterID> CreateNotificationFilter(
      const Velmorin::QX::RTypes::NotificationFilter& filter) = 0;
  [[nodiscard]] virtual kxerr::Error AttachFilter(model::SubscriptionID sub,
                                                  const model::NotificationFilterName& name,
                                                  model::NotificationFilterID filter) = 0;
  [[nodiscard]] virtual kxerr::Error AckNotification(const model::NotificationID& id) = 0;
  [[nodiscard]] virtual kxerr::Error DiscardNotification(const model::NotificationID& id) = 0;
  virtual db::LLTx& LLTx() = 0;
  [[nodiscard]] virtual kxerr::Error Commit() = 0;
  // Does nothing after a successful Commit.
  virtual void Discard() = 0;
};

// The core's transaction factory: (context, name, writable).
using NewTxFunc = std::function<kx::Result<std::unique_ptr<Tx>>(
    const kxctx::Context& ctx, std::string_view name, bool writable)>;

class Controller {
 public:
  // Created stopped. logger is the module's; the controller logs as its
  // child "Background". An absent tracer records nothing. batch sizes the
  // cleanup's transactions (zero fields take the batch runner's defaults).
  // REQUIRES: reader outlives the controller.
  Controller(const kxlog::Logger& logger, std::shared_ptr<tracing::TraceTracer> tracer,
             notifyread::Reader& reader, std::string filterFieldNamePrefix, NewTxFunc newTx,
             db::BatchSettings batch);
  // Stops a run still going.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Stops a previous run, finds the subscription by its name or creates it
  // (blocking, not garbage-collected, filter "main" on every subscription
  // resource's deletion and dynamic field change), then starts the
  // processing thread on a cancellable child of ctx. An initialisation error
  // is returned as it is, and then nothing runs.
  [[nodiscard]] kxerr::Error Start(const kxctx::Context& ctx);
  // Ends the run and waits for the processing thread; a notification being
  // handled is finished first.
  void Stop();

  // Empties sub's queue in batches; the number of batches begun and the
  // batch runner's error.
  db::BatchRunResult RemoveQueue(const kxctx::Context& ctx, model::SubscriptionID sub);
  // Removes from sub's queue the entries that the filter matched under name
  // (both must agree); an error is wrapped "cannot remove filter %q".
  db::BatchRunResult RemoveFilter(const kxctx::Context& ctx, model::SubscriptionID sub,
                                  const model::NotificationFilterName& name,
                                  model::NotificationFilterID filter);

  // The background subscription; unset before the first Start.
  model::SubscriptionID SubscriptionID() const { return subscription_id_; }

 private:
  [[nodiscard]] kxerr::Error initController(const kxctx::Context& ctx);
  void processNotifications();
  [[nodiscard]] kxerr::Error handleNotification(const model::Notification& n);
  [[nodiscard]] kxerr::Error processFilterDetach(const kxctx::Context& ctx,
                                                 const model::ResourceChangeSummary& s);
  // One batch over a queue: walks it from its start in tx and reports done
  // when the walk reached the queue's end.
  using QueueWalk = std::function<db::BatchPass(Tx& tx, db::PrefixIterator& it, int batchSize)>;
  // Batches of walk over sub's queue, each in a writable transaction named
  // txName and committed after its walk.
  db::BatchRunResult runQueueBatches(const kxctx::Context& ctx, std::string_view txName,
                                     model::SubscriptionID sub, const QueueWalk& walk);
  // The batch size counts the entries discarded only.
  db::BatchPass removeFilterBatch(Tx& tx, db::PrefixIterator& it,
                                  const model::NotificationFilterName& name,
                                  model::NotificationFilterID filter, int batchSize);

  // Only the processing thread reads the run's members while it runs; Start
  // and Stop change them while it does not.
  kxctx::Context run_ctx_;
  kxlog::Logger logger_;
  std::shared_ptr<tracing::TraceTracer> tracer_;
  notifyread::Reader& reader_;
  model::SubscriptionID subscription_id_;
  db::BatchSettings batch_;
  std::string filter_field_name_prefix_;
  kxctx::CancelFunc stop_bg_tasks_ = [] {};
  std::jthread bg_tasks_group_;
  NewTxFunc new_tx_;
};

}  // namespace orvane::modules::notify::background
