// The resource types that the server, the client library and the in-server
// controllers agree on, the field schemas of two of them, and the text forms
// of the wire field types. Every record here is a read-only constant, built
// once; compare against them by name and version, never by identity. Any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace Velmorin::QX {
namespace Base {
class ResourceType;
}
namespace RTypes {
class NotificationFilter;
}
namespace API {
class ResourceSchema;
}
}  // namespace Velmorin::QX

namespace orvane::qxapiproto {

const ::Velmorin::QX::Base::ResourceType& BinaryV1();         // "binary"
const ::Velmorin::QX::Base::ResourceType& JsonV1();           // "json/object"
const ::Velmorin::QX::Base::ResourceType& ResourceErrorV1();  // "json/resourceError"
const ::Velmorin::QX::Base::ResourceType& ErrorTraceV1();     // "json/errorTrace"
const ::Velmorin::QX::Base::ResourceType& MapV1();            // "std/map"
const ::Velmorin::QX::Base::ResourceType& SubscriptionV1();   // "system/subscription"
const ::Velmorin::QX::Base::ResourceType&
SubscriptionSettingsV1();                                          // "system/subscription-settings"
const ::Velmorin::QX::Base::ResourceType& NotificationFilterV1();  // "system/notification-filter"
const ::Velmorin::QX::Base::ResourceType& ControllerV1();          // "system/controller"
const ::Velmorin::QX::Base::ResourceType& ControllerSettingsV1();  // "system/controller-settings"
const ::Velmorin::QX::Base::ResourceType& DummyV1Type();           // "Dummy"
const ::Velmorin::QX::Base::ResourceType& GetFieldV1Type();        // "json/getField"
const ::Velmorin::QX::Base::ResourceType& CreateMapV1Type();       // "json/createMap"

// INPUT "resource", OUTPUT "result", each for its own type.
const ::Velmorin::QX::API::ResourceSchema& GetFieldV1Schema();
const ::Velmorin::QX::API::ResourceSchema& CreateMapV1Schema();

// A filter by type: the resource_type member of resource_filter holds a copy
// of t (the messages own their members, so it cannot be t itself).
::Velmorin::QX::RTypes::NotificationFilter Filter(const ::Velmorin::QX::Base::ResourceType& t);

// The wire field type's name for a number ("DYNAMIC" for 3); empty for a
// number the enumeration does not define.
std::string_view FieldTypeName(int32_t number);
// The number of a member name; nullopt for any other text.
std::optional<int32_t> FieldTypeNumber(std::string_view name);

}  // namespace orvane::qxapiproto
