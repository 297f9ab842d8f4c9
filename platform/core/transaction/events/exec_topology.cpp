/*
 * Releases holds on a topological identity and, once its counter is gone, takes apart the link
 * records kept under it. A resource identity leads to its inputs; any other leads to a parent, an
 * assigned identity and an alternative identity. Linked topological identities are not released by
 * recursion: each gets an event of its own, so a long chain is worked off step by step.
 */
#include <memory>

#include "platform/core/transaction/events/exec_topology.h"
#include "platform/core/transaction/listeners.h"
#include "platform/model/identities.h"
#include "util/kxenv/kxenv.h"
#include "util/kxlog/kxlog.h"

namespace orvane::core::transaction::events {

namespace {

// Reads one link record of tid; false when it is absent.
template <class Record>
kx::Result<bool> readLink(Tx& tx, Record& rec) {
  // The key comes from the part of rec that the caller filled in; the rest is filled from the
  // stored value, so it may be used only when the result is true.
  return tx.LLTx().GetValueIfExists(rec.Key(), [&](db::ByteView v) { return rec.UnmarshalValue(v); });
}

void fireRelease(Tx& tx, const model::TopologicalID& tid) {
  tx.fireEvent(std::make_shared<model::SystemEventRemoveTopologicalIdRef>(tid, 1));
}

}  // namespace

kxerr::Error executeRemoveTopologicalIdHolder(Tx& tx, const model::SystemEventRemoveTopologicalIdRef& event) {
  const auto& tid = event.TopologicalId;
  if (!tid.IsSet()) kxerr::Raise(kxerr::New("illegal argument: Topological ID is not set"));
  auto dec = tx.LLTx().DecrementCounterBy(tid.RefCounter(), event.Count);
  if (dec.err) return dec.err;
  // Links are touched only by the release that removes the counter: with 3 holds, releasing 2
  // stops here, while with 2 holds it goes on.
  if (!dec.deleted) return {};

  if (tid.IsResource()) {
    model::ResourceTIDtoInputTIDs inputs{{}, tid};
    auto found = readLink(tx, inputs);
    if (!found) return found.error();
    if (!*found) return {};
    if (auto err = tx.dropTIDtoInputs(tid)) return err;
    // The inputs were read into memory before the record was dropped, so the loop no longer
    // depends on storage.
    for (const auto& input : inputs.Inputs) fireRelease(tx, input);
    return {};
  }

  model::FieldTIDtoParentTID parent(tid, {});
  auto hasParent = readLink(tx, parent);
  if (!hasParent) return hasParent.error();
  if (tid.IsPlaceholder() && *hasParent) {
    tx.Logger().Panic("illegal state: parent for placeholder tid", kxlog::String("TID", tid.String()));
  }
  if (!tid.IsPlaceholder() && !*hasParent) {
    // Read on every use, so that an operator can let a damaged database
    // run on without a restart of the whole configuration.
    if (kxenv::GetBool("AIO_DISABLE_FAULTY_PANIC")) return {};
    tx.Logger().Panic("illegal state: parent is nil for non-placeholder tid", kxlog::String("TID", tid.String()));
  }
  if (*hasParent) {
    if (auto err = tx.dropTIDtoParent(tid)) return err;
    fireRelease(tx, parent.ParentResourceTID);
  }

  // Unlike the parent, this link and the next are optional, and their absence is no error.
  model::FieldTIDtoAssignedTID assigned(tid, {});
  auto hasAssigned = readLink(tx, assigned);
  if (!hasAssigned) return hasAssigned.error();
  if (*hasAssigned) {
    if (auto err = tx.dropTIDtoAssigned(tid)) return err;
    fireRelease(tx, assigned.AssignedTID);
  }

  model::FieldTIDtoAID aid{tid, {}};
  auto hasAID = readLink(tx, aid);
  if (!hasAID) return hasAID.error();
  if (*hasAID) {
    if (auto err = tx.dropTIDtoAID(tid)) return err;
    // The alternative identity is released at once in this transaction, not through a further
    // event.
    if (auto err = removeAlternativeIdHolder(tx, aid.FieldAID)) return err;
  }
  return {};
}

}  // namespace orvane::core::transaction::events
