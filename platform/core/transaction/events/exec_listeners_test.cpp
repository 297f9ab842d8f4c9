/*
 * Runs the listener and topology executors one at a time against hand-stored records, without the
 * commit that would normally follow. Each table case stores its records, opens a transaction,
 * calls the executor, then reads the flags, counters and generated events from that same
 * transaction before discarding it. Since nothing is committed, the cases do not see each other's
 * changes, only what was stored.
 */
#include "platform/core/transaction/events/exec_listeners.h"
#include "platform/core/transaction/events/exec_topology.h"

#include <gtest/gtest.h>

#include "platform/core/transaction/events/process.h"
#include "platform/core/transaction/test_support.h"
#include "platform/model/indexes.h"
#include "platform/model/listeners.h"

namespace orvane::core::transaction::events {
namespace {

using model::ResourceID;

class EventExecListenersTest : public testing::EngineTest {
 protected:
  db::Time Now() {
    auto tx = Open(false);
    auto t = tx->now();
    tx->Discard();
    return t;
  }
  void StoreResource(ResourceID id, const model::ResourceState& state) { Store(model::ResourceStateKey(id), state); }
  void StoreCounter(const db::Key& key, uint64_t v) { Store(key, db::UInt64(v)); }
  // An error reads as 0 here, so an expected value of 0 would not tell a released counter from a
  // failed read. The cases below expect nonzero values.
  uint64_t Counter(Tx& tx, const db::Key& key) {
    auto v = tx.LLTx().GetCounter(key);
    return v ? *v : 0;
  }
  const model::ResourceType type_{"test/thing", "1"};
};

TEST_F(EventExecListenersTest, StateChangeMarksTheListenersOfALiveResourceOnly) {
  const ResourceID live(10), gone(99), holder(11);
  StoreResource(live, model::NewStructuralResourceState(type_, std::nullopt, Now()));
  StoreResource(holder, model::NewStructuralResourceState(type_, std::nullopt, Now()));
  struct Case {
    const char* name;
    ResourceID target;
    std::string field;
    bool marked;
  };
  const std::vector<Case> cases = {{"live", live, "a", true}, {"gone", gone, "b", false}};
  for (const auto& c : cases) {
    Store(model::FieldStateKey(holder.Field(c.field)), model::NewEmptyFieldState(model::FieldTypeInput, Now()));
    // The gone target gets a listener record as well. Its field therefore stays unmarked because
    // the target has no new state, not because there was nobody to wake.
    Store(model::ResourceListener(holder.Field(c.field), c.target), db::Empty());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = Open();
    ASSERT_FALSE(executeResourceStateChange(*tx, model::SystemEventResourceStateChanged(c.target)));
    // Asking the transaction again for the field shows the mark the executor left in its working
    // set; the reference itself would be resolved only by a commit.
    auto fc = tx->getFieldStateChange(holder.Field(c.field));
    ASSERT_TRUE(fc.has_value());
    EXPECT_EQ((*fc)->ResolveReference(), c.marked);
    tx->Discard();
  }
}

TEST_F(EventExecListenersTest, RemoveResourceRefReleasesHoldsAndPassesChildReleasesToTheParent) {
  const ResourceID source(20), parent(21), child(22);
  StoreResource(source, model::NewStructuralResourceState(type_, std::nullopt, Now()));
  StoreResource(parent, model::NewStructuralResourceState(type_, std::nullopt, Now()));
  // The parent field makes this a child: its parent resource is 21, the ID the executor compares
  // with the event's source when it decides whether to pass the release on.
  StoreResource(child, model::NewChildResourceState(type_, Now(), parent.Field("out")));
  struct Case {
    const char* name;
    ResourceID from;
    uint64_t pair_left;  // per-pair counter afterwards
    bool to_parent;      // a release of the parent is fired
  };
  // Each case starts with both counters at 3 and releases 2. Source 20 leaves 3 - 2 = 1 in the
  // pair counter and, as 20 is not the parent 21, fires a release. Source 21 is the parent, so
  // nothing is fired. Source 22 is the target itself: the pair counter is skipped and stays 3, but
  // the parent still gets its release.
  const std::vector<Case> cases = {
      {"from another resource", source, 1, true},
      {"from its own parent", parent, 1, false},
      {"from itself: the pair counter stays", child, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreCounter(model::ResourceRefCounter(child), 3);
    StoreCounter(model::ResourceRefCounterByResource(c.from, child), 3);
    auto tx = Open();
    ASSERT_FALSE(executeRemoveResourceRef(*tx, model::SystemEventRemoveResourceRef(c.from, child, 2)));
    // The total drops to 1 in every case, including the release from itself, since only the pair
    // counter depends on who the source is.
    EXPECT_EQ(Counter(*tx, model::ResourceRefCounter(child)), 1u);
    EXPECT_EQ(Counter(*tx, model::ResourceRefCounterByResource(c.from, child)), c.pair_left);
    const auto fired = tx->generatedEvents();
    if (c.to_parent) {
      ASSERT_EQ(fired.size(), 1u);
      // Events are compared by their text, so source, target and count are checked only as far as
      // String() prints them. The count of 2 is passed on unchanged.
      EXPECT_EQ(fired[0].Event->String(), model::SystemEventRemoveResourceRef(c.from, parent, 2).String());
    } else {
      EXPECT_TRUE(fired.empty());
    }
    tx->Discard();
  }
}

// Builds an identity whose first byte is the tag and whose byte 15 tells it from others with that
// tag.
model::TopologicalID TID(uint8_t tag, uint8_t n) {
  model::TopologicalID::Array b{};
  b[0] = tag;
  b[15] = n;
  return model::TopologicalID(b);
}

TEST_F(EventExecListenersTest, RemoveTopologicalIdRefReleasesTheInputsOfAResourceTIDAtZeroOnly) {
  const auto res = TID(model::resourceTopologicalID, 1);
  // The order 7, 5, 9 matters: the loop below compares events with inputs index by index, so
  // releases fired in sorted order would fail.
  const std::vector<model::TopologicalID> inputs = {TID(0, 7), TID(0, 5), TID(0, 9)};
  struct Case {
    const char* name;
    uint64_t held;
    size_t fired;
  };
  // Both cases release 2 holds. From 3 one hold is left and nothing follows; from 2 the counter
  // reaches zero and each of the three inputs gets a release of one hold.
  for (const Case c : {Case{"still held", 3, 0}, Case{"last hold", 2, 3}}) {
    SCOPED_TRACE(c.name);
    StoreCounter(res.RefCounter(), c.held);
    model::ResourceTIDtoInputTIDs rec{inputs, res};
    Store(rec.Key(), rec.Value());
    auto tx = Open();
    ASSERT_FALSE(executeRemoveTopologicalIdHolder(*tx, model::SystemEventRemoveTopologicalIdRef(res, 2)));
    const auto fired = tx->generatedEvents();
    ASSERT_EQ(fired.size(), c.fired);
    for (size_t i = 0; i < fired.size(); ++i) {
      EXPECT_EQ(fired[i].Event->String(), model::SystemEventRemoveTopologicalIdRef(inputs[i], 1).String());
    }
    // Read inside the open transaction, so it sees the executor's own removal. The link record
    // must go exactly when the releases are fired; if it stayed, its inputs would have lost holds
    // that the record still stands for.
    auto kept = tx->LLTx().KeyExists(rec.Key());
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, c.fired == 0);
    tx->Discard();
  }
}

TEST_F(EventExecListenersTest, WaitForNotificationHasNoHandler) {
  auto tx = Open();
  const auto ev = std::make_shared<model::SystemEventWaitForNotification>(
      model::ResourceEvents{}, ResourceID(5), model::NotificationID(model::SubscriptionID(6), 1));
  // This goes through the common entry point, as there is no executor to call directly. An event
  // kind without a handler must come back as an error, not as a silent success, and the text is
  // matched in full.
  const auto err = executeSystemEvent(*tx, model::SystemEventInfo{ev, 7});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "event \"" + ev->String() + "\" could not be processed by platform: handler is not defined");
  tx->Discard();
}

}  // namespace
}  // namespace orvane::core::transaction::events
