/*
 * Pairs an LRU map with a running byte total: Add counts a record in, and the map's callback
 * counts it out when it leaves.
 */
#include "controllers/workflow/tplctl/cache.h"

namespace orvane::workflow::tplctl {

namespace {

// Both sides of the total use this, so they agree; a null record or script weighs 0.
int64_t recordSize(const std::shared_ptr<const virlaCacheRecord>& r) {
  return r && r->script ? r->script->Size() : 0;
}

}  // namespace

// The callback holds this, so the object must not move once built.
virlaCache::virlaCache(int64_t capacity)
    : cache_(static_cast<size_t>(capacity),
             [this](const qxapi::CanonicalID&, const std::shared_ptr<const virlaCacheRecord>& r) {
               size_bytes_.fetch_sub(recordSize(r));
             }) {}

std::pair<std::shared_ptr<const virlaCacheRecord>, bool> virlaCache::Get(
    const qxapi::CanonicalID& key) {
  if (key == qxapi::CanonicalID()) return {nullptr, false};
  auto got = cache_.Get(key);
  if (!got) return {nullptr, false};
  return {*got, true};
}

bool virlaCache::Add(const qxapi::CanonicalID& key,
                     std::shared_ptr<const virlaCacheRecord> record) {
  if (key == qxapi::CanonicalID()) return false;
  // Counted before the insert, so a removal on another thread cannot subtract the size first.
  size_bytes_.fetch_add(recordSize(record));
  return cache_.Add(key, std::move(record));
}

bool virlaCache::Remove(const qxapi::CanonicalID& key) { return cache_.Remove(key); }

std::unique_ptr<virlaCache> newVirlaCache(int64_t capacity) {
  if (capacity <= 0) return nullptr;
  return std::make_unique<virlaCache>(capacity);
}

}  // namespace orvane::workflow::tplctl
