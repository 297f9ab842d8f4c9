/*
 * Checks that a YAML node ends up on the right side of a BoolOr, survives being written back, and
 * yields an error instead of an exception when it does not decode. Cases parse text with
 * YAML::Load and hand the node to UnmarshalYAML, which shares its convert specialization with the
 * library's own as. Between them the value types cover a map, a string and a size with its own
 * text form.
 */
#include "util/kxyaml/kxyaml.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "util/kxjson/yaml_codec.h"
#include "util/kxyaml/kxyaml_codec.h"

namespace orvane::kxyaml {
namespace {

using Settings = std::map<std::string, int>;

TEST(BoolOrTest, ReadsBooleansAndValues) {
  struct Case {
    const char* name;
    std::string yaml;
    bool is_bool, b;
    Settings v;
  } cases[] = {
      {"true", "true", true, true, {}},
      {"False", "False", true, false, {}},
      {"tagged", "!!bool true", true, true, {}},
      {"mapping", "{maxSize: 10, maxAge: 3}", false, false, {{"maxAge", 3}, {"maxSize", 10}}},
      {"block mapping", "maxSize: 1\n", false, false, {{"maxSize", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoolOr<Settings> v = NewBoolOr<Settings>(!c.is_bool);  // start from the other kind
    ASSERT_FALSE(UnmarshalYAML(YAML::Load(c.yaml), v));
    EXPECT_EQ(v.IsBool(), c.is_bool);
    if (c.is_bool) {
      EXPECT_EQ(v.B(), c.b);
    } else {
      EXPECT_EQ(v.V(), c.v);
    }
    // Written back, it reads the same.
    const YAML::Node out = MarshalYAML(v);
    BoolOr<Settings> again;
    ASSERT_FALSE(UnmarshalYAML(out, again));
    EXPECT_EQ(again.IsBool(), v.IsBool());
    if (v.IsBool()) {
      EXPECT_EQ(again.B(), v.B());
    } else {
      EXPECT_EQ(again.V(), v.V());
    }
    // Comparing the dumps pins the written form too. Both sides are built from the same std::map,
    // so the key order agrees: maxAge before maxSize.
    EXPECT_EQ(YAML::Dump(out),
              YAML::Dump(YAML::Node(v.IsBool() ? YAML::Node(c.b) : YAML::Node(c.v))));
  }
}

TEST(BoolOrTest, ValuesThatDoNotReadReturnTheirError) {
  struct Case {
    const char* yaml;
    std::string want;
  } cases[] = {
      {"12xb", "units: unknown unit XB in 12XB"},
      {"99999999999999999999", "units: invalid 99999999999999999999B"},
      {"[1, 2]", "yaml-cpp: error at line 1, column 1: bad conversion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    BoolOr<kxjson::SizeUnit> v;
    kxerr::Error err;
    // The two bad sizes throw TextError and the list throws a YAML exception; UnmarshalYAML
    // catches both kinds.
    ASSERT_NO_THROW(err = UnmarshalYAML(YAML::Load(c.yaml), v));
    EXPECT_EQ(err.Text(), c.want);
  }
  BoolOr<kxjson::SizeUnit> v;
  ASSERT_FALSE(UnmarshalYAML(YAML::Load("2KB"), v));
  EXPECT_EQ(v.V().Int64(), 2000);
}

TEST(BoolOrTest, NonBooleanScalarsGoToTheValue) {
  // "yes" and a quoted "true" are texts under the core schema.
  for (const char* yaml : {"yes", "\"true\"", "on"}) {
    SCOPED_TRACE(yaml);
    BoolOr<std::string> v;
    ASSERT_FALSE(UnmarshalYAML(YAML::Load(yaml), v));
    EXPECT_FALSE(v.IsBool());
  }
  // The loop above checks only the kind; this checks that the text arrives without its quotes.
  BoolOr<std::string> q;
  ASSERT_FALSE(UnmarshalYAML(YAML::Load("\"true\""), q));
  EXPECT_EQ(q.V(), "true");

  // A sequence is not a scalar, so it takes the value branch, where it fails to convert to a map.
  BoolOr<Settings> bad;
  EXPECT_TRUE(UnmarshalYAML(YAML::Load("[1, 2]"), bad));
  // Through the library's own conversion as well.
  EXPECT_TRUE(YAML::Load("false").as<BoolOr<Settings>>().IsBool());
  EXPECT_EQ(YAML::Dump(YAML::Node(NewBoolOr<Settings>(true))), "true");
}

}  // namespace
}  // namespace orvane::kxyaml
