/*
 * Table-driven tests of the validators. A case pairs a closure that builds one message and
 * validates it with the error it must give, and RunCases compares both the identity and the text
 * of the result. Many inputs break two rules at once, so that the expected error pins the order of
 * the checks and not just their presence. Small builders supply valid parts, which a case then
 * spoils.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "qxapi/qxapiproto/types.h"
#include "qxapi/qxapiproto/validate.h"
#include "qxapiproto/api_types.pb.h"
#include "qxapiproto/base_types.pb.h"
#include "qxapiproto/resource_types.pb.h"

namespace orvane::qxapiproto {
namespace {

using namespace ::Velmorin::QX;

// The check is a closure, so messages are built only when RunCases reaches the case, inside its
// trace scope.
struct Case {
  std::string name;
  std::function<kxerr::Error()> check;
  kxerr::Error want;  // empty: passes
};

// Runs the cases in order. A wrong error is recorded and the loop goes on, but a missing one ends
// the loop, because ASSERT_TRUE returns from this function.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = c.check();
    // An empty want means the message must pass; the comparisons below need a real error on both
    // sides.
    if (!c.want) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    ASSERT_TRUE(err);
    // Is checks which error it is, and the text comparison also catches extra wording wrapped
    // around it.
    EXPECT_TRUE(kxerr::Is(err, c.want)) << err.Text();
    EXPECT_EQ(err.Text(), c.want.Text());
  }
}

Base::ResourceType T(std::string name, std::string version) {
  Base::ResourceType t;
  t.set_name(std::move(name));
  t.set_version(std::move(version));
  return t;
}

// The defaults give a field that passes on its own if owner is non-zero and name is not empty; an
// owner of 0 or a type of INVALID spoils it on purpose.
API::Field F(uint64_t owner, std::string name, Base::FieldType type = Base::INPUT) {
  API::Field f;
  f.set_type(type);
  f.mutable_id()->set_resource_id(owner);
  f.mutable_id()->set_field_name(std::move(name));
  return f;
}

// The two sides of the length limit: 255 bytes is the longest accepted text, 256 the shortest
// refused. With static storage they need no capture in the lambdas below.
const std::string k255(255, 'n');
const std::string k256(256, 'n');

// Pins the exact wording, including errors that no validator tested here returns, such as
// ErrNoTransactionName. The other tests compare against the constants themselves and would not
// notice a changed text.
TEST(ValidateTest, ErrorTexts) {
  const std::pair<kxerr::Error, std::string> texts[] = {
      {ErrResourceNoTypeName, "specify resource type name"},
      {ErrResourceLongTypeName, "resource type name is too long"},
      {ErrResourceNoTypeVersion, "specify resource type version"},
      {ErrResourceLongTypeVersion, "resource type version is too long"},
      {ErrResourceWrongID, "resource id must be set and greater than 0"},
      {ErrFieldNoID, "field ID is required"},
      {ErrFieldNoName, "field name is required for field ID"},
      {ErrFieldNoType, "specify field type"},
      {ErrFieldWrongResourceID, "field ID's resource ID does not belong to the resource"},
      {ErrControllerNoType, "specify controller type"},
      {ErrControllerLongType, "controller type name is too long"},
      {ErrWrongReference, "reference must have resource_id to be set"},
      {ErrNoTransactionName, "transaction name is required"},
      {ErrNoTransactionType, "transaction type is required"},
      {ErrNotificationFilterNoFlag, "specify at least 1 flag in notification filter"},
  };
  for (const auto& [err, text] : texts) EXPECT_EQ(err.Text(), text);
}

// The two cases with a bad name and a bad version fix the order: an empty name wins over a
// 256-byte version, and a 256-byte name wins over an empty version.
TEST(ValidateTest, ResourceTypeChecksNameBeforeVersion) {
  RunCases({
      {"valid", [] { return Validate(T("t", "1")); }, {}},
      {"255-byte name and version pass", [] { return Validate(T(k255, k255)); }, {}},
      {"absent type reads as empty",
       [] { return Validate(Base::ResourceType::default_instance()); }, ErrResourceNoTypeName},
      {"empty name before long version", [] { return Validate(T("", k256)); },
       ErrResourceNoTypeName},
      {"256-byte name", [] { return Validate(T(k256, "")); }, ErrResourceLongTypeName},
      {"empty version", [] { return Validate(T("t", "")); }, ErrResourceNoTypeVersion},
      {"256-byte version", [] { return Validate(T("t", k256)); }, ErrResourceLongTypeVersion},
      // Lengths are bytes: 128 two-byte characters are 256 bytes.
      {"multi-byte name over the limit",
       [] {
         // 128 repeats of a two-byte UTF-8 sequence make 256 bytes. A limit counted in characters
         // would see 128 and let the name pass.
         std::string name;
         for (int i = 0; i < 128; ++i) name += "\xc3\xa9";
         return Validate(T(name, "1"));
       },
       ErrResourceLongTypeName},
  });
}

TEST(ValidateTest, FieldRefFieldTypeAndField) {
  // Has a name but leaves resource_id at 0, so only the owner rule can fail. The case captures it
  // by reference, which is sound because RunCases finishes before ref goes out of scope.
  Base::FieldRef ref;
  ref.set_field_name("f");
  RunCases({
      {"absent reference", [] { return Validate(static_cast<const Base::FieldRef*>(nullptr)); },
       ErrFieldNoID},
      {"resource 0 and empty name", [] { return Validate(&Base::FieldRef::default_instance()); },
       ErrWrongReference},
      {"resource 0 with a name", [&] { return Validate(&ref); }, ErrWrongReference},
      {"empty name",
       [] {
         // A non-zero owner gets past the first rule, so the missing name is what fails.
         Base::FieldRef r;
         r.set_resource_id(3);
         return Validate(&r);
       },
       ErrFieldNoName},
      {"valid reference", [] { return Validate(&F(3, "f").id()); }, {}},
      {"type INVALID", [] { return Validate(Base::INVALID); }, ErrFieldNoType},
      {"type 9 is not checked against the members",
       [] { return Validate(static_cast<Base::FieldType>(9)); },
       {}},
      {"field without type before its reference",
       [] {
         // Both type and id are missing; an unset type reads as INVALID, and the type is checked
         // first.
         API::Field f;
         return Validate(f);
       },
       ErrFieldNoType},
      {"field without id",
       [] {
         API::Field f;
         f.set_type(Base::OUTPUT);
         return Validate(f);
       },
       ErrFieldNoID},
      {"field with empty id",
       [] {
         // Unlike the case before, mutable_id() makes the id present though empty. The check then
         // reaches the reference itself and finds resource 0 instead of reporting a missing id.
         API::Field f;
         f.set_type(Base::OUTPUT);
         // Called only for its side effect of creating the submessage.
         f.mutable_id();
         return Validate(f);
       },
       ErrWrongReference},
      {"valid field", [] { return Validate(F(3, "f")); }, {}},
  });
}

TEST(ValidateTest, ResourceAndItsFields) {
  // Gives the field the same owner as the resource. For id 0 the field is invalid too, so that
  // case also shows that the resource's id is tested before its fields.
  auto resource = [](uint64_t id) {
    API::Resource r;
    *r.mutable_type() = T("t", "1");
    r.set_id(id);
    *r.add_fields() = F(id, "a");
    return r;
  };
  RunCases({
      {"valid", [&] { return Validate(resource(4)); }, {}},
      {"type first",
       [&] {
         // Id 0 and the cleared version are both errors; the type check runs first and wins.
         auto r = resource(0);
         r.mutable_type()->clear_version();
         return Validate(r);
       },
       ErrResourceNoTypeVersion},
      {"id 0", [&] { return Validate(resource(0)); }, ErrResourceWrongID},
      {"field's own check before its owner",
       [&] {
         // The added field has a foreign owner, 5 instead of 4, and no name. Its own check comes
         // before the owner comparison, so the name is reported.
         auto r = resource(4);
         *r.add_fields() = F(5, "");
         return Validate(r);
       },
       ErrFieldNoName},
      {"field of another resource",
       [&] {
         auto r = resource(4);
         *r.add_fields() = F(5, "b");
         return Validate(r);
       },
       ErrFieldWrongResourceID},
      {"first failure ends the check",
       [&] {
         // Field "b" belongs to resource 5, and the later "c" has no valid type. The loop stops at
         // "b", so the error of "c" is never reached.
         auto r = resource(4);
         *r.add_fields() = F(5, "b");
         *r.add_fields() = F(4, "c", Base::INVALID);
         return ValidateFields(4, r.fields());
       },
       ErrFieldWrongResourceID},
  });
}

TEST(ValidateTest, SchemasAndNotificationFilters) {
  auto schemas = [](std::vector<Base::ResourceType> types) {
    google::protobuf::RepeatedPtrField<API::ResourceSchema> out;
    for (auto& t : types) *out.Add()->mutable_type() = t;
    return out;
  };
  // Filter sets the type alone; the added flag makes the result valid whenever t is, so a case can
  // then break one part.
  auto byType = [](Base::ResourceType t) {
    auto f = Filter(t);
    f.mutable_event_filter()->set_dynamic_changed(true);
    return f;
  };
  RunCases({
      {"no schemas", [&] { return ValidateResourceSchemas(schemas({})); }, {}},
      {"second schema without version",
       [&] {
         return ValidateResourceSchemas(schemas({T("a", "1"), T("b", "")}));
       },
       ErrResourceNoTypeVersion},
      {"schema without type",
       [] {
         // Add() appends an entry whose type was never set; it reads as an empty type and fails on
         // the name.
         google::protobuf::RepeatedPtrField<API::ResourceSchema> s;
         s.Add();
         return ValidateResourceSchemas(s);
       },
       ErrResourceNoTypeName},
      {"event filter absent",
       [] { return Validate(RTypes::NotificationFilter::EventFilter::default_instance()); },
       ErrNotificationFilterNoFlag},
      {"all present and false only",
       [] {
         // Setting the flag to false must not count as choosing an event.
         RTypes::NotificationFilter::EventFilter e;
         e.set_all(false);
         return Validate(e);
       },
       ErrNotificationFilterNoFlag},
      {"dynamic_changed alone",
       [] {
         // The last operand of the flag chain, so all the others must be read as false before this
         // one lets the filter pass.
         RTypes::NotificationFilter::EventFilter e;
         e.set_dynamic_changed(true);
         return Validate(e);
       },
       {}},
      {"field_got_error alone",
       [] {
         RTypes::NotificationFilter::EventFilter e;
         e.set_field_got_error(true);
         return Validate(e);
       },
       {}},
      {"filter by type", [&] { return Validate(byType(T("t", "*"))); }, {}},
      {"filter by type checks the type first",
       [&] {
         // Both parts are bad, an empty version and no event filter; the type error must come out.
         auto f = byType(T("t", ""));
         f.clear_event_filter();
         return Validate(f);
       },
       ErrResourceNoTypeVersion},
      {"filter by type without flags",
       [&] {
         auto f = byType(T("t", "1"));
         f.clear_event_filter();
         return Validate(f);
       },
       ErrNotificationFilterNoFlag},
      {"filter by identifier is refused",
       [] {
         // The flag is set, so the event filter cannot be the cause: the error comes from the
         // type, which reads as empty when the filter names a resource id.
         RTypes::NotificationFilter f;
         f.set_resource_id(8);
         f.mutable_event_filter()->set_all(true);
         return Validate(f);
       },
       ErrResourceNoTypeName},
      {"filter without resource filter",
       [] {
         // Neither a type nor an id is chosen; the result is the same as for an identifier.
         RTypes::NotificationFilter f;
         f.mutable_event_filter()->set_all(true);
         return Validate(f);
       },
       ErrResourceNoTypeName},
  });
}

// Applies the same byte limit as for resource type names, but the errors are the controller's own.
TEST(ValidateTest, ControllerType) {
  RunCases({
      {"empty", [] { return ValidateControllerType(""); }, ErrControllerNoType},
      {"255 bytes", [] { return ValidateControllerType(k255); }, {}},
      {"256 bytes", [] { return ValidateControllerType(k256); }, ErrControllerLongType},
  });
}

}  // namespace
}  // namespace orvane::qxapiproto
