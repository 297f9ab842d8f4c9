// Notification filters: which resource changes a subscription hears of. A
// filter is a resource part (every resource, one type, one resource) and an
// event part (every event or a set of the fifteen kinds), and may announce a
// payload. Filters key the module handlers' maps, so equality and hashing
// cover exactly their fields.
//
// Thread safety: plain values; Accept and TrackFields only read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/db/codec.h"
#include "platform/model/event_kinds.h"
#include "platform/model/ids.h"
#include "platform/model/kinds.h"

namespace orvane::model {

struct ResourceChangeSummary;

// ResourceFilter: the zero value is the wildcard filter.
class ResourceFilter {
 public:
  ResourceFilter() = default;
  ResourceFilter(model::ResourceType type, model::ResourceID id, ResourceFilterMode mode)
      : resource_type_(std::move(type)), resource_id_(id), mode_(mode) {}

  const model::ResourceType& ResourceType() const { return resource_type_; }
  model::ResourceID ResourceID() const { return resource_id_; }
  ResourceFilterMode Mode() const { return mode_; }
  bool IsTypeFilter() const { return mode_ == ResourceFilterModeByType; }
  bool IsIDFilter() const { return mode_ == ResourceFilterModeByID; }

  bool Accept(const ResourceChangeSummary& event) const;
  [[nodiscard]] kxerr::Error Validate() const;
  // Faults for a mode other than the three.
  size_t Size() const;
  // Validates first.
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);

  friend bool operator==(const ResourceFilter&, const ResourceFilter&) = default;

 private:
  model::ResourceType resource_type_;
  model::ResourceID resource_id_;
  ResourceFilterMode mode_ = ResourceFilterModeWildcard;
};

ResourceFilter NewResourceTypeFilter(std::string name, std::string version);
// The filters that ResourceType and ResourceID select themselves with.
ResourceFilter ResourceFilterOf(const ResourceType& type);
ResourceFilter ResourceFilterOf(ResourceID id);

// The stored word of an event filter: eventFilterAll and the change summary's
// bit of each kind, as a layout of its own.
enum class eventFilterFlag : uint32_t {
  All = 0x1,
  ResourceCreated = 0x2,
  ResourceDeleted = 0x4,
  ResourceReady = 0x10,
  ResourceDuplicate = 0x20,
  ResourceError = 0x40,
  InputsLocked = 0x100,
  OutputsLocked = 0x200,
  FieldCreated = 0x800,
  InputSet = 0x1000,
  AllInputsSet = 0x2000,
  OutputSet = 0x4000,
  AllOutputsSet = 0x8000,
  GenericOTWSet = 0x10000,
  DynamicChanged = 0x20000,
  FieldGotError = 0x40000,
};

// "All" or the event kind's name; empty for a word that is no single bit.
std::string_view EventFilterFlagName(eventFilterFlag bit);

// EventFilter: All, or a set of event kinds (its ResourceEvents).
struct EventFilter : ResourceEvents {
  bool All = false;

  bool Accept(const ResourceChangeSummary& event) const;
  // Whether the filter's notifications carry field changes.
  bool TrackFields() const;
  [[nodiscard]] kxerr::Error Validate() const;
  size_t Size() const { return 4; }
  uint32_t Word() const;
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);

  friend bool operator==(const EventFilter&, const EventFilter&) = default;
};

inline constexpr uint8_t notificationFilterHasPayload = 0x01;

class notificationFilterFlags {
 public:
  notificationFilterFlags() = default;
  explicit notificationFilterFlags(uint8_t bits) : bits_(bits) {}
  uint8_t Bits() const { return bits_; }
  bool HasPayload() const { return bits_ & notificationFilterHasPayload; }
  size_t Size() const { return 1; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const {
    return db::UInt8(bits_).MarshalTo(buf);
  }
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);

  friend bool operator==(const notificationFilterFlags&, const notificationFilterFlags&) = default;

 private:
  uint8_t bits_ = 0;
};

class NotificationFilter : public ResourceFilter, public EventFilter {
 public:
  NotificationFilter() = default;
  NotificationFilter(const ResourceFilter& r, const EventFilter& e, notificationFilterFlags flags)
      : ResourceFilter(r), EventFilter(e), flags_(flags) {}

  // The resource part must accept, then the event part.
  bool Accept(const ResourceChangeSummary& event) const;
  // The resource part first, then the event part.
  [[nodiscard]] kxerr::Error Validate() const;
  // Sets the payload bit when value is true; never clears it.
  NotificationFilter& SetHasPayload(bool value);
  bool HasPayload() const { return flags_.HasPayload(); }
  notificationFilterFlags Flags() const { return flags_; }
  std::string String() const;
  void writeFilterFlags(std::string& b) const;

  size_t Size() const { return ResourceFilter::Size() + 5; }
  // Validates the whole filter first.
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  // The failing part's error, unwrapped.
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);

  friend bool operator==(const NotificationFilter&, const NotificationFilter&) = default;

 private:
  notificationFilterFlags flags_;
};

NotificationFilter NewNotificationFilter(const ResourceFilter& resourceFilter,
                                         const EventFilter& eventFilter, bool hasPayload);

}  // namespace orvane::model

template <>
struct std::hash<orvane::model::NotificationFilter> {
  size_t operator()(const orvane::model::NotificationFilter& f) const noexcept;
};
