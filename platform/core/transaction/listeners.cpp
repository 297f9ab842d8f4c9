// Listener walks and link counters.
#include "platform/core/transaction/listeners.h"

#include <optional>
#include <string>
#include <vector>

#include "platform/db/codec.h"
#include "platform/model/indexes.h"
#include "platform/model/listeners.h"

namespace orvane::core::transaction {

namespace {

// The texts of one kind of walk.
struct WalkTexts {
  const char* read_failed;
  const char* load_failed;
  const char* deleted_waiter;
  const char* triggered;
};

// Listener L names its waiter; Load brings the waiter's entry; Fields adds
// the waiter's log fields; Base makes the walk's logger, which most walks,
// finding no listener, never need.
template <class L, class Entry, class Load, class WaiterField, class Base>
kxerr::Error walk(Tx& tx, const db::Bytes& prefix, std::string_view actionName,
                  const Base& makeBase, const WalkTexts& texts, const Load& load,
                  const WaiterField& waiterField,
                  const std::function<kxerr::Error(Entry&)>& action) {
  std::optional<kxlog::Logger> baseLogger;
  auto base = [&]() -> const kxlog::Logger& {
    // The logger is kept for the rest of the walk, so its fields are attached once, and the
    // returned reference holds because baseLogger outlives both lambdas.
    if (!baseLogger) baseLogger = makeBase();
    return *baseLogger;
  };
  // The loop has its own lambda so that an early return from reading, loading or the action passes
  // through the one Wrapf at the end of walk.
  auto run = [&]() -> kxerr::Error {
    auto it = tx.LLTx().PrefixIterator(db::Encoded(prefix));
    // Closes the iterator on every way out of the loop. closer is declared after it and so
    // destroyed first, while the iterator is still there.
    struct Closer {
      db::PrefixIterator& it;
      ~Closer() { it.Close(); }
    } closer{*it};
    for (; it->Valid(); it->Next()) {
      L listener;
      // The key alone carries the link between waiter and target; the stored value is not read.
      if (kxerr::Error err = it->Key([&](db::ByteView k) { return listener.UnmarshalBinary(k); })) {
        base().Error(texts.read_failed, kxlog::Err(err));
        return err;
      }
      kxlog::Logger log =
          base().With(kxlog::String("listener", listener.String()), waiterField(listener));
      // The load must return a waiter with no stored state as an entry whose New() is deleted, not
      // as an error. An error here ends the walk, while a deleted entry is only skipped.
      kx::Result<Entry*> entry = load(listener);
      if (!entry) {
        log.Error(texts.load_failed, kxlog::Err(entry.error()));
        return entry.error();
      }
      if ((*entry)->New().IsDeleted()) {
        log.Warn(texts.deleted_waiter);
        continue;
      }
      // The action gets the entry itself, not a copy, so its changes land in the transaction's
      // state. Its error is logged here with the listener's fields, since the caller sees only the
      // wrapped text.
      if (kxerr::Error err = action(**entry)) {
        log.Error("listener action failed", kxlog::Err(err));
        return err;
      }
      log.Debug(texts.triggered);
    }
    // The loop also stops if iteration breaks off with an error. Without this check a partial walk
    // would pass for a complete one.
    return it->Err();
  };
  // With the action name "resolve field->field references" and an action failing with "boom", the
  // caller gets "resolve field->field references failed: boom".
  if (kxerr::Error err = run()) return kxerr::Wrapf(err, "{} failed", actionName);
  return {};
}

// Binds walk to listeners whose waiter is a field. L must offer ListenerField(), which serves both
// to load the entry and to label the log line.
template <class L>
kxerr::Error walkFields(Tx& tx, const db::Bytes& prefix, std::string_view actionName,
                        const WalkTexts& texts, const FieldListenerAction& action) {
  auto base = [&] { return tx.Logger().With(kxlog::String("action", std::string(actionName))); };
  return walk<L, FieldStateChange>(
      tx, prefix, actionName, base, texts,
      [&](const L& l) { return tx.getFieldStateChange(l.ListenerField()); },
      [](const L& l) { return kxlog::String("fieldID", l.ListenerField().String()); }, action);
}

}  // namespace

kxerr::Error runForFieldListeners(Tx& tx, const model::FieldID& fieldID,
                                  std::string_view actionName, const FieldListenerAction& action) {
  static const WalkTexts kTexts{"failed to read field listener",
                                "failed to load listener field state",
                                "found listener for deleted field", "field listener triggered"};
  return walkFields<model::FieldListener>(tx, model::FieldListenersPrefix(fieldID), actionName,
                                          kTexts, action);
}

// The target is a resource but the waiters are still fields, so the action takes a field's state
// change.
kxerr::Error runForResourceListeners(Tx& tx, model::ResourceID resourceID,
                                     std::string_view actionName,
                                     const FieldListenerAction& action) {
  static const WalkTexts kTexts{"failed to read resource listener",
                                "failed to load listener field state",
                                "found listener for deleted field", "resource listener triggered"};
  return walkFields<model::ResourceListener>(tx, model::ResourceListenersPrefix(resourceID),
                                             actionName, kTexts, action);
}

// Reads the same kind of record that removeFieldCIDListener drops, found here by the identity
// instead of by the field.
kxerr::Error runForCIDListeners(Tx& tx, const model::CanonicalID& cid, std::string_view actionName,
                                const FieldListenerAction& action) {
  static const WalkTexts kTexts{"failed to read field CID listener",
                                "failed to load listener field state",
                                "found listener for deleted field", "field CID listener triggered"};
  return walkFields<model::FieldCIDListener>(tx, model::CIDListenersPrefix(cid), actionName, kTexts,
                                             action);
}

// Calls walk directly because its waiters are resources, not fields. Its logger also names the
// original, which the field walks leave out.
kxerr::Error runForOriginalListeners(Tx& tx, model::ResourceID originalID,
                                     std::string_view actionName,
                                     const ResourceListenerAction& action) {
  static const WalkTexts kTexts{
      "failed to read original listener", "failed to load listener resource state",
      "found listener for deleted resource", "original listener triggered"};
  auto base = [&] {
    return tx.Logger().With(kxlog::String("action", std::string(actionName)),
                            kxlog::String("originalResourceID", originalID.String()));
  };
  return walk<model::OriginalListener, ResourceStateChange>(
      tx, model::OriginalListenersPrefix(originalID), actionName, base, kTexts,
      [&](const model::OriginalListener& l) {
        return tx.getResourceStateChange(l.ListenerResource());
      },
      [](const model::OriginalListener& l) {
        return kxlog::String("resourceID", l.ListenerResource().String());
      },
      action);
}

// The record is worked out from fc, so call this while fc still carries its canonical identity.
// Once that is cleared, the first check returns success and the record stays stored.
kxerr::Error removeFieldCIDListener(Tx& tx, const FieldStateChange& fc) {
  if (fc.FieldType() != model::FieldTypeOutput || !fc.CanonicalID().IsSet()) return {};
  model::FieldCIDListener listener = fc.CIDListener();
  if (kxerr::Error err = tx.dropCIDListener(listener)) {
    tx.Logger().Error("failed to delete field CID listener",
                      kxlog::String("fieldID", fc.FieldID().String()),
                      kxlog::String("CID", fc.CanonicalID().String()),
                      kxlog::String("listener", listener.String()), kxlog::Err(err));
    return err;
  }
  tx.Logger().Debug("field CID listener was deleted", kxlog::String("listener", listener.String()));
  return {};
}

// Like the CID case, this needs rc to still know its original; without one it returns success and
// deletes nothing.
kxerr::Error removeOriginalListener(Tx& tx, const ResourceStateChange& rc) {
  if (!rc.HasOriginal()) return {};
  model::OriginalListener listener = rc.OriginalListener();
  if (kxerr::Error err = tx.dropOriginalListener(listener)) {
    tx.Logger().Error("failed to delete original listener",
                      kxlog::String("resourceID", rc.ResourceID().String()),
                      kxlog::String("originalResourceID", rc.OriginalResourceID().String()),
                      kxlog::String("listener", listener.String()), kxlog::Err(err));
    return err;
  }
  tx.Logger().Debug("original listener was deleted", kxlog::String("listener", listener.String()));
  return {};
}

// The counter is raised before the state is checked, and a later error does not take the increment
// back.
kxerr::Error addResourceHolder(Tx& tx, model::ResourceID target, uint64_t weight) {
  db::IncrementResult inc = tx.LLTx().IncrementCounterBy(model::ResourceRefCounter(target), weight);
  if (inc.err) return inc.err;
  ResourceStateChange* rc = nullptr;
  // Looks only among entries already loaded and never loads one. A target outside the working set
  // leaves rc null.
  const auto& changes = tx.resourceStateChanges();
  if (auto it = changes.find(target); it != changes.end()) rc = it->second.get();
  // Runs on each successful increment, not just the first, because it is given the new total. rc
  // may be null here.
  tx.updateMostReferencedResource(target, inc.new_value, rc);
  // Later holds end here, so a target that already has a counter needs no loaded entry. Only a
  // counter created by this call goes on to set the held mark.
  if (!inc.is_new_counter) return {};
  if (!rc) return kxerr::New("can't add holder to empty resource state");
  // A collectable resource already marked held must have a counter, so a new one means mark and
  // counter disagree. A resource without garbage collection may be held with no counter and
  // passes.
  if (rc->Held() && rc->New().Features().GC()) {
    return kxerr::Newf("unexpected state: resource {:?} was marked as 'held' with 0 references "
                       "counter",
                       target.String());
  }
  rc->SetHeld(true);
  return {};
}

// Each step raises the pair counter and the target's total by the same weight. If a references
// child c of p with weight 2, then (a, c), c, (a, p) and p each rise by 2.
kxerr::Error addResourceReference(Tx& tx, model::ResourceID source, model::ResourceID target,
                                  uint64_t weight) {
  db::IncrementResult inc = tx.LLTx().IncrementCounterBy(
      model::ResourceRefCounterByResource(source, target), weight);
  if (inc.err) return inc.err;
  if (kxerr::Error err = addResourceHolder(tx, target, weight)) return err;
  // Loads the target if needed, but only after the hold: a first hold on an unloaded target has
  // already failed above.
  auto rc = tx.getResourceStateChange(target);
  if (!rc) return rc.error();
  const model::ResourceState& s = (*rc)->New();
  if (!s.IsAbsent() && s.IsChild()) {
    model::ResourceID parent = s.ParentResourceID();
    // Stopping at the source keeps a parent that references its own child from holding itself.
    if (parent != source) return addResourceReference(tx, source, parent, weight);
  }
  return {};
}

// Lowers the total of this one target. It does not climb to the parents as addResourceReference
// does.
kxerr::Error removeResourceHolder(Tx& tx, ResourceStateChange& target, uint64_t weight) {
  db::DecrementResult dec =
      tx.LLTx().DecrementCounterBy(model::ResourceRefCounter(target.ResourceID()), weight);
  // Taking more than the count holds fails here, before anything is marked: removing 5 from 1
  // gives "delta is bigger than counter value".
  if (dec.err) return dec.err;
  tx.updateMostReferencedResource(target.ResourceID(), dec.new_value, &target);
  // Removing 2 from 2 marks a collectable resource deleted; removing 1 from 2 leaves it at 1. A
  // resource without garbage collection stays even at zero.
  if (dec.deleted && target.SupportsGC()) tx.markResourceDeleted(target);
  return {};
}

// Releases exactly one use: from a count of 2 the first call leaves the record and the second
// drops it.
kxerr::Error removeAlternativeIdHolder(Tx& tx, const model::AlternativeID& aid) {
  db::DecrementResult dec = tx.LLTx().DecrementCounter(aid.RefCounter());
  if (dec.err) return dec.err;
  if (dec.deleted) return tx.dropAIDtoCID(aid);
  return {};
}

}  // namespace orvane::core::transaction
