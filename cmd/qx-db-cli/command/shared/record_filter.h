// The record filter of the table listings (cache and reference counters):
// an expression over the names "r" and "record", both the record's private
// form, that must give a boolean.
#pragma once

#include <string>
#include <string_view>

#include "util/kxerr/kxerr.h"
#include "util/kxjson/json.h"

namespace orvane::qxdbcli::command::shared {

// How a record is shown inside a filter's error: a record as
// "{name:value ...}", a map as "map[key:value ...]".
enum class RecordShape { kRecord, kMap };

// A printed value in its default text form with member names: texts as they
// are, objects in shape (nested ones as records), lists as "[a b]".
std::string DefaultText(const kxjson::Json& v, RecordShape shape = RecordShape::kRecord);

// Evaluates expression with "r" and "record" bound to privateForm. Errors:
// "failed to apply filter to record <record>: <cause>" for a compile or
// evaluation failure, "filter <expression> returned non-boolean value for
// record:\n  record: <record>\n  result: <value>" for any other result.
kx::Result<bool> ApplyRecordFilter(std::string_view expression, const kxjson::Json& privateForm, RecordShape shape);

}  // namespace orvane::qxdbcli::command::shared
