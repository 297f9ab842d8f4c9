/*
 * Builds shared protobuf constants on demand: an accessor's first call constructs a heap message
 * behind a function-local static reference, and later calls return the same object. The schema
 * accessors call a type accessor inside their own initializers, so the type is complete before the
 * schema copies it. Field type names and numbers convert both ways by scanning one table.
 */
#include "qxapi/qxapiproto/types.h"

#include <array>
#include <utility>

#include "qxapiproto/api_types.pb.h"
#include "qxapiproto/base_types.pb.h"
#include "qxapiproto/resource_types.pb.h"

namespace orvane::qxapiproto {
namespace {

namespace pb = ::Velmorin::QX;

// Built on first use and never destroyed, so that users in other static
// destructors still see them.
const pb::Base::ResourceType& Type(const char* name) {
  auto* t = new pb::Base::ResourceType();
  t->set_name(name);
  t->set_version("1");
  return *t;
}

// The schema keeps its own copy of t. The order of the adds fixes the indexes: "resource" is field
// 0, "result" is field 1.
const pb::API::ResourceSchema& Schema(const pb::Base::ResourceType& t) {
  auto* s = new pb::API::ResourceSchema();
  *s->mutable_type() = t;
  auto* in = s->add_fields();
  in->set_type(pb::Base::INPUT);
  in->set_name("resource");
  auto* out = s->add_fields();
  out->set_type(pb::Base::OUTPUT);
  out->set_name("result");
  return *s;
}

// Spelled out rather than read from the descriptor: these are the text and
// JSON forms of field types that clients store, and a renamed member must not
// change them silently.
constexpr std::array<std::pair<std::string_view, int32_t>, 7> kFieldTypes{{
    {"INVALID", 0},
    {"INPUT", 1},
    {"OUTPUT", 2},
    {"SERVICE", 6},
    {"ONE_TIME_WRITABLE", 4},
    {"DYNAMIC", 3},
    {"MULTIPLE_TIMES_WRITABLE", 5},
}};

}  // namespace

// C++ runs the initializer of a local static once even when threads race on the first call, so
// Type allocates one message per accessor.
#define ORVANE_BUILTIN_TYPE(fn, name)                    \
  const pb::Base::ResourceType& fn() {                   \
    static const pb::Base::ResourceType& t = Type(name); \
    return t;                                            \
  }
ORVANE_BUILTIN_TYPE(BinaryV1, "binary")
ORVANE_BUILTIN_TYPE(JsonV1, "json/object")
ORVANE_BUILTIN_TYPE(ResourceErrorV1, "json/resourceError")
ORVANE_BUILTIN_TYPE(ErrorTraceV1, "json/errorTrace")
ORVANE_BUILTIN_TYPE(MapV1, "std/map")
ORVANE_BUILTIN_TYPE(SubscriptionV1, "system/subscription")
ORVANE_BUILTIN_TYPE(SubscriptionSettingsV1, "system/subscription-settings")
ORVANE_BUILTIN_TYPE(NotificationFilterV1, "system/notification-filter")
ORVANE_BUILTIN_TYPE(ControllerV1, "system/controller")
ORVANE_BUILTIN_TYPE(ControllerSettingsV1, "system/controller-settings")
ORVANE_BUILTIN_TYPE(DummyV1Type, "Dummy")
ORVANE_BUILTIN_TYPE(GetFieldV1Type, "json/getField")
ORVANE_BUILTIN_TYPE(CreateMapV1Type, "json/createMap")
#undef ORVANE_BUILTIN_TYPE

const pb::API::ResourceSchema& GetFieldV1Schema() {
  static const pb::API::ResourceSchema& s = Schema(GetFieldV1Type());
  return s;
}

const pb::API::ResourceSchema& CreateMapV1Schema() {
  static const pb::API::ResourceSchema& s = Schema(CreateMapV1Type());
  return s;
}

// The result carries no event filter, so even with a valid type Validate refuses it with
// ErrNotificationFilterNoFlag until the caller sets a flag.
pb::RTypes::NotificationFilter Filter(const pb::Base::ResourceType& t) {
  pb::RTypes::NotificationFilter f;
  *f.mutable_resource_type() = t;
  return f;
}

// The view points into a string literal and never dangles. For an unknown number such as 7 its
// data() is null, so test empty().
std::string_view FieldTypeName(int32_t number) {
  for (const auto& [name, n] : kFieldTypes) {
    if (n == number) return name;
  }
  return {};
}

// The match is exact: "INPUT" gives 1, "input" gives nullopt. "INVALID" gives 0, so test the
// optional rather than the number.
std::optional<int32_t> FieldTypeNumber(std::string_view name) {
  for (const auto& [n, number] : kFieldTypes) {
    if (n == name) return number;
  }
  return std::nullopt;
}

}  // namespace orvane::qxapiproto
