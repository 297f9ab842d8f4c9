/*
 * Checks the serialisers against exact JSON text, and the type check and CheckParse against their
 * error texts and error kinds. Small local records give their JSON form through JsonFields
 * overloads, which the marshaler and unmarshaler under test work from. The encoding and decoding
 * cases run from tables: each row is encoded or decoded in a loop and compared under its own trace
 * name. CheckParse runs against a transaction whose methods all report a test failure, so a
 * request to it cannot pass unnoticed.
 */
#include "qxapi/qxapi/readers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvane::qxapi {
namespace {

struct Inner {
  std::string kind;
  int64_t n = 0;
};
JsonFieldList<Inner> JsonFields(const Inner*) {
  // A zero n is left out while an empty kind is still written: Inner{"k", 0} gives {"kind":"k"}
  // and Inner{"", 7} gives {"kind":"","n":7}.
  return JsonFieldsOf<Inner>(JsonField(&Inner::kind, "kind"), JsonField(&Inner::n, "n,omitempty"));
}

struct Base {
  std::string owner;
};
JsonFieldList<Base> JsonFields(const Base*) { return JsonFieldsOf<Base>(JsonField(&Base::owner, "owner")); }

// A record with one member of every kind the stored records use.
struct Rec : Base {
  std::string name;
  int64_t size = 0;
  bool flag = false;
  std::vector<uint8_t> blob;
  // An absent list is written as null, which the expected texts tell apart from a list with
  // members.
  std::optional<std::vector<std::string>> tags;
  std::map<std::string, int> counts;
  ResourceID ref;
  std::optional<Inner> child;
  double ratio = 0;
  std::string note;
  std::unordered_map<uint32_t, std::string> by_number;
};
JsonFieldList<Rec> JsonFields(const Rec*) {
  // The members are written in the order listed here, with the embedded owner first and on the
  // same level as the others. The expected texts compare whole strings, so reordering this list
  // breaks them.
  return JsonFieldsOf<Rec>(JsonEmbed<Rec, Base>(), JsonField(&Rec::name, "name"), JsonField(&Rec::size, "size"),
                           JsonField(&Rec::flag, "flag"), JsonField(&Rec::blob, "blob"),
                           JsonField(&Rec::tags, "tags"), JsonField(&Rec::counts, "counts"),
                           JsonField(&Rec::ref, "ref"), JsonField(&Rec::child, "child,omitempty"),
                           JsonField(&Rec::ratio, "ratio"), JsonField(&Rec::note, "note,omitempty"),
                           JsonField(&Rec::by_number, "byNumber,omitempty"));
}

// An outer field shadows the embedded one of the same name.
struct Shadowing : Base {
  // Hides Base::owner in C++ as well, so a test must name the base member in full to set it.
  std::string owner;
};
JsonFieldList<Shadowing> JsonFields(const Shadowing*) {
  return JsonFieldsOf<Shadowing>(JsonEmbed<Shadowing, Base>(), JsonField(&Shadowing::owner, "owner"));
}

// The shift binds tighter than the or, so this is 9223372036854775808 + 5 = 9223372036854775813.
// It is above the int64_t range, and a double cannot hold it exactly, so a detour through either
// type would show up in the tests.
constexpr uint64_t kRootID = uint64_t{1} << 63 | 5;

TEST(DefaultMarshalerTest, WritesTheFixedFormByteForByte) {
  struct Case {
    std::string name;
    Rec rec;
    std::string want;
  };
  Rec escapes;
  escapes.name = "a<b>&c \xe2\x80\xa8 \xe2\x80\xa9 \xff \"q\"\n";
  Rec filled;
  filled.owner = "me";
  filled.name = "n";
  filled.size = -42;
  filled.flag = true;
  filled.blob = {1, 2, 3, 4};
  filled.tags = std::vector<std::string>{"x", "y"};
  filled.counts = {{"b", 2}, {"a", 1}, {"10", 3}};
  filled.ref = ResourceID(kRootID);
  // The optional is set, so child is written even though its n is zero and drops out inside it.
  filled.child = Inner{"k", 0};
  filled.ratio = 0.5;
  filled.note = "hi";
  // Number keys become strings and sort as text, so "10" comes before "9" whatever order the
  // unordered map yields.
  filled.by_number = {{9, "nine"}, {10, "ten"}};
  Rec twoBytes;
  // The 16 bits split into 62, 63 and, after two zero bits of fill, 60: that is "+", "/" and "8",
  // then one "=". The first two characters tell the standard Base64 alphabet from the URL-safe
  // one.
  twoBytes.blob = {0xfb, 0xff};
  Rec bigNumbers;
  // The lowest int64_t has no positive counterpart in its type, so an encoder that negates before
  // printing would go wrong here.
  bigNumbers.size = std::numeric_limits<int64_t>::min();
  bigNumbers.ratio = 1e21;
  bigNumbers.child = Inner{"", 7};

  // Fits only records whose counts, ref and ratio are zero and whose omit-empty members are unset.
  // The extreme numbers case spells out its own ending because child falls between ref and ratio.
  const std::string zeroTail = R"("counts":{},"ref":0,"ratio":0})";
  std::vector<Case> cases = {
      {"zero record: omit-empty members left out, an absent list is null",
       Rec{},
       R"({"owner":"","name":"","size":0,"flag":false,"blob":"","tags":null,)" + zeroTail},
      {"HTML characters, separators, invalid UTF-8 and quotes escaped",
       escapes,
       R"({"owner":"","name":"a\u003cb\u003e\u0026c \u2028 \u2029 \ufffd \"q\"\n","size":0,"flag":false,"blob":"","tags":null,)" +
           zeroTail},
      {"every member set: Base64 with padding, sorted keys, a root id exactly",
       filled,
       R"({"owner":"me","name":"n","size":-42,"flag":true,"blob":"AQIDBA==","tags":["x","y"],)"
       R"("counts":{"10":3,"a":1,"b":2},"ref":9223372036854775813,"child":{"kind":"k"},"ratio":0.5,"note":"hi",)"
       R"("byNumber":{"10":"ten","9":"nine"}})"},
      {"two bytes pad once",
       twoBytes,
       R"({"owner":"","name":"","size":0,"flag":false,"blob":"+/8=","tags":null,)" + zeroTail},
      {"extreme numbers",
       bigNumbers,
       R"({"owner":"","name":"","size":-9223372036854775808,"flag":false,"blob":"","tags":null,"counts":{},"ref":0,)"
       R"("child":{"kind":"","n":7},"ratio":1e+21})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first call only stores a copy of the record; the second pair of parentheses does the
    // encoding.
    auto bytes = DefaultMarshaler(c.rec)();
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
    EXPECT_EQ(*bytes, c.want);
  }
}

TEST(DefaultMarshalerTest, CapturesTheValueWhenMadeAndFailsPermanentlyOnNonFiniteNumbers) {
  Rec r;
  r.name = "before";
  DataMarshaler m = DefaultMarshaler(r);
  // The marshaler already holds its own copy, so this change must not reach the bytes made below.
  r.name = "after";
  auto bytes = m();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_NE(bytes->find("\"before\""), std::string::npos);

  // JSON has no notation for NaN or infinity, so encoding has to fail instead of writing a token
  // that no parser accepts.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    r.ratio = bad;
    auto failed = DefaultMarshaler(r)();
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(kxerr::Is(failed.error(), ErrPermanent));
  }
  // A bare string or id is encoded without a field list, and the HTML escaping applies to it too.
  EXPECT_EQ(*DefaultMarshaler(std::string("a&b"))(), R"("a\u0026b")");
  EXPECT_EQ(*DefaultMarshaler(ResourceID(kRootID))(), "9223372036854775813");
  // The raw marshaler neither checks nor quotes its input, so text that is not JSON passes
  // through.
  EXPECT_EQ(*RawMarshaler("not json")(), "not json");
}

TEST(DefaultMarshalerTest, OuterFieldsShadowEmbeddedOnes) {
  Shadowing s;
  s.Base::owner = "inner";
  s.owner = "outer";
  // The whole text is compared, so a second owner key from the base would fail the test as surely
  // as the wrong value.
  EXPECT_EQ(*DefaultMarshaler(s)(), R"({"owner":"outer"})");
}

TEST(DefaultUnmarshalerTest, DecodesByNameInAnyCaseAndKeepsGoingAfterAWrongType) {
  struct Case {
    std::string name;
    std::string data;
    bool fails;
    // Runs for failing rows too: on the returned record when decoding succeeds, otherwise on one
    // decoded in place.
    std::function<void(const Rec&)> check;
  };
  std::vector<Case> cases = {
      {"exact names, every kind",
       R"({"owner":"me","name":"n","size":-3,"flag":true,"blob":"AQIDBA==","tags":["x"],"counts":{"a":1},)"
       R"("ref":9223372036854775813,"child":{"kind":"k","n":2},"ratio":0.25,"byNumber":{"7":"seven"}})",
       false,
       [](const Rec& r) {
         EXPECT_EQ(r.owner, "me");
         EXPECT_EQ(r.name, "n");
         EXPECT_EQ(r.size, -3);
         EXPECT_TRUE(r.flag);
         EXPECT_EQ(r.blob, (std::vector<uint8_t>{1, 2, 3, 4}));
         // An empty optional compares unequal to the vector, so a missing list is a plain test
         // failure and needs no check beforehand.
         EXPECT_EQ(r.tags, (std::vector<std::string>{"x"}));
         EXPECT_EQ(r.counts, (std::map<std::string, int>{{"a", 1}}));
         EXPECT_EQ(r.ref.Uint64(), kRootID);
         // Guards the dereferences below; on failure it leaves this lambda only, not the test
         // around it.
         ASSERT_TRUE(r.child.has_value());
         EXPECT_EQ(r.child->kind, "k");
         EXPECT_EQ(r.child->n, 2);
         EXPECT_EQ(r.ratio, 0.25);
         EXPECT_EQ(r.by_number.at(7), "seven");
       }},
      {"names in other letter case, unknown keys skipped",
       R"({"OWNER":"o","Name":"n","SIZE":5,"unknown":[1,2],"Child":{"KIND":"k"}})",
       false,
       [](const Rec& r) {
         // The folded match also reaches a member that comes from the embedded base.
         EXPECT_EQ(r.owner, "o");
         EXPECT_EQ(r.name, "n");
         EXPECT_EQ(r.size, 5);
         EXPECT_EQ(r.child->kind, "k");
       }},
      {"keys are taken in order: a later key in another case overrides",
       R"({"name":"exact","NAME":"folded"})",
       false,
       [](const Rec& r) { EXPECT_EQ(r.name, "folded"); }},
      {"a wrong-typed member beside good ones",
       R"({"name":5,"size":7,"flag":true,"tags":"x","note":"kept"})",
       true,
       [](const Rec& r) {
         // The bad name comes first in the input, so the good values below show that decoding went
         // on past it.
         EXPECT_EQ(r.name, "");
         EXPECT_EQ(r.size, 7);
         EXPECT_TRUE(r.flag);
         // Either outcome is accepted for the mistyped list; only a list with members in it would
         // be wrong.
         EXPECT_TRUE(!r.tags.has_value() || r.tags->empty());
         EXPECT_EQ(r.note, "kept");
       }},
      {"a fraction into an integer", R"({"size":1.5,"name":"n"})", true,
       [](const Rec& r) {
         // 1.5 is refused, not cut to 1, so size keeps its zero while the name after it is still
         // read.
         EXPECT_EQ(r.size, 0);
         EXPECT_EQ(r.name, "n");
       }},
      {"null leaves a value and clears an optional", R"({"name":null,"tags":null,"child":null})", false,
       [](const Rec& r) {
         // Null is accepted for a plain string too: the row expects success, unlike the number
         // given for name above.
         EXPECT_EQ(r.name, "");
         EXPECT_FALSE(r.tags.has_value());
         EXPECT_FALSE(r.child.has_value());
       }},
      {"bad Base64", R"({"blob":"AQI","name":"n"})", true, [](const Rec& r) { EXPECT_EQ(r.name, "n"); }},
      {"empty data", "", true, [](const Rec& r) { EXPECT_EQ(r.name, ""); }},
      {"malformed input decodes nothing", R"({"name":"n",)", true, [](const Rec& r) { EXPECT_EQ(r.name, ""); }},
      {"not an object", R"(["name"])", true, [](const Rec& r) { EXPECT_EQ(r.name, ""); }},
  };
  for (const auto& c : cases) {
    // An ASSERT below ends the whole test at the first bad row, so this trace is what tells which
    // row it was.
    SCOPED_TRACE(c.name);
    auto rec = DefaultUnmarshaler<Rec>(c.data);
    if (c.fails) {
      ASSERT_FALSE(rec);
      EXPECT_TRUE(kxerr::Is(rec.error(), ErrPermanent)) << rec.error().Text();
      // A failed decoding hands back nothing; what it leaves in a record
      // decoded in place is the members that did decode.
      Rec partial{};
      (void)DecodeJson(c.data, partial);  // the failure is the one asserted above
      // A wrong type and broken syntax differ here: the former keeps the good members, while the
      // latter must leave the record untouched, even where a complete "name":"n" comes before the
      // break.
      c.check(partial);
    } else {
      ASSERT_TRUE(rec) << rec.error().Text();
      c.check(*rec);
    }
  }
}

TEST(DefaultUnmarshalerTest, WrongTypeNamesTheMemberAndEmptyInputIsNotJSON) {
  auto rec = DefaultUnmarshaler<Rec>(R"({"child":{"n":"x"}})");
  ASSERT_FALSE(rec);
  // The text gives the dotted path to the nested member, the JSON kind found and the C++ type
  // wanted.
  EXPECT_EQ(rec.error().Text(),
            R"(json: cannot unmarshal string into field "child.n" of type int64)");
  // Empty input must be an error, since a zero id would look like a valid result.
  auto id = DefaultUnmarshaler<ResourceID>("");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "unexpected end of JSON input");
  auto big = DefaultUnmarshaler<ResourceID>("9223372036854775813");
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->Uint64(), kRootID);
  // A number inside quotes is a string to the decoder and is not converted to an id.
  auto text = DefaultUnmarshaler<ResourceID>(R"("12")");
  ASSERT_FALSE(text);
  EXPECT_TRUE(kxerr::Is(text.error(), ErrPermanent));
}

TEST(CheckTypeTest, NamesAndVersionsMustBothMatch) {
  const ResourceID id(0x1A);
  // A match yields an empty error, which converts to false.
  EXPECT_FALSE(CheckType(id, {"t", "1"}, {"t", "1"}));
  // The actual type is passed before the expected one, and the message names them in that order;
  // swapping them would compile and only turn the text around.
  kxerr::Error err = CheckType(id, {"t", "2"}, {"t", "1"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), R"(resource "NG:0x1A" has wrong resource type "t:2" ("t:1" expected))");
  // One error matches both kinds, so a caller can test for the specific cause or just for
  // permanence.
  EXPECT_TRUE(kxerr::Is(err, ErrWrongResourceType));
  EXPECT_TRUE(kxerr::Is(err, ErrPermanent));
  // Type names are compared with regard to case, unlike JSON keys.
  EXPECT_TRUE(CheckType(id, {"T", "1"}, {"t", "1"}));
}

TEST(CheckParseTest, ChecksTheTypeThenDecodesWithoutARequest) {
  ResourceInfo info;
  info.ID = ResourceID(0x2);
  info.Type = {"rec", "1"};
  info.Data = R"({"name":"n"})";
  // CheckParse never consults the transaction.
  struct NoTx final : IResourceRead {
    kxerr::Error GetError(ResourceID) override { return fail(); }
    kx::Result<ResourceInfo> GetResource(ResourceID, bool) override { return kx::Err(fail()); }
    kx::Result<RootResource> GetRoot(ResourceID, bool) override { return kx::Err(fail()); }
    kx::Result<StructuralResource> GetSingleton(const ResourceType&, const GetSingletonOptions&) override {
      return kx::Err(fail());
    }
    kx::Result<StructuralResource> GetStruct(ResourceID, bool) override { return kx::Err(fail()); }
    kx::Result<ValueResource> GetValue(ResourceID) override { return kx::Err(fail()); }
    kx::Result<ResourceID> GetValueID(const ResourceType&, const std::string&) override { return kx::Err(fail()); }
    ResourceInfoSeq ListResourcesByType(const ResourceType&, const ListResourcesByTypeOptions&) override {
      (void)fail();  // the report is what counts
      // The return type is a sequence, not a Result, so there is no place for the error and an
      // empty sequence is returned.
      return {};
    }
    kx::Result<bool> ResourceExists(ResourceID) override { return kx::Err(fail()); }
    kxerr::Error fail() {
      // Marks the test as failed but lets it run on; the error returned next only satisfies the
      // callers' return types.
      ADD_FAILURE() << "CheckParse made a request";
      return kxerr::New("request");
    }
  } tx;

  // The record type is not spelled out for CheckParse: it is deduced from what the unmarshaler
  // returns.
  auto rec = CheckParse(tx, info, {"rec", "1"}, DefaultUnmarshaler<Rec>);
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(rec->name, "n");

  // The data is still well formed, so only the version can cause this failure.
  auto other = CheckParse(tx, info, {"rec", "2"}, DefaultUnmarshaler<Rec>);
  ASSERT_FALSE(other);
  const kxerr::Error typeErr = other.error();
  // The wanted type leads in the outer wrapping, and the message of CheckType follows it with its
  // own wording intact.
  EXPECT_EQ(typeErr.Text(), R"(cannot check and parse type "rec:2", id "NG:0x2": resource "NG:0x2" has wrong )"
                            R"(resource type "rec:1" ("rec:2" expected))");
  EXPECT_TRUE(kxerr::Is(typeErr, ErrWrongResourceType));

  // The type matches again, so the failure has to come from decoding this unfinished object.
  info.Data = "{";
  auto broken = CheckParse(tx, info, {"rec", "1"}, DefaultUnmarshaler<Rec>);
  ASSERT_FALSE(broken);
  const kxerr::Error parseErr = broken.error();
  EXPECT_TRUE(kxerr::Is(parseErr, ErrPermanent));
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text begins with this prefix. The decoder's own message after it is left open.
  EXPECT_EQ(parseErr.Text().rfind("cannot check and parse type \"rec:1\", id \"NG:0x2\": failed to parse resource data: ", 0),
            0u)
      << parseErr.Text();
}

}  // namespace
}  // namespace orvane::qxapi
