// Cached fields: a one-time-writable field deleted while it holds a final
// value keeps that value and its topological identity for its cache period,
// so that a later computation of the same topology can find the result.
// Each caching holds one TID holder and one reference from source 0; the
// by-time record that expires gives both back through system events.
#include <chrono>
#include <memory>

#include "platform/core/transaction/listeners.h"
#include "platform/core/transaction/tx.h"
#include "platform/model/cache.h"
#include "platform/model/system_events.h"
#include "platform/model/tables.h"

namespace orvane::core::transaction {

namespace {

// The two events that give back what one caching holds.
void fireCacheRelease(Tx& tx, const model::TopologicalID& tid, model::ResourceID rid) {
  tx.fireEvent(std::make_shared<model::SystemEventRemoveTopologicalIdRef>(tid, 1));
  tx.fireEvent(std::make_shared<model::SystemEventRemoveResourceRef>(model::ResourceID(), rid, 1));
}

}  // namespace

kxerr::Error Tx::SetCachePeriod(const model::FieldID& fieldID, std::chrono::nanoseconds period) {
  auto run = [&]() -> kxerr::Error {
    if (kxerr::Error err = checkWritable("SetCachePeriod")) return err;
    if (period < std::chrono::nanoseconds(0))
      return kxerr::New("cache period must be greater or equal than zero");
    if (period < std::chrono::milliseconds(1))
      return kxerr::New("cache period must be greater or equal than one millisecond");
    auto got = getFieldStateChange(fieldID);
    if (!got) return got.error();
    FieldStateChange* fc = *got;
    if (!fc->HasNew()) return interfaces::itx::ErrFieldNotExists;
    if (!fc->New().FieldType().IsOTW())
      return kxerr::New("cache period can only be specified for one-time writable fields");
    fc->MutableNew().SetCachePeriod(period);
    return {};
  };
  return kxerr::Wrapf(run(), "cannot set cache for {:?}", fieldID.String());
}

kxerr::Error Tx::processFieldCache(FieldStateChange& fc) {
  if (!fc.IsBecameDeleted()) return {};
  const model::FieldState& old = fc.Old();
  if (!old.IsCacheEnabled() || old.IsDeleted() || !old.IsFinal() || old.HasError() ||
      !old.HasTopologicalID())
    return {};
  db::Time expiration(now().point() + old.CachePeriod());
  return kxerr::Wrapf(cacheResource(old.ResolvedValue(), expiration, old.TopologicalID()),
                      "failed to process field {:?} cache", fc.FieldID().String());
}

kxerr::Error Tx::cacheResource(model::ResourceID rid, const db::Time& expiration,
                               const model::TopologicalID& fieldTID) {
  auto got = getResourceStateChange(rid);
  if (!got) return got.error();
  if (model::IsError((*got)->New().Status())) return {};

  model::CacheByTID stored(db::Time(), model::CacheByTIDKey(fieldTID, rid));
  auto found = t_->GetValueIfExists(stored.Key(),
                                    [&](db::ByteView v) { return stored.UnmarshalValue(v); });
  if (!found) return found.error();
  if (*found && expiration.UnixMilli() > stored.ExpirationTime.UnixMilli()) {
    if (kxerr::Error err = t_->Delete(stored.ToByExpirationTimeKey())) return err;
    // The deleted by-time record would have given back the earlier caching's
    // holds when it expired; without these the TID and the value could never
    // be collected.
    fireCacheRelease(*this, fieldTID, rid);
  }
  model::CacheByTID record(expiration, model::CacheByTIDKey(fieldTID, rid));
  if (kxerr::Error err = t_->SetValue(record.Key(), &record.Value())) return err;
  db::Empty empty;
  if (kxerr::Error err = t_->SetNewValue(record.ToByExpirationTimeKey(), &empty)) return err;

  db::IncrementResult inc = t_->IncrementCounter(fieldTID.RefCounter());
  if (inc.err) return inc.err;
  logger_.Debug("Cache is enabled for resource. TID ref counter was incremented",
                kxlog::String("TID", fieldTID.String()), kxlog::String("resourceID", rid.String()));
  return addResourceReference(*this, model::ResourceID(), rid, 1);
}

kx::Result<interfaces::itx::DeletedCacheRecords> Tx::DeleteExpiredCacheRecords(int64_t maxBatchSize) {
  if (kxerr::Error err = checkWritable("DeleteExpiredCacheRecords")) return kx::Err(err);
  const int64_t nowMs = now().UnixMilli();
  std::unique_ptr<db::PrefixIterator> it =
      t_->PrefixIterator(model::TableCacheByTimestamp);
  struct Closer {
    db::PrefixIterator& it;
    ~Closer() { it.Close(); }
  } closer{*it};
  interfaces::itx::DeletedCacheRecords out;
  for (; it->Valid(); it->Next()) {
    model::CacheByExpirationTimeKey key;
    if (kxerr::Error err = it->Key([&](db::ByteView k) { return key.UnmarshalBinary(k); })) {
      return kx::Err(err);
    }
    if (key.ExpirationTime().UnixMilli() > nowMs) break;
    out.more = true;
    if (maxBatchSize > 0 && out.deleted + 1 > maxBatchSize) return out;
    // A failed deletion is reported with the answer that expired records
    // remain; the caller discards the transaction.
    if (kxerr::Error err = t_->Delete(key)) return kx::Err(err);
    if (kxerr::Error err = t_->Delete(key.ToByTIDKey())) return kx::Err(err);
    fireCacheRelease(*this, key.FieldTID(), key.ResourceID());
    ++out.deleted;
    out.more = false;
  }
  if (kxerr::Error err = it->Err()) return kx::Err(err);
  return out;
}

}  // namespace orvane::core::transaction
