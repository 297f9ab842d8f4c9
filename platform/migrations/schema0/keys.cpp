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

namespace orvane::migrations::schema0 {
namespace {

[[noreturn]] void Stop(const char* message) { kxerr::Raise(kxerr::New(message)); }

template <class... F>
db::Bytes PrefixOf(size_t size, const db::Table& table, const F&... target) {
  db::Bytes out(size);
  db::FieldEncoder enc(out);
  enc.MarshalField(table);
  (enc.MarshalField(target), ...);
  // The target was checked and sized by the caller.
  if (enc.Error()) kxerr::Raise(enc.Error());
  return out;
}

// Decodes into copies and assigns only on success, so that a failed decode
// leaves the record as it was.
template <class L, class T>
kxerr::Error DecodeListener(db::ByteView data, std::string_view context, const db::Table& table, L& listener,
                            T& target) {
  L l;
  T t;
  if (kxerr::Error err = GetKey(data, context, table, t, l)) return err;
  listener = std::move(l);
  target = std::move(t);
  return {};
}

std::string ObservedBy(std::string_view type, const std::string& target, const std::string& listener) {
  return std::string(type) + "|" + target + " is observed by " + listener;
}

}  // namespace

db::MarshalResult FieldStateKeyPrefix::MarshalTo(db::MutableBytes buf) const {
  return PutKey(buf, Size(), "can't serialize 'FieldStateKeyPrefix' type", TableFieldState, id_);
}

db::MarshalResult ResourceRefCounterByResourcePrefix::MarshalTo(db::MutableBytes buf) const {
  return db::TableKey(TableResourceRefCounterByResource, target_).MarshalTo(buf);
}

db::MarshalResult TIDRefCounter::MarshalTo(db::MutableBytes buf) const {
  return PutKey(buf, Size(), "can't serialize 'TIDRefCounter' type", TableTIdRefCounter, tid_);
}

kxerr::Error TIDRefCounter::UnmarshalBinary(db::ByteView data) {
  return GetKey(data, "can't deserialize 'TIDRefCounter' type", TableTIdRefCounter, tid_);
}

kxerr::Error ResourceTIDtoInputTIDs::UnmarshalValue(db::ByteView data) {
  db::FieldEncoder dec(data);
  Inputs = db::UnmarshalSlice32<TopologicalID>(dec, UnmarshalTopologicalID);
  return dec.Error();
}

db::MarshalResult SequenceKey::MarshalTo(db::MutableBytes buf) const {
  return PutKey(buf, Size(), "can't serialize 'SequenceKey' type", TableSequence, db::UInt8(number_));
}

kxerr::Error SequenceKey::UnmarshalBinary(db::ByteView data) {
  db::UInt8 n;
  if (kxerr::Error err = GetKey(data, "can't deserialize 'SequenceKey' type", TableSequence, n)) return err;
  number_ = n.value;
  return {};
}

std::string SequenceKey::String() const { return "Sequence|" + std::to_string(number_); }

db::Bytes FieldListener::Prefix() const {
  if (target_.IsEmpty()) Stop("attempt to encode listener prefix for empty target field");
  return PrefixOf(2 + target_.Size(), TableFieldListener, target_);
}

void FieldListener::marshalPrefix(db::FieldEncoder& enc) const {
  enc.MarshalField(TableFieldListener);
  enc.MarshalField(target_);
}

db::MarshalResult FieldListener::MarshalTo(db::MutableBytes buf) const {
  return PutKey(buf, Size(), "can't serialize 'FieldListener' type", TableFieldListener, target_, listener_);
}

kxerr::Error FieldListener::UnmarshalBinary(db::ByteView data) {
  return DecodeListener(data, "can't deserialize 'FieldListener' type", TableFieldListener, listener_, target_);
}

std::string FieldListener::String() const {
  return ObservedBy("FieldListener", target_.String(), listener_.String());
}

db::Bytes FieldCIDListener::Prefix() const {
  if (!target_.IsSet()) Stop("attempt to encode listener prefix for empty target CID");
  return PrefixOf(18, TableFieldCIDListener, target_);
}

void FieldCIDListener::marshalPrefix(db::FieldEncoder& enc) const {
  enc.MarshalField(TableFieldCIDListener);
  enc.MarshalField(target_);
}

db::MarshalResult FieldCIDListener::MarshalTo(db::MutableBytes buf) const {
  return PutKey(buf, Size(), "can't serialize 'FieldCIDListener' type", TableFieldCIDListener, target_,
                listener_);
}

kxerr::Error FieldCIDListener::UnmarshalBinary(db::ByteView data) {
  return DecodeListener(data, "can't deserialize 'FieldCIDListener' type", TableFieldCIDListener, listener_,
                        target_);
}

std::string FieldCIDListener::String() const {
  return ObservedBy("FieldCIDListener", target_.String(), listener_.String());
}

db::Bytes ResourceListener::Prefix() const {
  if (!target_.IsSet()) Stop("attempt to encode listener prefix for empty target resource ID");
  return PrefixOf(10, TableResourceListener, target_);
}

void ResourceListener::marshalPrefix(db::FieldEncoder& enc) const {
  enc.MarshalField(TableResourceListener);
  enc.MarshalField(target_);
}

db::MarshalResult ResourceListener::MarshalTo(db::MutableBytes buf) const {
  return PutKey(buf, Size(), "can't serialize 'ResourceListener' type", TableResourceListener, target_,
                listener_);
}

kxerr::Error ResourceListener::UnmarshalBinary(db::ByteView data) {
  return DecodeListener(data, "can't deserialize 'ResourceListener' type", TableResourceListener, listener_,
                        target_);
}

std::string ResourceListener::String() const {
  return ObservedBy("ResourceListener", target_.String(), listener_.String());
}

db::Bytes OriginalListener::Prefix() const {
  if (!target_.IsSet()) Stop("attempt to encode listener prefix for empty target resource ID");
  return PrefixOf(10, TableOriginalListener, target_);
}

void OriginalListener::marshalPrefix(db::FieldEncoder& enc) const {
  enc.MarshalField(TableOriginalListener);
  enc.MarshalField(target_);
}

db::MarshalResult OriginalListener::MarshalTo(db::MutableBytes buf) const {
  return PutKey(buf, Size(), "can't serialize 'OriginalListener' type", TableOriginalListener, target_,
                listener_);
}

kxerr::Error OriginalListener::UnmarshalBinary(db::ByteView data) {
  return DecodeListener(data, "can't deserialize 'OriginalListener' type", TableOriginalListener, listener_,
                        target_);
}

std::string OriginalListener::String() const {
  return ObservedBy("OriginalListener", target_.String(), listener_.String());
}

// The identifiers' key builders live beside the keys they build.

ResourceStateKey ResourceID::StateKey() const { return ResourceStateKey(*this); }
FieldStateKeyPrefix ResourceID::FieldStatePrefix() const { return FieldStateKeyPrefix(*this); }
db::Bytes ResourceID::ResourceListenersPrefix() const { return ResourceListener({}, *this).Prefix(); }
db::Bytes ResourceID::OriginalListenersPrefix() const { return schema0::OriginalListener({}, *this).Prefix(); }
OriginalListener ResourceID::OriginalListener(ResourceID target) const {
  return schema0::OriginalListener(*this, target);
}
ResourceRefCounter ResourceID::RefCounter() const { return ResourceRefCounter(*this); }
ResourceRefCounterByResourcePrefix ResourceID::RefCounterPrefix() const {
  return ResourceRefCounterByResourcePrefix(*this);
}

FieldStateKey FieldID::StateKey() const { return FieldStateKey(*this); }
FieldListener FieldID::FieldListener(FieldID target) const {
  return schema0::FieldListener(*this, std::move(target));
}
ResourceListener FieldID::ResourceListener(class ResourceID target) const {
  return schema0::ResourceListener(*this, target);
}
FieldCIDListener FieldID::CIDListener(const CanonicalID& target) const { return FieldCIDListener(*this, target); }
db::Bytes FieldID::FieldListenersPrefix() const { return schema0::FieldListener({}, *this).Prefix(); }

ResourceIndex<CanonicalID> CanonicalID::ToOriginalsIndex() const {
  return ResourceIndex<CanonicalID>(*this, TableOriginalResources, ResourceID());
}
db::Bytes CanonicalID::FieldListenersPrefix() const { return FieldCIDListener({}, *this).Prefix(); }

TIDRefCounter TopologicalID::RefCounter() const {
  if (!IsSet()) kxerr::Raise(kxerr::New("illegal argument: Topological ID is not set"));
  return TIDRefCounter(*this);
}

ResourceTIDtoInputTIDs TopologicalID::ToInputsBind(std::vector<TopologicalID> inputs) const {
  return ResourceTIDtoInputTIDs{std::move(inputs), *this};
}

}  // namespace orvane::migrations::schema0
