// Shared steps of the model's stored keys: a table number followed by fixed
// fields, every failure wrapped with the key type's own context. Internal to
// the model package.
#pragma once

#include <string_view>

#include "platform/db/codec.h"
#include "platform/db/table_key.h"

namespace orvane::model::detail {

// Writes table and fields in order into buf. A buffer shorter than size gives
// ErrSmallBuffer wrapped with context and writes nothing; a field's failure is
// wrapped with context.
template <db::Marshalable... F>
db::MarshalResult MarshalTableKey(db::MutableBytes buf, size_t size, std::string_view context,
                                  const db::Table& table, const F&... fields) {
  if (buf.size() < size) return {0, kxerr::Wrap(db::ErrSmallBuffer, context)};
  db::FieldEncoder enc(buf);
  enc.MarshalField(table);
  (enc.MarshalField(fields), ...);
  return {enc.Size(), kxerr::Wrap(enc.Error(), context)};
}

// Checks the table, then reads the fields in order; the first failure is
// returned wrapped with context and the fields must not be used.
template <db::Unmarshalable... F>
kxerr::Error UnmarshalTableKey(db::ByteView data, std::string_view context, const db::Table& table,
                               F&... fields) {
  db::FieldEncoder dec = db::NewTableKeyDecoder(data, table);
  (dec.UnmarshalField(fields), ...);
  return kxerr::Wrap(dec.Error(), context);
}

}  // namespace orvane::model::detail
