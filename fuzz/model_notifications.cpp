// Notifications, change summaries and their identities, as stored.
#include "fuzz/record_fuzz.h"
#include "platform/model/event_kinds.h"
#include "platform/model/notifications.h"

ORVANE_FUZZ_RECORDS(orvane::model::Notification, orvane::model::ResourceChangeSummary, orvane::model::NotificationKey,
                    orvane::model::NotificationID, orvane::model::TxEventId)
