// The read-only query driver: looks records of the resource graph up, lists
// the model tables and dumps the whole database, for the debug API and the
// database tool. Every operation opens a read-only storage transaction of its
// own ("DBDrv." and the operation's name), so it reads one snapshot; a
// listing or a sequence keeps its transaction until it is closed, walked to
// its end, or destroyed, whichever comes first.
//
// Thread safety: a Driver holds no mutable state; any number of threads may
// call one at once. A listing or sequence belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/db/parsed_iterator.h"
#include "platform/db/storage.h"
#include "platform/model/cache.h"
#include "platform/model/field_state.h"
#include "platform/model/ids.h"
#include "platform/model/indexes.h"
#include "platform/model/notifications.h"
#include "platform/model/resource_info.h"
#include "platform/model/resource_state.h"
#include "platform/model/tx_info.h"
#include "platform/modeldb/tree.h"
#include "util/kxctx/kxctx.h"

namespace orvane::modeldb {

// Listing is a table listing that closes itself (and so discards its
// transaction) when it is destroyed without Close.
template <class K, class V>
class Listing final : public db::ParsedIterator<K, V> {
 public:
  explicit Listing(std::unique_ptr<db::ParsedIterator<K, V>> inner) : inner_(std::move(inner)) {}
  ~Listing() override {
    if (!closed_) inner_->Close();
  }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  void BindDiscard(std::shared_ptr<db::LLTx> tx) override { inner_->BindDiscard(std::move(tx)); }
  void Close() override {
    closed_ = true;
    inner_->Close();
  }
  kx::Result<K> Key() override { return inner_->Key(); }
  void Next() override { inner_->Next(); }
  kxerr::Error Seek(const K& key) override { return inner_->Seek(key); }
  bool Valid() override { return inner_->Valid(); }
  kx::Result<V> Value() override { return inner_->Value(); }
  kxerr::Error Err() const override { return inner_->Err(); }

 private:
  std::unique_ptr<db::ParsedIterator<K, V>> inner_;
  bool closed_ = false;
};

template <class K, class V>
using ListingPtr = std::unique_ptr<Listing<K, V>>;

// Sequence is a single-pass walk of (element, error) pairs over its own
// transaction. Walk hands each pair to fn until fn returns false or the
// pairs run out; a read error of the storage that ends the walk early comes
// as a last pair with a default element. The transaction is released when
// the walk ends, or at destruction when the sequence is never walked.
template <class T>
class Sequence {
 public:
  using Consumer = std::function<bool(const T&, const kxerr::Error&)>;
  // next yields the element at the current position of it, or nothing to
  // skip the position.
  using Next = std::function<std::optional<std::pair<T, kxerr::Error>>(db::PrefixIterator& it)>;

  Sequence(std::shared_ptr<db::LLTx> tx, std::unique_ptr<db::PrefixIterator> it, Next next)
      : tx_(std::move(tx)), it_(std::move(it)), next_(std::move(next)) {}
  Sequence(Sequence&&) = default;
  Sequence& operator=(Sequence&&) = default;
  ~Sequence() { Release(); }

  // REQUIRES: called at most once.
  void Walk(const Consumer& fn) {
    if (!it_) return;
    bool go = true;
    while (go && it_->Valid()) {
      if (auto pair = next_(*it_)) go = fn(pair->first, pair->second);
      if (go) it_->Next();
    }
    if (go) {
      if (kxerr::Error err = it_->Err()) fn(T{}, err);
    }
    Release();
  }

 private:
  void Release() {
    if (it_) {
      it_->Close();
      it_.reset();
    }
    if (tx_) {
      tx_->Discard();
      tx_.reset();
    }
  }

  std::shared_ptr<db::LLTx> tx_;
  std::unique_ptr<db::PrefixIterator> it_;
  Next next_;
};

class Driver {
 public:
  // database must outlive the driver and everything it hands out.
  explicit Driver(db::LLDb& database) : db_(&database) {}

  db::LLDb& RawDB() const { return *db_; }
  // The engine's statistics text, or empty when the database has none.
  std::string Stats() const;

  // Point lookups. A missing key fails with an error matching
  // db::ErrKeyNotFound.
  kx::Result<model::ResourceState> GetResourceState(const kxctx::Context& ctx, model::ResourceID id) const;
  kx::Result<model::ResourceInfo> GetResourceInfo(const kxctx::Context& ctx, model::ResourceID id) const;
  // A resource nobody references has no counter: ErrKeyNotFound, not 0.
  kx::Result<uint64_t> GetResourceRefCount(const kxctx::Context& ctx, model::ResourceID id) const;
  kx::Result<model::ResourceID> GetResourceID(const kxctx::Context& ctx, const model::ResourceName& name) const;
  kx::Result<model::FieldState> GetFieldState(const kxctx::Context& ctx, const model::FieldID& id) const;
  // A failure reads "failed to read transaction '0x1A' from DB: <cause>".
  kx::Result<model::TxInfo> GetTxInfo(const kxctx::Context& ctx, uint64_t txID) const;

  // Table listings, in stored key order. Only ListResourceStates,
  // ListResourceRefCounters and ListResourceRefCountersByResource can Seek;
  // the others fail Seek with db::ErrNotSeekable.
  ListingPtr<model::ResourceID, model::ResourceState> ListResourceStates(const kxctx::Context& ctx) const;
  ListingPtr<model::ResourceID, model::ResourceInfo> ListResourceInfos(const kxctx::Context& ctx) const;
  ListingPtr<model::FieldID, model::FieldState> ListFieldStates(const kxctx::Context& ctx) const;
  ListingPtr<model::FieldID, model::FieldState> ListResourceFields(const kxctx::Context& ctx,
                                                                   model::ResourceID id) const;
  ListingPtr<model::ResourceName, model::ResourceID> ListResourceNames(const kxctx::Context& ctx) const;
  ListingPtr<model::ResourceRefCounter, uint64_t> ListResourceRefCounters(const kxctx::Context& ctx) const;
  ListingPtr<model::ResourceRefCounterByResource, uint64_t> ListResourceRefCountersByResource(
      const kxctx::Context& ctx) const;
  ListingPtr<model::NotificationID, model::Notification> ListNotifications(const kxctx::Context& ctx) const;
  // Its transaction is "DBDrv.ListTxInfo".
  ListingPtr<uint64_t, model::TxInfo> ListTxInfos(const kxctx::Context& ctx) const;
  // Keys without the 10 scope bytes, as text; values copied. The store's
  // error, with no listing, when it cannot be opened.
  kx::Result<ListingPtr<std::string, db::Bytes>> ListResourceMeta(const kxctx::Context& ctx,
                                                                 model::ResourceID rID) const;
  // Every key of the database in ascending byte order (the instance
  // metadata first), key and value each through encoder.
  using Encoder = std::function<std::string(const db::Bytes&)>;
  ListingPtr<std::string, std::string> RawDumpIterator(const kxctx::Context& ctx, Encoder encoder) const;

  Sequence<model::CacheByTID> ListCacheByTID(const kxctx::Context& ctx) const;
  Sequence<model::CacheByExpirationTimeKey> ListCacheByExpirationTime(const kxctx::Context& ctx) const;

  // Graph walks. Negative maxDepth, maxResources or truncateData means no
  // limit. A reference back onto the route from the root (a cycle) is left
  // out and its referrer marked truncated; a resource reachable along two
  // routes is dumped under each.
  kx::Result<Tree> DumpTree(const kxctx::Context& ctx, model::ResourceID rID, int maxDepth, int maxResources,
                            bool dumpStates, bool dumpInfo, int truncateData, bool loadFieldResources) const;
  kx::Result<Tree> DumpBackTree(const kxctx::Context& ctx, model::ResourceID rID, int maxDepth, int maxResources,
                                bool dumpStates, int truncateData) const;
  kx::Result<Paths> ResourcePaths(const kxctx::Context& ctx, model::ResourceID targetRID, int maxDepth) const;
  // The referrers of targetRID from its reference counters, in ascending
  // order.
  Sequence<model::ResourceID> ResourceReferences(const kxctx::Context& ctx, model::ResourceID targetRID) const;
  // The owners of every field that refers to targetRID, once per field, from
  // a scan of all field states.
  Sequence<model::ResourceID> ResourceReferencesFullScan(model::ResourceID targetRID) const;

 private:
  std::shared_ptr<db::LLTx> Begin(const kxctx::Context& ctx, std::string_view op) const;

  db::LLDb* db_;
};

inline Driver New(db::LLDb& database) { return Driver(database); }

}  // namespace orvane::modeldb
