// The records that the engine's modules keep: features and resource
// schemas, controllers and their aliases and addresses, cache and
// notification cleanup, the resource indexes. (Instance metadata and the
// key-value store keep plain storage codecs, which db_codec covers.)
#include "fuzz/record_fuzz.h"
#include "platform/model/api_features.h"
#include "platform/model/cache.h"
#include "platform/model/controller.h"
#include "platform/model/indexes.h"
#include "platform/modules/features/features.h"

ORVANE_FUZZ_RECORDS(orvane::modules::features::featureKeysList, orvane::model::ResourceAPIFeatureKey,
                    orvane::model::ResourceAPIFeatureValue, orvane::model::ResourceSchema,
                    orvane::model::ResourceSchemaKey, orvane::model::CacheByTIDKey,
                    orvane::model::CacheByExpirationTimeKey, orvane::model::LeaseID, orvane::model::LeaseSettings,
                    orvane::model::ControllerID, orvane::model::ControllerType, orvane::model::ControllerAlias,
                    orvane::model::ControllerURL, orvane::model::ResourceTypeIndex, orvane::model::ResourceRefCounter,
                    orvane::model::ResourceRefCounterByResource)
