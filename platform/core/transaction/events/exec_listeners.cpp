#include "platform/core/transaction/events/exec_listeners.h"

#include <memory>

#include "platform/core/transaction/listeners.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxlog/kxlog.h"

namespace orvane::core::transaction::events {

namespace {

// The commit's reference resolution picks the marked fields up.
kxerr::Error markForResolution(FieldStateChange& fc) {
  fc.SetResolveReference();
  return {};
}

}  // namespace

kxerr::Error executeResourceStateChange(Tx& tx, const model::SystemEventResourceStateChanged& event) {
  auto rc = tx.getResourceStateChange(event.ResourceID());
  if (!rc) return rc.error();
  if (!(*rc)->HasNew()) return {};
  return runForResourceListeners(tx, event.ResourceID(), "resolve field->resource references", markForResolution);
}

kxerr::Error executeFieldStateChange(Tx& tx, const model::SystemEventFieldStateChanged& event) {
  auto fc = tx.getFieldStateChange(event.FieldID());
  if (!fc) return fc.error();
  if (!(*fc)->HasNew()) return {};
  return runForFieldListeners(tx, event.FieldID(), "resolve field->field references", markForResolution);
}

kxerr::Error executeRemoveResourceRef(Tx& tx, const model::SystemEventRemoveResourceRef& event) {
  auto rc = tx.getResourceStateChange(event.Target);
  if (!rc) return rc.error();
  if (!(*rc)->HasNew()) return {};
  // Noted first: releasing the last hold may mark the target deleted, and a
  // deleted state no longer tells its parent.
  const model::FieldID parentField = (*rc)->New().ParentFieldID();
  if (event.Source != event.Target) {
    if (auto r = tx.LLTx().DecrementCounterBy(event.DirectedRefCounter(), event.Count); r.err) return r.err;
  }
  if (auto err = removeResourceHolder(tx, **rc, event.Count)) return err;
  if (parentField.IsSet() && parentField.ResourceID() != event.Source) {
    tx.fireEvent(
        std::make_shared<model::SystemEventRemoveResourceRef>(event.Source, parentField.ResourceID(), event.Count));
  }
  return {};
}

kxerr::Error executeCIDNotify(Tx& tx, const model::SystemEventCIDNotify& event) {
  const auto& cid = event.CanonicalID();
  const auto original = event.OriginalID();
  // Its records are rare (a debug one, two assertions): the logger with the
  // two texts is made for a record, not for every notification.
  const auto logger = [&] {
    return tx.Logger().With(kxlog::String("CID", cid.String()),
                            kxlog::String("originalResourceID", original.String()));
  };
  auto wrap = [&](const kxerr::Error& err) {
    return kxerr::Wrapf(err, "failed to notify CID listeners of CID {}", kxfmt::Quote(cid.String()));
  };
  auto rc = tx.getResourceStateChange(original);
  if (!rc) return wrap(rc.error());
  const auto& state = (*rc)->New();
  if (state.IsDeleted()) logger().Panic("assertion error: original resource was removed before CID listeners were updated");
  if (model::IsError(state.Status())) {
    if (tx.LogEnabled(kxlog::Level::kDebug)) logger().Debug("original resource got error before CID notify");
    return {};
  }
  if (!model::IsOriginal(state.Status())) {
    logger().Panic("assertion error: CID notify for non-original resource",
                 kxlog::String("resourceStatus", state.Status().String()));
  }
  auto err = runForCIDListeners(tx, cid, "update CID subscribers", [&](FieldStateChange& fc) -> kxerr::Error {
    // A field that found its value meanwhile keeps it.
    if (!fc.New().HasResolvedValue()) fc.MutableNew().AssignResourceRef(original);
    return {};
  });
  return err ? wrap(err) : kxerr::Error{};
}

}  // namespace orvane::core::transaction::events
