/*
 * Builds deterministic schema-0 records and fills a database with them. The two sample builders
 * derive most identifiers from their arguments, so the expected content of a record can be worked
 * out from its numbers. The writer calls both builders and stores their results under schema-0
 * keys, which is the form that migration step 1 reads.
 */
#include "platform/migrations/test_support.h"

#include <algorithm>

#include "platform/migrations/v001.h"
#include "util/kxerr/kxerr.h"

namespace orvane::migrations::testing {

schema0::TxInfo SampleTxInfo(uint64_t id) {
  schema0::TxInfo info;
  // The handled event names the preceding number, 4 for id 5. Id 1 takes 0x10 instead, because id
  // - 1 would be 0.
  info.Handled.push_back({id > 1 ? id - 1 : 0x10, 2});
  auto ref = std::make_shared<schema0::SystemEventRemoveResourceRef>();
  ref->Source = schema0::ResourceID(id);
  ref->Target = schema0::ResourceID(id + 1);
  ref->Count = 3;
  info.Events.push_back({ref, id});
  auto wait = std::make_shared<schema0::SystemEventWaitForNotification>();
  wait->ResourceID = schema0::ResourceID(id);
  wait->NotificationID = schema0::NotificationID(schema0::SubscriptionID(9), id);
  wait->Events.ResourceDeleted = true;
  wait->Events.FieldGotError = true;
  info.Events.push_back({wait, id});
  schema0::CanonicalID::Array cid{};
  // The cast keeps the low byte only, so ids 1 and 257 share a canonical identifier; the fixed
  // last byte keeps it from being all zeros when id is 256.
  cid[0] = static_cast<uint8_t>(id);
  cid[15] = 0xAB;
  info.Events.push_back({std::make_shared<schema0::SystemEventCIDNotify>(schema0::CanonicalID(cid),
                                                                       schema0::ResourceID(id)),
                         id});
  info.Events.push_back(
      {std::make_shared<schema0::SystemEventRecoverOutput>(schema0::FieldID("out", schema0::ResourceID(id))), id});
  info.FieldsAffected[schema0::ResourceID(id)] = {schema0::FieldID("in", schema0::ResourceID(id))};
  return info;
}

schema0::Notification SampleNotification(uint64_t sub, uint64_t ev, uint16_t oldStatus, uint16_t newStatus) {
  schema0::Notification n;
  n.ID = schema0::NotificationID(schema0::SubscriptionID(sub), ev);
  n.flags = schema0::notificationFlagBlocking;
  n.matchedFilterName = std::string(1, 'f');
  n.matchedFilterID = schema0::ResourceID(sub + 1);
  n.systemEventID = {ev, 0};
  n.change.ResourceID = schema0::ResourceID(ev + 100);
  n.change.ResourceType = schema0::ResourceType("t", "1");
  n.change.Events.InputSet = true;
  schema0::FieldID fid("in", n.change.ResourceID);
  schema0::FieldInfo old;
  old.fieldID = fid;
  old.fieldType = schema0::FieldType(1);
  old.valueStatus = schema0::ValueStatus(oldStatus);
  old.createdTime = db::Time::FromUnixMilli(1000);
  // The copy takes over field, type and creation time, so the two infos differ only in what is
  // assigned below.
  schema0::FieldInfo now = old;
  now.valueStatus = schema0::ValueStatus(newStatus);
  now.value = schema0::ResourceID(5);
  n.change.FieldChanges.push_back({fid, schema0::FieldChange{old, now}});
  return n;
}

void WriteSchema0Database(db::LLDb& database, int count, int notificationCount) {
  constexpr int kChunk = 500;
  // The larger count sets the number of rounds. With 1200 records and 300 notifications, start is
  // 0, 500 and 1000, and the notification loop is empty after the first round.
  for (int start = 0; start < std::max(count, notificationCount); start += kChunk) {
    auto tx = database.NewTransaction(kxctx::Context::Background(), "schema0", true);
    for (int i = start; i < std::min(count, start + kChunk); ++i) {
      // Ids start at 1 because the migration stops on a transaction number of 0.
      schema0::TxInfo info = SampleTxInfo(i + 1);
      kxerr::Must(tx->SetValue(schema0::TxInfoKey(i + 1), ToStored(info)), "write a schema-0 record");
    }
    for (int i = start; i < std::min(notificationCount, start + kChunk); ++i) {
      // Even i gives statuses 1 and 2, odd i gives 2 and 3, so both stay in the range that
      // RenumberValueStatuses accepts.
      schema0::Notification n = SampleNotification(7, i + 1, 1 + i % 2, 2 + i % 2);
      kxerr::Must(tx->SetValue(n.ID.Key(), ToStored(n)), "write a schema-0 notification");
    }
    kxerr::Must(tx->Commit(), "commit schema-0 records");
  }
}

}  // namespace orvane::migrations::testing
