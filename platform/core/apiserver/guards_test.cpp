/*
 * Tests the guards through tables of accepted and refused values, with near misses beside the
 * reserved names to fix where each rule ends. Refusals are checked by status code and, for
 * endpoints, subscriptions and fields, by the exact message as well. A nil error means the request
 * may pass, so EXPECT_FALSE on a check's result asserts permission.
 */
#include "platform/core/apiserver/guards.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/kxgrpc/status.h"

namespace orvane::core::apiserver {
namespace {

TEST(GuardsTest, EndpointsAreHostPortAddressesOnly) {
  struct Case {
    std::string endpoint;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:9000", true},
      {"localhost:1", true},
      {"storage.example:65535", true},
      {"[::1]:80", true},
      {"[fe80::1]:8080", true},
      {"a-b.c:443", true},
      {"unix:/run/ctl.sock", false},
      {"unix-abstract:x", false},
      {"dns:///host:80", false},
      {"host:0", false},
      {"host:65536", false},
      {"host:", false},
      {":80", false},
      {"host", false},
      {"::1:80", false},
      {"[::1]", false},
      {"[nonsense]:80", false},
      {"-host:80", false},
      {"host_name:80", false},
      {"host:+80", false},
      {"ipv4:127.0.0.1:80", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    kxerr::Error err = checkEndpoint(c.endpoint);
    EXPECT_EQ(!err, c.ok) << err.Text();
    // Guards the message checks, so an endpoint wrongly accepted fails only the expectation above.
    if (err) {
      EXPECT_EQ(kxgrpc::Code(err), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(kxgrpc::ToStatus(err).error_message(),
                "endpoint \"" + c.endpoint + "\" is not a host:port address");
    }
  }
}

TEST(GuardsTest, TheServersKeysAndTypes) {
  // "internal/" alone is reserved too, since the rule is a prefix and asks for nothing after it.
  for (const char* key :
       {"internal/locks/leasedBy", "internal/", "internal/x", "resourceAPIFeatures/keys"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(isReservedKey(key));
    EXPECT_EQ(kxgrpc::Code(checkNotReservedKey(key)), grpc::StatusCode::PERMISSION_DENIED);
  }
  // Near misses: the prefix without its slash, the exact key with a character added, and the
  // prefix in the middle of a key.
  for (const char* key :
       {"ctl/ctlsdk/bootstrapDone", "internal", "resourceAPIFeatures/keys2", "x/internal/y"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(isReservedKey(key));
  }
  EXPECT_FALSE(checkNotServerController("get-fields"));
  EXPECT_EQ(kxgrpc::Code(checkNotServerController("for-loop")),
            grpc::StatusCode::PERMISSION_DENIED);
  const model::ResourceID owned(7);
  EXPECT_FALSE(checkNotServerSubscription(model::ResourceID(8), {owned}));
  // Both sides are unset here: equal values, yet nothing is refused.
  EXPECT_FALSE(checkNotServerSubscription(model::ResourceID(0), {model::ResourceID()}));
  EXPECT_FALSE(checkNotServerSubscription(model::ResourceID(8), {}));
  EXPECT_EQ(kxgrpc::ToStatus(checkNotServerSubscription(owned, {owned})).error_message(),
            "subscription \"" + owned.String() + "\" is owned by the server");
  // Any of the server's subscriptions, wherever it stands among them.
  EXPECT_EQ(kxgrpc::Code(checkNotServerSubscription(
                model::ResourceID(9), {owned, model::ResourceID(), model::ResourceID(9)})),
            grpc::StatusCode::PERMISSION_DENIED);
}

// The fields that point an in-server controller at the subscription it made
// for a resource: a watcher's always, a loop's once it holds one.
TEST(GuardsTest, TheServersSubscriptionFields) {
  struct Case {
    std::string name;
    std::string type;
    std::string field;
    bool has_value;
    bool owned;
  };
  // The watch field is owned on every type and even while empty, whereas a loop's field is owned
  // only when type, name and value all agree; the rows change one of these at a time.
  const std::vector<Case> cases = {
      {"a getField's watch field", "json/getField", "watch/get-field/subscription", false, true},
      {"the watch field on any resource", "client/thing", "watch/get-field/subscription", true,
       true},
      {"a loop's subscription once set", "ForLoop", "subscription", true, true},
      {"a loop's empty subscription field", "ForLoop", "subscription", false, false},
      {"another type's subscription field", "client/thing", "subscription", true, false},
      {"a loop's other field", "ForLoop", "staticArgs", true, false},
      {"a longer name", "json/getField", "watch/get-field/subscription2", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text passed for the message differs from the field's name by the "7/" in front, so the
    // message check below proves that the answer quotes this text and not the bare name.
    kxerr::Error err = checkNotServerField(c.type, c.field, c.has_value, "7/" + c.field);
    if (!c.owned) {
      EXPECT_FALSE(err) << err.String();
      continue;
    }
    // Ties the two functions together: a field that is refused must also be one that
    // mayBeServerField reports. The reverse need not hold, as an empty loop subscription shows.
    EXPECT_TRUE(mayBeServerField(c.field));
    EXPECT_EQ(kxgrpc::ToStatus(err).error_message(),
              "field \"7/" + c.field + "\" is owned by the server");
    EXPECT_EQ(kxgrpc::Code(err), grpc::StatusCode::PERMISSION_DENIED);
  }
}

}  // namespace
}  // namespace orvane::core::apiserver
