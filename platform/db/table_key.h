// Table keys: the database is one flat ordered key space divided into tables
// by a 2-byte big-endian table number in front of every key. TableKey pairs a
// table with any key; a TableKey over WildcardKey is the prefix of a whole
// table. Stored keys are read back with NewTableKeyDecoder/UnmarshalTableKey,
// which check the table.
//
// Thread safety: plain values; a decoder belongs to one thread.
#pragma once

#include <functional>
#include <string>

#include "platform/db/codec.h"

namespace orvane::db {

// Table is a table number: 2 bytes big-endian, written through the UInt16
// codec (and failing as it does).
class Table final : public Key, public DatabaseUnmarshaler {
 public:
  constexpr Table() noexcept = default;
  constexpr Table(uint16_t v) noexcept : value(v) {}  // NOLINT
  MarshalResult MarshalTo(MutableBytes buf) const override { return UInt16(value).MarshalTo(buf); }
  size_t Size() const override { return 2; }
  std::string String() const override { return UInt16(value).String(); }
  [[nodiscard]] kxerr::Error UnmarshalBinary(ByteView data) override;
  friend bool operator==(const Table& a, const Table& b) noexcept { return a.value == b.value; }
  uint16_t value = 0;
};

// WildcardKey encodes to nothing; as the key of a TableKey it makes the prefix
// of the whole table.
class WildcardKey final : public Key {
 public:
  MarshalResult MarshalTo(MutableBytes) const override { return {0, {}}; }
  size_t Size() const override { return 0; }
  std::string String() const override { return "*"; }
};

// TableKey is the table's 2 bytes followed by the key's encoding, with nothing
// between them. K is any key type (see KeyLike); KeyRef serves keys whose type
// is known only at run time.
template <KeyLike K>
class TableKey final : public Key {
 public:
  TableKey() = default;
  TableKey(db::Table t, K k) : table(t), key(std::move(k)) {}

  size_t Size() const override { return 2 + static_cast<size_t>(key.Size()); }
  // ErrSmallBuffer, bare, when the whole key does not fit (nothing written);
  // otherwise the key's own error unchanged, with the 2 table bytes written
  // and counted.
  MarshalResult MarshalTo(MutableBytes buf) const override {
    if (buf.size() < Size()) return {0, ErrSmallBuffer};
    FieldEncoder enc(buf);
    enc.MarshalField(table);
    enc.MarshalField(key);
    return {enc.Size(), enc.Error()};
  }
  std::string String() const override {
    return "TableKey|T:" + table.String() + ",K:" + std::string(key.String());
  }

  db::Table table;
  K key;
};

template <KeyLike K>
TableKey(Table, K) -> TableKey<K>;

// UnmarshalFunc decodes a key part from bytes.
using UnmarshalFunc = std::function<kxerr::Error(ByteView)>;

// NewTableKeyDecoder returns a decoder over data positioned after the table
// number; its pending error is the Table decoding error (fewer than 2 bytes)
// or "wrong table '0x%X', expected '0x%X'" (a different table).
FieldEncoder NewTableKeyDecoder(ByteView data, Table desiredTable);

// UnmarshalTableKey checks the table and hands every byte after it to
// keyUnmarshaler, whose result is returned unchanged; on a table error the
// key decoder is not called.
[[nodiscard]] kxerr::Error UnmarshalTableKey(ByteView data, Table desiredTable,
                                             const UnmarshalFunc& keyUnmarshaler);

}  // namespace orvane::db
