// Transaction info records and their keys, as stored.
#include "fuzz/record_fuzz.h"
#include "platform/model/tx_info.h"

ORVANE_FUZZ_RECORDS(orvane::model::TxInfo, orvane::model::TxInfoKey)
