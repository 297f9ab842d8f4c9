/*
 * Runs ProcessSystemEvent on one event that has an executor and one that has none, commits both
 * times, and reads back the stored transaction record to see which event IDs it lists as handled.
 * The captured log is checked as well, since the debug record is written before the executor is
 * chosen and so must appear in both cases.
 */
#include "platform/core/transaction/events/process.h"

#include <gtest/gtest.h>

#include "platform/core/transaction/test_support.h"
#include "platform/model/tx_info.h"

namespace orvane::core::transaction::events {
namespace {

using model::ResourceID;

class ProcessSystemEventTest : public testing::EngineTest {
 protected:
  // Reads through a transaction of its own, so it sees only what has been committed.
  model::TxInfo StoredRecord(uint64_t txID) {
    auto t = db_->NewTransaction(kxctx::Context::Background(), "probe", false);
    model::TxInfo info;
    EXPECT_FALSE(t->GetValue(model::TxInfoKey(txID), [&](db::ByteView v) { return info.UnmarshalBinary(v); }));
    t->Discard();
    return info;
  }
};

// Only an event that was carried out travels as handled in the record of the
// transaction that carried it out.
TEST_F(ProcessSystemEventTest, ACarriedOutEventIsListedAsHandledAndAFailedOneIsNot) {
  struct Case {
    const char* name;
    std::shared_ptr<model::SystemEvent> event;
    bool handled;
  };
  const Case cases[] = {
      {"carried out", std::make_shared<model::SystemEventSendResourceReady>(ResourceID(0x77)), true},
      {"no handler", std::make_shared<model::SystemEventWaitForNotification>(
                         model::ResourceEvents{}, ResourceID(5), model::NotificationID(model::SubscriptionID(6), 1)),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const model::TxEventId id{0x1F, 3};
    auto tx = Open();
    kxerr::Error err = ProcessSystemEvent(*tx, id, model::SystemEventInfo{c.event, 0x1F});
    EXPECT_EQ(!err, c.handled) << err.Text();
    // The failed case is committed too, so that there is a stored record whose handled list can be
    // found empty.
    ASSERT_FALSE(tx->Commit());
    const model::TxInfo info = StoredRecord(tx->ID());
    // An empty list is stored absent.
    EXPECT_EQ(info.Handled.value_or(std::vector<model::TxEventId>{}),
              c.handled ? std::vector<model::TxEventId>{id} : std::vector<model::TxEventId>{});
    const auto logged = capture_->WithMessage("processing system event");
    // Fatal, because back() on an empty container is undefined.
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back().Text("createdByTx"), "0x1F");
    EXPECT_EQ(logged.back().Text("event"), c.event->String());
  }
}

}  // namespace
}  // namespace orvane::core::transaction::events
