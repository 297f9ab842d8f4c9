/*
 * Encodes and decodes the index keys and values. Table keys pass through detail::MarshalTableKey
 * and detail::UnmarshalTableKey, so the fields must be listed in the same order in both calls of a
 * type. The table key decoders read into locals and assign the members after success, so a failed
 * decode leaves the object unchanged. ResourceIDToNames::UnmarshalValue differs: it replaces Names
 * before the error is known.
 */
#include "platform/model/indexes.h"

#include "platform/model/key_codec.h"

namespace orvane::model {

kxerr::Error ResourceName::UnmarshalBinary(db::ByteView data) {
  db::String16 s;
  if (kxerr::Error err = s.UnmarshalBinary(data)) return err;
  name_ = std::move(s.value);
  return {};
}

kxerr::Error ResourceIDToNames::UnmarshalValue(db::ByteView data) {
  db::FieldEncoder dec(data);
  // The lambda checks nothing itself, since the decoder holds the error and it is returned once at
  // the end. After a failure the contents of Names must not be used.
  Names = db::UnmarshalSlice16<ResourceName>(dec, [](db::FieldEncoder& d) {
    ResourceName n;
    d.UnmarshalField(n);
    return n;
  });
  return dec.Error();
}

db::MarshalResult ResourceTypeIndex::MarshalTo(db::MutableBytes buf) const {
  // The type validates itself as it is written.
  return detail::MarshalTableKey(buf, Size(), "can't serialize 'ResourceTypeIndex' type", TableResourceTypeToID,
                                 type_, id_);
}

kxerr::Error ResourceTypeIndex::UnmarshalBinary(db::ByteView data) {
  // The word class is required here: inside ResourceTypeIndex the plain names ResourceType and
  // ResourceID find the accessors, which hide the types.
  class ResourceType type;
  class ResourceID id;
  if (kxerr::Error err = detail::UnmarshalTableKey(data, "can't deserialize 'ResourceTypeIndex' type",
                                                   TableResourceTypeToID, type, id)) {
    return err;
  }
  type_ = std::move(type);
  id_ = id;
  return {};
}

std::string ResourceTypeIndex::String() const {
  return "ResourceTypeIndex|Type(" + type_.String() + "),ID(" + id_.String() + ")";
}

db::MarshalResult ResourceRefCounter::MarshalTo(db::MutableBytes buf) const {
  return detail::MarshalTableKey(buf, Size(), "can't serialize 'ResourceRefCounter' type", TableResourceRefCounter,
                                 id_);
}

kxerr::Error ResourceRefCounter::UnmarshalBinary(db::ByteView data) {
  class ResourceID id;
  if (kxerr::Error err = detail::UnmarshalTableKey(data, "can't deserialize 'ResourceRefCounter' type",
                                                   TableResourceRefCounter, id)) {
    return err;
  }
  id_ = id;
  return {};
}

db::MarshalResult ResourceRefCounterByResource::MarshalTo(db::MutableBytes buf) const {
  // Target is written before Source, the reverse of the constructor's arguments. Swapping them
  // would break scans by target, because ResourceRefCounterByResourcePrefix matches the first 10
  // of these 18 bytes.
  return detail::MarshalTableKey(buf, Size(), "can't serialize 'ResourceRefCounterByResource' type",
                                 TableResourceRefCounterByResource, Target, Source);
}

kxerr::Error ResourceRefCounterByResource::UnmarshalBinary(db::ByteView data) {
  ResourceID target;
  ResourceID source;
  if (kxerr::Error err = detail::UnmarshalTableKey(data, "can't deserialize 'ResourceRefCounterByResource' type",
                                                   TableResourceRefCounterByResource, target, source)) {
    return err;
  }
  Target = target;
  Source = source;
  return {};
}

std::string ResourceRefCounterByResource::String() const {
  return "ResourceRefCounterByResource|" + Source.String() + "->" + Target.String();
}

db::MarshalResult ResourceRefCounterByResourcePrefix::MarshalTo(db::MutableBytes buf) const {
  // Must use the same table and target encoding as ResourceRefCounterByResource, or the prefix
  // would match none of its keys.
  return db::TableKey(TableResourceRefCounterByResource, target_).MarshalTo(buf);
}

// These members of ResourceID are defined here because their return types are complete only after
// indexes.h, which itself includes ids.h.
ResourceRefCounter ResourceID::RefCounter() const { return ResourceRefCounter(*this); }

ResourceRefCounterByResourcePrefix ResourceID::RefCounterPrefix() const {
  return ResourceRefCounterByResourcePrefix(*this);
}

}  // namespace orvane::model
