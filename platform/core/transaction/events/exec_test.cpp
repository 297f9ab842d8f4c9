/*
 * Calls the executors directly and checks what they leave in the transaction's working set, before
 * any commit acts on it. Resources and fields are stored beforehand, and every transaction that
 * runs an executor is discarded.
 */
#include "platform/core/transaction/events/exec.h"

#include <gtest/gtest.h>

#include "platform/core/transaction/test_support.h"

namespace orvane::core::transaction::events {
namespace {

using model::ResourceID;

class EventExecTest : public testing::EngineTest {
 protected:
  // A structural resource in storage, as an earlier commit left it.
  ResourceID StoredResource(uint64_t n) {
    // The first transaction only supplies a time for the state and is closed before Store is
    // called.
    auto tx = Open(false);
    const auto now = tx->now();
    tx->Discard();
    const ResourceID id(n);
    Store(model::ResourceStateKey(id), model::NewStructuralResourceState(type_, std::nullopt, now));
    return id;
  }
  void StoreField(const model::FieldID& fid, const model::FieldState& state) { Store(model::FieldStateKey(fid), state); }
  const model::ResourceType type_{"test/thing", "1"};
};

TEST_F(EventExecTest, SendResourceReadyForcesReadinessOfALiveResourceOnly) {
  const ResourceID live = StoredResource(10);
  const ResourceID gone(0x4242);
  struct Case {
    const char* name;
    ResourceID id;
    bool forced;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"live", live, true, nullptr},
      {"never stored", gone, false, "resource was deleted before 'resource ready' notification"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the captured log, so that the count of one below covers this case alone.
    capture_->TakeAll();
    auto tx = Open();
    ASSERT_FALSE(executeSendResourceReady(*tx, model::SystemEventSendResourceReady(c.id)));
    auto rc = tx->getResourceStateChange(c.id);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ((*rc)->ForcedResourceReady(), c.forced);
    if (c.logged) {
      EXPECT_EQ(capture_->WithMessage(c.logged).size(), 1u);
    }
    tx->Discard();
  }
}

TEST_F(EventExecTest, DeleteResourceDropsTheNewState) {
  const ResourceID id = StoredResource(10);
  auto tx = Open();
  ASSERT_FALSE(executeDeleteResource(*tx, model::SystemEventDeleteResource(id)));
  auto rc = tx->getResourceStateChange(id);
  ASSERT_TRUE(rc.has_value());
  // Removal is only marked here; the stored record is untouched until a write stage runs.
  EXPECT_TRUE((*rc)->IsRemoveFromDB());
  tx->Discard();
}

TEST_F(EventExecTest, FreeFieldReferencesClearsUnresolvedReferences) {
  const ResourceID holder = StoredResource(10);
  auto waiting = model::NewEmptyFieldState(model::FieldTypeInput, Open(false)->now());
  // Resource 11 is never stored, so the field holds a reference but no resolved value, which is
  // the condition for clearing it.
  waiting.AssignFieldRef(ResourceID(11).Field("not-yet"));
  StoreField(holder.Field("wait"), waiting);

  auto tx = Open();
  ASSERT_FALSE(executeFreeFieldReferences(*tx, model::SystemEventClearNotResolvedFields(holder)));
  auto fc = tx->getFieldStateChange(holder.Field("wait"));
  ASSERT_TRUE(fc.has_value());
  // The old state must still hold the reference: this proves that the executor cleared it and that
  // the field was not empty from the start.
  EXPECT_FALSE((*fc)->Old().Reference().IsEmpty());
  EXPECT_TRUE((*fc)->New().Reference().IsEmpty()) << (*fc)->New().String();
  tx->Discard();
}

}  // namespace
}  // namespace orvane::core::transaction::events
