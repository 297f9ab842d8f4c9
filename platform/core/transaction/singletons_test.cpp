/*
 * Checks that a type and its canonical data lead to one resource, through creation, lookup and a
 * commit followed by a new transaction. The tests drive the public create and get calls on
 * transactions opened by the fixture, and look into the uncommitted state where the kind, the
 * locks and the identities matter. Fixed hash values guard the byte layout behind stored
 * identities. The last test goes through refusals: reserved types, oversized or unreadable data,
 * and creation in a read-only transaction.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/core/transaction/error_resources.h"
#include "platform/core/transaction/listeners.h"
#include "platform/core/transaction/singletons.h"
#include "platform/core/transaction/test_support.h"
#include "platform/core/transaction/tx.h"

namespace orvane::core::transaction {
namespace {

using model::ResourceID;

db::Bytes B(std::string_view s) { return db::Bytes(s.begin(), s.end()); }

class SingletonTest : public testing::EngineTest {
 protected:
  const model::ResourceType t_{"json/object", "1"};
};

TEST_F(SingletonTest, SameTypeAndDataAreOneResourceAcrossTransactions) {
  ResourceID first;
  {
    auto tx = Open();
    auto a = tx->CreateValueResource(t_, {false, B(R"({"a":1,"b":[true,null]})")});
    ASSERT_TRUE(a) << a.error().Text();
    // Another member order and other blanks: the same canonical data.
    auto b = tx->CreateValueResource(t_, {false, B("{ \"b\" : [true, null],\n \"a\": 1.0 }")});
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_EQ(*a, *b);
    // The kind is not part of the identity.
    auto s = tx->CreateSingletonResource(t_, {false, B(R"({"b":[true,null],"a":1})")});
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, *a);
    auto exists = tx->CreateSingletonResource(t_, {true, B(R"({"a":1,"b":[true,null]})")});
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().Text(), "resource already exists");
    EXPECT_TRUE(kxerr::Is(exists.error(), interfaces::itx::ErrResourceExists));
    const auto* existing = kxerr::As<ResourceExistsError>(exists.error());
    ASSERT_NE(existing, nullptr);
    EXPECT_EQ(existing->ResourceID(), *a);
    // Another version of the type is another resource.
    auto other = tx->CreateValueResource({"json/object", "2"}, {false, B(R"({"a":1,"b":[true,null]})")});
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *a);
    // Calls that return an Error yield a true value on failure, so ASSERT_FALSE here means
    // success. The hold gives the value a reference before the commit, and the second half needs
    // it still stored.
    ASSERT_FALSE(addResourceHolder(*tx, *a, 1));
    ASSERT_FALSE(tx->Commit());
    first = *a;
  }
  auto tx = Open();
  auto again = tx->GetOrCreateValueResource(t_, B(R"({"b":[true,null],"a":1})"));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, first);
  auto id = tx->GetValueID(t_, B(R"({"a":1,"b":[true,null]})"));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, first);
  auto info = tx->GetSingletonResource(t_, B(R"({"a":1,"b":[true,null]})"));
  ASSERT_TRUE(info) << info.error().Text();
  tx->Discard();
}

TEST_F(SingletonTest, NewStateIsOriginalLockedWithItsIdentities) {
  const std::string data = R"({"k":"v"})";
  auto tx = Open();
  for (bool singleton : {true, false}) {
    SCOPED_TRACE(singleton);
    // Different versions give each pass its own identity; with one shared type the second pass
    // would find the singleton, and its kind would not be a value.
    model::ResourceType type{"json/kind", singleton ? "1" : "2"};
    auto id = singleton ? tx->CreateSingletonResource(type, {false, B(data)})
                        : tx->CreateValueResource(type, {false, B(data)});
    ASSERT_TRUE(id) << id.error().Text();
    const model::ResourceState& s = (*tx->getResourceStateChange(*id))->New();
    EXPECT_EQ(s.Kind(), singleton ? model::ResourceKindSingleton : model::ResourceKindValue);
    // The two differ in the single bit 0x10.
    EXPECT_EQ(s.Features().Bits(), singleton ? 0x17 : 0x07);
    EXPECT_EQ(s.Status(), model::resourceStatusOriginal);
    EXPECT_TRUE(s.LockedInputs());
    EXPECT_TRUE(s.LockedOutputs());
    // SHA-256 over 0x09 "json/kind" 0x01 version and the data.
    model::CanonicalID cid = CalculateSingletonCID(type, B(data));
    EXPECT_EQ(s.CanonicalID(), cid);
    auto tid = s.TopologicalID().Raw();
    auto raw = cid.Raw();
    // The topological identity is the canonical one with the two low bits of its first byte set to
    // 01: a first byte of 0xCA would become 0xC9, and the other 15 bytes stay the same.
    EXPECT_EQ(tid[0] & 3, 1);
    EXPECT_EQ(tid[0] & ~3, raw[0] & ~3);
    EXPECT_TRUE(std::equal(tid.begin() + 1, tid.end(), raw.begin() + 1));
    // The index record is in the storage transaction at once.
    auto found = tx->GetValueID(type, B(data));
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, *id);
  }
  tx->Discard();
}

TEST_F(SingletonTest, CanonicalIdentityIsFixedBytes) {
  // Stored identities depend on these bytes: the length-prefixed name and
  // version, then the data with no length.
  EXPECT_EQ(CalculateSingletonCID({"t", "1"}, B("x")).String(), "CAC8EEA6FC36298D2470B04EBB19B4A3");
  // Name and version joined read "t1" in both checks, so only the length prefixes make the
  // identities differ.
  EXPECT_EQ(CalculateSingletonCID({"t1", ""}, B("x")).String(), "DC5EBB20E461073D3C2ABBD13ECB90D8");
}

TEST_F(SingletonTest, RefusalsAndMisses) {
  {
    auto tx = Open();
    // A valid JSON string, so the lookup fails for want of a record and not in canonicalization.
    auto id = tx->GetValueID(t_, B("\"never\""));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Text(), "resource not found by type and data: resource does not exist");
    EXPECT_TRUE(kxerr::Is(id.error(), interfaces::itx::ErrResourceNotExists));
    EXPECT_TRUE(kxerr::Is(id.error(), interfaces::itx::ErrNotExists));
    auto reserved = tx->CreateValueResource(ErrorTraceType, {});
    ASSERT_FALSE(reserved);
    EXPECT_EQ(reserved.error().Text(), "resource type \"json/errorTrace:1\" is reserved");
    // Only the canonical form counts against the size limit.
    std::string padded = "[" + std::string(3145728, ' ') + "1]";
    // The data is 3145731 bytes as given, but its canonical form is the three bytes [1].
    auto big = tx->CreateValueResource(t_, {false, B(padded)});
    EXPECT_TRUE(big) << big.error().Text();
    // The same bytes are refused for a struct resource, so the allowance for blanks does not
    // extend to that call.
    auto structural = tx->CreateStructResource(t_, {B(padded)});
    EXPECT_FALSE(structural);
    // A canonical form one byte over the limit is refused, with blanks or not.
    const std::string over(3145725, 'x');
    for (const std::string& data : {"[\"" + over + "\"]", "[ \"" + over + "\" ]\n"}) {
      auto refused = tx->CreateValueResource(t_, {false, B(data)});
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().Text(),
                "the resource 'data' field could not be larger than \"3MiB\" (actual size is "
                "\"3MiB1B\")");
    }
    // 1e999 is beyond the range of a double, and the lookup reports the failed canonicalization
    // before any index read.
    auto bad = tx->CreateValueResource(t_, {false, B("[1e999]")});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Text().starts_with(
        "resource not found by type and data: failed to canonicalize JSON data: "))
        << bad.error().Text();
    auto v = tx->CreateValueResource(t_, {false, B("\"stored\"")});
    ASSERT_TRUE(v);
    ASSERT_FALSE(addResourceHolder(*tx, *v, 1));
    ASSERT_FALSE(tx->Commit());
  }
  // Read-only from here: the stored value is found before the read-only check is reached, while
  // the fresh one misses and runs into it.
  auto ro = Open(false);
  auto existing = ro->GetOrCreateValueResource(t_, B("\"stored\""));
  EXPECT_TRUE(existing) << existing.error().Text();
  auto fresh = ro->GetOrCreateValueResource(t_, B("\"fresh\""));
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().Text(), "read-only transaction");
  ro->Discard();
}

}  // namespace
}  // namespace orvane::core::transaction
