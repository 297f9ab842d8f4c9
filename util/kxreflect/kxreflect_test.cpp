/*
 * Checks that a FieldValue gives out a private field after AccessPrivateField has marked it
 * readable, and then under its exact type alone.
 */
#include "util/kxreflect/kxreflect.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::kxreflect {
namespace {

class Record {
 public:
  std::string name = "n";
  FieldValue NameField() const { return FieldValue(&name, true); }
  FieldValue SecretField() const { return FieldValue(&secret_, false); }

 private:
  int secret_ = 42;
};

TEST(FieldValueTest, PrivateFieldsReadOnlyAfterAccess) {
  // The FieldValues point into r, so r must outlive them.
  const Record r;
  EXPECT_TRUE(r.NameField().CanRead());
  ASSERT_NE(r.NameField().Get<std::string>(), nullptr);
  EXPECT_EQ(*r.NameField().Get<std::string>(), "n");

  const FieldValue secret = r.SecretField();
  EXPECT_FALSE(secret.CanRead());
  EXPECT_EQ(secret.Get<int>(), nullptr);
  // AccessPrivateField takes its argument by value, so secret itself stays unreadable and open is
  // a separate, readable view of the same int.
  const FieldValue open = AccessPrivateField(secret);
  EXPECT_TRUE(open.CanRead());
  ASSERT_NE(open.Get<int>(), nullptr);
  EXPECT_EQ(*open.Get<int>(), 42);
  EXPECT_EQ(open.Type(), std::type_index(typeid(int)));
  // The wrong type reads nothing rather than reinterpreting the field.
  EXPECT_EQ(open.Get<long>(), nullptr);
}

}  // namespace
}  // namespace orvane::kxreflect
