/*
 * Reads the table number off the front of a stored key and parks a short read or mismatch in the
 * decoder, where UnmarshalTableKey finds it before passing on the remaining bytes.
 */
#include "platform/db/table_key.h"

namespace orvane::db {

kxerr::Error Table::UnmarshalBinary(ByteView data) {
  UInt16 v;
  if (kxerr::Error e = v.UnmarshalBinary(data)) return e;
  value = v.value;
  return {};
}

FieldEncoder NewTableKeyDecoder(ByteView data, Table desiredTable) {
  FieldEncoder dec(data);
  Table t;
  dec.UnmarshalField(t);
  // After a failed read t is still 0, a number that was never stored.
  if (!dec.Error() && t.value != desiredTable.value) {
    dec.SetError(kxerr::New(fmt::format("wrong table '0x{:X}', expected '0x{:X}'", t.value, desiredTable.value)));
  }
  return dec;
}

kxerr::Error UnmarshalTableKey(ByteView data, Table desiredTable, const UnmarshalFunc& keyUnmarshaler) {
  FieldEncoder dec = NewTableKeyDecoder(data, desiredTable);
  if (dec.Error()) return dec.Error();
  return keyUnmarshaler(dec.FreeBytes());
}

}  // namespace orvane::db
