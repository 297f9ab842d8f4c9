// The transaction information record of schema 1: the layout of the current
// model (32-bit counts, table 0xE102), built from the schema-0 element types
// so that a converted record shares its lists with the record it came from.
// The upgrade writes it and reads it back; nothing else uses it.
#pragma once

#include "platform/migrations/schema0/txinfo.h"

namespace orvane::migrations::schema1 {

inline const db::Table TableTransactionInformation{0xE102};

using TxInfoKey = schema0::TxInfoKeyT<0xE102>;
using TxInfo = schema0::TxInfoT<4>;

}  // namespace orvane::migrations::schema1
