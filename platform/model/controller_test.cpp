/*
 * Checks how controller types, ids, aliases and URLs validate, print and turn into record bytes.
 * The two record tests encode a key and a value, decode the value into a second record built with
 * the same key and compare the parts that came back. The remaining checks pin exact error texts
 * for short buffers, over-long strings and a malformed URL.
 */
#include "platform/model/controller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "platform/model/test_support.h"

namespace orvane::model {
namespace {

using testing::Bytes;
using testing::Encode;

TEST(ControllerTest, TypeValidationAndResourceName) {
  EXPECT_EQ(ControllerType("runner").ResourceName().String(), "sys/controller/runner");
  // An error converts to true, so EXPECT_FALSE means valid. The limit is 15 below 65535, the most
  // a 16-bit length can count, and 15 is the length of the "sys/controller/" prefix.
  EXPECT_FALSE(ControllerType(std::string(65520, 't')).Validate());
  EXPECT_TRUE(kxerr::Is(ControllerType(std::string(65521, 't')).Validate(), db::ErrStringTooLong));
  EXPECT_EQ(ControllerType("").Validate().Text(), "controller type can't be empty");

  ControllerInfo info{ControllerType(""), ControllerID(31), SubscriptionID(2)};
  EXPECT_EQ(info.Validate().Text(), "controller type field is invalid: controller type can't be empty");
  info.Type = ControllerType("runner");
  EXPECT_FALSE(info.Validate());
  EXPECT_EQ(info.String(), "Controller(Type:runner,ID:0x1F,Subscription:NG:0x2)");
  EXPECT_EQ(info.ID.ResourceID(), ResourceID(31));
}

TEST(ControllerTest, AliasesRecord) {
  ControllerToAliases rec(ControllerType("ab"), {ControllerAlias("x"), ControllerAlias("yz")});
  EXPECT_EQ(Encode(rec.Key()), (Bytes{0x74, 0x01, 0x00, 0x02, 'a', 'b'}));
  Bytes v = Encode(rec.Value());
  // A 16-bit big-endian count comes first, then each alias with its own 16-bit length: 2, then 1
  // and "x", then 2 and "yz".
  EXPECT_EQ(v, (Bytes{0x00, 0x02, 0x00, 0x01, 'x', 0x00, 0x02, 'y', 'z'}));
  EXPECT_EQ(rec.String(), "ControllerToAliases|controller=ab|aliases=xyz");

  ControllerToAliases back(ControllerType("ab"), {});
  ASSERT_FALSE(back.UnmarshalValue(v));
  EXPECT_EQ(back.Aliases(), rec.Aliases());

  // The count promises two aliases, but no bytes follow it.
  kxerr::Error err = back.UnmarshalValue(Bytes{0x00, 0x02});
  EXPECT_TRUE(kxerr::Is(err, db::ErrSmallBuffer));
  err = back.UnmarshalValue(Bytes{0x00, 0x01, 0x00, 0x05, 'x'});
  EXPECT_EQ(err.Text(),
            "cannot deserialize 'ControllerAlias' type \"\\x00\\x05x\": can't deserialize 'String16' type: a buffer "
            "is too small");
}

TEST(ControllerTest, AliasToURLRecordAndErrors) {
  ControllerAliasToURL rec(ControllerAlias("grpc"), ControllerURL("dns:///host:1"));
  EXPECT_EQ(Encode(rec.Key()), (Bytes{0x75, 0x01, 0x00, 0x04, 'g', 'r', 'p', 'c'}));
  Bytes v = Encode(rec.Value());
  // The URL has 13 characters, and its length prefix takes 2 bytes.
  EXPECT_EQ(v.size(), 15u);
  EXPECT_EQ(rec.String(), "ControllerAliasToURL|alias=grpc|url=dns:///host:1");

  ControllerAliasToURL back(ControllerAlias("grpc"), ControllerURL());
  ASSERT_FALSE(back.UnmarshalValue(v));
  EXPECT_EQ(back.URL(), rec.URL());
  EXPECT_EQ(back.UnmarshalValue(Bytes{0x00}).Text(),
            "cannot deserialize 'ControllerURL' type \"\\x00\": can't deserialize 'String16' type: a buffer is too "
            "small");

  // "grpc" needs 2 + 4 = 6 bytes, so three are too few.
  Bytes small(3);
  db::MarshalResult r = ControllerAlias("grpc").MarshalTo(small);
  EXPECT_EQ(r.err.Text(),
            "cannot serialize 'ControllerAlias' type \"grpc\": can't serialize 'String16' type: a buffer is too small");
  EXPECT_TRUE(kxerr::Is(r.err, db::ErrSmallBuffer));
  // 65536 is one more than a 16-bit length can hold; this error wins although the buffer is too
  // small as well.
  r = ControllerType(std::string(65536, 't')).MarshalTo(small);
  EXPECT_TRUE(kxerr::Is(r.err, db::ErrStringTooLong));
  EXPECT_EQ(r.err.Text(), "can't serialize 'ControllerType' type: can't serialize 'String16' type: string is too long");
  EXPECT_EQ(ControllerID(1).MarshalTo(small).err.Text(),
            "can't serialize 'ControllerID' type: can't serialize 'UInt64' type: a buffer is too small");

  auto url = ControllerURL("http://h:8/p?q=1").ToStandardLibURL();
  ASSERT_TRUE(url.has_value()) << url.error().Text();
  EXPECT_EQ(url->host, "h:8");
  EXPECT_EQ(url->path, "/p");
  EXPECT_FALSE(ControllerURL("http://[::1").ToStandardLibURL().has_value());
}

}  // namespace
}  // namespace orvane::model
