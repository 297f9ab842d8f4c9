// The compiled-template cache: compiled templates by the canonical identity
// of their template resource, so that an evaluation of a template compiled
// before skips reading its dependencies and compiling. Bounded by its entry
// count; the byte counter only reports the memory held.
//
// Thread safety: every operation may be called from any thread at once.
// The map has its own lock; the byte counter changes only atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "controllers/workflow/lang/runtime.h"
#include "controllers/workflow/lang/script.h"
#include "qxapi/qxapi/ids.h"
#include "util/lrucache/lrucache.h"

namespace orvane::workflow::tplctl {

// What one compilation made. The record owns its script: a hit never runs
// it, it runs a clone bound to the hit's own runtime.
struct virlaCacheRecord {
  lang::TemplateDeps deps;
  std::shared_ptr<lang::CompiledScriptV1> script;
};

struct CanonicalIDHash {
  size_t operator()(const qxapi::CanonicalID& id) const {
    return std::hash<kxhash::Hash128Value>()(id.Hash());
  }
};

class virlaCache {
 public:
  // REQUIRES: capacity > 0.
  explicit virlaCache(int64_t capacity);
  virlaCache(const virlaCache&) = delete;
  virlaCache& operator=(const virlaCache&) = delete;

  // An unset key finds nothing and leaves the map alone; a hit becomes the
  // most recently used entry.
  std::pair<std::shared_ptr<const virlaCacheRecord>, bool> Get(const qxapi::CanonicalID& key);
  // Stores nothing under an unset key. True when the least recently used
  // entry was evicted to make room. A record stored under a present key
  // replaces the old one, whose size leaves the counter.
  bool Add(const qxapi::CanonicalID& key, std::shared_ptr<const virlaCacheRecord> record);
  // True when key had an entry; its size leaves the counter.
  bool Remove(const qxapi::CanonicalID& key);
  // The sum of the compiled sizes of the stored scripts.
  int64_t Size() const { return size_bytes_.load(); }
  int64_t Len() const { return static_cast<int64_t>(cache_.Len()); }

 private:
  std::atomic<int64_t> size_bytes_{0};
  lrucache::Cache<qxapi::CanonicalID, std::shared_ptr<const virlaCacheRecord>, CanonicalIDHash>
      cache_;
};

// None for a capacity of 0 or less: caching is off.
std::unique_ptr<virlaCache> newVirlaCache(int64_t capacity);

}  // namespace orvane::workflow::tplctl
