// Field info and field change records, as stored in notifications.
#include "fuzz/record_fuzz.h"
#include "platform/model/field_info.h"

ORVANE_FUZZ_RECORDS(orvane::model::FieldInfo, orvane::model::FieldChange)
