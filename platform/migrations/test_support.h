// Test support of the migrations: builders of schema-0 records.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/db/storage.h"
#include "platform/db/counting_db.h"
#include "platform/migrations/schema0/notification.h"
#include "platform/migrations/schema0/txinfo.h"

namespace orvane::migrations::testing {

// A schema-0 transaction record of transaction id: one handled event, one
// fired event of each body kind that carries identifiers of every sort, and
// one affected field.
schema0::TxInfo SampleTxInfo(uint64_t id);

// A schema-0 notification of subscription sub and event ev whose field
// change holds an old info of status oldStatus and a new one of newStatus
// (schema-0 numbers).
schema0::Notification SampleNotification(uint64_t sub, uint64_t ev, uint16_t oldStatus, uint16_t newStatus);

// Writes count transaction records (ids 1..count) and notifications
// notificationCount (subscription 7, events 1..n, statuses 1 -> 2 and 2 -> 3)
// in schema-0 form, in transactions of 500 records.
void WriteSchema0Database(db::LLDb& database, int count, int notificationCount);

}  // namespace orvane::migrations::testing
