/*
 * Checks how wire messages become views and how the views answer once built. The first tests pass
 * protobuf messages from wireField and wireResource through newResourceFromAPI and
 * newFieldFromAPI, and compare the results or the error texts. The later ones fill ResourceInfo by
 * hand, with the helpers value and structural, so no wire conversion takes part. In the last test
 * FakeRead takes the place of the transaction and logs its calls, which shows what ReadValue asks
 * for and in which order.
 */
#include "qxapi/qxapi/resource_view.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapi/test_support.h"
#include "qxapi/qxapi/tx_read.h"
#include "qxapi/qxapi/wire.h"

namespace orvane::qxapi {
namespace {

namespace api = ::Velmorin::QX::API;
namespace base = ::Velmorin::QX::Base;
using testing::FaultText;

// The defaults give a field that points to nothing. No argument is checked, so tests can pass a
// zero resource id, an unnamed type or an invalid status for the converters to refuse.
api::Field wireField(uint64_t rid, const std::string& name, base::FieldType type,
                     uint64_t value = 0, uint64_t error = 0,
                     api::Field_ValueStatus status = api::Field_ValueStatus_EMPTY) {
  api::Field f;
  f.mutable_id()->set_resource_id(rid);
  f.mutable_id()->set_field_name(name);
  f.set_type(type);
  f.set_value(value);
  f.set_error(error);
  f.set_value_status(status);
  return f;
}

api::Resource wireResource(uint64_t id,
                           api::Resource_Kind kind = api::Resource_Kind_KIND_STRUCTURAL) {
  api::Resource r;
  r.set_id(id);
  r.set_kind(kind);
  r.mutable_type()->set_name("blob");
  r.mutable_type()->set_version("1");
  return r;
}

TEST(ResourceFromAPITest, Refusals) {
  const std::string head = "cannot convert resource proto to qxapi: ";
  struct Case {
    std::string name;
    std::function<void(api::Resource&)> edit;
    std::string text;
  };
  // The unnamed enum cases cast the number 9 to a kind and to a field type; the message keeps it
  // and the error prints the bare number. The canonical id case is one byte short, 15 against 16.
  const Case cases[] = {
      {"zero id", [](api::Resource& r) { r.set_id(0); },
       head + "wrong resource ID received from platform: resource ID '0x0' can't be equal to zero"},
      {"invalid kind", [](api::Resource& r) { r.set_kind(api::Resource_Kind_KIND_INVALID); },
       head + "cannot convert resource kind of \"NG:0x1\": wrong resource kind '0'"},
      {"unknown kind", [](api::Resource& r) { r.set_kind(static_cast<api::Resource_Kind>(9)); },
       head + "cannot convert resource kind of \"NG:0x1\": wrong resource kind '9'"},
      {"short canonical id", [](api::Resource& r) { r.set_canonical_id(std::string(15, 'c')); },
       head + "cannot receive canonicalID for resource \"NG:0x1\": " +
           "convert to CanonicalID: can't create new Hash128Value. Slice's len: 15, expected len: "
           "16: " +
           "convert to CanonicalID: can't create new Hash128Value. Slice's len: 15, expected len: "
           "16"},
      {"multiple-times writable field",
       [](api::Resource& r) { *r.add_fields() = wireField(1, "m", base::MULTIPLE_TIMES_WRITABLE); },
       head + "unknown field type: MULTIPLE_TIMES_WRITABLE"},
      {"invalid field type",
       [](api::Resource& r) { *r.add_fields() = wireField(1, "x", base::INVALID); },
       head + "unknown field type: INVALID"},
      {"unnamed field type",
       [](api::Resource& r) {
         *r.add_fields() = wireField(1, "x", static_cast<base::FieldType>(9));
       },
       head + "unknown field type: 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::Resource r = wireResource(1);
    *r.add_fields() = wireField(1, "in", base::INPUT);
    // The edit runs after a valid input field was added, so the field cases append a second, bad
    // one: a single bad field refuses the whole resource.
    c.edit(r);
    auto info = newResourceFromAPI(&r, true);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().Text(), c.text);
  }

  // A null message is refused with the same text as an id of 0. The index below ties this check to
  // that case being first in the table.
  auto absent = newResourceFromAPI(nullptr, false);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Text(), cases[0].text);
}

TEST(ResourceFromAPITest, InvalidValueStatusNamesTheField) {
  api::Resource r = wireResource(1);
  *r.add_fields() = wireField(1, "in", base::INPUT, 0, 0, api::Field_ValueStatus_INVALID);
  auto info = newResourceFromAPI(&r, true);
  ASSERT_FALSE(info);
  std::string_view text = info.error().Text();
  // The field id appears in protobuf's text form, whose exact spacing is not a stable format, so
  // the start, the field name and the end are checked instead of the whole text.
  EXPECT_TRUE(
      text.starts_with("cannot convert resource proto to qxapi: cannot convert apiField id {"))
      << text;
  EXPECT_NE(text.find("field_name: \"in\""), std::string_view::npos) << text;
  EXPECT_TRUE(text.ends_with(": wrong value status '\"INVALID\"'")) << text;
}

TEST(ResourceFromAPITest, BuildsTheView) {
  api::Resource r = wireResource(26, api::Resource_Kind_KIND_STRUCTURAL);
  r.set_canonical_id(std::string(16, '\x01'));
  r.mutable_features()->set_ephemeral(true);
  r.set_original_resource_id(3);
  r.set_parent_resource_id(4);
  r.set_inputs_locked(true);
  r.set_resource_ready(true);
  r.mutable_created_time()->set_seconds(1700000000);
  r.mutable_created_time()->set_nanos(5);
  r.mutable_deleted_time();  // present, 0 seconds and 0 nanoseconds: never deleted
  *r.add_fields() = wireField(26, "in", base::INPUT, 7, 0, api::Field_ValueStatus_RESOLVED);
  *r.add_fields() = wireField(26, "out", base::OUTPUT, 0, 0, api::Field_ValueStatus_ASSIGNED);
  *r.add_fields() =
      wireField(26, "otw", base::ONE_TIME_WRITABLE, 0, 9, api::Field_ValueStatus_EMPTY);
  *r.add_fields() = wireField(26, "dyn", base::DYNAMIC);
  *r.add_fields() = wireField(26, "svc", base::SERVICE);

  auto info = newResourceFromAPI(&r, true);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->ID, ResourceID(26));
  EXPECT_EQ(info->Kind, ResourceKindStructural);
  EXPECT_EQ(info->Type, (ResourceType{"blob", "1"}));
  EXPECT_TRUE(info->Features.Ephemeral);
  EXPECT_EQ(info->CanonicalID.ToBinary(), std::string(16, '\x01'));
  EXPECT_EQ(info->OriginalResourceID, ResourceID(3));
  EXPECT_EQ(info->ParentResourceID, ResourceID(4));
  EXPECT_TRUE(info->IsDuplicate());
  EXPECT_TRUE(info->InputsLocked);
  EXPECT_FALSE(info->OutputsLocked);
  EXPECT_TRUE(info->ResourceReady);
  EXPECT_TRUE(info->AllFieldsLoaded);
  EXPECT_FALSE(info->Data) << "empty data arrives absent";
  EXPECT_EQ(info->CreatedTime.time_since_epoch(),
            std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5));
  EXPECT_TRUE(IsZeroTime(info->DeletedTime));
  EXPECT_FALSE(info->IsDeleted());
  // The test sets no error flag on the message; the mark comes from error 9 in the field otw.
  EXPECT_TRUE(info->HasErrors) << "a field holding an error marks the resource";

  const std::pair<const FieldMap*, std::string> typed[] = {
      {&info->Inputs, "in"},
      {&info->Outputs, "out"},
      {&info->OneTimeWritables, "otw"},
      {&info->DynamicFields, "dyn"},
      {&info->ServiceFields, "svc"},
  };
  EXPECT_EQ(info->Fields.size(), 5u);
  for (const auto& [m, name] : typed) {
    SCOPED_TRACE(name);
    // Five fields went in, one of each type, so a size of 1 in each typed map shows that none
    // landed in two of them. It is an ASSERT because at(name) would throw on a missing name.
    ASSERT_EQ(m->size(), 1u);
    EXPECT_EQ(m->at(name).get(), info->Fields.at(name).get()) << "one object in both maps";
  }
  // The wire numbers these states one higher, so a converter that copied the number unchanged
  // would fail here.
  EXPECT_EQ(info->Inputs.at("in")->ValueStatus, ValueStatusResolved);
  EXPECT_EQ(info->Inputs.at("in")->Value, ResourceID(7));
  EXPECT_EQ(info->Outputs.at("out")->ValueStatus, ValueStatusAssigned);
  EXPECT_EQ(info->OneTimeWritables.at("otw")->ValueStatus, ValueStatusEmpty);
  EXPECT_EQ(info->OneTimeWritables.at("otw")->Error, ResourceID(9));
}

TEST(ResourceFromAPITest, KindsAndEmptyIdentities) {
  api::Resource v = wireResource(2, api::Resource_Kind_KIND_VALUE);
  v.set_data("x");
  auto info = newResourceFromAPI(&v, false);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Kind, ResourceKindValue);
  EXPECT_EQ(info->CanonicalID, CanonicalID());
  EXPECT_EQ(info->Data, "x");
  EXPECT_TRUE(IsZeroTime(info->CreatedTime)) << "an absent time is the zero time";
  EXPECT_FALSE(info->HasErrors);
}

TEST(FieldFromAPITest, ChecksInOrder) {
  struct Case {
    std::string name;
    api::Field f;
    std::string text;
  };
  const std::string head = "cannot convert field proto to field qxapi: ";
  // Some cases are wrong in several ways, so the text shows which check comes first. The first has
  // a bad type, an invalid status and resource 0, and reports the type. The invalid status with
  // resource 0 reports the status. The id is reported once type and status are good.
  const Case cases[] = {
      {"multiple-times writable",
       wireField(0, "m", base::MULTIPLE_TIMES_WRITABLE, 0, 0, api::Field_ValueStatus_INVALID),
       head + "unknown field type \"MULTIPLE_TIMES_WRITABLE\""},
      {"unnamed type", wireField(1, "m", static_cast<base::FieldType>(8)),
       head + "unknown field type \"8\""},
      {"invalid status", wireField(0, "in", base::INPUT, 0, 0, api::Field_ValueStatus_INVALID),
       head + "wrong value status '\"INVALID\"'"},
      {"unnamed status",
       wireField(1, "in", base::INPUT, 0, 0, static_cast<api::Field_ValueStatus>(7)),
       head + "wrong value status '\"7\"'"},
      {"zero resource", wireField(0, "in", base::INPUT),
       head + "cannot convert ResourceInfo id: resource ID '0x0' can't be equal to zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = newFieldFromAPI(c.f);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Text(), c.text);
  }

  api::Field w = wireField(5, "in", base::DYNAMIC, 7, 8, api::Field_ValueStatus_RESOLVED);
  w.set_value_is_final(true);
  w.mutable_features()->set_ephemeral(true);
  auto f = newFieldFromAPI(w);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->ID, NewFieldID(ResourceID(5), "in"));
  EXPECT_EQ(f->Type, FieldTypeDynamic);
  EXPECT_EQ(f->ValueStatus, ValueStatusResolved);
  EXPECT_TRUE(f->IsFinal);
  EXPECT_TRUE(f->Features.Ephemeral);
  EXPECT_EQ(f->String(), "Field:ID=\"NG:0x5/in\",Type=\"DYNAMIC\",Val=\"NG:0x7\",Err=\"NG:0x8\"");
  EXPECT_EQ(FieldValue().String(), "FieldValue:Val=NotSet,Err=NotSet");
}

// The status defaults to resolved even when both identifiers are 0, so value(0) is resolved yet
// not set: IsSet looks at the identifiers, not at the status.
FieldValuePtr value(uint64_t v, uint64_t err = 0, ValueStatus status = ValueStatusResolved) {
  return std::make_shared<const FieldValue>(
      FieldValue{status, ResourceID(v), ResourceID(err), false});
}

// Id 26 is 0x1A, the form seen in the expected texts. All the field maps start empty, whatever
// loaded says, so a test adds the fields it needs.
ResourceInfo structural(bool loaded) {
  ResourceInfo info;
  info.ID = ResourceID(26);
  info.Type = {"blob", "1"};
  info.Kind = ResourceKindStructural;
  info.AllFieldsLoaded = loaded;
  return info;
}

TEST(ResourceViewTest, AllSetPredicates) {
  struct Case {
    std::string name;
    bool loaded, locked;
    std::vector<FieldValuePtr> inputs;
    bool set, valued,
        assigned;  // AreAllInputsSet, AreAllInputsValue, and the outputs' assigned form
  };
  // The cases without fields isolate the flags: an empty map passes the per-field test, so "not
  // loaded" and "not locked" fail by their flag alone. Error 3 counts as set but not as a value.
  // An assigned field with neither value nor error passes only AreAllOutputsAssigned.
  const Case cases[] = {
      {"no inputs", true, true, {}, true, true, true},
      {"not loaded", false, true, {}, false, false, false},
      {"not locked", true, false, {}, false, false, false},
      {"values", true, true, {value(1), value(2)}, true, true, true},
      {"an error", true, true, {value(1), value(0, 3)}, true, false, true},
      {"assigned", true, true, {value(0, 0, ValueStatusAssigned)}, false, false, true},
      {"empty", true, true, {value(1), value(0, 0, ValueStatusEmpty)}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceInfo info = structural(c.loaded);
    info.InputsLocked = info.OutputsLocked = c.locked;
    for (size_t i = 0; i < c.inputs.size(); i++) {
      info.Inputs["i" + std::to_string(i)] = c.inputs[i];
      info.Outputs["o" + std::to_string(i)] = c.inputs[i];
    }
    EXPECT_EQ(info.AreAllInputsSet(), c.set);
    EXPECT_EQ(info.AreAllInputsValue(), c.valued);
    EXPECT_EQ(info.AreAllOutputsSet(), c.set);
    EXPECT_EQ(info.AreAllOutputsAssigned(), c.assigned);
  }
}

TEST(ResourceViewTest, LookupsAndTheirMissingFieldErrors) {
  ResourceInfo info = structural(true);
  // Both maps share one object, and the pointer comparisons below rely on it. Error 5 sits in the
  // field while info.HasErrors stays false, so the view's HasErrors can find it only by scanning
  // the inputs.
  info.Inputs["in"] = info.Fields["in"] = value(1, 5);
  info.OneTimeWritables["resourceError"] = info.Fields["resourceError"] = value(0);
  // Of these three names, prefix "p" must match "p/x" alone: "p" has nothing after the prefix, and
  // "px/y" goes on with another letter.
  info.DynamicFields["p/x"] = value(0);
  info.DynamicFields["p"] = value(0);
  info.DynamicFields["px/y"] = value(0);
  auto s = NewStructuralResource(info);
  ASSERT_TRUE(s);

  EXPECT_EQ(s->GetInput("in")->get(), info.Inputs.at("in").get());
  EXPECT_EQ(s->GetField("in")->get(), info.Inputs.at("in").get());
  EXPECT_EQ(*s->GetErrorID(), ResourceID()) << "the error field exists but holds no error";
  EXPECT_TRUE(s->HasErrors()) << "an input holds an error";
  EXPECT_TRUE(s->HasInput("in"));
  EXPECT_EQ(s->StringShort(), "'NG:0x1A' (blob:1)");

  auto missing = s->GetOutput("in");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "resource 'NG:0x1A' (blob:1) does not have field \"in\"");
  EXPECT_TRUE(kxerr::Is(missing.error(), ErrFieldNotExists));
  auto optional = s->GetFieldOptional("in");
  ASSERT_TRUE(optional) << "outputs only, and the fields were loaded: no error";
  // The result succeeds but carries a null pointer, so a caller has to test both before using the
  // field.
  EXPECT_FALSE(*optional);

  auto dyn = s->DynamicsWithPrefix("p");
  ASSERT_TRUE(dyn);
  EXPECT_EQ(*dyn, std::vector<std::string>{"p/x"});

  ResourceInfo bare = structural(false);
  auto n = NewStructuralResource(bare);
  ASSERT_TRUE(n);
  // The view holds no such name, yet the error is not ErrFieldNotExists: with AllFieldsLoaded
  // false, a miss proves nothing about the server.
  auto notLoaded = n->GetInput("in");
  ASSERT_FALSE(notLoaded);
  EXPECT_EQ(
      notLoaded.error().Text(),
      "cannot get field in value: resource 'NG:0x1A' (blob:1) fields were not loaded from server");
  EXPECT_TRUE(kxerr::Is(notLoaded.error(), ErrFieldsNotLoaded));
  EXPECT_TRUE(kxerr::Is(n->GetErrorID().error(), ErrFieldsNotLoaded));
  EXPECT_TRUE(kxerr::Is(n->GetFieldOptional("out").error(), ErrFieldsNotLoaded));
  EXPECT_EQ(n->DynamicsWithPrefix("p").error().Text(),
            "cannot get dynamic fields list: resource 'NG:0x1A' (blob:1) fields were not loaded "
            "from server");
  // No failure here, unlike the lookups: the flag is unset and unloaded inputs are not searched.
  EXPECT_FALSE(n->HasErrors());
  EXPECT_EQ(FaultText([&] { (void)n->HasInput("in"); }),
            "cannot check field in existence: resource 'NG:0x1A' (blob:1) fields were not loaded "
            "from server");

  ResourceInfo noErrorField = structural(true);
  auto e = NewStructuralResource(noErrorField);
  // With loaded fields, an absent resourceError is an error, while the present but empty one above
  // gave id 0.
  EXPECT_TRUE(kxerr::Is(e->GetErrorID().error(), ErrFieldNotExists));
}

TEST(ResourceViewTest, KindChecks) {
  ResourceInfo v = structural(false);
  v.Kind = ResourceKindValue;
  v.Data = "d";
  auto wrong = NewStructuralResource(v);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(),
            "wrong resource kind 'Value': resource 'NG:0x1A' (blob:1) is not structural");
  EXPECT_TRUE(kxerr::Is(wrong.error(), ErrPermanent));
  // The view is a temporary and Data returns a reference into it, good only for this comparison.
  EXPECT_EQ(v.AsValue().Data(), "d");
  EXPECT_EQ(FaultText([&] { (void)v.AsStruct(); }),
            "resource \"'NG:0x1A' (blob:1)\" is not a structural resource");

  ResourceInfo s = structural(false);
  // Kind 7 is neither structural nor value, which shows that NewValueResource tests for equality
  // with the value kind instead of just turning structural resources away.
  s.Kind = ResourceKind(7);
  auto notValue = NewValueResource(s);
  ASSERT_FALSE(notValue);
  EXPECT_EQ(notValue.error().Text(),
            "wrong resource kind 'ResourceKind(7)': resource 'NG:0x1A' (blob:1) is not a value");
  EXPECT_TRUE(kxerr::Is(notValue.error(), ErrPermanent));
  EXPECT_EQ(FaultText([&] { (void)s.AsValue(); }),
            "resource \"'NG:0x1A' (blob:1)\" is not a value resource");
  EXPECT_FALSE(structural(false).AsStruct().HasData()) << "no data was ever set";
}

// A transaction that answers reads from two fixed tables.
class FakeRead final : public IResourceRead {
 public:
  // Filled by GetError and GetResource alone, in call order; an entry ending in "fields" means
  // loadFields was true.
  std::vector<std::string> calls;

  kxerr::Error GetError(ResourceID id) override {
    calls.push_back("GetError " + id.String());
    return kxerr::New("stored failure");
  }
  kx::Result<ResourceInfo> GetResource(ResourceID id, bool loadFields) override {
    calls.push_back("GetResource " + id.String() + (loadFields ? " fields" : ""));
    ResourceInfo info = structural(loadFields);
    info.ID = id;
    return info;
  }
  // ReadValue needs none of the methods from here on: the reads fail, the listing yields nothing,
  // existence is false, and none of them adds to calls.
  kx::Result<RootResource> GetRoot(ResourceID, bool) override {
    return kx::Err(kxerr::New("unused"));
  }
  kx::Result<StructuralResource> GetSingleton(const ResourceType&,
                                              const GetSingletonOptions&) override {
    return kx::Err(kxerr::New("unused"));
  }
  kx::Result<StructuralResource> GetStruct(ResourceID, bool) override {
    return kx::Err(kxerr::New("unused"));
  }
  kx::Result<ValueResource> GetValue(ResourceID) override { return kx::Err(kxerr::New("unused")); }
  kx::Result<ResourceID> GetValueID(const ResourceType&, const std::string&) override {
    return kx::Err(kxerr::New("unused"));
  }
  ResourceInfoSeq ListResourcesByType(const ResourceType&,
                                      const ListResourcesByTypeOptions&) override {
    return [](const auto&) {};
  }
  kx::Result<bool> ResourceExists(ResourceID) override { return false; }
};

TEST(ReadValueTest, ReadsWhatTheFieldPointsTo) {
  FakeRead tx;
  // With value 7 and error 9 both set the error wins: GetError is asked for 9 and resource 7 is
  // not read for this field, as the log checked below shows.
  auto both = ReadValue(value(7, 9), tx, true);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Text(), "stored failure");

  auto read = ReadValue(value(7), tx, true);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->ID, ResourceID(7));
  EXPECT_TRUE(read->AllFieldsLoaded);
  EXPECT_EQ(tx.calls, (std::vector<std::string>{"GetError NG:0x9", "GetResource NG:0x7 fields"}));

  EXPECT_EQ(ReadValue(value(0, 0, ValueStatusAssigned), tx, false).error(), ErrFieldIsEmpty);
  EXPECT_EQ(ReadValue(nullptr, tx, false).error().Text(), "field is nil");
  // Still the two calls from before: the empty field and the null one were both answered without
  // touching the transaction.
  EXPECT_EQ(tx.calls.size(), 2u);
}

}  // namespace
}  // namespace orvane::qxapi
