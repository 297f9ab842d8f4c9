/*
 * Checks the conversions between model and wire in both directions. Enumerations and flags are
 * driven by tables: a table of flags sets one at a time and looks at all the others, so a value
 * copied to the wrong place is noticed. The remaining tests build a full model value or message,
 * convert it and compare the parts, then repeat with undefined types or statuses to pin the error
 * texts. Two small helpers build the field infos and wire field schemas that these tests vary.
 */
#include "platform/model/convert/convert.h"

#include <gtest/gtest.h>

namespace orvane::model::convert {
namespace {

namespace api = ::Velmorin::QX::API;
namespace base = ::Velmorin::QX::Base;
namespace rtypes = ::Velmorin::QX::RTypes;

TEST(EnumConversionTest, FieldTypesBothWays) {
  // The one-time-writable and the dynamic kinds swap numbers on the wire.
  struct Case {
    uint8_t model;
    int wire;  // -1: refused
  };
  // Rows 0 and 7 lie just outside the defined numbers 1 to 6. Rows 3 and 4 would fail if the
  // conversion were a plain cast.
  const Case toAPI[] = {{0, -1}, {1, 1}, {2, 2}, {3, 4}, {4, 3}, {5, 5}, {6, 6}, {7, -1}};
  for (const Case& c : toAPI) {
    SCOPED_TRACE(int(c.model));
    auto got = FieldTypeToAPI(FieldType(c.model));
    if (c.wire < 0) {
      ASSERT_FALSE(got);
      // The expected text is built from String(), so it fits both the named number 0 and number 7,
      // which has no name.
      EXPECT_EQ(got.error().Text(),
                fmt::format("cannot convert field type \"{}\" to API, it's not defined",
                            FieldType(c.model).String()));
      // A refused type has no wire value, so the round trip below is skipped.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.wire);
    // Converting back must give the starting number, which shows that the two switches agree:
    // model 3 goes to wire 4 and returns as 3.
    auto back = FieldTypeToModel(*got);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, FieldType(c.model));
  }
  EXPECT_EQ(FieldType(7).String(), "FieldType(7)");

  struct Refusal {
    int wire;
    std::string text;
  };
  // Number 0 has a name and is quoted by it; number 9 has none, so its decimal digits are quoted.
  const Refusal refused[] = {
      {0, "cannot convert API \"INVALID\" to field type, it's not defined"},
      {9, "cannot convert API \"9\" to field type, it's not defined"},
  };
  for (const Refusal& r : refused) {
    SCOPED_TRACE(r.wire);
    auto got = FieldTypeToModel(static_cast<base::FieldType>(r.wire));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), r.text);
  }
}

TEST(EnumConversionTest, ValueStatusesAndKinds) {
  EXPECT_EQ(*ValueStatusToAPI(ValueStatusEmpty), api::Field_ValueStatus_EMPTY);
  EXPECT_EQ(*ValueStatusToAPI(ValueStatusAssigned), api::Field_ValueStatus_ASSIGNED);
  EXPECT_EQ(*ValueStatusToAPI(ValueStatusResolved), api::Field_ValueStatus_RESOLVED);
  // Statuses 0 to 2 are defined, so 3 is the first to be refused.
  auto bad = ValueStatusToAPI(ValueStatus(3));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unknown value status: \"ValueStatus(3)\"");

  // The index is the model kind's number: 2 is the value kind, 1 and 3 to 6 are the kinds sent as
  // structural, and 0 and 7 are undefined. The order of the entries therefore matters.
  const api::Resource_Kind kinds[] = {
      api::Resource_Kind_KIND_INVALID,    api::Resource_Kind_KIND_STRUCTURAL,
      api::Resource_Kind_KIND_VALUE,      api::Resource_Kind_KIND_STRUCTURAL,
      api::Resource_Kind_KIND_STRUCTURAL, api::Resource_Kind_KIND_STRUCTURAL,
      api::Resource_Kind_KIND_STRUCTURAL, api::Resource_Kind_KIND_INVALID,
  };
  for (uint8_t k = 0; k < std::size(kinds); k++) {
    SCOPED_TRACE(ResourceKind(k).String());
    EXPECT_EQ(ResourceKindToAPI(ResourceKind(k)), kinds[k]);
  }

  // Ephemeral is the opposite of deduplication, so these four lines also pin which feature sets
  // have it: value and structural do, root and ephemeral do not.
  EXPECT_FALSE(ResourceFeaturesToAPI(ValueCoreFeatures).ephemeral());
  EXPECT_FALSE(ResourceFeaturesToAPI(StructuralCoreFeatures).ephemeral());
  EXPECT_TRUE(ResourceFeaturesToAPI(RootCoreFeatures).ephemeral());
  EXPECT_TRUE(ResourceFeaturesToAPI(EphemeralCoreFeatures).ephemeral());
}

TEST(ValueConversionTest, TimesAndHashes) {
  // An unset time must not fail or give some other moment; it becomes the zero timestamp.
  auto never = TimeToAPI(db::Time());
  EXPECT_EQ(never.seconds(), 0);
  EXPECT_EQ(never.nanos(), 0);
  using namespace std::chrono;
  auto t = TimeToAPI(db::Time(sys_time<nanoseconds>(seconds(1700000000) + nanoseconds(123456789))));
  EXPECT_EQ(t.seconds(), 1700000000);
  EXPECT_EQ(t.nanos(), 123456789);
  // One nanosecond before the epoch separates rounding down from truncation, which would give 0
  // seconds and a negative nanosecond count.
  auto before = TimeToAPI(db::Time(sys_time<nanoseconds>(-nanoseconds(1))));
  EXPECT_EQ(before.seconds(), -1) << "nanoseconds stay within the second";
  EXPECT_EQ(before.nanos(), 999999999);

  EXPECT_EQ(HashToApi(kxhash::EmptyHash128), "");
  // One byte differs from zero, so the hash counts as set, and its 15 zero bytes must still be
  // sent: the length stays 16.
  std::array<uint8_t, 16> raw{};
  raw[0] = 0xAB;
  std::string bytes = HashToApi(kxhash::Hash128Value(raw));
  ASSERT_EQ(bytes.size(), 16u);
  // Where char is signed, byte 0xAB reads as -85 and would not equal 171, hence the cast.
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0xAB);
}

// Pairs each model flag with the getter of its wire counterpart. A new event needs a row here as
// well as a line in the conversion.
TEST(ValueConversionTest, EachNotificationEventByName) {
  using E = api::Notification::Events;
  struct Case {
    bool ResourceEvents::*flag;
    bool (E::*get)() const;
  };
  const Case cases[] = {
      {&ResourceEvents::ResourceCreated, &E::resource_created},
      {&ResourceEvents::ResourceDeleted, &E::resource_deleted},
      {&ResourceEvents::ResourceReady, &E::resource_ready},
      {&ResourceEvents::ResourceDuplicate, &E::resource_duplicate},
      {&ResourceEvents::ResourceError, &E::resource_error},
      {&ResourceEvents::InputsLocked, &E::inputs_locked},
      {&ResourceEvents::OutputsLocked, &E::outputs_locked},
      {&ResourceEvents::FieldCreated, &E::field_created},
      {&ResourceEvents::FieldGotError, &E::field_got_error},
      {&ResourceEvents::InputSet, &E::input_set},
      {&ResourceEvents::AllInputsSet, &E::all_inputs_set},
      {&ResourceEvents::OutputSet, &E::output_set},
      {&ResourceEvents::AllOutputsSet, &E::all_outputs_set},
      {&ResourceEvents::GenericOTWSet, &E::generic_otw_set},
      {&ResourceEvents::DynamicChanged, &E::dynamic_changed},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(i);
    ResourceEvents events;
    // Starts from fresh events in each round, so exactly one flag is set.
    events.*cases[i].flag = true;
    E wire = NotificationEventsToAPI(events);
    // Reads all fifteen getters for each flag set, so both a missing copy and a copy into a
    // neighbouring flag are found.
    for (size_t j = 0; j < std::size(cases); j++) EXPECT_EQ((wire.*cases[j].get)(), i == j) << j;
  }
}

// Builds a field that varies only in type and status. The resource, value and error ids are 26, 7
// and 9, all different, so a mix-up between them shows in the converted message.
FieldInfo fieldInfo(FieldType type, ValueStatus status) {
  return NewFieldInfo(FieldID("out", ResourceID(26)), type, ValueCoreFeatures, ResourceID(7),
                      status, true, true, db::Time::FromUnixMilli(1000), db::Time(), ResourceID(9),
                      std::chrono::seconds(5));
}

TEST(FieldConversionTest, FieldInfoToAPI) {
  auto f = FieldInfoToAPI(fieldInfo(FieldTypeGenericOTW, ValueStatusResolved));
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->id().resource_id(), 26u);
  EXPECT_EQ(f->id().field_name(), "out");
  EXPECT_EQ(f->type(), base::ONE_TIME_WRITABLE);
  // The features message is present even though its one checked flag is false, so presence and
  // content are tested apart.
  EXPECT_TRUE(f->has_features());
  EXPECT_FALSE(f->features().ephemeral());
  EXPECT_EQ(f->value(), 7u);
  EXPECT_EQ(f->error(), 9u);
  EXPECT_EQ(f->value_status(), api::Field_ValueStatus_RESOLVED);
  EXPECT_TRUE(f->value_is_final());

  // The type's name appears twice in the text, because the outer message names it and then quotes
  // the inner error, which names it again.
  auto unknown = FieldInfoToAPI(fieldInfo(FieldTypeUnknown, ValueStatusEmpty));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(),
            "cannot convert field type \"Unknown\": cannot convert field type \"Unknown\" to API, "
            "it's not defined");
  // The type is valid here, so the conversion gets as far as the status, whose error is passed on
  // without added context.
  auto status = FieldInfoToAPI(fieldInfo(FieldTypeInput, ValueStatus(4)));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "unknown value status: \"ValueStatus(4)\"");
}

TEST(FieldConversionTest, FieldChangeSides) {
  // A field that has just been created has no old state, and the message must show this by
  // absence, not by an empty old field.
  auto created =
      FieldChangeToAPI(FieldChange{std::nullopt, fieldInfo(FieldTypeInput, ValueStatusEmpty)});
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->has_old());
  EXPECT_TRUE(created->has_new_());

  // Only the start of the text is compared: it proves which side failed, and the inner text is
  // pinned by the test above.
  auto oldBad =
      FieldChangeToAPI(FieldChange{fieldInfo(FieldTypeUnknown, ValueStatusEmpty), std::nullopt});
  ASSERT_FALSE(oldBad);
  EXPECT_TRUE(oldBad.error().Text().starts_with(
      "failed to parse old field state info: cannot convert field type"));
  // The old side is valid, so the error can come from the new side alone.
  auto newBad = FieldChangeToAPI(FieldChange{fieldInfo(FieldTypeInput, ValueStatusEmpty),
                                             fieldInfo(FieldTypeInput, ValueStatus(3))});
  ASSERT_FALSE(newBad);
  EXPECT_EQ(newBad.error().Text(),
            "failed to parse new field state info: unknown value status: \"ValueStatus(3)\"");
}

TEST(ResourceConversionTest, ResourceInfoToAPI) {
  ResourceInfoFlags flags;
  // OutputsLocked is left false while InputsLocked is true, so swapping the two in the conversion
  // would be noticed below.
  flags.ReadyForCalculation = flags.Final = flags.InputsLocked = flags.Error = flags.Done = true;
  // The data has a zero byte in the middle, the case that a copy as a C string would cut short.
  ResourceInfo info =
      NewResourceInfo(ResourceID(26), CanonicalID(), ResourceKindRoot, ResourceType("blob", "1"),
                      RootCoreFeatures, ResourceID(3), ResourceID(4), db::Bytes{'d', 0, 'x'},
                      db::Time::FromUnixMilli(1500), db::Time(), flags);
  api::Resource r = ResourceInfoToAPI(info);
  EXPECT_EQ(r.id(), 26u);
  EXPECT_EQ(r.canonical_id(), "") << "an all-zero canonical id is sent absent";
  EXPECT_EQ(r.kind(), api::Resource_Kind_KIND_STRUCTURAL);
  EXPECT_EQ(r.type().name(), "blob");
  EXPECT_EQ(r.type().version(), "1");
  // The length is given explicitly, because a string built from the bare literal would end at the
  // zero byte.
  EXPECT_EQ(r.data(), std::string("d\0x", 3));
  EXPECT_TRUE(r.features().ephemeral());
  // The conversion does not fill in the resource's fields, so a caller that needs them has to add
  // them.
  EXPECT_EQ(r.fields_size(), 0);
  EXPECT_TRUE(r.has_errors());
  EXPECT_TRUE(r.resource_ready());
  EXPECT_TRUE(r.is_final());
  EXPECT_TRUE(r.inputs_locked());
  EXPECT_FALSE(r.outputs_locked());
  EXPECT_EQ(r.original_resource_id(), 3u);
  EXPECT_EQ(r.parent_resource_id(), 4u);
  EXPECT_EQ(r.created_time().seconds(), 1);
  // 1500 milliseconds split into 1 second and 500000000 nanoseconds.
  EXPECT_EQ(r.created_time().nanos(), 500000000);
  EXPECT_TRUE(r.has_deleted_time()) << "never deleted: present, 0 seconds";
  EXPECT_EQ(r.deleted_time().seconds(), 0);
}

api::FieldSchema wireFieldSchema(base::FieldType type, const std::string& name) {
  api::FieldSchema f;
  f.set_type(type);
  f.set_name(name);
  return f;
}

TEST(SchemaConversionTest, FieldAndResourceSchemas) {
  // The temporary message lives until the end of the whole expression, so the pointer is valid
  // during the call.
  auto in =
      FieldSchemaToModel(&*std::make_unique<api::FieldSchema>(wireFieldSchema(base::DYNAMIC, "d")));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Type(), FieldTypeDynamic);
  EXPECT_EQ(in->Name(), "d");

  // A null field schema is refused as type INVALID, while a null resource schema further down
  // gives an empty schema.
  EXPECT_EQ(
      FieldSchemaToModel(nullptr).error().Text(),
      "cannot get field type: cannot convert API \"INVALID\" to field type, it's not defined");
  // This type is accepted by the type conversion and refused by NewFieldSchema, so the error must
  // carry the "cannot parse field schema" context and not "cannot get field type".
  api::FieldSchema mtw = wireFieldSchema(base::MULTIPLE_TIMES_WRITABLE, "m");
  ASSERT_TRUE(FieldTypeToModel(base::MULTIPLE_TIMES_WRITABLE)) << "the type alone converts";
  auto refused = FieldSchemaToModel(&mtw);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with(
      "cannot parse field schema: wrong field type for a field schema"))
      << refused.error().Text();

  api::ResourceSchema rs;
  rs.mutable_type()->set_name("blob");
  rs.mutable_type()->set_version("1");
  *rs.add_fields() = wireFieldSchema(base::INPUT, "a");
  *rs.add_fields() = wireFieldSchema(base::OUTPUT, "b");
  auto model = ResourceSchemaToModel(&rs);
  ASSERT_TRUE(model);
  ASSERT_EQ(model->FieldSchemas().size(), 2u);
  EXPECT_EQ(model->FieldSchemas()[0].Name(), "a");
  EXPECT_EQ(model->FieldSchemas()[1].Type(), FieldTypeOutput);
  EXPECT_TRUE(ResourceSchemaToModel(nullptr)->FieldSchemas().empty());

  *rs.add_fields() = mtw;
  // The third field is bad after two good ones; the whole schema fails, and the error names its
  // type as "blob:1".
  auto bad = ResourceSchemaToModel(&rs);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with(
      "cannot parse resource schema for \"blob:1\": cannot parse field schema"));
}

TEST(SchemaConversionTest, LaterSchemaOfATypeWins) {
  ::google::protobuf::RepeatedPtrField<api::ResourceSchema> list;
  // Both schemas have the same type and differ in the name of their field, which tells afterwards
  // which one was kept.
  for (const char* name : {"first", "second"}) {
    api::ResourceSchema* s = list.Add();
    s->mutable_type()->set_name("blob");
    s->mutable_type()->set_version("1");
    *s->add_fields() = wireFieldSchema(base::INPUT, name);
  }
  api::ResourceSchema* other = list.Add();
  other->mutable_type()->set_name("other");
  auto m = ResourceSchemasToModel(list);
  ASSERT_TRUE(m);
  // Three schemas give two entries, since the two for "blob:1" share a key.
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at(ResourceType("blob", "1")).FieldSchemas().at(0).Name(), "second");
  // The type was sent without a version, so its key has an empty one, and its schema has no
  // fields.
  EXPECT_TRUE(m->at(ResourceType("other", "")).FieldSchemas().empty());

  *other->add_fields() = wireFieldSchema(base::INVALID, "x");
  // The pointer refers to the element inside the list, so the field added through it is part of
  // this second conversion. The error ends the type in a bare colon because the version is empty.
  auto bad = ResourceSchemasToModel(list);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("cannot parse resource schema for \"other:\""));
}

TEST(SchemaConversionTest, TypesAndFeatures) {
  EXPECT_EQ(ResourceTypeToModel(nullptr), ResourceType());
  // A trip to the wire and back must keep both name and version.
  base::ResourceType t = ResourceTypeToAPI(ResourceType("blob", "2"));
  EXPECT_EQ(ResourceTypeToModel(&t), ResourceType("blob", "2"));

  api::ResourceAPIFeature f;
  // The three strings differ from one another, so a conversion that swaps two of them fails the
  // checks below.
  f.set_controller_type("ctl");
  f.set_feature_name("upload");
  f.set_endpoint("/up");
  *f.mutable_resource_type() = t;
  ResourceAPIFeature m = ResourceAPIFeatureToModel(&f);
  EXPECT_EQ(m.Name, "upload");
  EXPECT_EQ(m.ResourceType, ResourceType("blob", "2"));
  EXPECT_EQ(m.Endpoint, "/up");
  EXPECT_EQ(m.Controller.String(), "ctl");
  // A null message gives an empty feature, not an error.
  ResourceAPIFeature zero = ResourceAPIFeatureToModel(nullptr);
  EXPECT_EQ(zero.Name, "");
  EXPECT_EQ(zero.ResourceType, ResourceType());
}

TEST(FilterConversionTest, ResourcePartOfAFilterMessage) {
  // The change to be matched: resource 5 of type "x", version "7", has been created.
  ResourceChangeSummary ofX;
  ofX.ResourceType = ResourceType("x", "7");
  ofX.ResourceID = ResourceID(5);
  ofX.ResourceCreated = true;

  rtypes::NotificationFilter anyX;
  anyX.mutable_resource_type()->set_name("x");
  anyX.mutable_resource_type()->set_version("*");
  anyX.mutable_event_filter()->set_all(true);
  NotificationFilter byType = NotificationFilterToModel(anyX);
  EXPECT_TRUE(byType.IsTypeFilter());
  EXPECT_EQ(byType.ResourceType(), ResourceType("x", "*"));
  EXPECT_TRUE(byType.Accept(ofX)) << "version \"*\" accepts every version";

  // Neither a type nor an id is set here, which must not be taken as a filter for every resource,
  // although all events are selected.
  rtypes::NotificationFilter none;
  none.mutable_event_filter()->set_all(true);
  NotificationFilter byID = NotificationFilterToModel(none);
  EXPECT_TRUE(byID.IsIDFilter());
  EXPECT_EQ(byID.ResourceID(), ResourceID());
  EXPECT_FALSE(byID.Accept(ofX)) << "a filter for resource 0 matches nothing";

  // The same message with an id equal to the changed resource now accepts the change, so the
  // refusal above came from the id and not from the events.
  none.set_resource_id(5);
  EXPECT_TRUE(NotificationFilterToModel(none).Accept(ofX));
}

TEST(FilterConversionTest, PayloadMark) {
  rtypes::NotificationFilter f;
  f.set_resource_id(1);
  EXPECT_FALSE(NotificationFilterToModel(f).HasPayload());
  // Merely calling mutable_payload() makes the message present, so this separates presence from
  // having values.
  f.mutable_payload();
  EXPECT_FALSE(NotificationFilterToModel(f).HasPayload()) << "a payload without values";
  (*f.mutable_payload()->mutable_values())["k"] = "v";
  EXPECT_TRUE(NotificationFilterToModel(f).HasPayload());
}

// The counterpart of EachNotificationEventByName for the direction from wire to model, with one
// more row for the flag that selects all events.
TEST(FilterConversionTest, EachEventFlagAsSent) {
  using EF = rtypes::NotificationFilter::EventFilter;
  struct Case {
    void (EF::*set)(bool);
    bool EventFilter::*flag;
  };
  const Case cases[] = {
      {&EF::set_all, &EventFilter::All},
      {&EF::set_resource_created, &EventFilter::ResourceCreated},
      {&EF::set_resource_deleted, &EventFilter::ResourceDeleted},
      {&EF::set_resource_ready, &EventFilter::ResourceReady},
      {&EF::set_resource_duplicate, &EventFilter::ResourceDuplicate},
      {&EF::set_resource_error, &EventFilter::ResourceError},
      {&EF::set_inputs_locked, &EventFilter::InputsLocked},
      {&EF::set_outputs_locked, &EventFilter::OutputsLocked},
      {&EF::set_field_created, &EventFilter::FieldCreated},
      {&EF::set_field_got_error, &EventFilter::FieldGotError},
      {&EF::set_input_set, &EventFilter::InputSet},
      {&EF::set_all_inputs_set, &EventFilter::AllInputsSet},
      {&EF::set_output_set, &EventFilter::OutputSet},
      {&EF::set_all_outputs_set, &EventFilter::AllOutputsSet},
      {&EF::set_generic_otw_set, &EventFilter::GenericOTWSet},
      {&EF::set_dynamic_changed, &EventFilter::DynamicChanged},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(i);
    EF wire;
    (wire.*cases[i].set)(true);
    // Every other flag is sent as an explicit false, as the client does.
    for (size_t j = 0; j < std::size(cases); j++) {
      // An explicit false must read the same as a flag that was not sent.
      if (j != i) (wire.*cases[j].set)(false);
    }
    EventFilter want;
    want.*cases[i].flag = true;
    // Compares whole filters, so a second flag set by mistake fails the test too.
    EXPECT_EQ(EventFilterToModel(&wire), want);
  }
  EXPECT_EQ(EventFilterToModel(nullptr), EventFilter());
  rtypes::NotificationFilter noEvents;
  noEvents.set_resource_id(1);
  // The resource id is valid, so the error can only be about the missing events.
  EXPECT_EQ(NotificationFilterToModel(noEvents).Validate().Text(),
            "at least one of event filtration options is required")
      << "an absent event filter selects nothing, and conversion does not validate";
}

TEST(FilterConversionTest, Payloads) {
  auto empty = FilterPayloadToAPI(FilterPayload());
  EXPECT_TRUE(empty.values().empty());
  // An absent map and a present but empty one must both give a message without values.
  EXPECT_TRUE(FilterPayloadToAPI(FilterPayload(FilterPayload::Map{})).values().empty());
  // The value ends in a zero byte, so its two bytes survive the trip only if they are copied by
  // length.
  auto wire = FilterPayloadToAPI(FilterPayload(FilterPayload::Map{{"k", {'v', 0}}}));
  EXPECT_EQ(wire.values().at("k"), std::string("v\0", 2));

  EXPECT_FALSE(FilterPayloadToModel(nullptr).Entries());
  // The message made from an absent payload must come back as absent, not as a payload with an
  // empty map.
  EXPECT_FALSE(FilterPayloadToModel(&empty).Entries());
  FilterPayload back = FilterPayloadToModel(&wire);
  ASSERT_TRUE(back.Entries());
  EXPECT_EQ(back.Get("k"), (db::Bytes{'v', 0}));
}

TEST(FilterConversionTest, ResourceIDFilterOnlyForOneResource) {
  rtypes::NotificationFilter out;
  ResourceIDFilterToAPI(ResourceFilterOf(ResourceID(26)), &out);
  // Checks which choice of the oneof is set, because an id of 0 could not be told from an unset
  // one by its value.
  EXPECT_EQ(out.resource_filter_case(), rtypes::NotificationFilter::kResourceId);
  EXPECT_EQ(out.resource_id(), 26u);

  // The function returns nothing and reports misuse by throwing, so the test has to catch the
  // fault.
  try {
    ResourceIDFilterToAPI(NewResourceTypeFilter("x", "1"), &out);
    // Reached only if no exception was thrown; without this line the test would pass silently in
    // that case.
    ADD_FAILURE() << "no fault";
  } catch (const kxerr::Fault& f) {
    EXPECT_EQ(f.error().Text(), "can't convert resource type filter: wrong filter mode \"ByType\"");
  }
}

}  // namespace
}  // namespace orvane::model::convert
