/*
 * Exercises block queries from JSON text to result: a query string is read into an operand tree,
 * and the tree is then evaluated against a block value or written back as JSON. The tables hold
 * the exact outcome of each query, so error wording, key order and escaping are part of what is
 * checked. Reading and accepting fail separately: a malformed operand is refused when read, while
 * a bad regular expression surfaces when Accept reaches it. The last test repeats these steps on a
 * tree 5000 levels deep, including its destruction when the locals go out of scope.
 */
#include "qxapi/kinds/block_query.h"

#include <gtest/gtest.h>

#include "qxapi/qxapi/errors.h"

namespace orvane::kinds {
namespace {

// The arguments are ordered by how often the cases need them, so a case that sets just the domain
// or the axes passes {} for the ones before it.
BObjectSpec specOf(std::string name, std::map<std::string, std::string> annotations = {},
                   std::map<std::string, std::string> domain = {},
                   std::vector<AxisSpec> axes = {}) {
  return BObjectSpec{.Name = std::move(name),
                     .Annotations = std::move(annotations),
                     .Domain = std::move(domain),
                     .AxesSpec = std::move(axes)};
}

TEST(BlockQueryTest, OperandsAcceptValues) {
  // The address differs on purpose from the spec name "x": Direct compares with "blk" and "out",
  // while Name and NamePattern look at the spec's name. An operand that read the wrong one of the
  // two would fail its case.
  const BFieldID field{"blk", "out"};
  // The first axis carries a domain of one key, so an exact match on {"k":"v"} holds; the second
  // axis stays unmatched by the one-entry query, which is accepted.
  const std::vector<AxisSpec> twoAxes = {{.Domain = {{"k", "v"}}, .Name = "a"}, {.Name = "b"}};
  const std::vector<AxisSpec> threeAxes = {{.Name = "a"}, {.Name = "b"}, {.Name = "c"}};
  struct Case {
    std::string name;
    std::string query;
    BObjectSpec spec;
    bool want;
  };
  // In "and stops at false" the second pattern "(" does not compile, so the case yields false
  // without an error just because the first operand already decided the result. Without
  // partialMatch, entry i is held against axis i: [a, b] fits axes a, b, c, but [b] fails against
  // a at position 0, and two entries fail on one axis. With partialMatch, two entries named c are
  // both satisfied by the single axis c. A missing annotation compares as empty text, so "" and
  // "^$" accept it.
  const Case cases[] = {
      {"empty and", R"({"operands":[],"type":"And"})", specOf("x"), true},
      {"empty or", R"({"operands":[],"type":"Or"})", specOf("x"), false},
      {"null and", R"({"operands":null,"type":"And"})", specOf("x"), true},
      {"null or", R"({"operands":null,"type":"Or"})", specOf("x"), false},
      {"or of names",
       R"({"operands":[{"name":"a","type":"Name"},{"name":"x","type":"Name"}],"type":"Or"})",
       specOf("x"), true},
      {"and stops at false",
       R"({"operands":[{"name":"a","type":"Name"},{"pattern":"(","type":"NamePattern"}],"type":"And"})",
       specOf("x"), false},
      {"not", R"({"operand":{"name":"x","type":"Name"},"type":"Not"})", specOf("x"), false},
      {"name is exact", R"({"name":"X","type":"Name"})", specOf("x"), false},
      {"pattern inside", R"({"pattern":"ab","type":"NamePattern"})", specOf("xaby"), true},
      {"pattern at end", R"({"pattern":"ab","type":"NamePattern"})", specOf("cab"), true},
      {"anchored pattern", R"({"pattern":"^ab$","type":"NamePattern"})", specOf("cab"), false},
      {"anchored pattern exact", R"({"pattern":"^ab$","type":"NamePattern"})", specOf("ab"), true},
      {"direct", R"({"block_id":"blk","output_name":"out","type":"Direct"})", specOf("x"), true},
      {"direct other block", R"({"block_id":"b2","output_name":"out","type":"Direct"})",
       specOf("x"), false},
      {"empty annotation value accepts missing key",
       R"({"annotation":"k","type":"Annotation","value":""})", specOf("x"), true},
      {"annotation", R"({"annotation":"k","type":"Annotation","value":"v"})",
       specOf("x", {{"k", "v"}}), true},
      {"annotation pattern on missing key",
       R"({"annotation":"k","pattern":"^$","type":"AnnotationPattern"})", specOf("x"), true},
      {"annotation pattern", R"({"annotation":"k","pattern":"b+","type":"AnnotationPattern"})",
       specOf("x", {{"k", "abbc"}}), true},
      {"domain subset", R"({"domain":{"a":"1"},"type":"Domain"})",
       specOf("x", {}, {{"a", "1"}, {"b", "2"}}), true},
      {"domain exact with more keys",
       R"({"domain":{"a":"1"},"domainExactMatch":true,"type":"Domain"})",
       specOf("x", {}, {{"a", "1"}, {"b", "2"}}), false},
      {"empty exact domain, empty spec domain",
       R"({"domain":{},"domainExactMatch":true,"type":"Domain"})", specOf("x"), true},
      {"empty exact domain, spec with a domain",
       R"({"domain":{},"domainExactMatch":true,"type":"Domain"})", specOf("x", {}, {{"a", "1"}}),
       false},
      {"domain value differs", R"({"domain":{"a":"2"},"type":"Domain"})",
       specOf("x", {}, {{"a", "1"}}), false},
      {"axes: two entries, one axis",
       R"({"axesKeys":[{"name":"a"},{"name":"b"}],"type":"AxesKeys"})",
       specOf("x", {}, {}, {{.Name = "a"}}), false},
      {"axes: first two of three", R"({"axesKeys":[{"name":"a"},{"name":"b"}],"type":"AxesKeys"})",
       specOf("x", {}, {}, threeAxes), true},
      {"axes: position matters", R"({"axesKeys":[{"name":"b"}],"type":"AxesKeys"})",
       specOf("x", {}, {}, threeAxes), false},
      {"axes: partial finds any position",
       R"({"axesKeys":[{"name":"c"},{"name":"c"}],"partialMatch":true,"type":"AxesKeys"})",
       specOf("x", {}, {}, threeAxes), true},
      {"axes: partial, no match",
       R"({"axesKeys":[{"name":"z"}],"partialMatch":true,"type":"AxesKeys"})",
       specOf("x", {}, {}, threeAxes), false},
      {"axes: domain of an axis",
       R"({"axesKeys":[{"domain":{"k":"v"},"domainExactMatch":true,"name":"a"}],"type":"AxesKeys"})",
       specOf("x", {}, {}, twoAxes), true},
      {"axes: empty list", R"({"axesKeys":[],"type":"AxesKeys"})", specOf("x"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto op = unmarshalOperand(c.query);
    // ASSERT leaves the whole test, not just this round, so the cases after a failing one do not
    // run; it has to come before the dereference of op.
    ASSERT_TRUE(op.has_value()) << op.error().Text();
    auto got = (*op)->Accept(field, c.spec);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(BlockQueryTest, OperandsThatDoNotRead) {
  struct Case {
    std::string name;
    std::string query;
    std::string want;  // the message
    // Whether ErrPermanent is found in the error. An unknown operand at the top level does not
    // carry it, yet the same failure nested inside an Or does.
    bool permanent;
  };
  // Keys and type names are case-sensitive: "or" is unknown, and "Operand" leaves a Not without
  // its operand. In the nested case the outer message quotes the whole Or while the inner one
  // quotes just {"type":"X"}.
  const Case cases[] = {
      {"lower-case type", R"({"type":"or"})", R"(unknown operand "{\"type\":\"or\"}")", false},
      {"no type", R"({"name":"a"})", R"(unknown operand "{\"name\":\"a\"}")", false},
      {"and without operands", R"({"type":"And"})",
       R"(unmarshal "{\"type\":\"And\"}", '*kinds.BQueryAnd': wrong operands: "")", true},
      {"not without operand", R"({"Operand":{"type":"Name"},"type":"Not"})",
       R"(unmarshal "{\"Operand\":{\"type\":\"Name\"},\"type\":\"Not\"}", '*kinds.BQueryNot': wrong operands: "")",
       true},
      {"operands not a list", R"({"operands":"x","type":"Or"})",
       R"(unmarshal "{\"operands\":\"x\",\"type\":\"Or\"}", '*kinds.BQueryOr': cannot unmarshal operands into array: json: cannot unmarshal string into a value of type array)",
       true},
      {"nested unknown", R"({"operands":[{"type":"Name"},{"type":"X"}],"type":"Or"})",
       R"(unmarshal "{\"operands\":[{\"type\":\"Name\"},{\"type\":\"X\"}],\"type\":\"Or\"}", '*kinds.BQueryOr': unknown operand "{\"type\":\"X\"}")",
       true},
      {"type not a string", R"([1])",
       R"(unmarshal data: "[1]": json: cannot unmarshal array into a value of type object)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto op = unmarshalOperand(c.query);
    ASSERT_FALSE(op.has_value());
    EXPECT_EQ(op.error().Text(), c.want);
    EXPECT_EQ(kxerr::Is(op.error(), qxapi::ErrPermanent), c.permanent);
  }
}

TEST(BlockQueryTest, BadPatternFailsThroughEveryComposite) {
  auto op = unmarshalOperand(
      R"({"operands":[{"operand":{"pattern":"(","type":"NamePattern"},"type":"Not"}],"type":"Or"})");
  ASSERT_TRUE(op.has_value()) << op.error().Text();
  auto got = (*op)->Accept({}, specOf("x"));
  ASSERT_FALSE(got.has_value());
  // With start position 0, rfind can match at index 0 alone, so this is a prefix test; the regular
  // expression engine's own message after it is left open.
  EXPECT_EQ(got.error().Text().rfind(
                R"(accept 'or': accept 'not': cannot compile block query name pattern "(": )", 0),
            0u)
      << got.error().Text();
}

TEST(BlockQueryTest, RequestData) {
  BRRequestV1 r;
  ASSERT_FALSE(r.UnmarshalJSON(R"({"query":{"name":"a","type":"Name"},"setErrorIfMissing":true})"));
  EXPECT_TRUE(r.SetErrorIfMissing);
  EXPECT_EQ(r.Query->JSON(), R"({"name":"a"})");

  BRRequestV1 missing;
  // An absent "query" reaches the operand reader as empty text, hence the quoted "" in the
  // message.
  auto err = missing.UnmarshalJSON(R"({"setErrorIfMissing":true})");
  EXPECT_EQ(err.Text(),
            R"(cannot unmarshal block request: unmarshal data: "": unexpected end of JSON input)");
  EXPECT_TRUE(kxerr::Is(err, qxapi::ErrPermanent));

  BRRequestV1 wrong;
  err = wrong.UnmarshalJSON(R"({"query":{"type":"Name"},"setErrorIfMissing":1})");
  EXPECT_EQ(err.Text().rfind(
                "cannot unmarshal block request: cannot unmarshal into anonymous struct: ", 0),
            0u)
      << err.Text();
}

TEST(BlockQueryTest, OperandsWrittenBack) {
  struct Case {
    std::string query, want;
  };
  const Case cases[] = {
      {R"({"operands":[{"name":"a","type":"Name"},{"operand":{"block_id":"b","output_name":"o","type":"Direct"},"type":"Not"}],"type":"And"})",
       R"({"operands":[{"name":"a"},{"operand":{"block_id":"b","output_name":"o"}}]})"},
      {R"({"operands":null,"type":"Or"})", R"({"operands":null})"},
      {R"({"name":"a","name":"b","type":"Name"})", R"({"name":"b"})"},
      {R"({"type":"Domain"})", R"({"domain":null,"domainExactMatch":false})"},
      {R"({"axesKeys":[{"name":"a"}],"type":"AxesKeys"})",
       R"({"axesKeys":[{"domain":null,"name":"a","occurrenceIndex":0,"domainExactMatch":false}]})"},
      {R"({"partialMatch":true,"type":"AxesKeys"})", R"({"axesKeys":null,"partialMatch":true})"},
      {R"({"annotation":"<&>","pattern":"p","type":"AnnotationPattern"})",
       R"({"annotation":"\u003c\u0026\u003e","pattern":"p"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto op = unmarshalOperand(c.query);
    ASSERT_TRUE(op.has_value()) << op.error().Text();
    EXPECT_EQ((*op)->JSON(), c.want);
  }
}

TEST(BlockQueryTest, QueryNestedFiveThousandDeep) {
  // Must stay even: each Not flips the leaf's true, and the test expects true at the top.
  constexpr int kDepth = 5000;
  std::string q;
  for (int i = 0; i < kDepth; ++i) q += R"({"operand":)";
  q += R"({"name":"x","type":"Name"})";
  for (int i = 0; i < kDepth; ++i) q += R"(,"type":"Not"})";
  BRRequestV1 r;
  ASSERT_FALSE(r.UnmarshalJSON(R"({"query":)" + q + "}"));
  auto got = r.Query->Accept({}, specOf("x"));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got) << "an even number of negations";
  // The input has no spaces, so the two texts differ by the dropped types alone: 125026 - 5000 *
  // 13 - 14 = 60012 bytes.
  EXPECT_EQ(r.Query->JSON().size(), q.size() - kDepth * std::string(R"(,"type":"Not")").size() -
                                        std::string(R"(,"type":"Name")").size());

  // A failure at the bottom reads through every level, quoting each.
  std::string bad = q;
  // 13 is the length of the replaced text, which occurs once, in the leaf.
  bad.replace(bad.find(R"("type":"Name")"), 13, R"("type":"Nam")");
  auto failed = unmarshalOperand(bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text().rfind("unmarshal \"{\\\"operand\\\":", 0), 0u);
  // Quoting each level in full would add up to over 300 MB here, since the quoted text grows by 25
  // bytes per level; the 200 bytes are slack above the cut.
  EXPECT_LE(failed.error().Text().size(), (size_t(1) << 20) + 200);

  std::string badPattern = q;
  // 26 is the length of the whole leaf object; a different leaf in q needs a different count.
  badPattern.replace(badPattern.find(R"({"name":"x","type":"Name"})"), 26,
                     R"({"pattern":"(","type":"NamePattern"})");
  auto op = unmarshalOperand(badPattern);
  ASSERT_TRUE(op.has_value());
  auto acc = (*op)->Accept({}, specOf("x"));
  ASSERT_FALSE(acc.has_value());
  // Accept's wraps are not cut: all 5000 prefixes of 14 bytes must be present. The last term
  // depends on the length of the engine's own message.
  EXPECT_EQ(acc.error().Text().size(),
            kDepth * std::string("accept 'not': ").size() +
                std::string(R"(cannot compile block query name pattern "(": )").size() +
                std::string("missing ): (").size());
}

}  // namespace
}  // namespace orvane::kinds
