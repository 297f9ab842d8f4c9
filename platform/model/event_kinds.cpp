/*
 * Merges and tests sets of resource event flags through one table of member pointers, and converts
 * transaction event identifiers, notification identifiers, queue keys and filter names to and from
 * bytes and text. The binary decoders read into locals and assign the members after the whole
 * input has decoded, so a failed call leaves the object as it was. Queue keys go through the
 * shared table-key helpers, which put the table number ahead of the identifiers.
 */
#include "platform/model/event_kinds.h"

#include <fmt/format.h>

#include "platform/model/key_codec.h"

namespace orvane::model {

// Merge() and IsEmpty() see a flag through its row here, so a new flag needs a row and a larger
// bound. A bound above the number of rows would leave null member pointers, which those loops
// dereference.
const ResourceEventKind kResourceEventKinds[15] = {
    {&ResourceEvents::ResourceCreated, "ResourceCreated", "ResCreated"},
    {&ResourceEvents::ResourceDeleted, "ResourceDeleted", "ResDeleted"},
    {&ResourceEvents::ResourceReady, "ResourceReady", "ResReady"},
    {&ResourceEvents::ResourceDuplicate, "ResourceDuplicate", "ResDup"},
    {&ResourceEvents::ResourceError, "ResourceError", "ResErr"},
    {&ResourceEvents::InputsLocked, "InputsLocked", "InLocked"},
    {&ResourceEvents::OutputsLocked, "OutputsLocked", "OutLocked"},
    {&ResourceEvents::FieldCreated, "FieldCreated", "FldCreated"},
    {&ResourceEvents::FieldGotError, "FieldGotError", "FldGotErr"},
    {&ResourceEvents::InputSet, "InputSet", "InSet"},
    {&ResourceEvents::AllInputsSet, "AllInputsSet", "AllInsSet"},
    {&ResourceEvents::OutputSet, "OutputSet", "OutSet"},
    {&ResourceEvents::AllOutputsSet, "AllOutputsSet", "AllOutsSet"},
    {&ResourceEvents::GenericOTWSet, "GenericOTWSet", "GenOTWSet"},
    {&ResourceEvents::DynamicChanged, "DynamicChanged", "DynChanged"},
};

void ResourceEvents::Merge(const ResourceEvents& other) {
  for (const ResourceEventKind& k : kResourceEventKinds)
    this->*k.flag = this->*k.flag || other.*k.flag;
}

bool ResourceEvents::IsEmpty() const {
  for (const ResourceEventKind& k : kResourceEventKinds) {
    if (this->*k.flag) return false;
  }
  return true;
}

// Eight bytes of transaction and four of index make the 12 that Size() reports: {0x0102, 3}
// becomes 00 00 00 00 00 00 01 02 00 00 00 03.
db::MarshalResult TxEventId::MarshalTo(db::MutableBytes buf) const {
  db::FieldEncoder enc(buf);
  enc.MarshalField(db::UInt64(TxId));
  enc.MarshalField(db::UInt32(EventIndex));
  return {enc.Size(), enc.Error()};
}

kxerr::Error TxEventId::UnmarshalBinary(db::ByteView data) {
  db::FieldEncoder dec(data);
  db::UInt64 tx;
  db::UInt32 index;
  dec.UnmarshalField(tx);
  dec.UnmarshalField(index);
  if (dec.Error()) return dec.Error();
  TxId = tx.value;
  EventIndex = index.value;
  return {};
}

std::string TxEventId::String() const { return fmt::format("0x{:X}:0x{:X}", TxId, EventIndex); }

db::MarshalResult NotificationID::MarshalTo(db::MutableBytes buf) const {
  // Checked ahead of the encoder, so that a short buffer is refused with nothing written and a
  // size of 0.
  if (buf.size() < Size())
    return {0, kxerr::Wrap(db::ErrSmallBuffer, "can't serialize 'NotificationID' type")};
  db::FieldEncoder enc(buf);
  enc.MarshalField(sub_);
  enc.MarshalField(db::UInt64(event_id_));
  return {enc.Size(), kxerr::Wrap(enc.Error(), "can't serialize 'NotificationID' type")};
}

kxerr::Error NotificationID::UnmarshalBinary(db::ByteView data) {
  db::FieldEncoder dec(data);
  // The word class is needed: inside NotificationID the plain name finds the accessor
  // SubscriptionID(), which hides the type.
  class SubscriptionID sub;
  db::UInt64 ev;
  dec.UnmarshalField(sub);
  dec.UnmarshalField(ev);
  if (dec.Error()) return kxerr::Wrap(dec.Error(), "can't deserialize 'NotificationID' type");
  sub_ = sub;
  event_id_ = ev.value;
  return {};
}

std::string NotificationID::String() const {
  return fmt::format("S:0x{:X},Ev:0x{:X}", sub_.Uint64(), event_id_);
}

// Two bytes of table, eight of subscription and eight of event number make 18. The numbers are
// big-endian, so the byte order of one subscription's keys equals the numeric order of their
// events.
db::MarshalResult NotificationKey::MarshalTo(db::MutableBytes buf) const {
  return detail::MarshalTableKey(buf, Size(), "can't serialize 'NotificationKey' type",
                                 TableNotificationQueue, id_.SubscriptionID(),
                                 db::UInt64(id_.EventID()));
}

kxerr::Error NotificationKey::UnmarshalBinary(db::ByteView data) {
  class SubscriptionID sub;
  db::UInt64 ev;
  if (kxerr::Error err = detail::UnmarshalTableKey(data, "can't deserialize 'NotificationKey' type",
                                                   TableNotificationQueue, sub, ev)) {
    return err;
  }
  // The qualifier reaches the class, because the plain name finds the accessor NotificationID() in
  // this scope.
  id_ = model::NotificationID(sub, ev.value);
  return {};
}

// These 10 bytes are also the first 10 of the subscription's full keys, which makes them usable
// for a prefix scan.
db::MarshalResult NotificationKeyPrefix::MarshalTo(db::MutableBytes buf) const {
  return detail::MarshalTableKey(buf, Size(), "can't serialize 'NotificationKeyPrefix' type",
                                 TableNotificationQueue, sub_);
}

std::string NotificationKeyPrefix::String() const {
  return fmt::format("NotificationKeyPrefix(S:0x{:X})", sub_.Uint64());
}

kxerr::Error NotificationFilterName::Validate() const {
  return kxerr::Wrap(db::String8(name_).Validate(), "wrong notification filter name");
}

db::MarshalResult NotificationFilterName::MarshalTo(db::MutableBytes buf) const {
  db::MarshalResult r = db::String8(name_).MarshalTo(buf);
  r.err = kxerr::Wrap(r.err, "can't serialize 'NotificationFilterName' type");
  return r;
}

kxerr::Error NotificationFilterName::UnmarshalBinary(db::ByteView data) {
  db::String8 s;
  if (kxerr::Error err = s.UnmarshalBinary(data)) {
    return kxerr::Wrap(err, "can't deserialize 'NotificationFilterName' type");
  }
  name_ = std::move(s.value);
  return {};
}

}  // namespace orvane::model
