// Log fields of the model's values: one fixed key and one value form per
// value, so that an identifier is logged the same way everywhere, and
// Section, the ordered, nestable list of fields from which the transaction
// engine builds its commit report. Text-form fields keep a copy of the value
// and format it only when the record is written; string fields format at
// once. The collection fields (Hexs, KHexs, KStringers) keep a reference to
// the caller's collection, which must not change until the record is written.
//
// Thread safety: fields are immutable once made; a Section is built by one
// thread and then handed to the logger.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/model/controller.h"
#include "platform/model/event_kinds.h"
#include "platform/model/identities.h"
#include "platform/model/ids.h"
#include "platform/model/kinds.h"
#include "platform/model/system_events.h"
#include "util/kxlog/kxlog.h"
#include "util/kxstrings/kxstrings.h"
#include "util/typedlist/typedlist.h"

namespace orvane::model::logfield {

namespace detail {

// A value whose text form is written, as a JSON string, only when the record
// is.
template <class T>
class Lazy final : public kxlog::ReflectedValue {
 public:
  explicit Lazy(T v) : v_(std::move(v)) {}
  kxerr::Error EncodeJSON(std::string& out) const override;

 private:
  T v_;
};

void AppendJSONString(std::string& out, std::string_view s);

template <class T>
kxerr::Error Lazy<T>::EncodeJSON(std::string& out) const {
  AppendJSONString(out, v_.String());
  return {};
}

template <class T>
kxlog::Field TextForm(std::string key, const T& v) {
  return kxlog::Reflect(std::move(key), std::make_shared<Lazy<T>>(v));
}

}  // namespace detail

inline kxlog::Field ResourceID(model::ResourceID rID) { return kxlog::String("resourceID", rID.String()); }
inline kxlog::Field OriginalResourceID(model::ResourceID rID) {
  return kxlog::String("originalResourceID", rID.String());
}
inline kxlog::Field ErrorID(model::ResourceID errorID) { return detail::TextForm("errorID", errorID); }
inline kxlog::Field ResourceType(const model::ResourceType& rT) { return kxlog::String("resourceType", rT.String()); }
inline kxlog::Field ResourceKind(model::ResourceKind rKind) { return kxlog::String("resourceKind", rKind.String()); }
inline kxlog::Field ResourceStatus(model::ResourceStatus rS) { return detail::TextForm("resourceStatus", rS); }
inline kxlog::Field ResourceName(std::string name) { return kxlog::String("resourceName", std::move(name)); }
inline kxlog::Field FieldID(const model::FieldID& fID) { return detail::TextForm("fieldID", fID); }
inline kxlog::Field FieldType(model::FieldType fType) { return detail::TextForm("fieldType", fType); }
inline kxlog::Field Reference(const model::Reference& ref) { return detail::TextForm("reference", ref); }
inline kxlog::Field AlternativeID(const model::AlternativeID& aID) { return kxlog::String("fieldAID", aID.String()); }
inline kxlog::Field CanonicalID(const model::CanonicalID& cID) { return kxlog::String("CID", cID.String()); }
inline kxlog::Field TopologicalID(const model::TopologicalID& tID) { return kxlog::String("TID", tID.String()); }
inline kxlog::Field ControllerType(const model::ControllerType& cT) {
  return kxlog::String("controllerType", cT.String());
}
inline kxlog::Field ControllerID(uint64_t cID) { return kxlog::String("controllerID", kxstrings::Hex(cID)); }
inline kxlog::Field SubscriptionID(model::SubscriptionID sID) { return detail::TextForm("subscriptionID", sID); }
inline kxlog::Field FilterID(model::ResourceID fID) { return kxlog::String("filterID", fID.String()); }
// The key is "flterName": log readers find filter names under it.
inline kxlog::Field FilterName(std::string fName) { return kxlog::String("flterName", std::move(fName)); }
inline kxlog::Field NotificationID(const model::NotificationID& nID) {
  return detail::TextForm("notificationID", nID);
}
inline kxlog::Field TxEventID(const model::TxEventId& evID) { return detail::TextForm("eventID", evID); }
inline kxlog::Field EventType(model::EventType evType) { return kxlog::String("eventType", evType.String()); }
inline kxlog::Field TxStage(std::string stageName) { return kxlog::String("txStage", std::move(stageName)); }
template <std::unsigned_integral T>
kxlog::Field TxID(T txID) {
  return kxlog::String("txID", kxstrings::Hex(txID));
}
template <std::unsigned_integral T>
kxlog::Field ParentTxID(T txID) {
  return kxlog::String("parentTxID", kxstrings::Hex(txID));
}
inline kxlog::Field Attempt(int64_t attempt) { return kxlog::Int("attempt", attempt); }
inline kxlog::Field Conflicts(int64_t conflicts) { return kxlog::Int("conflicts", conflicts); }
template <std::unsigned_integral T>
kxlog::Field Hex(std::string name, T value) {
  return kxlog::String(std::move(name), kxstrings::Hex(value));
}

// Each element of the list, in list order, as a hexadecimal string.
template <class L>
kxlog::Field Hexs(std::string name, const L& hs) {
  return kxlog::ArrayFunc(std::move(name), [&hs](kxlog::ArrayEncoder& enc) {
    for (const auto& h : hs) enc.AppendString(kxstrings::Hex(h));
    return kxerr::Error();
  });
}
// Each key of the map, in its iteration order, as a hexadecimal string.
template <class M>
kxlog::Field KHexs(std::string name, const M& hs) {
  return kxlog::ArrayFunc(std::move(name), [&hs](kxlog::ArrayEncoder& enc) {
    for (const auto& kv : hs) enc.AppendString(kxstrings::Hex(kv.first));
    return kxerr::Error();
  });
}
// Each key's text form, in the map's iteration order.
template <class M>
kxlog::Field KStringers(std::string key, const M& ss) {
  return kxlog::ArrayFunc(std::move(key), [&ss](kxlog::ArrayEncoder& enc) {
    for (const auto& kv : ss) enc.AppendString(kv.first.String());
    return kxerr::Error();
  });
}
// Each element turned into text now, in list order.
template <class L>
kxlog::Field ToStrings(std::string key, const L& ss) {
  std::vector<std::string> out;
  for (const auto& s : ss) out.push_back(s.String());
  return kxlog::Strings(std::move(key), std::move(out));
}

// Section is an ordered list of fields, written as an object (named fields)
// or as an array (one object per field). A section added to another is held
// by reference, so fields added to it later are written with the outer one.
class Section final : public kxlog::ObjectMarshaler, public kxlog::ArrayMarshaler {
 public:
  Section() = default;
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

  int64_t Len() const { return items_.Len(); }

  // A new empty section, added as an object field under name.
  std::shared_ptr<Section> NewSection(std::string name);
  void AddField(kxlog::Field f);
  void AddFields(const std::vector<kxlog::Field>& fields);
  void AddString(std::string name, std::string value) { AddField(kxlog::String(std::move(name), std::move(value))); }
  template <class T>
  void AddStringer(std::string name, const T& value) {
    AddField(detail::TextForm(std::move(name), value));
  }
  void AddInt(std::string name, int64_t value) { AddField(kxlog::Int(std::move(name), value)); }
  void AddBool(std::string name, bool value) { AddField(kxlog::Bool(std::move(name), value)); }
  void AddDuration(std::string name, std::chrono::nanoseconds value) {
    AddField(kxlog::Duration(std::move(name), value));
  }
  // Adds nothing for false.
  void AddBoolOptional(std::string name, bool value) {
    if (value) AddBool(std::move(name), true);
  }
  void AddObject(std::string name, std::shared_ptr<const kxlog::ObjectMarshaler> value) {
    AddField(kxlog::Object(std::move(name), std::move(value)));
  }
  void AddArray(std::string name, std::shared_ptr<const kxlog::ArrayMarshaler> value) {
    AddField(kxlog::Array(std::move(name), std::move(value)));
  }
  // An item without a key whose fields make one object of the array.
  void AddArrayItem(std::shared_ptr<const kxlog::ObjectMarshaler> value);

  kxerr::Error MarshalLogObject(kxlog::ObjectEncoder& enc) const override;
  kxerr::Error MarshalLogArray(kxlog::ArrayEncoder& enc) const override;

 private:
  // A named field, or an inline object whose fields go into the enclosing
  // object.
  struct Item {
    kxlog::Field field;
    std::shared_ptr<const kxlog::ObjectMarshaler> inlined;
    void AddTo(kxlog::ObjectEncoder& enc) const;
  };

  typedlist::List<Item> items_;
};

inline std::shared_ptr<Section> NewSection() { return std::make_shared<Section>(); }

}  // namespace orvane::model::logfield
