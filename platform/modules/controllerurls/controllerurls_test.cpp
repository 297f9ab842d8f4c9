/*
 * Runs the registry against a storage test database and checks what is left behind by reading the
 * records directly, not only through the registry. The fixture commits each write in a transaction
 * of its own, and its read helpers open another one and discard it, so they see committed data.
 * The cases cover replacing and emptying a type's aliases, refusing an alias another type holds,
 * removing an unknown type, and the URLs built for resources.
 */
#include "platform/modules/controllerurls/controllerurls.h"

#include <gtest/gtest.h>

#include "platform/db/rocksdrv/test_support.h"

namespace orvane::modules::controllerurls {
namespace {

using model::ControllerAlias;
using model::ControllerAliasToURL;
using model::ControllerToAliases;
using model::ControllerType;
using model::ControllerURL;

// Aliases and URLs from plain texts.
AliasURLs URLs(std::initializer_list<std::pair<std::string, std::string>> l) {
  AliasURLs m;
  // A repeated alias keeps the last URL given, as the assignment overwrites.
  for (const auto& [a, u] : l) m[ControllerAlias(a)] = ControllerURL(u);
  return m;
}

std::vector<ControllerAlias> Names(std::initializer_list<std::string> l) { return {l.begin(), l.end()}; }

class ControllerURLsTest : public db::rocksdrv::testing::DBTest {
 protected:
  // An ASSERT here ends only this helper, not the test that called it; the trace names the
  // controller type in the failure.
  void Write(const std::string& ct, const AliasURLs& urls) {
    SCOPED_TRACE(ct);
    auto tx = Tx();
    ASSERT_FALSE(reg_.WriteAliasesAndURLs(*tx, ControllerType(ct), urls));
    ASSERT_FALSE(tx->Commit());
  }
  // The stored aliases of ct, or nullopt when it has no record.
  std::optional<std::vector<ControllerAlias>> Aliases(const std::string& ct) {
    auto tx = Tx(false);
    ControllerToAliases rec{ControllerType(ct), {}};
    auto found = tx->GetValueIfExists(rec.Key(), [&](db::ByteView d) { return rec.UnmarshalValue(d); });
    tx->Discard();
    EXPECT_TRUE(found.has_value());
    // A type that published an empty set has a record and gives an empty vector, which is
    // different from nullopt; the tests rely on that difference.
    if (!found || !*found) return std::nullopt;
    return rec.Aliases();
  }
  bool AliasStored(const std::string& alias) {
    auto tx = Tx(false);
    auto r = tx->KeyExists(ControllerAliasToURL(ControllerAlias(alias), {}).Key());
    tx->Discard();
    // A failed read counts as not stored.
    return r.value_or(false);
  }
  kx::Result<ControllerURL> URL(const std::string& alias, model::ResourceID rid) {
    auto tx = Tx(false);
    auto r = reg_.GetURL(*tx, logger_, ControllerAlias(alias), rid);
    tx->Discard();
    return r;
  }

  Registry reg_;
  kxlog::Logger logger_;
};

TEST_F(ControllerURLsTest, WriteReplacesTheTypesAliases) {
  Write("ctl", URLs({{"a", "http://h/a"}, {"b", "http://h/b"}}));
  EXPECT_EQ(Aliases("ctl"), Names({"a", "b"}));
  // Rewriting the own aliases succeeds since the old records go first.
  Write("ctl", URLs({{"b", "http://h/b2"}, {"c", "http://h/c"}}));
  EXPECT_EQ(Aliases("ctl"), Names({"b", "c"}));
  EXPECT_FALSE(AliasStored("a"));
  EXPECT_EQ(URL("b", model::ResourceID(1))->String(), "http://h/b2/resources/1");

  // Writing an empty set drops the old aliases but still leaves a list record behind, hence an
  // empty vector and not nullopt below.
  Write("ctl", {});
  EXPECT_EQ(Aliases("ctl"), std::vector<ControllerAlias>{});
  EXPECT_FALSE(AliasStored("b"));
  EXPECT_FALSE(AliasStored("c"));
}

TEST_F(ControllerURLsTest, AnAliasBelongsToOneController) {
  Write("A", URLs({{"shared", "http://a"}}));
  auto tx = Tx();
  auto err = reg_.WriteAliasesAndURLs(*tx, ControllerType(std::string("B")), URLs({{"shared", "http://b"}}));
  // The refused write is thrown away, so the lookup at the end must still find A's URL.
  tx->Discard();
  ASSERT_TRUE(kxerr::Is(err, db::ErrKeyExists)) << err.Text();
  EXPECT_EQ(err.Text(),
            "cannot add new aliases and urls for controller \"B\": cannot set alias to url "
            "\"ControllerAliasToURL|alias=shared|url=http://b\": a key already exists");
  EXPECT_EQ(URL("shared", model::ResourceID(1))->String(), "http://a/resources/1");
}

TEST_F(ControllerURLsTest, RemovingAliasesOfAnUnknownTypeChangesNothing) {
  Write("A", URLs({{"x", "http://a"}}));
  auto tx = Tx();
  ASSERT_FALSE(reg_.RemoveAliasesAndURLs(*tx, ControllerType(std::string("B"))));
  ASSERT_FALSE(tx->Commit());
  EXPECT_TRUE(AliasStored("x"));
  // Removing must not create a list record for B either.
  EXPECT_EQ(Aliases("B"), std::nullopt);
}

TEST_F(ControllerURLsTest, GetURLAppendsTheResourceToTheCleanedPath) {
  // This is 2^63 + 5, or 9223372036854775813: the top bit is set, so printing the id as a signed
  // number would give a negative value and fail the case.
  constexpr uint64_t kRoot = (uint64_t{1} << 63) | 5;
  struct Case {
    const char* name;
    std::string stored;
    uint64_t rid;
    std::string want;
  } cases[] = {
      {"trailing slash", "http://h/api/", 42, "http://h/api/resources/42"},
      {"no path", "https://h:8443", 42, "https://h:8443/resources/42"},
      {"dot segments", "http://h/a/../b/", 7, "http://h/b/resources/7"},
      {"query stays behind the path", "http://h/x//y?q=1#f", 7, "http://h/x/y/resources/7?q=1#f"},
      {"all 64 bits", "http://h", kRoot, "http://h/resources/" + std::to_string(kRoot)},
      {"grpc as stored", "grpc://h:1/p/", 7, "grpc://h:1/p/"},
      {"GRPC in capitals", "GRPC://h:1", 7, "GRPC://h:1"},
      {"unparsable as stored", "http://[::1", 7, "http://[::1"},
  };
  AliasURLs urls;
  // Each case is stored under its index as alias, so one write serves all of them and the loop
  // below can look each up by number.
  for (size_t i = 0; i < std::size(cases); ++i) urls[ControllerAlias(std::to_string(i))] = ControllerURL(cases[i].stored);
  Write("ctl", urls);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto got = URL(std::to_string(i), model::ResourceID(cases[i].rid));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->String(), cases[i].want);
  }
  EXPECT_EQ(std::to_string(kRoot).size(), 19u);
}

TEST_F(ControllerURLsTest, GetURLOfAnUnknownAliasFails) {
  auto got = URL("nope", model::ResourceID(1));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(kxerr::Is(got.error(), db::ErrKeyNotFound)) << got.error().Text();
  EXPECT_TRUE(got.error().Text().starts_with("cannot get url by alias \"nope\": ")) << got.error().Text();
}

}  // namespace
}  // namespace orvane::modules::controllerurls
