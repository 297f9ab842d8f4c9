// The commit stage over output fields, after the resource stages: a new
// output of a broken resource takes the resource's error, outputs get their
// topological and alternative identities, lost values are scheduled for
// recovery, the resource's output counters follow, and for a deduplicating
// resource the glossary (which remembers by topology what outputs were
// computed before) and the topological links move in step with the output's
// state. Records already stored with the same bytes were counted when they
// were written, so a commit that finds them changes no counter.
#include <memory>

#include "platform/core/transaction/listeners.h"
#include "platform/core/transaction/raw_value.h"
#include "platform/core/transaction/tx.h"
#include "platform/interfaces/lifecycle/lifecycle.h"
#include "platform/model/system_events.h"

namespace orvane::core::transaction {

namespace {

// Gives the topology functions below the form they take, where null means there is no such record.
// The pointer aims into the optional itself, so it may be used only while the object holding that
// optional is alive.
template <class T>
const T* ptr(const std::optional<T>& o) {
  return o ? &*o : nullptr;
}

// The stored form of an alternative ID. The TID->AID step compares it byte for byte with the value
// it reads, to tell a record that already says the same from a conflicting one.
db::Bytes RawBytes(const model::AlternativeID& aid) {
  return db::Bytes(aid.Raw().begin(), aid.Raw().end());
}

}  // namespace

// Counts transitions of this commit, not states, so a field that was set before adds nothing now.
// One field can move several counters at once: an output that gets a ready value in this commit
// raises both the set and the resolved counter by 1 and leaves the broken one alone.
kxerr::Error Tx::processOutputFieldCountersUpdate(FieldStateChange& fc) {
  model::ResourceState& r = fc.ResourceChange().MutableNew();
  // Only the counters are skipped for a deleted resource. The empty error lets the caller go on to
  // the topology records.
  if (r.IsDeleted()) return {};
  if (fc.IsBecameSet()) {
    if (kxerr::Error err = r.IncrementNumberOfOutputFieldsSet()) return err;
  }
  if (fc.IsBecameBroken()) {
    if (kxerr::Error err = r.IncrementNumberOfOutputFieldsBroken()) return err;
  }
  if (fc.IsBecameResolved()) return r.IncrementNumberOfOutputFieldsResolved();
  return {};
}

// Either record may be null. Equal records or two nulls do nothing, a new record is written, and
// an existing one may only lose its CID. So {AID 1, CID 1} may become {AID 1, unset}, while {AID
// 1, CID 2} or a null new record panics.
kxerr::Error Tx::processTopologyFieldAIDtoCIDChange(FieldStateChange& fc,
                                                    const model::FieldAIDtoCID* oldRec,
                                                    const model::FieldAIDtoCID* newRec) {
  // The field's child logger is made only for a record that is written.
  auto log = [&] { return logger_.With(kxlog::String("fieldID", fc.FieldID().String())); };
  // Replaces any stored value: a cleared record keeps its AID with an unset
  // CID.
  auto store = [&](const char* failed, const char* done) -> kxerr::Error {
    auto value = newRec->Value();
    if (kxerr::Error err = t_->SetValue(newRec->Key(), &value)) return kxerr::Wrap(err, failed);
    if (logger_.Enabled(kxlog::Level::kDebug)) {
      log().Debug(done, kxlog::String("fieldAID", newRec->FieldAID.String()),
                  kxlog::String("CID", newRec->FieldCID.String()));
    }
    return {};
  };
  auto run = [&]() -> kxerr::Error {
    if (!oldRec && !newRec) return {};
    if (oldRec && newRec && oldRec->FieldAID == newRec->FieldAID &&
        oldRec->FieldCID == newRec->FieldCID)
      return {};
    // The both-null case has returned above, so oldRec can be read here. Past this block newRec is
    // not null, which store relies on.
    if (!newRec) {
      log().Panic("inconsistent state change: field AID->CID was removed",
                kxlog::String("fieldAID", oldRec->FieldAID.String()),
                kxlog::String("CID", oldRec->FieldCID.String()));
    }
    if (!oldRec)
      return store("cannot add a new record to the glossary", "AID->CID record was created");
    // The only change allowed once the record exists: it is cleared.
    if (oldRec->FieldAID != newRec->FieldAID || !oldRec->FieldCID.IsSet() ||
        newRec->FieldCID.IsSet()) {
      log().Panic("inconsistent state change: field AID->CID was changed",
                kxlog::String("oldAID", oldRec->FieldAID.String()),
                kxlog::String("oldCID", oldRec->FieldCID.String()),
                kxlog::String("newAID", newRec->FieldAID.String()),
                kxlog::String("newCID", newRec->FieldCID.String()));
    }
    return store("cannot update the record in glossary", "AID->CID record was cleared");
  };
  // An empty error stays empty through Wrap, so success leaves by this line too.
  return kxerr::Wrap(run(), "failed to process AID->CID topology change");
}

// Fields of the same topology share one TID->AID record, and the AID's reference counter counts
// the records that name it, not the fields. Two fields that both bring {TID 9, AID 1} leave that
// counter at 1.
kxerr::Error Tx::processTopologyFieldTIDtoAIDChange(FieldStateChange& fc,
                                                    const model::FieldTIDtoAID* oldRec,
                                                    const model::FieldTIDtoAID* newRec) {
  auto run = [&]() -> kxerr::Error {
    if (!oldRec && !newRec) return {};
    if (oldRec && newRec && oldRec->FieldTID == newRec->FieldTID &&
        oldRec->FieldAID == newRec->FieldAID)
      return {};
    if (!newRec) {
      logger_.Panic("inconsistent state change: field TID to AID was cleared",
                    kxlog::String("fieldID", fc.FieldID().String()),
                    kxlog::String("TID", oldRec->FieldTID.String()),
                    kxlog::String("fieldAID", oldRec->FieldAID.String()));
    }
    // The field's previous record goes first, together with the holder it gave to its AID. Only
    // then is the new key read, so the decision below rests on what the transaction holds after
    // the removal.
    if (oldRec) {
      if (kxerr::Error err = dropTIDtoAID(oldRec->FieldTID))
        return kxerr::Wrap(err, "cannot delete old glossary record");
      if (kxerr::Error err = removeAlternativeIdHolder(*this, oldRec->FieldAID)) {
        return kxerr::Wrap(err, "cannot delete AID holder");
      }
    }
    const auto key = newRec->Key();
    // Three outcomes follow from this read: no value means write and count, the same bytes mean
    // stop, and other bytes mean the stored AID is displaced before the write.
    auto read = readRawValue(*t_, key);
    if (!read) return kxerr::Wrap(read.error(), "cannot get new glossary record");
    const std::optional<db::Bytes>& stored = *read;
    const db::Bytes encoded = RawBytes(newRec->FieldAID);
    // Another field of the same topology wrote it already, and counted it.
    if (stored && *stored == encoded) return {};
    if (stored) {
      logger_.Info("TIDtoAID link conflict", kxlog::String("key", key.String()),
                   kxlog::String("existingValue", LowerHex(*stored)),
                   kxlog::String("newValue", LowerHex(encoded)));
      // The displaced AID must give up its holder, or its counter would still include a record
      // that no longer names it. When AID 2 replaces AID 1, the counter of AID 1 falls from 1 to 0
      // and that of AID 2 rises to 1. Stored bytes that do not decode are raised, not returned as
      // an error.
      model::AlternativeID displaced;
      if (kxerr::Error err = displaced.UnmarshalBinary(*stored)) kxerr::Raise(err);
      if (kxerr::Error err = removeAlternativeIdHolder(*this, displaced)) {
        return kxerr::Wrap(err, "cannot remove old AID holder");
      }
    }
    auto value = newRec->Value();
    if (kxerr::Error err = t_->SetValue(key, &value))
      return kxerr::Wrap(err, "cannot set new glossary record");
    // Reached only when the record was absent or named another AID, which keeps the count at one
    // for each record written.
    if (db::IncrementResult inc = t_->IncrementCounter(newRec->FieldAID.RefCounter()); inc.err) {
      return kxerr::Wrap(inc.err, "cannot increment AID counter");
    }
    if (logger_.Enabled(kxlog::Level::kDebug)) {
      logger_.Debug("TID->AID record was saved", kxlog::String("fieldID", fc.FieldID().String()),
                    kxlog::String("TID", newRec->FieldTID.String()),
                    kxlog::String("fieldAID", newRec->FieldAID.String()));
    }
    return {};
  };
  return kxerr::Wrap(run(), "failed to process TID->AID topology change");
}

// The resource's counters follow for every output, the glossary and the links only for one that
// supports deduplication. An error from either part is wrapped with the field's ID.
kxerr::Error Tx::updateGlossaryAndCounters(FieldStateChange& fc) {
  auto run = [&]() -> kxerr::Error {
    if (kxerr::Error err = processOutputFieldCountersUpdate(fc)) return err;
    if (!fc.SupportsDeduplication()) {
      logger_.Debug("output does not support deduplication, topology update step was skipped",
                    kxlog::String("fieldID", fc.FieldID().String()));
      return {};
    }
    // Holds the old and new form of four records: cid, parent, aid and assigned. It must outlive
    // the calls below, because ptr hands them pointers into it. The AID->CID record is written
    // before the TID->AID record that leads to it.
    const TopologicalInfoChange info = fc.TopologicalInfoChange(logger_.Get());
    if (kxerr::Error err =
            processTopologyFieldAIDtoCIDChange(fc, ptr(info.Old.cid), ptr(info.New.cid)))
      return err;
    if (kxerr::Error err = processTIDtoTIDLinkChange(ptr(info.Old.parent), ptr(info.New.parent))) {
      return kxerr::Wrap(err, "cannot process topological ID change");
    }
    if (kxerr::Error err =
            processTopologyFieldTIDtoAIDChange(fc, ptr(info.Old.aid), ptr(info.New.aid)))
      return err;
    if (kxerr::Error err =
            processTIDtoTIDLinkChange(ptr(info.Old.assigned), ptr(info.New.assigned))) {
      return kxerr::Wrap(err, "cannot change glossary record");
    }
    return {};
  };
  kxerr::Error err = run();
  if (!err) return {};
  return kxerr::Wrapf(err, "failed to update glossary and counters for {:?}", fc.FieldID().String());
}

// Runs over the outputs of the working set and stops at the first error.
kxerr::Error Tx::postHandleOutputFieldStateChange() {
  logger_.Debug("handling output field changes");
  auto handle = [&](FieldStateChange& fc) -> kxerr::Error {
    ResourceStateChange& rc = fc.ResourceChange();
    // Must come before the counters, which look at whether the field became broken. An output
    // added to a broken resource gets the resource's error here and is then counted once as
    // broken.
    if (fc.IsBecameCreated() && model::IsError(rc.Status())) {
      if (kxerr::Error err = propagateErrorToSingleOutput(fc)) return err;
    }
    // Identities are set before updateGlossaryAndCounters, which derives its records from the
    // field's state.
    if (fc.CalculateOutputTID()) {
      interfaces::lifecycle::SetFieldTID(fc.MutableNew(),
                             interfaces::lifecycle::CalculateOutputTID(fc.FieldID(), rc.New()));
    }
    // The flag speaks of a CID, but what is computed and set is the alternative ID. The canonical
    // ID is not touched here.
    if (fc.CalculateOutputCID()) {
      interfaces::lifecycle::SetFieldAID(fc.MutableNew(),
                             interfaces::lifecycle::CalculateOutputAID(fc.FieldID(), rc.New()));
    }
    if (fc.RecoverOutputValue())
      fireEvent(std::make_shared<model::SystemEventRecoverOutput>(fc.FieldID()));
    return updateGlossaryAndCounters(fc);
  };
  // The list is fixed before the handling starts, so a field that joins the working set meanwhile
  // is not handled by this pass.
  std::vector<FieldStateChange*> outputs;
  for (const auto& [fid, fc] : fieldsOfType(model::FieldTypeOutput)) outputs.push_back(fc);
  for (FieldStateChange* fc : outputs) {
    // An output deleted in this commit gets no identity, counter or glossary change from this
    // stage.
    if (fc->IsBecameDeleted()) continue;
    if (kxerr::Error err = handle(*fc))
      return kxerr::Wrap(err, "cannot handle output field changes");
  }
  return {};
}

}  // namespace orvane::core::transaction
