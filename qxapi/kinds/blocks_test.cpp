/*
 * Checks how value field names are cut, how a spec field's JSON becomes a context value and is
 * written back, and when a context counts as complete. The cases share no state and build their
 * records by hand. Errors are matched by their text, so rewording a message in the implementation
 * breaks them.
 */
#include "qxapi/kinds/blocks.h"

#include <gtest/gtest.h>

#include "qxapi/qxapi/errors.h"

namespace orvane::kinds {
namespace {

TEST(BlocksTest, FieldNameBase) {
  struct Case {
    std::string prefix, name, want;
  };
  // ".spec" is five bytes and becomes empty, while "spec" is four and comes back unchanged.
  // "valuesx.spec" shows that the prefix goes only together with its slash.
  const Case cases[] = {
      {"values", "values/a/b.spec", "a/b"},
      {"values", "values/a.txt", "values/a.txt"},
      {"values", "other/a.data", "other/a"},
      {"", "values/a.spec", "values/a"},
      {"values", "values/x.data", "x"},
      {"values", ".spec", ""},
      {"values", "spec", "spec"},
      {"values", "valuesx.spec", "valuesx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FieldNameBase(c.prefix, c.name), c.want);
  }
}

TEST(BlocksTest, BlockContextValueFromSpecField) {
  const qxapi::FieldID specFID{"values/a/b.spec", qxapi::ResourceID(7)};
  auto v = GetBlockContextValue(
      specFID,
      R"({"axesSpec":[{"name":"x","type":"Int"}],"extra":1,"name":"n","valueType":"Int"})");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->BaseName, "a/b");
  EXPECT_EQ(v->SpecFID, specFID);
  EXPECT_EQ(v->DataFID, (qxapi::FieldID{"values/a/b.data", qxapi::ResourceID(7)}));
  ASSERT_TRUE(v->Spec.has_value());
  EXPECT_EQ(v->Spec->Name, "n");
  ASSERT_EQ(v->Spec->AxesSpec.size(), 1u);
  // Unknown keys are dropped; empty members left out, an axis name always kept.
  EXPECT_EQ(MarshalBObjectSpec(*v->Spec),
            R"({"name":"n","valueType":"Int","axesSpec":[{"name":"x","type":"Int"}]})");
  EXPECT_EQ(MarshalBObjectSpec(BObjectSpec{.AxesSpec = {AxisSpec{}}}),
            R"({"axesSpec":[{"name":""}]})");

  // Valid JSON, but an array where the spec needs an object.
  auto bad = GetBlockContextValue(specFID, "[1]");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(kxerr::Is(bad.error(), qxapi::ErrPermanent));
  // rfind from position 0 yields 0 only when the text starts with the pattern, which leaves the
  // wording after the last colon open.
  EXPECT_EQ(bad.error().Text().rfind(
                R"(cannot get block context value: cannot unmarshal spec resource "[1]": )", 0),
            0u)
      << bad.error().Text();
}

TEST(BlocksTest, CompletenessOfAContext) {
  BContextV1 c;
  c.NSpecFieldsTotal = 1;
  c.NParentFieldsTotal = 1;
  c.NameToParentID["up"] = qxapi::ResourceID(3);
  EXPECT_FALSE(c.AreAllSpecsSet()) << "inputs not locked";
  EXPECT_FALSE(c.AreAllParentsSet()) << "inputs not locked";
  c.AreInputsLocked = true;
  EXPECT_TRUE(c.AreAllParentsSet());
  EXPECT_FALSE(c.AreAllSpecsSet()) << "the object spec has not arrived";
  // A default BObjectSpec is empty yet present, and Validate looks at presence alone.
  c.Values["a"] = BContextValue{.Spec = BObjectSpec{}, .BaseName = "a"};
  EXPECT_TRUE(c.AreAllSpecsSet());

  // Empty maps match zero totals, so locking alone completes this context.
  BContextV1 empty;
  empty.AreInputsLocked = true;
  EXPECT_TRUE(empty.AreAllSpecsSet());
  EXPECT_TRUE(empty.AreAllParentsSet());

  // Two values now face a total of one, yet the fault comes first, because validation precedes the
  // size comparison.
  c.Values["b"] = BContextValue{.BaseName = "b"};
  try {
    (void)c.AreAllSpecsSet();
    ADD_FAILURE() << "a value without spec is a broken invariant";
  } catch (const kxerr::Fault& f) {
    EXPECT_NE(f.error().Text().find("assertion error: one of b.Values is not right: "),
              std::string::npos);
    EXPECT_NE(f.error().Text().find(R"("cannot validate BContextValue: spec must not be nil")"),
              std::string::npos)
        << f.error().Text();
  }
}

}  // namespace
}  // namespace orvane::kinds
