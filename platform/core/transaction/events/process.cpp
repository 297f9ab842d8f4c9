/*
 * Runs one stored system event inside a transaction that the caller opened and will finish.
 * ProcessSystemEvent marks the transaction, hands the event to executeSystemEvent and lists the
 * event's ID only after that call succeeds. executeSystemEvent compares the event's kind with one
 * constant after another and passes the event, cast to the matching class, to that kind's
 * executor. All of it works on the same Tx, and nothing is rolled back here on an error, so what
 * becomes of a partly changed transaction is up to the caller.
 */
#include "platform/core/transaction/events/process.h"

#include "platform/core/transaction/events/exec.h"
#include "platform/core/transaction/events/exec_duplicates.h"
#include "platform/core/transaction/events/exec_listeners.h"
#include "platform/core/transaction/events/exec_topology.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxlog/kxlog.h"
#include "util/kxstrings/kxstrings.h"

namespace orvane::core::transaction::events {

namespace {

// The cast is unchecked, so using a class that does not match the event's kind is undefined
// behaviour. Call it only behind the matching kind comparison.
template <class E>
const E& as(const model::SystemEvent& e) {
  return static_cast<const E&>(e);
}

}  // namespace

kxerr::Error executeSystemEvent(Tx& tx, const model::SystemEventInfo& eventInfo) {
  // Event must not be null, as it is dereferenced at once.
  const auto& event = *eventInfo.Event;
  const auto kind = event.Type();
  // The event's texts are made only for a record that is written.
  if (tx.LogEnabled(kxlog::Level::kDebug)) {
    // Written before the dispatch, so an event that fails, even for lack of a handler, still
    // leaves its record.
    tx.Logger().Debug("processing system event", kxlog::String("createdByTx", kxstrings::Hex(eventInfo.CreatedBy)),
                      kxlog::String("eventType", kind.String()), kxlog::String("event", event.String()));
  }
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

kxerr::Error ProcessSystemEvent(Tx& tx, const model::TxEventId& eventID, const model::SystemEventInfo& eventInfo) {
  // Subscription changes that client data breaks must not fail the event at
  // every start.
  tx.markEventTransaction();
  if (kxerr::Error err = executeSystemEvent(tx, eventInfo)) return err;
  // Reached only on success: listing the event earlier would let a commit after a failure count it
  // as done.
  tx.listHandledEvent(eventID);
  return {};
}

}  // namespace orvane::core::transaction::events
