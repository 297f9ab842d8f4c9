/*
 * Serves typed, read-style access to the model's tables, one transaction per call. Point reads go
 * through Begin and Lookup, which decodes the value and discards the transaction before returning.
 * Listings go through Begin and MakeListing, which pairs a prefix iterator with functions that
 * decode the current key and value, and binds the transaction to the iterator because it has to
 * outlast the call. The two cache tables come back as a Sequence instead, which hands over an
 * error next to the record it belongs to.
 */
#include "platform/modeldb/driver.h"

#include "platform/model/tables.h"
#include "platform/modules/kvstore/kvstore.h"

namespace orvane::modeldb {
namespace {

using model::ResourceID;

// Decodes the current key (or value) of it into a fresh T through fn.
template <class T, class F>
kx::Result<T> DecodeKey(db::PrefixIterator& it, F&& fn) {
  // T has to be default-constructible. If fn fails, the half-filled object is dropped and the
  // error alone is returned.
  T v;
  if (kxerr::Error err = it.Key([&](db::ByteView b) { return fn(v, b); })) return kx::Err(err);
  return v;
}
// The counterpart of DecodeKey for the value under the iterator, with the same rules.
template <class T, class F>
kx::Result<T> DecodeValue(db::PrefixIterator& it, F&& fn) {
  T v;
  if (kxerr::Error err = it.Value([&](db::ByteView b) { return fn(v, b); })) return kx::Err(err);
  return v;
}

// Shared by the listings of resource states and resource infos, which scan the same table.
kx::Result<ResourceID> StateKeyID(db::PrefixIterator& it) {
  auto k = DecodeKey<model::ResourceStateKey>(it, [](auto& k, db::ByteView b) { return k.UnmarshalBinary(b); });
  if (!k) return kx::Err(k.error());
  return k->ResourceID();
}

kx::Result<model::ResourceState> StateValue(db::PrefixIterator& it) {
  return DecodeValue<model::ResourceState>(it, [](auto& v, db::ByteView b) { return v.UnmarshalBinary(b); });
}

// Works for a scan of the whole field table and for a scan of one resource's fields, since both
// iterate over complete field state keys.
kx::Result<model::FieldID> FieldKeyID(db::PrefixIterator& it) {
  auto k = DecodeKey<model::FieldStateKey>(it, [](auto& k, db::ByteView b) { return k.UnmarshalBinary(b); });
  if (!k) return kx::Err(k.error());
  return k->FieldId();
}

kx::Result<model::FieldState> FieldValue(db::PrefixIterator& it) {
  return DecodeValue<model::FieldState>(it, [](auto& v, db::ByteView b) { return v.UnmarshalBinary(b); });
}

// Counters are stored as db::UInt64; this unwraps them to the plain integer the listings expose.
kx::Result<uint64_t> CounterValue(db::PrefixIterator& it) {
  auto v = DecodeValue<db::UInt64>(it, [](auto& v, db::ByteView b) { return v.UnmarshalBinary(b); });
  if (!v) return kx::Err(v.error());
  return v->value;
}

// Turns a listing key into the bytes of a stored key, for parsers that are given a way to encode
// their keys. An encoding failure is passed on in the result. The argument must be the full stored
// key, table number included, so a bare ResourceID has to be wrapped in its key type first.
template <class K>
kx::Result<db::Bytes> SeekBytes(const K& key) {
  return db::MarshalField(key);
}

// Every listing but ListResourceMeta is built here. The prefix decides what is scanned: a table
// number for a whole table, a longer key prefix for part of one, or db::Empty() for everything.
template <class K, class V>
ListingPtr<K, V> MakeListing(const std::shared_ptr<db::LLTx>& tx, const db::Key& prefix,
                             std::unique_ptr<db::IKVParser<K, V>> parser) {
  auto it = db::NewParsedIterator(tx->PrefixIterator(prefix), std::move(parser));
  // The transaction must stay open while the listing is being read, so its discard is tied to the
  // iterator; discarding it here would pull it away from the listing just created.
  it->BindDiscard(tx);
  return std::make_unique<Listing<K, V>>(std::move(it));
}

// A point lookup: fills a fresh T from the value under key; the transaction
// is discarded on every way out.
template <class T, class F>
kx::Result<T> Lookup(db::LLTx& tx, const db::Key& key, F&& decode) {
  T v;
  // The value is decoded inside the callback, while the transaction is still open.
  kxerr::Error err = tx.GetValue(key, [&](db::ByteView b) { return decode(v, b); });
  // Comes before the error check so that the failing path discards as well.
  tx.Discard();
  if (err) return kx::Err(err);
  return v;
}

}  // namespace

// Prefixes the operation name, so GetTxInfo runs as "DBDrv.GetTxInfo". Shared ownership is needed
// because listings and sequences hold on to the transaction after the calling method has returned.
// Whoever calls Begin must see to the discard, either directly or by binding it to an iterator.
std::shared_ptr<db::LLTx> Driver::Begin(const kxctx::Context& ctx, std::string_view op) const {
  return std::shared_ptr<db::LLTx>(db_->NewTransaction(ctx, "DBDrv." + std::string(op), false));
}

std::string Driver::Stats() const {
  // Statistics are optional for a database: one that does not implement StatsProvider yields an
  // empty string, not an error.
  if (auto* sp = dynamic_cast<db::StatsProvider*>(db_)) return sp->Stats();
  return {};
}

kx::Result<model::ResourceState> Driver::GetResourceState(const kxctx::Context& ctx, ResourceID id) const {
  auto tx = Begin(ctx, "GetResourceState");
  return Lookup<model::ResourceState>(*tx, model::ResourceStateKey(id),
                                      [](auto& v, db::ByteView b) { return v.UnmarshalBinary(b); });
}

kx::Result<model::ResourceInfo> Driver::GetResourceInfo(const kxctx::Context& ctx, ResourceID id) const {
  // Opens no transaction of its own; GetResourceState has already discarded its one by the time
  // the state is converted.
  auto state = GetResourceState(ctx, id);
  if (!state) return kx::Err(state.error());
  // The ID is part of the key and not handed back with the state, so it is supplied again for the
  // conversion.
  return state->ToResourceInfo(id);
}

kx::Result<uint64_t> Driver::GetResourceRefCount(const kxctx::Context& ctx, ResourceID id) const {
  auto tx = Begin(ctx, "GetResourceRefCount");
  // Uses the transaction's counter read instead of Lookup, so the discard has to be done by hand.
  // The result is held in a local to let the discard happen on success and failure alike.
  auto count = tx->GetCounter(model::ResourceRefCounter(id));
  tx->Discard();
  return count;
}

kx::Result<ResourceID> Driver::GetResourceID(const kxctx::Context& ctx, const model::ResourceName& name) const {
  auto tx = Begin(ctx, "GetResourceID");
  // The name builds its own key, and the stored value is the resource ID itself.
  return Lookup<ResourceID>(*tx, name.Key(), [](auto& v, db::ByteView b) { return v.UnmarshalBinary(b); });
}

kx::Result<model::FieldState> Driver::GetFieldState(const kxctx::Context& ctx, const model::FieldID& id) const {
  auto tx = Begin(ctx, "GetFieldState");
  return Lookup<model::FieldState>(*tx, model::FieldStateKey(id),
                                   [](auto& v, db::ByteView b) { return v.UnmarshalBinary(b); });
}

kx::Result<model::TxInfo> Driver::GetTxInfo(const kxctx::Context& ctx, uint64_t txID) const {
  auto tx = Begin(ctx, "GetTxInfo");
  auto info = Lookup<model::TxInfo>(*tx, model::TxInfoKey(txID),
                                    [](auto& v, db::ByteView b) { return v.UnmarshalBinary(b); });
  // Adds the transaction ID in hexadecimal, so a failure for 26 names '0x1A', the same form in
  // which the record's key prints it.
  if (!info) return kx::Err(kxerr::Wrapf(info.error(), "failed to read transaction '0x{:X}' from DB", txID));
  return info;
}

ListingPtr<model::NotificationID, model::Notification> Driver::ListNotifications(const kxctx::Context& ctx) const {
  auto tx = Begin(ctx, "ListNotifications");
  return MakeListing<model::NotificationID, model::Notification>(
      tx, model::TableNotificationQueue,
      db::KVParser<model::NotificationID, model::Notification>(
          [](db::PrefixIterator& it) -> kx::Result<model::NotificationID> {
            auto k =
                DecodeKey<model::NotificationKey>(it, [](auto& k, db::ByteView b) { return k.UnmarshalBinary(b); });
            if (!k) return kx::Err(k.error());
            // The decoded key object is a temporary of this function; what the listing exposes is
            // the notification ID taken from it.
            return k->NotificationID();
          },
          [](db::PrefixIterator& it) {
            return DecodeValue<model::Notification>(it,
                                                    [](auto& v, db::ByteView b) { return v.UnmarshalBinary(b); });
          }));
}

ListingPtr<uint64_t, model::TxInfo> Driver::ListTxInfos(const kxctx::Context& ctx) const {
  auto tx = Begin(ctx, "ListTxInfo");
  // The listing's key is the bare transaction ID, with the table number already checked and
  // removed by TxInfoKey.
  return MakeListing<uint64_t, model::TxInfo>(
      tx, model::TableTransactionInformation,
      db::KVParser<uint64_t, model::TxInfo>(
          [](db::PrefixIterator& it) -> kx::Result<uint64_t> {
            auto k = DecodeKey<model::TxInfoKey>(it, [](auto& k, db::ByteView b) { return k.UnmarshalBinary(b); });
            if (!k) return kx::Err(k.error());
            return k->ID();
          },
          [](db::PrefixIterator& it) {
            return DecodeValue<model::TxInfo>(it, [](auto& v, db::ByteView b) { return v.UnmarshalBinary(b); });
          }));
}

ListingPtr<ResourceID, model::ResourceState> Driver::ListResourceStates(const kxctx::Context& ctx) const {
  auto tx = Begin(ctx, "ListResourceStates");
  // The third function lets the parser encode a ResourceID back into a stored key.
  // ResourceStateKey puts the table number in front, without which the bytes would not match the
  // keys of this table.
  return MakeListing<ResourceID, model::ResourceState>(
      tx, model::TableResourceState,
      db::KVParser<ResourceID, model::ResourceState>(
          StateKeyID, StateValue, [](const ResourceID& id) { return SeekBytes(model::ResourceStateKey(id)); }));
}

ListingPtr<ResourceID, model::ResourceInfo> Driver::ListResourceInfos(const kxctx::Context& ctx) const {
  auto tx = Begin(ctx, "ListResourceInfos");
  // Scans the state table too, as there is no separate table of infos. KVParser2 is used because
  // its value function also receives the decoded key, and ToResourceInfo needs the ID that is
  // found there.
  return MakeListing<ResourceID, model::ResourceInfo>(
      tx, model::TableResourceState,
      db::KVParser2<ResourceID, model::ResourceInfo>(
          StateKeyID, [](const ResourceID& id, db::PrefixIterator& it) -> kx::Result<model::ResourceInfo> {
            auto state = StateValue(it);
            if (!state) return kx::Err(state.error());
            return state->ToResourceInfo(id);
          }));
}

ListingPtr<model::FieldID, model::FieldState> Driver::ListFieldStates(const kxctx::Context& ctx) const {
  auto tx = Begin(ctx, "ListFieldStates");
  return MakeListing<model::FieldID, model::FieldState>(
      tx, model::TableFieldState, db::KVParser<model::FieldID, model::FieldState>(FieldKeyID, FieldValue));
}

ListingPtr<model::FieldID, model::FieldState> Driver::ListResourceFields(const kxctx::Context& ctx,
                                                                         ResourceID id) const {
  // Same parsers as ListFieldStates, but the prefix also contains the resource ID, so the scan
  // covers the fields of that one resource and does not filter the whole table.
  auto tx = Begin(ctx, "ListResourceFields");
  return MakeListing<model::FieldID, model::FieldState>(
      tx, model::FieldStateKeyPrefix(id), db::KVParser<model::FieldID, model::FieldState>(FieldKeyID, FieldValue));
}

ListingPtr<model::ResourceName, ResourceID> Driver::ListResourceNames(const kxctx::Context& ctx) const {
  auto tx = Begin(ctx, "ListResourceNames");
  return MakeListing<model::ResourceName, ResourceID>(
      tx, model::TableResourceNameToID,
      db::KVParser<model::ResourceName, ResourceID>(
          [](db::PrefixIterator& it) {
            return DecodeKey<model::ResourceName>(it, [](auto& name, db::ByteView b) {
              // ResourceName decodes without a table number, unlike the key types used by the
              // other listings, so the number is taken off first and the name gets the rest.
              return db::UnmarshalTableKey(b, model::TableResourceNameToID,
                                           [&](db::ByteView rest) { return name.UnmarshalBinary(rest); });
            });
          },
          [](db::PrefixIterator& it) {
            return DecodeValue<ResourceID>(it, [](auto& v, db::ByteView b) { return v.UnmarshalBinary(b); });
          }));
}

ListingPtr<model::ResourceRefCounter, uint64_t> Driver::ListResourceRefCounters(const kxctx::Context& ctx) const {
  auto tx = Begin(ctx, "ListResourceRefCounters");
  return MakeListing<model::ResourceRefCounter, uint64_t>(
      tx, model::TableResourceRefCounter,
      db::KVParser<model::ResourceRefCounter, uint64_t>(
          [](db::PrefixIterator& it) {
            return DecodeKey<model::ResourceRefCounter>(it,
                                                        [](auto& k, db::ByteView b) { return k.UnmarshalBinary(b); });
          },
          CounterValue, [](const model::ResourceRefCounter& k) { return SeekBytes(k); }));
}

ListingPtr<model::ResourceRefCounterByResource, uint64_t> Driver::ListResourceRefCountersByResource(
    const kxctx::Context& ctx) const {
  auto tx = Begin(ctx, "ListResourceRefCountersByResource");
  // Same shape as ListResourceRefCounters, over the table whose keys are ordered by resource.
  return MakeListing<model::ResourceRefCounterByResource, uint64_t>(
      tx, model::TableResourceRefCounterByResource,
      db::KVParser<model::ResourceRefCounterByResource, uint64_t>(
          [](db::PrefixIterator& it) {
            return DecodeKey<model::ResourceRefCounterByResource>(
                it, [](auto& k, db::ByteView b) { return k.UnmarshalBinary(b); });
          },
          CounterValue, [](const model::ResourceRefCounterByResource& k) { return SeekBytes(k); }));
}

kx::Result<ListingPtr<std::string, db::Bytes>> Driver::ListResourceMeta(const kxctx::Context& ctx,
                                                                       ResourceID rID) const {
  auto tx = Begin(ctx, "ListResourceMeta");
  // The scope is the metadata table number followed by the resource ID, which confines the store
  // to this resource's entries.
  auto store = modules::kvstore::New(*tx, db::TableKey(model::TableResourceMetadata, rID));
  if (!store) {
    // No iterator exists yet to carry the discard, so this early return has to do it. This
    // possible failure is also why the method returns a Result around the listing.
    tx->Discard();
    return kx::Err(store.error());
  }
  auto parser = db::KVParser<std::string, db::Bytes>(
      [](db::PrefixIterator& it) -> kx::Result<std::string> {
        // Copies the bytes, since the string must remain valid after the iterator moves on.
        db::Bytes k = it.KeyCopy();
        return std::string(k.begin(), k.end());
      },
      [](db::PrefixIterator& it) -> kx::Result<db::Bytes> { return it.ValueCopy(); });
  // The store's iterator strips the scope from keys; the store itself is
  // kept alive as a hook of the transaction.
  auto it = db::NewParsedIterator((*store)->PrefixIterator(db::Empty()), std::move(parser));
  // Built by hand because the iterator comes from the store and not from the transaction, but the
  // discard must be bound just as MakeListing does it.
  it->BindDiscard(tx);
  return std::make_unique<Listing<std::string, db::Bytes>>(std::move(it));
}

ListingPtr<std::string, std::string> Driver::RawDumpIterator(const kxctx::Context& ctx, Encoder encoder) const {
  auto tx = Begin(ctx, "RawDumpIterator");
  // An empty prefix matches every key, so this walks all tables. Keys are passed to the encoder as
  // stored, table number included, and nothing is decoded, so records that no longer parse can
  // still be dumped. The encoder is captured by value because the listing runs it after this
  // method has returned.
  return MakeListing<std::string, std::string>(
      tx, db::Empty(),
      db::KVParser<std::string, std::string>(
          [encoder](db::PrefixIterator& it) -> kx::Result<std::string> { return encoder(it.KeyCopy()); },
          [encoder](db::PrefixIterator& it) -> kx::Result<std::string> { return encoder(it.ValueCopy()); }));
}

Sequence<model::CacheByTID> Driver::ListCacheByTID(const kxctx::Context& ctx) const {
  auto tx = Begin(ctx, "ListCacheByTID");
  auto it = tx->PrefixIterator(model::TableCacheByTId);
  // The transaction is handed to the sequence along with the iterator, as both are needed until
  // iteration ends.
  return Sequence<model::CacheByTID>(tx, std::move(it), [](db::PrefixIterator& it) {
    model::CacheByTID rec;
    // Both parts are decoded even when the first fails; the error names every
    // failed part, one a line.
    kxerr::Error kerr = it.Key([&](db::ByteView b) { return rec.UnmarshalKey(b); });
    kxerr::Error verr = it.Value([&](db::ByteView b) { return rec.UnmarshalValue(b); });
    // The returned optional is always filled, even for a record that failed to decode: the caller
    // receives whatever was decoded together with the joined error and can report a bad entry.
    return std::make_optional(std::make_pair(rec, kxerr::Join(kerr, verr)));
  });
}

Sequence<model::CacheByExpirationTimeKey> Driver::ListCacheByExpirationTime(const kxctx::Context& ctx) const {
  auto tx = Begin(ctx, "ListCacheByExpirationTime");
  auto it = tx->PrefixIterator(model::TableCacheByTimestamp);
  return Sequence<model::CacheByExpirationTimeKey>(tx, std::move(it), [](db::PrefixIterator& it) {
    model::CacheByExpirationTimeKey k;
    // The key alone carries what is listed here; the value is not read. As above, a key that fails
    // to decode is returned with its error.
    kxerr::Error err = it.Key([&](db::ByteView b) { return k.UnmarshalBinary(b); });
    return std::make_optional(std::make_pair(k, err));
  });
}

}  // namespace orvane::modeldb
