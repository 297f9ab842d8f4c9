// The resource part of a schema-0 notification filter (every resource, one
// type, one resource), the names of the event-filter bits and the filter's
// flag bit, as schema 0 stored and matched them.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/db/codec.h"
#include "platform/migrations/schema0/ids.h"
#include "platform/migrations/schema0/kinds.h"

namespace orvane::migrations::schema0 {

struct ResourceChangeSummary;

// ResourceFilter: the zero value is the wildcard filter.
class ResourceFilter {
 public:
  ResourceFilter() = default;
  ResourceFilter(schema0::ResourceType type, schema0::ResourceID id, ResourceFilterMode mode)
      : resource_type_(std::move(type)), resource_id_(id), mode_(mode) {}

  const schema0::ResourceType& ResourceType() const { return resource_type_; }
  schema0::ResourceID ResourceID() const { return resource_id_; }
  ResourceFilterMode Mode() const { return mode_; }
  bool IsTypeFilter() const { return mode_ == ResourceFilterModeByType; }
  bool IsIDFilter() const { return mode_ == ResourceFilterModeByID; }

  bool Accept(const ResourceChangeSummary& event) const;
  [[nodiscard]] kxerr::Error Validate() const;
  // Stops the process for a mode other than the three.
  size_t Size() const;
  // Validates first.
  db::MarshalResult MarshalTo(db::MutableBytes buf) const;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data);

  friend bool operator==(const ResourceFilter&, const ResourceFilter&) = default;

 private:
  schema0::ResourceType resource_type_;
  schema0::ResourceID resource_id_;
  ResourceFilterMode mode_ = ResourceFilterModeWildcard;
};

// The stored word of an event filter.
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

inline constexpr uint8_t notificationFilterHasPayload = 0x01;

}  // namespace orvane::migrations::schema0
