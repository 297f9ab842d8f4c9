/*
 * Checks the record side of the JSON code: StringOr in both of its forms, Encode's member order
 * and number texts, and the JsonPrivate dump of private fields. The records in the dumped
 * namespace provide the lookup functions that JsonPrivate finds through their namespace, with one
 * field for each tag or type rule under test. The last test parses and encodes a very deep
 * document on a small stack.
 */
#include "util/kxjson/json.h"

#include <gtest/gtest.h>

#include "util/kxjson/json_private.h"
#include "util/kxjson/stack_test_support.h"

namespace orvane::kxjson {
namespace {

struct Args {
  std::string cmd;
  std::vector<std::string> argv;
};
void to_json(Json& j, const Args& a) { j = Json{{"cmd", a.cmd}, {"argv", a.argv}}; }
// at() throws on a missing key and get_to on a wrong type; Decode catches both, which is how
// {"cmd":1} below becomes an error.
void from_json(const Json& j, Args& a) {
  j.at("cmd").get_to(a.cmd);
  j.at("argv").get_to(a.argv);
}

TEST(StringOrTest, KeepsItsForm) {
  StringOr<Args> s;
  ASSERT_FALSE(s.UnmarshalJSON(R"("run <this> & that")"));
  EXPECT_TRUE(s.IsStr());
  EXPECT_EQ(s.S(), "run <this> & that");
  EXPECT_EQ(*s.MarshalJSON(), R"("run \u003cthis\u003e \u0026 that")");

  StringOr<Args> r;
  ASSERT_FALSE(r.UnmarshalJSON(R"({"cmd":"ls","argv":["-l","/"]})"));
  EXPECT_FALSE(r.IsStr());
  EXPECT_EQ(r.V().argv.size(), 2u);
  EXPECT_EQ(*r.MarshalJSON(), R"({"cmd":"ls","argv":["-l","/"]})");

  // Reading a record leaves an earlier string flag as it was.
  ASSERT_FALSE(s.UnmarshalJSON(R"({"cmd":"x","argv":[]})"));
  EXPECT_TRUE(s.IsStr());
  EXPECT_EQ(s.V().cmd, "x");
  EXPECT_TRUE(s.UnmarshalJSON(R"({"cmd":1})"));
  EXPECT_TRUE(s.UnmarshalJSON(R"("unterminated)"));
}

TEST(EncodeTest, RecordsInFieldOrderWithTheCanonicalTexts) {
  Json j = Json::object();
  j["z"] = "<&>";
  j["a"] = 1.0;
  j["n"] = -3;
  j["big"] = uint64_t{18446744073709551615u};
  j["f"] = 1e-7;
  j["nan"] = std::nan("");
  EXPECT_EQ(Encode(j), R"({"z":"\u003c\u0026\u003e","a":1,"n":-3,"big":18446744073709551615,"f":1e-7,"nan":null})");
}

}  // namespace

namespace dumped {

struct Inner {
  int hidden = 7;
};
JsonPrivateType JsonPrivateTypeOf(const Inner*) { return {"orvane/platform/model", "Inner"}; }
void JsonPrivateFields(const Inner& r, FieldSink& s) { s.Field("hidden", r.hidden, false); }

// Has type information but no JsonPrivateFields, so JsonPrivate cannot expand it. As a value it
// becomes text when StringerTypes lists it; as a map key it uses String() regardless of the
// settings.
struct Id {
  int n = 0;
  std::string String() const { return "id-" + std::to_string(n); }
  bool operator<(const Id& o) const { return n < o.n; }
};
JsonPrivateType JsonPrivateTypeOf(const Id*) { return {"orvane/platform/model", "Id"}; }

struct Record {
  std::string Name = "r";
  int secret = 42;
  std::string skipped = "x";
  std::string empty;
  Inner inner;
  std::shared_ptr<Inner> ptr;
  std::vector<uint8_t> bytes{'h', 'i'};
  std::map<Id, int> by_id{{Id{2}, 20}, {Id{1}, 10}};
  Id id{5};
  std::string dup = "first";
  std::string dup2 = "second";
};
JsonPrivateType JsonPrivateTypeOf(const Record*) { return {"orvane/platform/model", "Record"}; }
// The tags cover the naming rules: secret replaces the name secret_, a bare - drops the field, and
// ,omitempty keeps the field's own name but leaves it out when empty. dup and dup2 share the key
// same, and the later call wins, so the dump shows second.
void JsonPrivateFields(const Record& r, FieldSink& s) {
  s.Field("Name", r.Name, true);
  s.Field("secret_", r.secret, false, "secret");
  s.Field("skipped", r.skipped, false, "-");
  s.Field("empty", r.empty, false, ",omitempty");
  s.Field("inner", r.inner, false);
  s.Field("ptr", r.ptr, false);
  s.Field("bytes", r.bytes, false);
  s.Field("by_id", r.by_id, false);
  s.Field("id", r.id, false);
  s.Field("dup", r.dup, false, "same");
  s.Field("dup2", r.dup2, false, "same");
}
void to_json(Json& j, const Record& r) { j = Json{{"Name", r.Name}}; }

}  // namespace dumped

namespace {

TEST(JsonPrivateTest, ListedPackagesShowPrivateFields) {
  dumped::Record rec;
  JsonPrivateSettings s{.Packages = {"orvane/platform/"}, .StringerTypes = {"Id"}, .BytesAsString = true};
  // Members come out in byte order, not field order: the capital N sorts first, and by_id comes
  // before bytes because _ sorts below t.
  EXPECT_EQ(Encode(JsonPrivate(rec, s)),
            R"({"Name":"r","by_id":{"id-1":10,"id-2":20},"bytes":"hi","id":"id-5","inner":{"hidden":7},)"
            R"("ptr":null,"same":"second","secret":42})");
  s.BytesAsString = false;
  s.StringerTypes.clear();
  EXPECT_EQ(Encode(JsonPrivate(&rec, s)["bytes"]), "[104,105]");

  // An unlisted package leaves the record to its ordinary encoding.
  JsonPrivateSettings other{.Packages = {"orvane/platform/other", "orvane/plat"}};
  // orvane/plat is a prefix of the record's package but has no final slash, so it does not match,
  // and the record's own to_json decides what is shown.
  EXPECT_EQ(Encode(JsonPrivate(rec, other)), R"({"Name":"r"})");
  const dumped::Record* none = nullptr;
  EXPECT_TRUE(JsonPrivate(none, s).is_null());

  JsonPrivateSettings bad{.Packages = {"orvane/platform/model"}, .StringerTypes = {"Inner"}};
  // The fault comes from the nested inner field: Inner is listed for String() but has none.
  EXPECT_THROW(JsonPrivate(rec, bad), kxerr::Fault);
}

// A document decoded from a caller nests as deep as the caller made it: its
// encoding does not depend on the thread's stack.
TEST(EncodeTest, DeepDocumentsOnASmallStack) {
  std::string doc;
  // Even steps open an object and an array, odd steps an object only, so the document is 150000
  // containers deep. The closing loop counts down to shut the innermost first.
  for (int i = 0; i < 100000; ++i) doc += i % 2 == 0 ? "{\"k\":[" : "{\"k\":";
  doc += "1";
  for (int i = 100000 - 1; i >= 0; --i) doc += i % 2 == 0 ? "]}" : "}";
  testing::RunOnStack(testing::kSmallStack, [&] {
    auto j = ParseJson(doc);
    ASSERT_TRUE(j) << j.error().Text();
    EXPECT_EQ(Encode(*j), doc);
  });
}

}  // namespace
}  // namespace orvane::kxjson
