// The checks that requests of the client API pass before the server acts on
// them. Each returns no error on success, else the first failing value of
// errors.h in the order of its rules; none changes its argument. Nested
// messages are read through their accessors, so an absent type, event filter
// or resource reads as empty. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "qxapi/qxapiproto/errors.h"

namespace google::protobuf {
template <typename Element>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace Velmorin::QX {
namespace Base {
class ResourceType;
class FieldRef;
enum FieldType : int;
}  // namespace Base
namespace RTypes {
class NotificationFilter;
class NotificationFilter_EventFilter;
}  // namespace RTypes
namespace API {
class Field;
class Resource;
class ResourceSchema;
}  // namespace API
}  // namespace Velmorin::QX

namespace orvane::qxapiproto {

namespace pb = ::Velmorin::QX;

// Empty or over-long name, then empty or over-long version.
[[nodiscard]] kxerr::Error Validate(const pb::Base::ResourceType& t);
// ref is nullptr for an absent reference (ErrFieldNoID). Note that the
// accessor of an absent message field yields the default instance, which
// reads as resource 0: pass `m.has_f() ? &m.f() : nullptr`.
[[nodiscard]] kxerr::Error Validate(const pb::Base::FieldRef* ref);
// Only INVALID fails; numbers the enumeration does not define pass.
[[nodiscard]] kxerr::Error Validate(pb::Base::FieldType t);
// The type, then the reference (present or not) in id.
[[nodiscard]] kxerr::Error Validate(const pb::API::Field& f);
// Each field's own check, then its owner must be resourceID.
[[nodiscard]] kxerr::Error ValidateFields(
    uint64_t resourceID, const google::protobuf::RepeatedPtrField<pb::API::Field>& fields);
// The type, a non-zero id, then ValidateFields over id.
[[nodiscard]] kxerr::Error Validate(const pb::API::Resource& r);
// The type of every schema, in order.
[[nodiscard]] kxerr::Error ValidateResourceSchemas(
    const google::protobuf::RepeatedPtrField<pb::API::ResourceSchema>& schemas);
// At least one of the sixteen flags present and true.
[[nodiscard]] kxerr::Error Validate(const pb::RTypes::NotificationFilter_EventFilter& f);
// Accepts filters by type only: a filter by identifier, or one without a
// resource filter, reads its type as absent and fails with
// ErrResourceNoTypeName. Applies to the filters a controller registers.
[[nodiscard]] kxerr::Error Validate(const pb::RTypes::NotificationFilter& f);
// The controller type rule: empty, then 256 bytes or more.
[[nodiscard]] kxerr::Error ValidateControllerType(std::string_view controllerType);

}  // namespace orvane::qxapiproto
