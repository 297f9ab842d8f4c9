/*
 * Checks the text forms of notifications, the field change predicates and the conversions between
 * library structs and wire messages. Tests towards the library build protobuf messages and pass
 * them to newNotificationFromAPI or newFieldChangeFromAPI, while the filter tests go the other way
 * through notificationFilterToAPI. The flag mappings sit in tables of member pointers, so a loop
 * can set a single flag and confirm that no other one changed with it.
 */
#include "qxapi/qxapi/notification.h"

#include <gtest/gtest.h>

#include "qxapi/qxapi/wire.h"

namespace orvane::qxapi {
namespace {

namespace api = ::Velmorin::QX::API;
namespace base = ::Velmorin::QX::Base;
namespace rtypes = ::Velmorin::QX::RTypes;

TEST(NotificationTest, TextFormsInTheirFixedOrder) {
  Notification n;
  n.SubscriptionID = 0x1F;
  n.EventID = 0xA;
  n.ResourceID = ResourceID(26);
  EXPECT_EQ(n.ShortString(), "");
  EXPECT_EQ(n.String(), "Notification:sID=0x1F,evID=0xA,rID=NG:0x1A,events=[]");

  // These two flags are far apart in the name table, so the result shows that the false ones
  // between them leave no stray commas.
  n.InputsLocked = n.OutputSet = true;
  EXPECT_EQ(n.ShortString(), "AllInpLocked,OutRes");

  // Assigning through the base reference replaces the event flags alone; the three IDs set above
  // stay and appear again in the String check below.
  ResourceEvents& all = n;
  // The fifteen values are positional, one for each flag of ResourceEvents. A flag added to the
  // struct would keep its default of false here until a value is added too.
  all = ResourceEvents{true, true, true, true, true, true, true, true,
                       true, true, true, true, true, true, true};
  EXPECT_EQ(n.ShortString(),
            "RCreate,RDel,FCreate,FErr,InpSet,AllInpLocked,AllOutLocked,AllInpSet,RReady,RDup,RErr,"
            "OutRes,AllOutRes,"
            "OTWSet,DynCh");
  EXPECT_EQ(n.String(),
            "Notification:sID=0x1F,evID=0xA,rID=NG:0x1A,events=[ResourceCreated,ResourceDeleted,"
            "FieldCreated,"
            "FieldGotError,InputSet,AllInputsLocked,AllOutputsLocked,AllInputsSet,ResourceReady,"
            "ResourceDuplicate,"
            "ResourceError,OutputSet,AllOutputsSet,GenericOTWSet,DynamicChanged]");
}

TEST(FieldChangeTest, Predicates) {
  // An argument of 0 stands for an unset value or error: the rows built with field(0, 0) expect
  // that side to count as empty.
  auto field = [](uint64_t value, uint64_t error) {
    Field f;
    f.Value = ResourceID(value);
    f.Error = ResourceID(error);
    return std::optional<Field>(f);
  };
  struct Case {
    std::string name;
    FieldChange c;
    bool create, del, set, value, error;
  };
  // In the fourth row the value goes from 1 to 2 and error 3 appears. IsError holds because the
  // old side had no error, but IsValue and IsSet do not, since the old side already had a value.
  // The last row has neither side, so it is no creation and no deletion.
  const Case cases[] = {
      {"created empty", {std::nullopt, field(0, 0)}, true, false, false, false, false},
      {"created with a value", {std::nullopt, field(1, 0)}, true, false, true, true, false},
      {"deleted", {field(1, 0), std::nullopt}, false, true, false, false, false},
      {"value then value and error", {field(1, 0), field(2, 3)}, false, false, false, false, true},
      {"empty then error", {field(0, 0), field(0, 3)}, false, false, true, false, true},
      {"neither side", {}, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.c.IsCreate(), c.create);
    EXPECT_EQ(c.c.IsDelete(), c.del);
    EXPECT_EQ(c.c.IsSet(), c.set);
    EXPECT_EQ(c.c.IsValue(), c.value);
    EXPECT_EQ(c.c.IsError(), c.error);
  }
}

// Builds a resolved output field that tests can spoil in one property, such as a resource ID of 0
// or another type.
api::Field wireOutputField(uint64_t rid, const std::string& name, uint64_t value) {
  api::Field f;
  f.mutable_id()->set_resource_id(rid);
  f.mutable_id()->set_field_name(name);
  f.set_type(base::OUTPUT);
  f.set_value(value);
  f.set_value_status(api::Field_ValueStatus_RESOLVED);
  return f;
}

TEST(NotificationFromAPITest, CopiesEveryPart) {
  api::Notification w;
  // The three IDs get different numbers, so that a mix-up between them would show in the checks.
  w.set_subscription_id(3);
  w.set_event_id(4);
  w.set_resource_id(26);
  w.set_filter_name("f");
  w.mutable_resource_type()->set_name("blob");
  w.mutable_resource_type()->set_version("1");
  (*w.mutable_payload()->mutable_values())["k"] = "v";
  w.mutable_tx_span()->set_path("//a/b");
  (*w.mutable_tx_span()->mutable_carrier())["traceparent"] = "00-x";
  // The map key is the field name. "out" gets just a new side and "gone" just an old one, so they
  // must come back as a creation and a deletion.
  auto& changes = *w.mutable_field_changes();
  *changes["out"].mutable_new_() = wireOutputField(26, "out", 7);
  *changes["gone"].mutable_old() = wireOutputField(26, "gone", 0);

  auto n = newNotificationFromAPI(w);
  // Stops the test here on a failed conversion, because the lines below read through the result.
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(n->SubscriptionID, 3u);
  EXPECT_EQ(n->EventID, 4u);
  EXPECT_EQ(n->ResourceID, ResourceID(26));
  EXPECT_EQ(n->FilterName, "f");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(n->ResourceType, (ResourceType{"blob", "1"}));
  EXPECT_EQ(n->Payload, (PayloadMap{{"k", "v"}}));
  EXPECT_EQ(n->TxSpan.Path, "a/b") << "every leading slash goes";
  EXPECT_EQ(n->TxSpan.Carrier.at("traceparent"), "00-x");
  ASSERT_TRUE(n->FieldChanges);
  ASSERT_EQ(n->FieldChanges->size(), 2u);
  EXPECT_TRUE(n->FieldChanges->at("out").IsCreate());
  EXPECT_TRUE(n->FieldChanges->at("out").IsValue());
  EXPECT_EQ(n->FieldChanges->at("out").New->ID, NewFieldID(ResourceID(26), "out"));
  EXPECT_TRUE(n->FieldChanges->at("gone").IsDelete());
  EXPECT_TRUE(static_cast<const ResourceEvents&>(*n) == ResourceEvents{}) << "no events sent";

  // Only the resource ID is set, as a zero one is refused. Missing field changes must stay an
  // absent optional rather than become an empty map, while the other omitted parts come back as
  // empty values.
  api::Notification bare;
  bare.set_resource_id(1);
  auto b = newNotificationFromAPI(bare);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->FieldChanges);
  EXPECT_TRUE(b->Payload.empty());
  EXPECT_EQ(b->ResourceType, ResourceType{});
  EXPECT_EQ(b->TxSpan.Path, "");
}

TEST(NotificationFromAPITest, EachEventFlagByName) {
  using Setter = void (api::Notification::Events::*)(bool);
  struct Case {
    const char* name;
    Setter set;
    bool ResourceEvents::*flag;
  };
  using E = api::Notification::Events;
  // Each row pairs the wire setter with the library flag it must reach, so two flags swapped in
  // the conversion fail under their own names.
  const Case cases[] = {
      {"resource_created", &E::set_resource_created, &ResourceEvents::ResourceCreated},
      {"resource_deleted", &E::set_resource_deleted, &ResourceEvents::ResourceDeleted},
      {"resource_ready", &E::set_resource_ready, &ResourceEvents::ResourceReady},
      {"resource_duplicate", &E::set_resource_duplicate, &ResourceEvents::ResourceDuplicate},
      {"resource_error", &E::set_resource_error, &ResourceEvents::ResourceError},
      {"inputs_locked", &E::set_inputs_locked, &ResourceEvents::InputsLocked},
      {"outputs_locked", &E::set_outputs_locked, &ResourceEvents::OutputsLocked},
      {"field_created", &E::set_field_created, &ResourceEvents::FieldCreated},
      {"field_got_error", &E::set_field_got_error, &ResourceEvents::FieldGotError},
      {"input_set", &E::set_input_set, &ResourceEvents::InputSet},
      {"all_inputs_set", &E::set_all_inputs_set, &ResourceEvents::AllInputsSet},
      {"output_set", &E::set_output_set, &ResourceEvents::OutputSet},
      {"all_outputs_set", &E::set_all_outputs_set, &ResourceEvents::AllOutputsSet},
      {"generic_otw_set", &E::set_generic_otw_set, &ResourceEvents::GenericOTWSet},
      {"dynamic_changed", &E::set_dynamic_changed, &ResourceEvents::DynamicChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::Notification w;
    w.set_resource_id(1);
    (w.mutable_events()->*c.set)(true);
    auto n = newNotificationFromAPI(w);
    ASSERT_TRUE(n);
    ResourceEvents want;
    want.*c.flag = true;
    // Comparing the whole set of flags, not just the one in the row, also catches a wire flag that
    // turns on a second library flag.
    EXPECT_TRUE(static_cast<const ResourceEvents&>(*n) == want);
  }
}

TEST(NotificationFromAPITest, Refusals) {
  api::Notification w;
  // The message is still blank, and an unset protobuf number reads as 0, which the conversion must
  // refuse as a resource ID.
  auto zero = newNotificationFromAPI(w);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Text(), "resource ID '0x0' can't be equal to zero");

  w.set_resource_id(1);
  // The zero resource ID sits deep inside a field change. The expected text shows the wrapping
  // from outside in: the old side, the field, its ID, then the cause.
  api::Field bad = wireOutputField(0, "out", 1);
  *(*w.mutable_field_changes())["out"].mutable_old() = bad;
  auto old = newNotificationFromAPI(w);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().Text(),
            "failed to parse old field state info: cannot convert field proto to field qxapi: "
            "cannot convert ResourceInfo id: resource ID '0x0' can't be equal to zero");

  // The old side is valid this time, so the error has to come from the new one.
  api::Notification::FieldChange fc;
  *fc.mutable_old() = wireOutputField(1, "out", 1);
  // The field still carries resource ID 0 from above, yet the expected error names the type. The
  // check therefore also depends on the type being refused before the ID is looked at.
  bad.set_type(base::MULTIPLE_TIMES_WRITABLE);
  *fc.mutable_new_() = bad;
  EXPECT_EQ(newFieldChangeFromAPI(fc).error().Text(),
            "failed to parse new field state info: cannot convert field proto to field qxapi: "
            "unknown field type \"MULTIPLE_TIMES_WRITABLE\"");
}

TEST(NotificationFilterToAPITest, ResourcePartAndPayload) {
  NotificationFilter byID;
  // Assigning through the base sets the resource part and leaves the event flags and payload at
  // their defaults.
  static_cast<ResourceFilter&>(byID) = ResourceID(5).Filter();
  rtypes::NotificationFilter w = notificationFilterToAPI(byID);
  EXPECT_EQ(w.resource_filter_case(), rtypes::NotificationFilter::kResourceId);
  EXPECT_EQ(w.resource_id(), 5u);
  // An empty payload is still sent as a present message with no values.
  EXPECT_TRUE(w.has_payload());
  EXPECT_TRUE(w.payload().values().empty());
  EXPECT_TRUE(w.event_filter().has_all() && !w.event_filter().all())
      << "false is sent as an explicit false";

  NotificationFilter byType;
  static_cast<ResourceFilter&>(byType) = NewResourceTypeFilter("x", "*");
  byType.Payload = {{"k", "v"}};
  w = notificationFilterToAPI(byType);
  ASSERT_EQ(w.resource_filter_case(), rtypes::NotificationFilter::kResourceType);
  EXPECT_EQ(w.resource_type().name(), "x");
  // The "*" version goes to the wire unchanged.
  EXPECT_EQ(w.resource_type().version(), "*");
  EXPECT_EQ(w.payload().values().at("k"), "v");

  // With no resource chosen the oneof must stay unset, which differs from sending a resource ID of
  // 0.
  w = notificationFilterToAPI(NotificationFilter{});
  EXPECT_EQ(w.resource_filter_case(), rtypes::NotificationFilter::RESOURCE_FILTER_NOT_SET);
}

TEST(NotificationFilterToAPITest, AllSixteenEventFlagsPresent) {
  using EF = rtypes::NotificationFilter::EventFilter;
  struct Case {
    const char* name;
    bool EventFilter::*flag;
    bool (EF::*has)() const;
    bool (EF::*get)() const;
  };
  // The has pointer tells whether a flag was written at all and the get pointer reads its value; a
  // false flag needs both to be told from an omitted one.
  const Case cases[] = {
      {"all", &EventFilter::All, &EF::has_all, &EF::all},
      {"resource_created", &EventFilter::ResourceCreated, &EF::has_resource_created,
       &EF::resource_created},
      {"resource_deleted", &EventFilter::ResourceDeleted, &EF::has_resource_deleted,
       &EF::resource_deleted},
      {"field_created", &EventFilter::FieldCreated, &EF::has_field_created, &EF::field_created},
      {"field_got_error", &EventFilter::FieldGotError, &EF::has_field_got_error,
       &EF::field_got_error},
      {"inputs_locked", &EventFilter::InputsLocked, &EF::has_inputs_locked, &EF::inputs_locked},
      {"outputs_locked", &EventFilter::OutputsLocked, &EF::has_outputs_locked, &EF::outputs_locked},
      {"input_set", &EventFilter::InputSet, &EF::has_input_set, &EF::input_set},
      {"all_inputs_set", &EventFilter::AllInputsSet, &EF::has_all_inputs_set, &EF::all_inputs_set},
      {"resource_ready", &EventFilter::ResourceReady, &EF::has_resource_ready, &EF::resource_ready},
      {"resource_duplicate", &EventFilter::ResourceDuplicate, &EF::has_resource_duplicate,
       &EF::resource_duplicate},
      {"resource_error", &EventFilter::ResourceError, &EF::has_resource_error, &EF::resource_error},
      {"output_set", &EventFilter::OutputSet, &EF::has_output_set, &EF::output_set},
      {"all_outputs_set", &EventFilter::AllOutputsSet, &EF::has_all_outputs_set,
       &EF::all_outputs_set},
      {"generic_otw_set", &EventFilter::GenericOTWSet, &EF::has_generic_otw_set,
       &EF::generic_otw_set},
      {"dynamic_changed", &EventFilter::DynamicChanged, &EF::has_dynamic_changed,
       &EF::dynamic_changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotificationFilter f;
    f.*c.flag = true;
    // Takes a copy, because the converted message is a temporary that ends with this statement.
    EF w = notificationFilterToAPI(f).event_filter();
    for (const Case& other : cases) {
      SCOPED_TRACE(other.name);
      EXPECT_TRUE((w.*other.has)());
      // Comparing row addresses gives true for the flag set above and false for the other fifteen.
      // In the "all" row this means that All is sent as its own flag and does not switch on the
      // individual events.
      EXPECT_EQ((w.*other.get)(), &other == &c);
    }
  }
}

}  // namespace
}  // namespace orvane::qxapi
