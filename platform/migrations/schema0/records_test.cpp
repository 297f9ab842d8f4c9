/*
 * Checks the frozen schema 0 types against the current model, which serves as the reference for
 * bytes, texts and answers. Most tests build the same value in both models, encode each through
 * Encode or EncodeCurrent and compare the results; a few also pin literal bytes, so that both
 * models drifting together would still be noticed. The exception is the value status, whose
 * numbers mean different things to the two models. Calls that stop on misuse are run through
 * StopText, which turns the fault into text to compare.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/migrations/schema0/events.h"
#include "platform/migrations/schema0/filter.h"
#include "platform/migrations/schema0/keys.h"
#include "platform/migrations/schema0/kinds.h"
#include "platform/migrations/schema0/notification.h"
#include "platform/migrations/schema0/txinfo.h"
#include "platform/model/event_kinds.h"
#include "platform/model/field_info.h"
#include "platform/model/field_state.h"
#include "platform/model/filters.h"
#include "platform/model/identities.h"
#include "platform/model/indexes.h"
#include "platform/model/listeners.h"
#include "platform/model/notifications.h"
#include "platform/model/resource_state.h"
#include "platform/model/sequence.h"
#include "platform/model/system_events.h"

namespace orvane::migrations::schema0 {
namespace {

// Gives MarshalTo a buffer of exactly Size() bytes and expects all of it to be used. This tests
// that Size and MarshalTo agree for each value passed through here.
template <class T>
db::Bytes Encode(const T& v) {
  db::Bytes b(v.Size());
  db::MarshalResult r = v.MarshalTo(b);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, b.size());
  return b;
}

// Encodes through the general db::MarshalField instead of the type's own methods. A failure is
// recorded and yields empty bytes, so the caller's comparison goes on without reading a missing
// result.
template <class T>
db::Bytes EncodeCurrent(const T& v) {
  auto b = db::MarshalField(v);
  EXPECT_TRUE(b.has_value()) << b.error().Text();
  return b ? *b : db::Bytes();
}

// The message of the stop that fn ends with; empty when it returns.
std::string StopText(const std::function<void()>& fn) {
  // Only kxerr::Fault is caught; an exception of another type leaves the helper and fails the
  // test.
  try {
    fn();
  } catch (const kxerr::Fault& f) {
    return f.what();
  }
  return "";
}

// Makes a 16-byte ID that is zero except at its two ends. The first byte matters for topological
// IDs: the tests use 0x01 and 0x05 where a resource ID is wanted and 0x04 for a field.
std::array<uint8_t, 16> Bytes16(uint8_t first, uint8_t last) {
  std::array<uint8_t, 16> b{};
  b[0] = first;
  b[15] = last;
  return b;
}

// Every frozen key and record encodes to the bytes of the current one with
// the same fields, and prints the same text.
TEST(FrozenRecordsTest, KeysEncodeAndPrintLikeTheCurrentOnes) {
  // The second number has its top bit set and a small low byte, so a wrong byte order or a lost
  // high bit shows in the encoded key.
  const ResourceID r(0x1F), t(0x800000000000002AULL);
  const model::ResourceID cr(0x1F), ct(0x800000000000002AULL);
  const FieldID f("in", r), g("out", t);
  const model::FieldID cf("in", cr), cg("out", ct);
  const CanonicalID cid(Bytes16(0xAB, 0x01));
  const model::CanonicalID ccid(Bytes16(0xAB, 0x01));
  const TopologicalID rtid(Bytes16(0x05, 0x02)), ftid(Bytes16(0x04, 0x03));
  const model::TopologicalID crtid(Bytes16(0x05, 0x02)), cftid(Bytes16(0x04, 0x03));

  // Holds results rather than keys, because the keys are of many unrelated types and could not
  // share one table.
  struct Case {
    std::string name;
    db::Bytes frozen;
    db::Bytes current;
    std::string frozen_text;
    std::string current_text;
  };
  // Encodes at once, while the table is being built, so a failure inside Encode is reported
  // without the row's name; that is added only in the loop below.
  auto k = [](const std::string& name, const auto& frozen, const auto& current) {
    return Case{name, Encode(frozen), EncodeCurrent(current), frozen.String(), current.String()};
  };
  const Case cases[] = {
      k("resource listener", f.ResourceListener(t), model::ResourceListener(cf, ct)),
      k("field listener", f.FieldListener(g), model::FieldListener(cf, cg)),
      k("CID listener", f.CIDListener(cid), model::FieldCIDListener(cf, ccid)),
      k("original listener", r.OriginalListener(t), model::OriginalListener(cr, ct)),
      k("TID counter", rtid.RefCounter(), model::TIDRefCounter(crtid)),
      k("pair counter prefix", t.RefCounterPrefix(), model::ResourceRefCounterByResourcePrefix(ct)),
      k("ref counter", t.RefCounter(), model::ResourceRefCounter(ct)),
      k("resource state key", t.StateKey(), model::ResourceStateKey(ct)),
      k("field state key", g.StateKey(), model::FieldStateKey(cg)),
      k("field state prefix", t.FieldStatePrefix(), model::FieldStateKeyPrefix(ct)),
      k("sequence key", EventIDSequenceKey, model::EventIDSequenceKey),
      k("queue prefix", SubscriptionID(0x1F).NotificationKeyPrefix(),
        model::NotificationKeyPrefix(model::SubscriptionID(0x1F))),
      k("queue key", SubscriptionID(0x1F).NotificationID(3).Key(),
        model::NotificationKey(model::NotificationID(model::SubscriptionID(0x1F), 3))),
      k("CID index key", cid.ToOriginalsIndex().Key(), ccid.ToOriginalsIndex().Key()),
      k("AID key", ftid.ToAlternativeIdKey(), cftid.ToAlternativeIdKey()),
      k("parent key", ftid.ToParentKey(), cftid.ToParentKey()),
      k("inputs key", rtid.ToInputsKey(), crtid.ToInputsKey()),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bytes and text are compared separately, as a key could be stored correctly and still print
    // differently.
    EXPECT_EQ(c.frozen, c.current);
    EXPECT_EQ(c.frozen_text, c.current_text);
  }

  // Prefixes, and the layouts the tables are scanned by.
  EXPECT_EQ(r.ResourceListenersPrefix(), model::ResourceListenersPrefix(cr));
  EXPECT_EQ(r.OriginalListenersPrefix(), model::OriginalListenersPrefix(cr));
  EXPECT_EQ(f.FieldListenersPrefix(), model::FieldListenersPrefix(cf));
  EXPECT_EQ(cid.FieldListenersPrefix(), model::CIDListenersPrefix(ccid));
  // Two table bytes, 0x02 and 0x01, then the target's eight bytes with the highest first. The
  // listener is not part of the prefix, so one scan finds all listeners of a target.
  EXPECT_EQ(f.ResourceListener(t).Prefix(), (db::Bytes{0x02, 0x01, 0x80, 0, 0, 0, 0, 0, 0, 0x2A}));
  // The target comes first here too, although the call starts from the listener: table, then
  // 0x800000000000002A, then 0x1F, 18 bytes in all.
  EXPECT_EQ(Encode(r.OriginalListener(t)),
            (db::Bytes{0x06, 0x01, 0x80, 0, 0, 0, 0, 0, 0, 0x2A, 0, 0, 0, 0, 0, 0, 0, 0x1F}));
  // Two table bytes followed by the sequence's own number, 2, in a single byte.
  EXPECT_EQ(Encode(TransactionIdSequenceKey), (db::Bytes{0xF1, 0x01, 0x02}));
  EXPECT_EQ(EventIDSequenceKey.String(), "Sequence|5");
  EXPECT_EQ(Encode(rtid.RefCounter())[0], 0x45);

  // Values of the CID and inputs tables.
  ResourceIndex<CanonicalID> index = cid.ToOriginalsIndex();
  // The resource ID goes into the value, not the key, which is why it can be set after the index
  // was built from the CID.
  index.SetResourceID(t);
  EXPECT_EQ(Encode(index.Value()), (db::Bytes{0x80, 0, 0, 0, 0, 0, 0, 0x2A}));
  // Two inputs of different kinds, a field's and a resource's, are stored so that the comparison
  // covers a list with more than one entry.
  ResourceTIDtoInputTIDs inputs = rtid.ToInputsBind({ftid, rtid});
  model::ResourceTIDtoInputTIDs cinputs = crtid.ToInputsBind({cftid, crtid});
  db::Bytes stored = Encode(inputs.Value());
  EXPECT_EQ(stored, Encode(cinputs.Value()));
  ResourceTIDtoInputTIDs back;
  ASSERT_FALSE(back.UnmarshalValue(stored));
  EXPECT_EQ(back.Inputs, inputs.Inputs);
  // Four zero bytes are an empty list. The object still holds the two inputs decoded above, so
  // this also shows that decoding replaces them instead of adding to them.
  ASSERT_FALSE(back.UnmarshalValue(db::Bytes{0, 0, 0, 0}));
  EXPECT_TRUE(back.Inputs.empty());
}

TEST(FrozenRecordsTest, KeysDecodeBackAndRefuseOtherTables) {
  const FieldID f("in", ResourceID(3)), g("out", ResourceID(4));
  FieldListener fl;
  // An error converts to true, so ASSERT_FALSE means that decoding succeeded. The test stops here
  // on failure, as the checks after it would read an undecoded key.
  ASSERT_FALSE(fl.UnmarshalBinary(Encode(f.FieldListener(g))));
  EXPECT_EQ(fl.ListenerField(), f);
  EXPECT_EQ(fl.TargetField(), g);

  const CanonicalID cid(Bytes16(1, 2));
  FieldCIDListener cl;
  ASSERT_FALSE(cl.UnmarshalBinary(Encode(f.CIDListener(cid))));
  // Target and listener are checked one by one, since a decoder that swapped them could otherwise
  // pass a test of encoding alone.
  EXPECT_EQ(cl.TargetCID(), cid);
  EXPECT_EQ(cl.ListenerField(), f);

  OriginalListener ol;
  ASSERT_FALSE(ol.UnmarshalBinary(Encode(ResourceID(5).OriginalListener(ResourceID(6)))));
  // Different numbers for the two sides, 5 listening to 6, make an exchange visible.
  EXPECT_EQ(ol.ListenerResource(), ResourceID(5));
  EXPECT_EQ(ol.TargetResource(), ResourceID(6));

  TIDRefCounter tc;
  const TopologicalID tid(Bytes16(1, 9));
  ASSERT_FALSE(tc.UnmarshalBinary(Encode(tid.RefCounter())));
  EXPECT_EQ(tc.TopologicalId(), tid);
  // The hash isn't set by the test; it has to come out equal to the one computed from the
  // topological ID's raw bytes.
  EXPECT_EQ(tc.Hash(), kxhash::Hash128Value(tid.Raw()));

  SequenceKey sk;
  ASSERT_FALSE(sk.UnmarshalBinary(Encode(ResourceIdSequenceKey)));
  EXPECT_EQ(sk.Number(), 1);

  // A resource listener read as a field listener: the table decoder refuses
  // it and the record is left as it was.
  kxerr::Error err = fl.UnmarshalBinary(Encode(f.ResourceListener(ResourceID(9))));
  EXPECT_EQ(err.Text(), "can't deserialize 'FieldListener' type: wrong table '0x201', expected '0x1201'");
  EXPECT_EQ(fl.ListenerField(), f);
}

// Each row makes a call whose argument breaks a precondition, and expects a fault with an exact
// message rather than a returned error.
TEST(FrozenRecordsTest, MisuseStopsTheProcess) {
  // First byte 1 gives a resource's ID and 4 a field's. Each is then used where the other is
  // required.
  const TopologicalID rtid(Bytes16(1, 1)), ftid(Bytes16(4, 1));
  // The calls are kept as functions so that they run inside StopText; made while the table is
  // built, the first fault would end the test.
  struct Case {
    std::string name;
    std::function<void()> fn;
    std::string text;
  } cases[] = {
      {"field prefix", [] { (void)FieldID().FieldListenersPrefix(); },
       "attempt to encode listener prefix for empty target field"},
      {"CID prefix", [] { (void)CanonicalID().FieldListenersPrefix(); },
       "attempt to encode listener prefix for empty target CID"},
      {"resource prefix", [] { (void)ResourceID().ResourceListenersPrefix(); },
       "attempt to encode listener prefix for empty target resource ID"},
      {"original prefix", [] { (void)ResourceID().OriginalListenersPrefix(); },
       "attempt to encode listener prefix for empty target resource ID"},
      {"unset TID counter", [] { (void)TopologicalID().RefCounter(); },
       "illegal argument: Topological ID is not set"},
      {"inputs of a field TID", [&] { (void)ftid.ToInputsKey(); },
       "illegal argument: resource Topological ID is required"},
      {"parent of a resource TID", [&] { (void)rtid.ToParentKey(); },
       "illegal argument: field Topological ID is required"},
      {"filter of an unknown mode", [] { (void)ResourceFilter({}, {}, ResourceFilterMode(3)).Size(); },
       "failed to calculate size of resource filter: unknown mode \"ResourceFilterMode(3)\""},
      {"event envelope from JSON", [] { SystemEventInfo().UnmarshalJSON("{}"); },
       "SystemEventInfo does not support JSON deserialization yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A call that returns normally gives an empty text, which matches no row, so a precondition
    // that is no longer enforced fails here.
    EXPECT_EQ(StopText(c.fn), c.text);
  }
  // Only the prefix needs a target: the record itself encodes.
  EXPECT_EQ(Encode(FieldID("a", ResourceID(1)).CIDListener(CanonicalID())).size(), 29u);
}

TEST(FrozenRecordsTest, ResourceFiltersEncodeValidateAndAccept) {
  // The version "*" stands for any version, which the acceptance checks below depend on.
  const ResourceFilter byType = ResourceType("t", "*").ResourceFilter();
  const ResourceFilter byID = ResourceID(7).ResourceFilter();
  EXPECT_TRUE(byType.IsTypeFilter());
  EXPECT_TRUE(byID.IsIDFilter());
  // The mode byte 1 (ByType), then name and version, each with its length in front: 1 't', 1 '*'.
  EXPECT_EQ(Encode(byType), (db::Bytes{1, 1, 't', 1, '*'}));
  EXPECT_EQ(Encode(byType), EncodeCurrent(model::ResourceFilterOf(model::ResourceType("t", "*"))));
  EXPECT_EQ(Encode(byID), EncodeCurrent(model::ResourceFilterOf(model::ResourceID(7))));
  // A default filter is a wildcard and has nothing to add to its mode, so the whole encoding is
  // the byte 0.
  EXPECT_EQ(Encode(ResourceFilter()), (db::Bytes{0}));
  ResourceFilter back;
  ASSERT_FALSE(back.UnmarshalBinary(Encode(byType)));
  EXPECT_EQ(back, byType);

  // One summary, type "t" version "2" with ID 7, is tried against four filters: the any-version
  // and the ID 7 filters accept it, while version "1" and ID 8 refuse it.
  ResourceChangeSummary s;
  s.ResourceType = ResourceType("t", "2");
  s.ResourceID = ResourceID(7);
  EXPECT_TRUE(byType.Accept(s));
  EXPECT_TRUE(byID.Accept(s));
  EXPECT_FALSE(ResourceType("t", "1").ResourceFilter().Accept(s));
  EXPECT_FALSE(ResourceID(8).ResourceFilter().Accept(s));

  struct Case {
    ResourceFilter filter;
    std::string text;
  } errors[] = {
      {ResourceType("", "1").ResourceFilter(),
       "wrong resource filtration settings: empty resource type name in resource type filter"},
      {ResourceID().ResourceFilter(), "wrong resource filtration settings: empty resource ID in ID filter"},
      {ResourceFilter({}, {}, ResourceFilterMode(9)), "wrong resource filtration settings: unknown filtration mode"},
  };
  // Validate reports an unknown mode as an error, whereas asking such a filter for its Size stops
  // the process, so validation has to come first.
  for (const Case& c : errors) EXPECT_EQ(c.filter.Validate().Text(), c.text);
  // The decoder refuses an unknown mode byte itself, unlike the one-byte kinds, which decode any
  // number.
  EXPECT_EQ(back.UnmarshalBinary(db::Bytes{5}).Text(),
            "can't deserialize 'ResourceFilter' type: unknown resource filtration mode \"ResourceFilterMode(5)\"");

  EXPECT_EQ(EventFilterFlagName(eventFilterFlag::All), "All");
  EXPECT_EQ(EventFilterFlagName(eventFilterFlag::FieldGotError), "FieldGotError");
  // The value 0x3 is not one of the flags, and the name is then empty rather than a number in
  // text.
  EXPECT_EQ(EventFilterFlagName(static_cast<eventFilterFlag>(0x3)), "");
}

TEST(FrozenRecordsTest, FieldTypesValidateNameAndReadJson) {
  // Runs two past the last named type, 6, so that 7 and 8 test the fallbacks: "FieldType(7)" as
  // the name, "U" as the short name, and no error from Validate.
  for (uint8_t v = 0; v < 9; ++v) {
    SCOPED_TRACE(v);
    FieldType f(v);
    model::FieldType c(v);
    EXPECT_EQ(f.String(), c.String());
    EXPECT_EQ(f.StringShort(), c.StringShort());
    EXPECT_EQ(f.MarshalJSON(), c.MarshalJSON());
    EXPECT_EQ(f.Validate().Text(), c.Validate().Text());
    // Comparing the predicates as one tuple covers numbers for which all of them are false, such
    // as 0, 7 and 8.
    EXPECT_EQ(std::make_tuple(f.IsInput(), f.IsOutput(), f.IsIO(), f.IsGenericOTW(), f.IsDynamic(), f.IsService(),
                              f.IsOTW(), f.IsMTW()),
              std::make_tuple(c.IsInput(), c.IsOutput(), c.IsIO(), c.IsGenericOTW(), c.IsDynamic(), c.IsService(),
                              c.IsOTW(), c.IsMTW()));
  }
  EXPECT_EQ(FieldType(0).Validate().Text(), "wrong field type: \"Unknown\"");

  // One exact name, one differing only in case, and valid JSON of the wrong type. The value column
  // is what must remain afterwards.
  struct Case {
    std::string json;
    std::string err;
    uint8_t value;
  } cases[] = {
      {"\"Service\"", "", 6},
      {"\"service\"", "unknown FieldType \"service\"", 2},
      {"7", "failed to unmarshal FieldType: cannot unmarshal number into a string", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Starts from 2, so the rows that fail can show that the old value stays, while "Service"
    // changes it to 6.
    FieldType f(2);
    EXPECT_EQ(f.UnmarshalJSON(c.json).Text(), c.err);
    EXPECT_EQ(f.Value(), c.value);
  }

  ResourceKind kind;
  ASSERT_FALSE(kind.UnmarshalBinary(Encode(ResourceKind(6))));
  EXPECT_EQ(kind.String(), "Singleton");
  EXPECT_EQ(ResourceStatus(3).String(), "Duplicate");
  EXPECT_EQ(ResourceFilterMode(2).String(), "ByID");
  // Pins the fixed order of the features and the "!" before a missing one. Service has the bits
  // 0x04, 0x01 and 0x10, so IO and Dedup are the two marked.
  EXPECT_EQ(ServiceCoreFeatures.MarshalCLI(), "Metadata,GC,Fields,!IO,!Dedup");
}

// The change predicates and texts, against the current model on the same
// field values (statuses aside, which only the numbering tells apart).
TEST(FrozenRecordsTest, ChangePredicatesAndTextsMatchTheCurrentModel) {
  const FieldID id("in", ResourceID(2));
  // A negative deletion time means that the field is not deleted. Zero can't play that part, as it
  // is a real time, used further down.
  auto info = [&](uint64_t value, uint64_t error, int64_t deletedMs) {
    FieldInfo i;
    i.fieldID = id;
    i.fieldType = FieldType(1);
    i.value = ResourceID(value);
    i.error = ResourceID(error);
    i.valueStatus = ValueStatusAssigned;
    i.createdTime = db::Time::FromUnixMilli(5);
    if (deletedMs >= 0) i.deletedTime = db::Time::FromUnixMilli(deletedMs);
    return i;
  };
  // Converts a frozen info field by field. The status is always passed as Empty, which is harmless
  // because the predicates compared here do not look at it.
  auto current = [](const std::optional<FieldInfo>& i) -> std::optional<model::FieldInfo> {
    if (!i) return std::nullopt;
    return model::NewFieldInfo(model::FieldID(i->fieldID.Name(), model::ResourceID(i->fieldID.ResourceID().Uint64())),
                               model::FieldType(i->fieldType.Value()), model::ResourceCoreFeatures(),
                               model::ResourceID(i->value.Uint64()), model::ValueStatusEmpty, false, false,
                               i->createdTime, i->deletedTime, model::ResourceID(i->error.Uint64()), {});
  };
  // In order: created, deleted, value replaced, value cleared, deleted while its error differs,
  // unchanged, and a deleted field brought back. The last counts as created, yet not as a value
  // change, because the new side has no value.
  const std::pair<std::optional<FieldInfo>, std::optional<FieldInfo>> changes[] = {
      {std::nullopt, info(4, 0, -1)},   {info(4, 0, -1), std::nullopt}, {info(4, 0, -1), info(5, 0, -1)},
      {info(4, 0, -1), info(0, 0, -1)}, {info(0, 9, -1), info(0, 8, 7)}, {info(4, 9, -1), info(4, 9, -1)},
      {info(0, 0, 3), info(0, 0, -1)},
  };
  for (const auto& [o, n] : changes) {
    FieldChange f{o, n};
    // The current change is built from the same two sides, and an absent side stays absent, so
    // both models answer the same question.
    model::FieldChange c{current(o), current(n)};
    SCOPED_TRACE(c.String());
    EXPECT_EQ(std::make_tuple(f.IsCreated(), f.IsDeleted(), f.IsValueChanged(), f.IsErrorChanged(),
                              f.IsSetChanged(), f.IsCleared()),
              std::make_tuple(c.IsCreated(), c.IsDeleted(), c.IsValueChanged(), c.IsErrorChanged(),
                              c.IsSetChanged(), c.IsCleared()));
  }
  EXPECT_EQ((FieldChange{std::nullopt, info(4, 0, -1)}.String()),
            "FieldChange:old=<nil>,new=FieldInfo:id=NG:0x2/in,type=Input,value=NG:0x4(status=\"Assigned\"),"
            "isChild=false,isFinal=false,error=NotSet");
  // A deletion at the epoch is still a deletion, and is stored as one, as
  // the current model stores it.
  FieldInfo atEpoch = info(0, 0, 0);
  EXPECT_TRUE(atEpoch.IsDeleted());
  // 30 fixed bytes, 2 for the name "in" and 8 for the deletion time. A deletion time of 0 mistaken
  // for an unset one would give 32.
  EXPECT_EQ(Encode(atEpoch).size(), 40u);

  // The function sets the same events in both models, so that a row can't describe two different
  // cases by accident.
  struct Summary {
    std::string name;
    std::function<void(ResourceEvents&, model::ResourceEvents&)> set;
    bool with_field;
  } summaries[] = {
      {"none", [](ResourceEvents&, model::ResourceEvents&) {}, false},
      {"state", [](ResourceEvents& e, model::ResourceEvents& m) { e.AllInputsSet = m.AllInputsSet = true; }, false},
      {"field event",
       [](ResourceEvents& e, model::ResourceEvents& m) { e.GenericOTWSet = m.GenericOTWSet = true; }, false},
      {"field change only", [](ResourceEvents&, model::ResourceEvents&) {}, true},
      {"both",
       [](ResourceEvents& e, model::ResourceEvents& m) {
         e.ResourceCreated = e.DynamicChanged = e.FieldGotError = true;
         m.ResourceCreated = m.DynamicChanged = m.FieldGotError = true;
       },
       true},
  };
  for (const Summary& c : summaries) {
    SCOPED_TRACE(c.name);
    ResourceChangeSummary f;
    f.ResourceID = ResourceID(2);
    f.ResourceType = ResourceType("t", "1");
    model::ResourceChangeSummary m;
    m.ResourceID = model::ResourceID(2);
    m.ResourceType = model::ResourceType("t", "1");
    // The current summary is itself passed as the event set, while the frozen one keeps its events
    // in a member.
    c.set(f.Events, m);
    if (c.with_field) {
      // Without an event set, the entry alone has to make HasFieldChanges true; the row "field
      // change only" depends on that.
      f.FieldChanges.push_back({id, FieldChange{std::nullopt, info(4, 0, -1)}});
      // The current model's collection of changes has to be created before something can be put in
      // it. An empty change is enough, since the summary's answers and text use only its presence
      // and its field ID.
      m.FieldChanges.emplace();
      m.FieldChanges->emplace(model::FieldID("in", model::ResourceID(2)), model::FieldChange{});
    }
    EXPECT_EQ(std::make_tuple(f.HasChanges(), f.HasStateChanges(), f.HasFieldChanges(), f.HasOnlyFieldChanges()),
              std::make_tuple(m.HasChanges(), m.HasStateChanges(), m.HasFieldChanges(), m.HasOnlyFieldChanges()));
    EXPECT_EQ(f.String(), m.String());
  }
  ResourceChangeSummary s;
  s.Events.ResourceDuplicate = s.Events.FieldGotError = s.Events.DynamicChanged = true;
  // The text follows the table of short names, not the bits: FldGotErr (0x40000) is printed before
  // DynChanged (0x20000).
  EXPECT_EQ(s.FlagsString(), "ResDup,FldGotErr,DynChanged");
}

// A stored info means one thing to each model: the same bytes and fields,
// a status number read with the numbering of its own model.
TEST(FrozenRecordsTest, StoredFieldInfoReadsWithEachModelsNumbering) {
  // The same number read twice: 1 is Empty to schema 0 but Assigned to the current model. 3 has no
  // name in the current model and prints as a number.
  struct Case {
    uint16_t status;
    std::string frozen;
    std::string current;
  } cases[] = {{1, "Empty", "Assigned"}, {2, "Assigned", "Resolved"}, {3, "Resolved", "ValueStatus(3)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FieldInfo fi;
    fi.fieldID = FieldID("out", ResourceID(8));
    fi.fieldType = FieldTypeOutput;
    fi.value = ResourceID(9);
    fi.valueStatus = ValueStatus(c.status);
    // Error and cache period are set to bring optional parts into the record, 30 + 3 + 8 + 8 = 49
    // bytes, so that fields after them are read at shifted positions.
    fi.error = ResourceID(10);
    fi.createdTime = db::Time::FromUnixMilli(1000);
    fi.cachePeriod = std::chrono::seconds(2);
    db::Bytes stored = Encode(fi);

    model::FieldInfo current;
    ASSERT_FALSE(current.UnmarshalBinary(stored));
    EXPECT_EQ(current.ValueStatus().Value(), c.status);
    EXPECT_EQ(current.ValueStatus().String(), c.current);
    EXPECT_EQ(current.ID().String(), fi.fieldID.String());
    EXPECT_EQ(current.Error().Uint64(), 10u);
    EXPECT_EQ(current.CachePeriod(), fi.cachePeriod);
    // Written again by the current model, the record keeps its bytes, even with status 3, which
    // that model can't name. Renumbering therefore has to be done as a step of its own.
    EXPECT_EQ(EncodeCurrent(current), stored);

    FieldInfo back;
    ASSERT_FALSE(back.UnmarshalBinary(stored));
    // The comparison includes the features, which are not stored. It holds because the test leaves
    // them at 0, the value that decoding sets.
    EXPECT_EQ(back, fi);
    EXPECT_EQ(back.ValueStatus().String(), c.frozen);
  }
}

// Each event kind has a bit of its own in the change summary's word and in the
// wait body's word; both layouts must be the ones the current model reads.
TEST(FrozenRecordsTest, EventWordsMatchTheCurrentLayouts) {
  using F = bool ResourceEvents::*;
  using C = bool model::ResourceEvents::*;
  // Pairs the same event in both models. A new event needs a row here, as the loop checks only
  // what is listed.
  const std::pair<F, C> kinds[] = {
      {&ResourceEvents::ResourceCreated, &model::ResourceEvents::ResourceCreated},
      {&ResourceEvents::ResourceDeleted, &model::ResourceEvents::ResourceDeleted},
      {&ResourceEvents::ResourceReady, &model::ResourceEvents::ResourceReady},
      {&ResourceEvents::ResourceDuplicate, &model::ResourceEvents::ResourceDuplicate},
      {&ResourceEvents::ResourceError, &model::ResourceEvents::ResourceError},
      {&ResourceEvents::InputsLocked, &model::ResourceEvents::InputsLocked},
      {&ResourceEvents::OutputsLocked, &model::ResourceEvents::OutputsLocked},
      {&ResourceEvents::FieldCreated, &model::ResourceEvents::FieldCreated},
      {&ResourceEvents::FieldGotError, &model::ResourceEvents::FieldGotError},
      {&ResourceEvents::InputSet, &model::ResourceEvents::InputSet},
      {&ResourceEvents::AllInputsSet, &model::ResourceEvents::AllInputsSet},
      {&ResourceEvents::OutputSet, &model::ResourceEvents::OutputSet},
      {&ResourceEvents::AllOutputsSet, &model::ResourceEvents::AllOutputsSet},
      {&ResourceEvents::GenericOTWSet, &model::ResourceEvents::GenericOTWSet},
      {&ResourceEvents::DynamicChanged, &model::ResourceEvents::DynamicChanged},
  };
  // One event is set in each round. With several at once, two exchanged bits would give the same
  // word and go unnoticed.
  for (size_t i = 0; i < std::size(kinds); ++i) {
    SCOPED_TRACE(i);
    SystemEventWaitForNotification wait;
    wait.ResourceID = ResourceID(4);
    wait.NotificationID = NotificationID(SubscriptionID(9), 3);
    wait.Events.*kinds[i].first = true;
    model::ResourceEvents events;
    events.*kinds[i].second = true;
    model::SystemEventWaitForNotification current(
        events, model::ResourceID(4), model::NotificationID(model::SubscriptionID(9), 3));
    // The wait body has an event word with a layout of its own, so agreement here says nothing
    // about the summary's word, which is checked next.
    EXPECT_EQ(Encode(wait), Encode(current));

    ResourceChangeSummary summary;
    summary.ResourceType = ResourceType("t", "1");
    summary.Events.*kinds[i].first = true;
    model::ResourceChangeSummary cs;
    cs.ResourceType = model::ResourceType("t", "1");
    // The current summary takes the event flag directly, whereas the frozen one reaches it through
    // Events.
    cs.*kinds[i].second = true;
    EXPECT_EQ(Encode(summary), EncodeCurrent(cs));
    EXPECT_EQ(summary.FlagsString(), cs.FlagsString());
  }
}

TEST(FrozenRecordsTest, IdentifiersCompareAndKeyMaps) {
  const FieldID b1("b", ResourceID(1)), a2("a", ResourceID(2)), a1("a", ResourceID(1));
  // The resource decides before the name: "b" on resource 1 sorts before "a" on resource 2. Names
  // count only within one resource, as the next check shows.
  EXPECT_EQ(b1.Compare(a2), -1);
  EXPECT_EQ(a1.Compare(b1), -1);
  EXPECT_EQ(a2.Compare(a1), 1);
  EXPECT_EQ(a1.Compare(FieldID("a", ResourceID(1))), 0);
  db::Bytes fieldBytes = EncodeCurrent(model::FieldID("a", model::ResourceID(1)));
  // The map key is made of the same bytes as the stored ID, so keys in memory sort and compare as
  // stored ones do.
  EXPECT_EQ(a1.AsImmutableKey().Bytes(), std::string(fieldBytes.begin(), fieldBytes.end()));
  // The length 8 is given explicitly because the literal starts with zero bytes, and a string
  // built without it would be empty.
  EXPECT_EQ(ResourceID(0x1F).AsImmutableKey().Bytes(), std::string("\0\0\0\0\0\0\0\x1F", 8));
  // A name of 65536 bytes is one more than a two-byte length can express, so making the key must
  // stop instead of cutting the name.
  EXPECT_NE(StopText([] { (void)FieldID(std::string(65536, 'x'), ResourceID(1)).AsImmutableKey(); }), "");

  // The text has the field before the resource, joined by "|", and leaves out a part that isn't
  // set.
  struct Case {
    Reference ref;
    std::string text;
  } refs[] = {
      {Reference(), ""},
      {ResourceID(3).Reference(), "NG:0x3"},
      {a1.Reference(), "NG:0x1/a"},
      {Reference(a1, ResourceID(3)), "NG:0x1/a|NG:0x3"},
  };
  for (const Case& c : refs) EXPECT_EQ(c.ref.String(), c.text);
  EXPECT_TRUE(ResourceID(3).Reference().IsResourceRef());
  EXPECT_TRUE(a1.Reference().IsFieldRef());
  EXPECT_TRUE(Reference().IsEmpty());

  EXPECT_TRUE(ResourceType("t", "*").AcceptsAnyVersion());
  // Only the exact text "*" means any version; a longer one that starts with it is an ordinary
  // version.
  EXPECT_FALSE(ResourceType("t", "**").AcceptsAnyVersion());
  // CopyTo stops where MarshalTo would fail, with the same error.
  std::string stop = StopText([] {
    // The type needs four bytes, a length and a character for each of name and version, so one
    // byte is too small.
    db::Bytes small(1);
    (void)ResourceType("t", "1").CopyTo(small);
  });
  // Checked first, because two calls that both returned normally would give equal empty texts and
  // pass the comparison below.
  EXPECT_NE(stop, "");
  EXPECT_EQ(stop, StopText([] {
              db::Bytes small(1);
              (void)model::ResourceType("t", "1").CopyTo(small);
            }));

  const TopologicalID tid(Bytes16(0x05, 0x02));
  EXPECT_EQ(tid.MarshalCLI(), model::TopologicalID(Bytes16(0x05, 0x02)).MarshalCLI());
  EXPECT_EQ(tid.Slice().size(), 16u);
  AlternativeID aid;
  // Three bytes can't hold an ID. The sentinel must still be found through the wrapping, so
  // callers can test for it, and the next line compares the full text with the current model's.
  EXPECT_TRUE(kxerr::Is(aid.UnmarshalBinary(db::Bytes(3)), db::ErrSmallBuffer));
  EXPECT_EQ(aid.UnmarshalBinary(db::Bytes(3)).Text(), model::AlternativeID().UnmarshalBinary(db::Bytes(3)).Text());
}

}  // namespace
}  // namespace orvane::migrations::schema0
