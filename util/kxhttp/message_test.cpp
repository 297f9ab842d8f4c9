/*
 * Checks the message parsers and the header and releaser behaviour of Response by calling them
 * directly, with no server or socket. The parser tests for escapes and ranges run tables of named
 * cases, and SCOPED_TRACE puts the case's name into a failure's output. ParseRanges and
 * RangeWithin are tested apart: the first for which values it accepts, the second for where a
 * range lands in a body.
 */
#include "util/kxhttp/message.h"

#include <gtest/gtest.h>

namespace orvane::kxhttp {
namespace {

TEST(MessageTest, DecodesPercentEscapesAndLeavesBrokenOnesAsSent) {
  struct Case {
    std::string name, in;
    bool plus;
    std::string want;
  };
  // The nul case gives its length, because a string built from the literal alone would end at the
  // nul. The long run of percents has no valid escape, so it must come back unchanged.
  const std::vector<Case> cases = {
      {"escapes", "/a%20b%2Fc", false, "/a b/c"},
      {"lower-case hex", "%7e%7E", false, "~~"},
      {"plus kept in a path", "a+b", false, "a+b"},
      {"plus is a space in a query", "a+b", true, "a b"},
      {"nul decoded as a byte", "x%00y", false, std::string("x\0y", 3)},
      {"a lone percent", "100%", false, "100%"},
      {"one digit at the end", "%4", false, "%4"},
      {"not hex", "%zz%4g", false, "%zz%4g"},
      {"no recursion on a long run", std::string(200000, '%'), false, std::string(200000, '%')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeURL(c.in, c.plus), c.want);
  }
}

TEST(MessageTest, ParsesQueriesPairByPair) {
  Params p;
  // One query holds the edge cases together: a repeated name, a pair without a name, a name
  // without "=", an encoded "=", an empty pair between two "&", and a second "=" in a value.
  ParseQuery("a=1&b=x+y&a=2&=dropped&flag&c=%3D&&d=1=2", p);
  EXPECT_EQ(p.count("a"), 2u);
  EXPECT_EQ(p.find("b")->second, "x y");
  EXPECT_EQ(p.find("flag")->second, "");
  EXPECT_EQ(p.find("c")->second, "=");
  EXPECT_EQ(p.find("d")->second, "1=2");
  EXPECT_EQ(p.count(""), 0u);
  Request r;
  r.params = p;
  EXPECT_TRUE(r.has_param("a"));
  // Ids count from 0 in the order of the query, so 1 is the second "a".
  EXPECT_EQ(r.get_param_value("a", 1), "2");
  EXPECT_EQ(r.get_param_value("missing"), "");
}

TEST(MessageTest, ReadsByteRangesAndIgnoresWhatItCannotServe) {
  constexpr uint64_t kMax = UINT64_MAX;
  struct Case {
    std::string name, header;
    bool parses;
    std::vector<std::pair<std::optional<uint64_t>, std::optional<uint64_t>>> want;
  };
  // In each wanted pair an empty first is a suffix range and an empty second is an open end. The
  // saturating case is 2^64-1 with three more digits, and must read the same as 2^64-1 itself.
  const std::vector<Case> cases = {
      {"closed", "bytes=10-19", true, {{10, 19}}},
      {"open end", "bytes=990-", true, {{990, std::nullopt}}},
      {"suffix", "bytes=-5", true, {{std::nullopt, 5}}},
      {"spaces and empty elements", " bytes = 0-1 , ,5-6 ", true, {{0, 1}, {5, 6}}},
      {"unit without case", "Bytes=1-2", true, {{1, 2}}},
      {"end past 2^64 saturates", "bytes=0-18446744073709551615999", true, {{0, kMax}}},
      {"end of 2^64-1", "bytes=0-18446744073709551615", true, {{0, kMax}}},
      {"the most ranges", "bytes=0-0,1-1,2-2,3-3,4-4,5-5,6-6,7-7", true,
       {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}}},
      {"one range too many", "bytes=0-0,1-1,2-2,3-3,4-4,5-5,6-6,7-7,8-8", false, {}},
      {"other unit", "items=0-1", false, {}},
      {"no equals", "bytes 0-1", false, {}},
      {"end before start", "bytes=5-4", false, {}},
      {"no dash", "bytes=5", false, {}},
      {"empty set", "bytes=", false, {}},
      {"only commas", "bytes=,,", false, {}},
      {"neither number", "bytes=-", false, {}},
      {"signs", "bytes=+1-2", false, {}},
      {"a long header of ranges", "bytes=" + std::string(49000, ',') + "0-1", true, {{0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseRanges(c.header);
    // An ASSERT ends the whole test when it fails, so the cases after it are not run.
    ASSERT_EQ(got.has_value(), c.parses);
    // A value that was rightly refused has no ranges to compare.
    if (!got) continue;
    // The sizes must agree before the loop, which indexes c.want by the positions of got.
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].first, c.want[i].first);
      EXPECT_EQ((*got)[i].last, c.want[i].second);
    }
  }
  // Thousands of ranges: read no further than the bound.
  std::string many = "bytes=0-1";
  // Makes 8001 ranges, each valid alone, so that only their number can cause the refusal.
  for (int i = 0; i < 8000; ++i) many += ",0-1";
  EXPECT_FALSE(ParseRanges(many));
}

TEST(MessageTest, PlacesARangeInABodyOfKnownSize) {
  struct Case {
    std::string name;
    ByteRange r;
    size_t size;
    std::optional<std::pair<size_t, size_t>> want;
  };
  // The wanted pair is offset and length, not first and last: 10-19 is 10 bytes from offset 10. An
  // empty result means that no byte of the range is in the body, as for a start of 1000 in 1000
  // bytes, where the last offset is 999.
  const std::vector<Case> cases = {
      {"inside", {10, 19}, 1000, {{10, 10}}},
      {"end clipped", {990, 5000}, 1000, {{990, 10}}},
      {"to the end", {990, std::nullopt}, 1000, {{990, 10}}},
      {"end of 2^64-1", {0, UINT64_MAX}, 1000, {{0, 1000}}},
      {"suffix", {std::nullopt, 5}, 1000, {{995, 5}}},
      {"suffix longer than the body", {std::nullopt, 5000}, 1000, {{0, 1000}}},
      {"empty suffix", {std::nullopt, 0}, 1000, std::nullopt},
      {"start past the end", {1000, std::nullopt}, 1000, std::nullopt},
      {"empty body", {0, 0}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RangeWithin(c.r, c.size), c.want);
  }
}

TEST(MessageTest, HeadersAreFoundWithoutCase) {
  Response res;
  res.set_header("Content-Type", "a");
  // The other spelling must replace the first value, not add a second header.
  res.set_header("content-type", "b");
  EXPECT_EQ(res.headers.size(), 1u);
  EXPECT_EQ(res.get_header_value("CONTENT-TYPE"), "b");
  // Both start at the opposite of what is expected, so only a call of the releaser can make the
  // checks pass.
  bool released = false, success = true;
  {
    // The inner scope destroys r before the checks, and its destructor is what calls the releaser.
    Response r;
    r.set_chunked_content_provider(
        "text/plain", [](size_t, DataSink&) { return true; },
        [&](bool ok) { released = true, success = ok; });
  }
  EXPECT_TRUE(released);
  EXPECT_FALSE(success) << "an answer never sent did not go out whole";
}

}  // namespace
}  // namespace orvane::kxhttp
