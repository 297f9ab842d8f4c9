/*
 * Checks the life of a cached field value: setting the cache period, caching on deletion, caching
 * the same value again, and deleting expired records in batches. A fixed clock makes expirations
 * exact, and the helpers give times as millisecond offsets from it. Each helper opens its own
 * transaction, so the tests compare committed state: the by-time and by-TID records, the two
 * reference counters, and the release events stored with a transaction. Those events are only read
 * here, so the counters keep showing holds that have already been released.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/core/transaction/test_support.h"
#include "platform/core/transaction/tx.h"
#include "platform/model/cache.h"
#include "platform/model/identities.h"
#include "platform/model/system_events.h"
#include "platform/model/tables.h"
#include "platform/model/tx_info.h"

namespace orvane::core::transaction {
namespace {

using model::FieldID;
using model::ResourceID;
using namespace std::chrono_literals;

const int64_t kNowMs = 1800000000000;

// With time standing still, a period of 1h expires at exactly kNowMs + 3600000, and a record set
// to expire now stays on the boundary for the whole test.
class FixedClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs));
  }
};

db::Time At(int64_t ms) { return db::Time::FromUnixMilli(ms); }

// TIDs that differ only in the last byte, so different arguments give different cache keys and
// counters.
model::TopologicalID FieldTID(uint8_t last) {
  model::TopologicalID::Array b{};
  b[15] = last;
  return model::TopologicalID(b);
}

class CacheTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The clock has to be in settings_ before MakeFactory runs, since a Factory keeps its own copy
    // of the settings it is given.
    settings_.SetClock(std::make_shared<FixedClock>());
    MakeFactory();
  }
  uint64_t Counter(const db::Key& key) {
    auto t = db_->NewTransaction(kxctx::Context::Background(), "probe", false);
    auto got = t->GetCounter(key);
    t->Discard();
    // A counter that cannot be read comes back as 0.
    return got.value_or(0);
  }
  // The by-time records, in order: expiration, TID and resource.
  std::vector<std::string> ByTime() {
    std::vector<std::string> out;
    auto t = db_->NewTransaction(kxctx::Context::Background(), "scan", false);
    auto it = t->PrefixIterator(model::TableCacheByTimestamp);
    for (; it->Valid(); it->Next()) {
      model::CacheByExpirationTimeKey k;
      EXPECT_FALSE(it->Key([&](db::ByteView v) { return k.UnmarshalBinary(v); }));
      // The time is printed relative to the fixed clock: a record expiring at kNowMs + 20 starts
      // with "20|".
      out.push_back(std::to_string(k.ExpirationTime().UnixMilli() - kNowMs) + "|" +
                    k.FieldTID().String() + "|" + k.ResourceID().String());
    }
    // The iterator is closed before the transaction it reads from is discarded.
    it->Close();
    t->Discard();
    return out;
  }
  // Gives the expiration as an offset from kNowMs, or nullopt when there is no record. A failed
  // lookup also gives nullopt.
  std::optional<int64_t> ByTIDExpiration(const model::TopologicalID& tid, ResourceID rid) {
    auto t = db_->NewTransaction(kxctx::Context::Background(), "probe", false);
    model::CacheByTID rec(db::Time(), model::CacheByTIDKey(tid, rid));
    auto found = t->GetValueIfExists(rec.Key(), [&](db::ByteView v) { return rec.UnmarshalValue(v); });
    t->Discard();
    if (!found.value_or(false)) return std::nullopt;
    return rec.ExpirationTime.UnixMilli() - kNowMs;
  }
  // The release events a transaction stored: "tid <count>" and
  // "ref <source>-><target> <count>".
  std::vector<std::string> Releases(uint64_t txID) {
    auto t = db_->NewTransaction(kxctx::Context::Background(), "info", false);
    model::TxInfo info;
    EXPECT_FALSE(t->GetValue(model::TxInfoKey(txID), [&](db::ByteView v) { return info.UnmarshalBinary(v); }));
    t->Discard();
    std::vector<std::string> out;
    // A transaction that stored no events may have no list at all, which counts as no releases.
    if (!info.Events) return out;
    for (const auto& e : *info.Events) {
      // Events of other kinds are passed over, so the result holds releases only.
      if (auto* r = dynamic_cast<const model::SystemEventRemoveTopologicalIdRef*>(e.Event.get())) {
        out.push_back("tid " + r->TopologicalId.String() + " " + std::to_string(r->Count));
      } else if (auto* r = dynamic_cast<const model::SystemEventRemoveResourceRef*>(e.Event.get())) {
        out.push_back("ref " + r->Source.String() + "->" + r->Target.String() + " " +
                      std::to_string(r->Count));
      }
    }
    return out;
  }
  ResourceID NewRoot() {
    auto tx = Open();
    ResourceID id = *tx->CreateRoot(t_);
    EXPECT_FALSE(tx->Commit());
    return id;
  }
  // Caches rid under tid in a transaction of its own; the transaction's ID.
  uint64_t Cache(ResourceID rid, int64_t afterMs, const model::TopologicalID& tid) {
    // Calls cacheResource directly and so skips the checks processFieldCache makes on a field.
    // That lets a test choose any expiration, even one already past.
    auto tx = Open();
    EXPECT_FALSE(tx->cacheResource(rid, At(kNowMs + afterMs), tid));
    EXPECT_FALSE(tx->Commit());
    return tx->ID();
  }

  const model::ResourceType t_{"a", "1"};
};

TEST_F(CacheTest, CachePeriodIsRefusedOutsideItsRange) {
  ResourceID r;
  {
    auto tx = Open();
    r = *tx->CreateRoot(t_);
    ASSERT_FALSE(tx->CreateField(r.Field("otw"), model::FieldTypeGenericOTW));
    ASSERT_FALSE(tx->CreateField(r.Field("dyn"), model::FieldTypeDynamic));
    ASSERT_FALSE(tx->Commit());
  }
  struct Case {
    const char* name;
    FieldID field;
    std::chrono::nanoseconds period;
    std::string cause;  // empty: accepted
  };
  // The order of the checks decides the message: -1ms is below both limits but meets the zero
  // check first, while 0ns and 999999ns pass that one and fail the millisecond check. The field's
  // existence is looked up before its type.
  const Case cases[] = {
      {"negative", r.Field("otw"), -1ms, "cache period must be greater or equal than zero"},
      {"zero", r.Field("otw"), 0ns, "cache period must be greater or equal than one millisecond"},
      {"under a millisecond", r.Field("otw"), 999999ns,
       "cache period must be greater or equal than one millisecond"},
      {"multiple-times writable", r.Field("dyn"), 1s,
       "cache period can only be specified for one-time writable fields"},
      {"no such field", r.Field("none"), 1s, std::string(interfaces::itx::ErrFieldNotExists.Text())},
      {"one millisecond", r.Field("otw"), 1ms, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = Open();
    kxerr::Error err = tx->SetCachePeriod(c.field, c.period);
    if (c.cause.empty()) {
      ASSERT_FALSE(err) << err.Text();
      ASSERT_FALSE(tx->Commit());
      auto check = Open(false);
      // Old() in a new read-only transaction shows the period as it was stored, not as the writing
      // transaction held it.
      EXPECT_EQ((*check->getFieldStateChange(c.field))->Old().CachePeriod(), c.period);
      check->Discard();
    } else {
      EXPECT_EQ(err.Text(), "cannot set cache for \"" + c.field.String() + "\": " + c.cause);
      tx->Discard();
    }
  }
  auto ro = Open(false);
  // The refusal comes back wrapped in the "cannot set cache" text, so it is matched through the
  // chain of causes, not by comparing text.
  EXPECT_TRUE(kxerr::Is(ro->SetCachePeriod(r.Field("otw"), 1s), interfaces::itx::ErrReadOnly));
  ro->Discard();
}

TEST_F(CacheTest, RemovedResourceCachesFieldsThatQualify) {
  ResourceID value = NewRoot();
  struct Case {
    const char* name;
    bool period, error, with_tid;
    bool cached;
  };
  // The first case meets all the conditions and each other case breaks just one. The cached case
  // must stay first, because the record count at the end of the loop expects its record to be
  // there already.
  const Case cases[] = {
      {"final value with TID", true, false, true, true},
      {"no cache period", false, false, true, false},
      {"has an error", true, true, true, false},
      {"no TID", true, false, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new TID for each case keeps its by-TID record and TID counter apart from those of the
    // earlier cases.
    const model::TopologicalID tid = FieldTID(static_cast<uint8_t>(++n));
    ResourceID holder = NewRoot();
    FieldID fid = holder.Field("f" + std::to_string(n));
    {
      auto tx = Open();
      ASSERT_FALSE(tx->CreateField(fid, model::FieldTypeGenericOTW));
      if (c.period) {
        ASSERT_FALSE(tx->SetCachePeriod(fid, 1h));
      }
      model::FieldState& s = (*tx->getFieldStateChange(fid))->MutableNew();
      // The state is written directly, which gives a final value without running any computation.
      s.SetResolvedValue(value).SetIsFinal(true);
      // Only the presence of an error matters, so the value resource serves as the error too.
      if (c.error) s.SetError(value);
      if (c.with_tid) s.SetTopologicalID(tid);
      ASSERT_FALSE(tx->Commit());
    }
    // Counters are compared by their growth, as value is shared by all cases and keeps the
    // reference taken in the first.
    const uint64_t tidBefore = Counter(model::TIDRefCounter(tid));
    const uint64_t refBefore = Counter(model::ResourceRefCounterByResource(ResourceID(), value));
    // The removal of the field's resource, as its deferred deletion does it:
    // the commit deletes every field and caches what qualifies.
    auto tx = Open();
    (*tx->getResourceStateChange(holder))->SetRemoveFromDB();
    ASSERT_FALSE(tx->Commit());
    const bool cached = ByTIDExpiration(tid, value).has_value();
    EXPECT_EQ(cached, c.cached);
    EXPECT_EQ(Counter(model::TIDRefCounter(tid)) - tidBefore, c.cached ? 1u : 0u);
    EXPECT_EQ(Counter(model::ResourceRefCounterByResource(ResourceID(), value)) - refBefore,
              c.cached ? 1u : 0u);
    if (cached) {
      EXPECT_EQ(*ByTIDExpiration(tid, value), 3600000);
      EXPECT_EQ(ByTime(), std::vector<std::string>{"3600000|" + tid.String() + "|" + value.String()});
    }
    // The one record is from the first case; the later cases must add none.
    EXPECT_EQ(ByTime().size(), 1u);
  }
}

// Every caching takes one TID holder and one reference; every by-time record
// deleted, by replacement or by expiry, gives back one of each, so after the
// last record expires the releases equal the holds.
TEST_F(CacheTest, ReplacedByTimeRecordGivesBackTheEarlierHolds) {
  ResourceID value = NewRoot();
  const model::TopologicalID tid = FieldTID(9);
  const std::string tidRelease = "tid " + tid.String() + " 1";
  const std::string refRelease = "ref " + ResourceID().String() + "->" + value.String() + " 1";
  const std::string rec = "|" + tid.String() + "|" + value.String();

  // With no by-TID record stored yet, there is nothing to replace and so nothing to release.
  EXPECT_TRUE(Releases(Cache(value, 10, tid)).empty());
  // A later expiration replaces the earlier by-time record.
  EXPECT_EQ(Releases(Cache(value, 20, tid)), (std::vector<std::string>{tidRelease, refRelease}));
  // 20 is later than the stored 10, so the by-time record at 10 was deleted and its holds
  // released.
  EXPECT_EQ(ByTime(), std::vector<std::string>{"20" + rec});
  // An earlier one keeps both; the by-TID record holds the one written last.
  EXPECT_TRUE(Releases(Cache(value, 0, tid)).empty());
  // 0 is not later than the stored 20, so the record at 20 stayed and a second was added, while
  // the by-TID record was overwritten with 0.
  EXPECT_EQ(ByTime(), (std::vector<std::string>{"0" + rec, "20" + rec}));
  EXPECT_EQ(ByTIDExpiration(tid, value), 0);
  // Three cachings took three holds. The release from the second one is still just a stored event,
  // so the counters have not gone down.
  EXPECT_EQ(Counter(model::TIDRefCounter(tid)), 3u);
  EXPECT_EQ(Counter(model::ResourceRefCounterByResource(ResourceID(), value)), 3u);

  // The record expiring now goes, with the by-TID record whatever it holds.
  auto tx = Open();
  // A limit of 0 means no limit. The record at 0 counts as expired because only times later than
  // now are kept, and the scan stops at 20.
  auto got = tx->DeleteExpiredCacheRecords(0);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->deleted, 1);
  EXPECT_FALSE(got->more);
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(Releases(tx->ID()), (std::vector<std::string>{tidRelease, refRelease}));
  EXPECT_EQ(ByTime(), std::vector<std::string>{"20" + rec});
  EXPECT_FALSE(ByTIDExpiration(tid, value).has_value());
}

TEST_F(CacheTest, ExpiredRecordsAreDeletedInBatchesUpToNow) {
  ResourceID value = NewRoot();
  // Five records in all: three expired a millisecond ago, one expires exactly now and one a
  // millisecond from now.
  for (uint8_t i = 1; i <= 3; ++i) Cache(value, -1, FieldTID(i));
  Cache(value, 0, FieldTID(4));
  Cache(value, 1, FieldTID(5));
  struct Step {
    int64_t max;
    int64_t deleted;
    bool more;
    size_t left;
  };
  // The limit of 2 deletes two of the four expired records and finds a third, so more is true and
  // three remain. A negative limit deletes the other two, the one at exactly now included, and
  // stops at the future record. The last step finds nothing expired.
  const Step steps[] = {{2, 2, true, 3}, {-1, 2, false, 1}, {0, 0, false, 1}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.max);
    auto tx = Open();
    auto got = tx->DeleteExpiredCacheRecords(s.max);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->deleted, s.deleted);
    EXPECT_EQ(got->more, s.more);
    // Committing lets the next step start from the records this one left.
    ASSERT_FALSE(tx->Commit());
    // Equal release events merge; what counts is how much they give back.
    uint64_t tids = 0, refs = 0;
    for (const std::string& r : Releases(tx->ID())) {
      // The count is the text after the last space. Two deletions in one batch release the same
      // source and target, so they may show as a single "ref" entry ending in 2, while their TIDs
      // differ and stay separate.
      uint64_t n = std::stoull(r.substr(r.rfind(' ') + 1));
      (r.starts_with("tid") ? tids : refs) += n;
    }
    EXPECT_EQ(tids, static_cast<uint64_t>(s.deleted));
    EXPECT_EQ(refs, static_cast<uint64_t>(s.deleted));
    EXPECT_EQ(ByTime().size(), s.left);
  }
  EXPECT_EQ(ByTime(), std::vector<std::string>{"1|" + FieldTID(5).String() + "|" + value.String()});
}

}  // namespace
}  // namespace orvane::core::transaction
