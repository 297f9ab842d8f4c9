/*
 * Routes a system event to the executor for its kind and notes it as handled once that succeeds.
 * Tx::ProcessSystemEvent prepares the subscription control, if the transaction has one, then calls
 * executeSystemEvent, which casts the event to the class of its kind and passes it on. The
 * executors receive the same transaction, so their changes and the handled mark belong together.
 */
#include "platform/core/transaction/event_process.h"

#include "platform/core/transaction/event_exec.h"
#include "platform/core/transaction/event_exec_duplicates.h"
#include "platform/core/transaction/event_exec_listeners.h"
#include "platform/modules/notify/subs_controller.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxlog/kxlog.h"
#include "util/kxstrings/kxstrings.h"

namespace orvane::core::transaction {

namespace {

// The cast is unchecked, and a wrong E would be undefined behaviour, so call it just after the
// kind has been compared.
template <class E>
const E& as(const model::SystemEvent& e) {
  return static_cast<const E&>(e);
}

}  // namespace

// The event pointer is dereferenced at once and must not be null. A new kind needs its own branch
// here, or it ends in the error at the bottom.
kxerr::Error executeSystemEvent(Tx& tx, const model::SystemEventInfo& eventInfo) {
  const auto& event = *eventInfo.Event;
  const auto kind = event.Type();
  tx.Logger().Debug("processing system event", kxlog::String("createdByTx", kxstrings::Hex(eventInfo.CreatedBy)),
                    kxlog::String("eventType", kind.String()), kxlog::String("event", event.String()));
  // The kind byte and the body's class agree: the model decodes a body by
  // its kind.
  if (kind == model::EventResourceStateChanged) {
    return executeResourceStateChange(tx, as<model::SystemEventResourceStateChanged>(event));
  }
  if (kind == model::EventFieldStateChanged) {
    return executeFieldStateChange(tx, as<model::SystemEventFieldStateChanged>(event));
  }
  if (kind == model::EventRemoveResourceRef) {
    return executeRemoveResourceRef(tx, as<model::SystemEventRemoveResourceRef>(event));
  }
  if (kind == model::EventRemoveTopologicalIdRef) {
    return executeRemoveTopologicalIdHolder(tx, as<model::SystemEventRemoveTopologicalIdRef>(event));
  }
  if (kind == model::EventDeleteResource) {
    return executeDeleteResource(tx, as<model::SystemEventDeleteResource>(event));
  }
  if (kind == model::EventCIDNotify) return executeCIDNotify(tx, as<model::SystemEventCIDNotify>(event));
  if (kind == model::EventUpdateSingleDuplicate) {
    return executeUpdateSingleDuplicate(tx, as<model::SystemEventUpdateSingleDuplicate>(event));
  }
  if (kind == model::EventUpdateAllDuplicates) {
    return executeUpdateAllDuplicates(tx, as<model::SystemEventUpdateAllDuplicates>(event));
  }
  if (kind == model::EventSendResourceReady) {
    return executeSendResourceReady(tx, as<model::SystemEventSendResourceReady>(event));
  }
  if (kind == model::EventRecoverOutput) return executeRecoverOutput(tx, as<model::SystemEventRecoverOutput>(event));
  if (kind == model::EventClearNotResolvedFields) {
    return executeFreeFieldReferences(tx, as<model::SystemEventClearNotResolvedFields>(event));
  }
  // WaitForNotification is never scheduled: the processor takes it as fatal.
  return kxerr::Newf("event {} could not be processed by platform: handler is not defined",
                     kxfmt::Quote(event.String()));
}

kxerr::Error Tx::ProcessSystemEvent(const model::TxEventId& eventID, const model::SystemEventInfo& eventInfo) {
  // Subscription changes that client data breaks must not fail the event at
  // every start.
  if (subscriptionControl_) subscriptionControl_->SetEventTransaction();
  // Returning here keeps a failed event off the handled list, so the transaction does not claim
  // work it did not finish.
  if (kxerr::Error err = executeSystemEvent(*this, eventInfo)) return err;
  // Reached after success, including when an executor found nothing left to do, so such events
  // count as handled too.
  eventsHandled_.push_back(eventID);
  return {};
}

}  // namespace orvane::core::transaction
