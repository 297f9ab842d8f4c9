// The table registry: every table number of the database. Each stored key of
// the model begins with one of these, 2 bytes big-endian, so that a prefix scan
// over a table (or a table and the leading fields of its key) lists exactly
// its records. The numbers are the on-disk format and never change.
#pragma once

#include "platform/db/table_key.h"

namespace orvane::model {

// Declared only: the instance metadata store keys its entries without a
// table number.
inline const db::Table TableInstanceMetadata{0x0001};
inline const db::Table TableResourceState{0x0101};
inline const db::Table TableResourceListener{0x0201};
inline const db::Table TableResourceRefCounterByResource{0x0301};
inline const db::Table TableResourceRefCounter{0x0401};
inline const db::Table TableResourceMetadata{0x0501};
inline const db::Table TableOriginalListener{0x0601};
inline const db::Table TableFieldState{0x1101};
inline const db::Table TableFieldListener{0x1201};
inline const db::Table TableFieldCIDListener{0x1301};
inline const db::Table TableOriginalResources{0x2101};
inline const db::Table TableResourceNameToID{0x2201};
inline const db::Table TableResourceIDToNames{0x2301};
inline const db::Table TableResourceTypeToID{0x2401};
inline const db::Table TableAIdToCanonicalId{0x3101};
inline const db::Table TableAIdRefCounter{0x3201};
inline const db::Table TableFieldTIdToAlternativeId{0x4101};
inline const db::Table TableFieldTIdToParent{0x4201};
inline const db::Table TableFieldTIdToAssigned{0x4301};
inline const db::Table TableResourceTIdToInputs{0x4401};
inline const db::Table TableTIdRefCounter{0x4501};
inline const db::Table TableNotificationQueue{0x7001};
inline const db::Table TableResourceAPIFeatures{0x7301};
inline const db::Table TableControllerTypeToAliases{0x7401};
inline const db::Table TableControllerAliasToURL{0x7501};
inline const db::Table TableResourceSchema{0x7601};
inline const db::Table TableCacheByTId{0x8101};
inline const db::Table TableCacheByTimestamp{0x8201};
inline const db::Table TableTransactionInformation{0xE102};
inline const db::Table TableSequence{0xF101};
// Declared only; nothing reads or writes it.
inline const db::Table TableBackgroundTasks{0xF201};

}  // namespace orvane::model
