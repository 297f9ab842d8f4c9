// The identities of the resource graph and the counter keys built on them;
// the record targets cover each table's own key.
#include "fuzz/record_fuzz.h"
#include "platform/model/identities.h"
#include "platform/model/ids.h"

ORVANE_FUZZ_RECORDS(orvane::model::AIDRefCounter, orvane::model::TIDRefCounter, orvane::model::CanonicalID,
                    orvane::model::AlternativeID, orvane::model::TopologicalID, orvane::model::ResourceID,
                    orvane::model::FieldID, orvane::model::ResourceType)
