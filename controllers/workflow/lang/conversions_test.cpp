/*
 * Pins the conversions by literal expectations: a converter's result or its exact error text, the
 * entries and size of the strict maps built from records, and the display form of the path,
 * pattern and URL results. Small helpers build script values and unwrap results, and the longer
 * lists of cases run through a loop whose SCOPED_TRACE names the failing row. Text values are
 * compared through String(), which puts quotes around them, so the raw literals hold those quotes
 * too. The tests share no state and can run in any order.
 */
#include "controllers/workflow/lang/conversions.h"

#include <gtest/gtest.h>

#include "controllers/workflow/lang/strict_map.h"
#include "virla/containers.h"
#include "virla/errors.h"
#include "virla/values.h"

namespace orvane::workflow::lang {
namespace {

using virla::Obj;

Obj Str(std::string s) { return virla::NewString(std::move(s)); }
Obj Int(int64_t v) { return virla::NewInt(v); }
// The map kind that virlaToFieldID takes and virlaToVirlaMap refuses; Plain builds the opposite
// kind from the same entries.
Obj Strict(virla::ObjectMap::Entries e) {
  return newStrictMap(virla::MakeRef<virla::ObjectMap>(std::move(e)));
}
Obj Plain(virla::ObjectMap::Entries e) { return virla::MakeRef<virla::Map>(std::move(e)); }

// A success becomes "<ok>", so a conversion that should have failed shows up as a plain text
// mismatch and the error of a good result is never read.
template <class T>
std::string ErrText(const kx::Result<T>& r) {
  return r ? std::string("<ok>") : std::string(r.error().Text());
}

// The value must be a strict map that holds the key. The reference points into the map's own
// entries, so the map has to outlive it.
const Obj& Get(const Obj& strict, const std::string& key) {
  return AsStrictMap(strict)->Value().at(key);
}

TEST(ConvertersTest, ArgumentConvertersNameTheArgument) {
  EXPECT_EQ(*virlaToString(Int(5), "n"), "5");
  auto arr = virla::MakeRef<virla::Array>(std::vector<Obj>{Int(1), Str("a")});
  // A value that isn't a string is converted through its display form, so the string inside the
  // array keeps its quotes.
  EXPECT_EQ(*virlaToString(arr, "n"), R"([1, "a"])");
  // Undefined is refused rather than turned into the text "<undefined>".
  EXPECT_EQ(ErrText(virlaToString(virla::UndefinedValue, "n")),
            "invalid type for argument 'n': expected string, found <undefined>");
  EXPECT_EQ(*virlaToBytes(Str("ab"), "b"), "ab");
  EXPECT_EQ(*virlaToBytes(virla::NewBytes("cd"), "b"), "cd");
  EXPECT_EQ(ErrText(virlaToBytes(Int(1), "b")),
            "invalid type for argument 'b': expected []byte, found 1");
  EXPECT_EQ(*virlaToBool(virla::TrueValue, "f"), true);
  EXPECT_EQ(ErrText(virlaToBool(Int(1), "f")),
            "invalid type for argument 'f': expected bool, found 1");
  EXPECT_TRUE(virlaToVirlaMap(Plain({}), "m"));
  // A strict map and an immutable map both print as {} here, so only the kind of the value, not
  // its contents, causes the refusal.
  EXPECT_EQ(ErrText(virlaToVirlaMap(Strict({}), "m")),
            "invalid type for argument 'm': expected virla.Map, found {}");
  EXPECT_EQ(ErrText(virlaToVirlaMap(virla::MakeRef<virla::ImmutableMap>(), "m")),
            "invalid type for argument 'm': expected virla.Map, found {}");

  struct IdCase {
    const char* name;
    Obj value;
    std::string want;  // the id in hexadecimal, or the error
  };
  // Text is read as a signed decimal int64: 9223372036854775808 is one above the largest value and
  // fails, as do a hex prefix and a leading blank. Zero is refused after the conversion, which is
  // why false, converted to 0, gets the zero error and not the type error.
  const IdCase ids[] = {
      {"decimal text", Str("42"), "0x2a"},
      {"signed text", Str("+7"), "0x7"},
      {"minus one is every bit", Int(-1), "0xffffffffffffffff"},
      {"float cut toward zero", virla::NewFloat(3.9), "0x3"},
      {"char", virla::NewChar('A'), "0x41"},
      {"true", virla::TrueValue, "0x1"},
      {"hex text", Str("0x2A"),
       "invalid type for argument 'resource id': expected int64, found \"0x2A\""},
      {"text beyond int64", Str("9223372036854775808"),
       "invalid type for argument 'resource id': expected int64, found \"9223372036854775808\""},
      {"blank in text", Str(" 1"),
       "invalid type for argument 'resource id': expected int64, found \" 1\""},
      {"zero", Int(0), "resource ID '0x0' can't be equal to zero"},
      {"false is zero", virla::FalseValue, "resource ID '0x0' can't be equal to zero"},
      {"undefined", virla::UndefinedValue,
       "invalid type for argument 'resource id': expected int64, found <undefined>"},
  };
  for (const auto& c : ids) {
    SCOPED_TRACE(c.name);
    auto r = virlaToResourceID(c.value);
    // Printing the unsigned 64 bits in hexadecimal shows that -1 keeps its bit pattern and becomes
    // sixteen f digits.
    EXPECT_EQ(r ? fmt::format("0x{:x}", r->Uint64()) : ErrText(r), c.want);
  }
}

TEST(ConvertersTest, FieldIDsTypesAndEventFilters) {
  // Every failure of virlaToFieldID starts with this text, followed by the error of the step that
  // failed.
  const std::string prefix = "cannot parse virla object to field ID: ";
  struct Case {
    const char* name;
    Obj value;
    std::string want;
  };
  // Rows that end in "found " or "found {" leave out the display of the whole map, which the loop
  // below doesn't compare.
  const Case ids[] = {
      {"strict map", Strict({{"ResourceID", Int(9)}, {"Name", Str("in")}}), "9/in"},
      {"name as display text", Strict({{"ResourceID", Int(9)}, {"Name", Int(3)}}), "9/3"},
      {"plain map", Plain({{"ResourceID", Int(9)}, {"Name", Str("in")}}),
       prefix +
           "invalid type for argument 'field id': expected map of ResourceID and Name, found {"},
      {"no resource id", Strict({{"Name", Str("in")}}),
       prefix + "invalid type for argument 'field id[resource id]': expected ResourceID, found "},
      {"zero resource id", Strict({{"ResourceID", Int(0)}, {"Name", Str("in")}}),
       prefix + "resource ID '0x0' can't be equal to zero"},
      {"no name", Strict({{"ResourceID", Int(9)}}),
       prefix + "invalid type for argument 'Name': expected field id [name], found "},
      {"undefined name", Strict({{"ResourceID", Int(9)}, {"Name", virla::UndefinedValue}}),
       prefix + "invalid type for argument 'field id[name]': expected string, found <undefined>"},
  };
  for (const auto& c : ids) {
    SCOPED_TRACE(c.name);
    auto r = virlaToFieldID(c.value);
    const std::string got = r ? fmt::format("{}/{}", r->Resource.Uint64(), r->Name) : ErrText(r);
    // Only the start of the text is compared, up to the length of want; the full text is printed
    // when that differs. A result shorter than want still fails, since substr then returns all of
    // it.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
  }

  EXPECT_EQ(virlaToFieldType(Str("OTW"))->Value(), qxapi::FieldTypeOneTimeWritable.Value());
  EXPECT_EQ(virlaToFieldType(Str("service"))->Value(), qxapi::FieldTypeService.Value());
  // The found value stands without quotes here, unlike in the integer converter's error for text.
  EXPECT_EQ(ErrText(virlaToFieldType(Str("Input"))),
            "invalid type for argument 'field type': expected string, found Input");
  EXPECT_EQ(ErrText(virlaToFieldType(virla::UndefinedValue)),
            "invalid type for argument 'field type': expected string, found <undefined>");

  // Event names match in any letter case, so DYNAMICCHANGED sets DynamicChanged. An unknown name
  // with the value false is passed over; the next check shows that the same name with true is an
  // error.
  auto f = virlaToEventFilter(Plain({{"InputSet", virla::TrueValue},
                                     {"bogus", virla::FalseValue},
                                     {"DYNAMICCHANGED", virla::TrueValue}}));
  ASSERT_TRUE(f);
  qxapi::EventFilter want;
  want.InputSet = want.DynamicChanged = true;
  EXPECT_EQ(*f, want);
  EXPECT_EQ(ErrText(virlaToEventFilter(Plain({{"bogus", virla::TrueValue}}))),
            "invalid type for argument 'event type': expected existed event type, found bogus");
  // A known name with a value that isn't a bool fails with the event's name in front, so a script
  // can tell which entry is wrong.
  EXPECT_EQ(ErrText(virlaToEventFilter(Plain({{"InputSet", Int(1)}}))),
            "eventType \"InputSet\": invalid type for argument 'turn on event type': expected "
            "bool, found 1");
  EXPECT_EQ(ErrText(virlaToEventFilter(Strict({}))),
            "invalid type for argument 'eventFilter': expected virla.Map, found {}");
}

// Takes the raw type number so that tests can also build fields whose type has no script form. The
// value is a nonzero resource id, which makes the field count as set.
qxapi::Field MakeField(int32_t type) {
  qxapi::Field f;
  f.ID = qxapi::FieldID{"out", qxapi::ResourceID(5)};
  f.Type = qxapi::FieldType(type);
  f.Value = qxapi::ResourceID(8);
  return f;
}

TEST(RecordsTest, FieldsChangesAndNotifications) {
  auto field = fieldToVirla(MakeField(2));
  ASSERT_TRUE(field);
  EXPECT_EQ(AsStrictMap(*field)->Value().size(), 6u);
  EXPECT_EQ(Get(*field, "Type")->String(), R"("output")");
  EXPECT_EQ(Get(Get(*field, "ID"), "Name")->String(), R"("out")");
  EXPECT_EQ(Get(*field, "IsSet"), virla::TrueValue);
  EXPECT_EQ(Get(Get(*field, "Features"), "ephemeral"), virla::FalseValue);
  // The types numbered 5 and 0 have display names but no script form, so the whole field fails
  // instead of carrying a placeholder type.
  EXPECT_EQ(
      ErrText(fieldToVirla(MakeField(5))),
      "invalid type for argument 'field type': expected field id, found MULTIPLE_TIMES_WRITABLE");
  EXPECT_EQ(ErrText(fieldToVirla(MakeField(0))),
            "invalid type for argument 'field type': expected field id, found INVALID");

  qxapi::Notification n;
  n.SubscriptionID = 3;
  n.EventID = 4;
  // An id with the top bit set doesn't fit a positive int64. The script sees -9223372036854775807,
  // the same 64 bits, and virlaToResourceID turns that back into this id.
  n.ResourceID = qxapi::ResourceID(0x8000000000000001ull);
  n.InputSet = true;
  n.FilterName = "flt";
  auto v = notificationToVirla(n);
  ASSERT_TRUE(v);
  // With neither an "args" payload nor field changes the map has 17 entries; setting both below
  // adds Args and FieldChanges, giving 19.
  EXPECT_EQ(AsStrictMap(*v)->Value().size(), 17u);
  EXPECT_EQ(virla::As<virla::Int>(Get(*v, "ResourceID"))->Value(),
            static_cast<int64_t>(0x8000000000000001ull));
  EXPECT_EQ(Get(*v, "InputSet"), virla::TrueValue);
  EXPECT_EQ(Get(*v, "FilterName")->String(), R"("flt")");

  // The id must be read as an integer: as a double it would round to -9223372036854775808 and name
  // another resource.
  n.Payload["args"] = R"({"id":-9223372036854775807,"f":{"f":1.5,"isFloat":true}})";
  n.FieldChanges.emplace();
  (*n.FieldChanges)["out"] = qxapi::FieldChange{std::nullopt, MakeField(2)};
  v = notificationToVirla(n);
  ASSERT_TRUE(v);
  EXPECT_EQ(AsStrictMap(*v)->Value().size(), 19u);
  EXPECT_EQ(virla::As<virla::Int>(Get(Get(*v, "Args"), "id"))->Value(),
            static_cast<int64_t>(0x8000000000000001ull));
  const Obj& change = Get(Get(*v, "FieldChanges"), "out");
  // A missing old field leaves the key out, rather than storing an undefined value under it.
  EXPECT_EQ(AsStrictMap(change)->Value().count("Old"), 0u);
  EXPECT_EQ(Get(Get(change, "New"), "Type")->String(), R"("output")");

  (*n.FieldChanges)["out"] = qxapi::FieldChange{MakeField(5), MakeField(2)};
  // One field that can't be converted, here the old side of a change, fails the whole
  // notification.
  EXPECT_EQ(
      ErrText(notificationToVirla(n)),
      "invalid type for argument 'field type': expected field id, found MULTIPLE_TIMES_WRITABLE");

  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "[";
  deep += std::string(5000, ']');
  // The field change that can't be converted is dropped first, so the nesting of the arguments is
  // the only failure left.
  n.FieldChanges.reset();
  n.Payload["args"] = R"({"a":)" + deep + "}";
  auto bad = notificationToVirla(n);
  ASSERT_FALSE(bad);
  // Checks the kind of error and not its text, so added context around it doesn't matter.
  EXPECT_TRUE(kxerr::Is(bad.error(), ErrJSONDepth));
}

TEST(RecordsTest, ResourcesComputeTheirAllSetFlags) {
  // A value of 0 makes a field that isn't set; any other number makes one that is.
  auto fv = [](uint64_t value) {
    auto f = std::make_shared<qxapi::FieldValue>();
    f->Value = qxapi::ResourceID(value);
    return qxapi::FieldValuePtr(f);
  };
  qxapi::ResourceInfo info;
  info.ID = qxapi::ResourceID(11);
  info.Kind = qxapi::ResourceKindStructural;
  info.Type = {"T", "1"};
  // Both sides are locked but no fields are loaded yet, so the empty Inputs and Outputs must not
  // be reported as all set.
  info.InputsLocked = info.OutputsLocked = true;
  info.Data = "data";

  auto unloaded = resourceToVirla(info);
  EXPECT_EQ(AsStrictMap(unloaded)->Value().size(), 21u);
  EXPECT_EQ(Get(unloaded, "AllInputsSet"), virla::FalseValue);
  EXPECT_EQ(Get(unloaded, "AllOutputsSet"), virla::FalseValue);
  EXPECT_EQ(Get(unloaded, "Inputs")->String(), "{}");
  EXPECT_EQ(Get(unloaded, "Kind")->String(), R"("Structural")");
  // CanonicalID and Data print without quotes, unlike the text entries such as Kind.
  EXPECT_EQ(Get(unloaded, "CanonicalID")->String(), "");
  EXPECT_EQ(Get(unloaded, "Data")->String(), "data");
  EXPECT_EQ(Get(Get(unloaded, "Type"), "Name")->String(), R"("T")");

  info.AllFieldsLoaded = true;
  // Input "a" holds 3 and output "o" holds 0, so with the fields loaded and both sides locked only
  // AllInputsSet turns true.
  info.Inputs["a"] = info.Fields["a"] = fv(3);
  info.Outputs["o"] = info.Fields["o"] = fv(0);
  info.Kind = qxapi::ResourceKind(7);
  auto loaded = resourceToVirla(info);
  EXPECT_EQ(Get(loaded, "AllInputsSet"), virla::TrueValue);
  EXPECT_EQ(Get(loaded, "AllOutputsSet"), virla::FalseValue);
  // The literal needs the x delimiter because its text contains a parenthesis followed by a quote,
  // which would end a plain raw string. A kind without a name prints its number.
  EXPECT_EQ(Get(loaded, "Kind")->String(), R"x("ResourceKind(7)")x");
  const Obj& input = Get(Get(loaded, "Inputs"), "a");
  EXPECT_EQ(AsStrictMap(input)->Value().size(), 4u);
  // The field's id carries the id of the owning resource, 11, and not the field's value, 3.
  EXPECT_EQ(virla::As<virla::Int>(Get(Get(input, "ID"), "ResourceID"))->Value(), 11);
  EXPECT_EQ(Get(Get(loaded, "Outputs"), "o")->String().find("IsSet: false") != std::string::npos,
            true);
}

TEST(QxapiHelpersTest, PathsPatternsAndURLs) {
  struct Case {
    const char* name;
    virla::ObjResult (*fn)(std::span<const Obj>);
    std::vector<Obj> args;
    std::string want;  // the display form, or the error text
  };
  // Joining "a", "" and "b/../c/" skips the empty part, cleans a/b/../c/ and gives a/c. Joining
  // nothing gives empty text, while canonizing empty text gives ".". In the quoting rows the
  // display form doubles each backslash, so a\.b shows as a\\.b.
  const Case cases[] = {
      {"join nothing", filepathJoin, {}, R"("")"},
      {"join skips empties and cleans",
       filepathJoin,
       {Str("a"), Str(""), Str("b/../c/")},
       R"("a/c")"},
      {"join all empty", filepathJoin, {Str(""), Str("")}, R"("")"},
      {"join rooted dotdot", filepathJoin, {Str("/.."), Str("x")}, R"("/x")"},
      {"join refuses undefined",
       filepathJoin,
       {virla::UndefinedValue},
       "cannot filepath join: invalid type for argument 'filepathJoinElem': expected string, found "
       "<undefined>"},
      {"canonize one empty", filepathCanonize, {Str("")}, R"(".")"},
      {"canonize nothing", filepathCanonize, {}, "filepathCanonize: wrong number of arguments"},
      {"canonize cleans", filepathCanonize, {Str("a//b/./")}, R"("a/b")"},
      {"quote meta", regexpQuoteMeta, {Str("a.b*c")}, R"("a\\.b\\*c")"},
      {"quote meta every one",
       regexpQuoteMeta,
       {Str(R"x(\.+*?()|[]{}^$x)x")},
       R"("\\\\\\.\\+\\*\\?\\(\\)\\|\\[\\]\\{\\}\\^\\$x")"},
      {"quote meta count",
       regexpQuoteMeta,
       {},
       "cannot regexp quote meta: wrong number of arguments"},
      {"url count", urlParse, {Str("a"), Str("b")}, "cannot parse url: wrong number of arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.fn(c.args);
    EXPECT_EQ(r ? (*r)->String() : ErrText(r), c.want);
  }

  // The query covers a repeated key, a key without a value, a bad escape, a semicolon and a plus
  // sign. The pairs for bad and semi are dropped without failing the URL, which leaves x, y and
  // sp.
  const Obj arg = Str("s3://store:8443/a%20b?x=1&x=2&y&bad=%zz&semi=1;2&sp=a+b");
  auto u = urlParse(std::span(&arg, 1));
  ASSERT_TRUE(u) << ErrText(u);
  EXPECT_EQ(AsStrictMap(*u)->Value().size(), 6u);
  EXPECT_EQ(Get(*u, "Scheme")->String(), R"("s3")");
  EXPECT_EQ(Get(*u, "Host")->String(), R"("store:8443")");
  EXPECT_EQ(Get(*u, "Port")->String(), R"("8443")");
  EXPECT_EQ(Get(*u, "Path")->String(), R"("/a b")");
  // RawPath stays empty when encoding the decoded path gives back the original text, as with %20.
  EXPECT_EQ(Get(*u, "RawPath")->String(), R"("")");
  const Obj& q = Get(*u, "Query");
  EXPECT_EQ(AsStrictMap(q)->Value().size(), 3u);
  EXPECT_EQ(Get(q, "x")->String(), R"(["1", "2"])");
  EXPECT_EQ(Get(q, "y")->String(), R"([""])");
  EXPECT_EQ(Get(q, "sp")->String(), R"(["a b"])");
  EXPECT_EQ(Get(q, "x")->TypeName(), "immutable-array");

  // The colons inside the brackets belong to the address and must not be taken for a port.
  const Obj v6 = Str("http://[::1]/p");
  auto u6 = urlParse(std::span(&v6, 1));
  ASSERT_TRUE(u6);
  EXPECT_EQ(Get(*u6, "Port")->String(), R"("")");

  // An escaped slash decodes to a plain one, so Path alone can't give back the original; RawPath
  // keeps the escaped text in that case.
  const Obj odd = Str("rel/a%2Fb");
  auto uo = urlParse(std::span(&odd, 1));
  ASSERT_TRUE(uo);
  EXPECT_EQ(Get(*uo, "Scheme")->String(), R"("")");
  EXPECT_EQ(Get(*uo, "Path")->String(), R"("rel/a/b")");
  EXPECT_EQ(Get(*uo, "RawPath")->String(), R"("rel/a%2Fb")");
}

}  // namespace
}  // namespace orvane::workflow::lang
