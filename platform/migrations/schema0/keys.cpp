#include "platform/migrations/schema0/keys.h"

namespace orvane::migrations::schema0 {
namespace {

template <class... F>
db::MarshalResult PutKey(db::MutableBytes buf, size_t size, std::string_view context, const db::Table& table,
                         const F&... fields) {
  if (buf.size() < size) return {0, kxerr::Wrap(db::ErrSmallBuffer, context)};
  db::FieldEncoder enc(buf);
  enc.MarshalField(table);
  (enc.MarshalField(fields), ...);
  return {enc.Size(), kxerr::Wrap(enc.Error(), context)};
}

template <class... F>
kxerr::Error GetKey(db::ByteView data, std::string_view context, const db::Table& table, F&... fields) {
  db::FieldEncoder dec = db::NewTableKeyDecoder(data, table);
  (dec.UnmarshalField(fields), ...);
  return kxerr::Wrap(dec.Error(), context);
}

}  // namespace

db::MarshalResult ResourceStateKey::MarshalTo(db::MutableBytes buf) const {
  return PutKey(buf, Size(), "can't serialize 'ResourceStateKey' type", TableResourceState, id_);
}

kxerr::Error ResourceStateKey::UnmarshalBinary(db::ByteView data) {
  return GetKey(data, "can't deserialize 'ResourceStateKey' type", TableResourceState, id_);
}

db::MarshalResult FieldStateKey::MarshalTo(db::MutableBytes buf) const {
  return PutKey(buf, Size(), "can't serialize 'FieldStateKey' type", TableFieldState, id_);
}

kxerr::Error FieldStateKey::UnmarshalBinary(db::ByteView data) {
  return GetKey(data, "can't deserialize 'FieldStateKey' type", TableFieldState, id_);
}

db::MarshalResult ResourceRefCounter::MarshalTo(db::MutableBytes buf) const {
  return PutKey(buf, Size(), "can't serialize 'ResourceRefCounter' type", TableResourceRefCounter, id_);
}

kxerr::Error ResourceRefCounter::UnmarshalBinary(db::ByteView data) {
  return GetKey(data, "can't deserialize 'ResourceRefCounter' type", TableResourceRefCounter, id_);
}

db::MarshalResult ResourceRefCounterByResource::MarshalTo(db::MutableBytes buf) const {
  return PutKey(buf, Size(), "can't serialize 'ResourceRefCounterByResource' type",
                TableResourceRefCounterByResource, Target, Source);
}

kxerr::Error ResourceRefCounterByResource::UnmarshalBinary(db::ByteView data) {
  return GetKey(data, "can't deserialize 'ResourceRefCounterByResource' type", TableResourceRefCounterByResource,
                Target, Source);
}

}  // namespace orvane::migrations::schema0
