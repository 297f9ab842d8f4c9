/*
 * Pins the stored bytes, deduplication keys, markers and printed texts of the system event bodies,
 * so a change that would alter written records or event ordering fails here. Most tests draw on
 * one shared list holding a body of every kind, and compare it by position with tables of expected
 * sizes, markers, texts or JSON. Envelopes are encoded and decoded again, then damaged at the kind
 * byte or cut short to fix the exact errors. Merging runs through a small model of the engine,
 * which looks events up by the key of their first firing.
 */
#include "platform/model/system_events.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/model/state_test_support.h"
#include "platform/model/test_support.h"

namespace orvane::model {
namespace {

using testing::Bytes;
using testing::Encode;
using testing::ExpectFault;

// Only the two end bytes are set. The first byte shows up in the eight-character short text, and
// the last proves that the full ID is carried through.
CanonicalID EventCID(uint8_t first, uint8_t last) {
  CanonicalID::Array a{};
  a[0] = first;
  a[15] = last;
  return CanonicalID(a);
}

// Walks the kind table through its member pointers, so a flag added to that table is switched on
// here too and changes the expected word and JSON below.
ResourceEvents AllResourceEvents() {
  ResourceEvents e;
  for (const ResourceEventKind& k : kResourceEventKinds) e.*k.flag = true;
  return e;
}

// One body of each kind.
std::vector<std::shared_ptr<SystemEvent>> OneOfEach() {
  // The order of this list is a contract: the size, text and JSON tables below are matched to it
  // by index, and events[6] is taken to be the CIDNotify body. 0x1F appears as 31 in the JSON
  // table.
  ResourceID r(0x1F);
  return {
      std::make_shared<SystemEventResourceStateChanged>(r),
      std::make_shared<SystemEventFieldStateChanged>(FieldID("in", r)),
      std::make_shared<SystemEventRemoveResourceRef>(r, ResourceID(0x20), 1),
      std::make_shared<SystemEventRemoveTopologicalIdRef>(TopologicalID(EventCID(1, 2).Raw()), 1),
      std::make_shared<SystemEventDeleteResource>(r),
      std::make_shared<SystemEventWaitForNotification>(AllResourceEvents(), r,
                                                       NotificationID(SubscriptionID(3), 4)),
      std::make_shared<SystemEventCIDNotify>(EventCID(0xAB, 0xCD), r),
      std::make_shared<SystemEventUpdateSingleDuplicate>(r),
      std::make_shared<SystemEventUpdateAllDuplicates>(r),
      std::make_shared<SystemEventSendResourceReady>(r),
      std::make_shared<SystemEventRecoverOutput>(FieldID("out", r)),
      std::make_shared<SystemEventClearNotResolvedFields>(r),
  };
}

TEST(SystemEventTest, EnvelopesRoundTripForEveryKind) {
  // Fixed bodies are sums of their parts: 24 is two 8-byte resource IDs and an 8-byte count, 20 is
  // a 16-byte ID and a 4-byte count, 28 is a 4-byte word, an 8-byte ID and 16 bytes of
  // notification ID. A field ID takes 10 bytes plus its name, so "in" gives 12 and "out" gives 13.
  const std::vector<size_t> sizes = {8, 12, 24, 20, 8, 28, 24, 8, 8, 8, 13, 8};
  auto events = OneOfEach();
  for (size_t i = 0; i < events.size(); ++i) {
    const SystemEvent& e = *events[i];
    SCOPED_TRACE(e.String());
    EXPECT_EQ(e.Size(), sizes[i]);
    SystemEventInfo info{events[i], 0x1A};
    Bytes b = Encode(info);
    // The envelope header is 9 bytes: 8 for the transaction, then the kind.
    ASSERT_EQ(b.size(), 9 + e.Size());
    // The transaction number is stored big-endian, so a small value lands in the last of its eight
    // bytes.
    EXPECT_EQ(b[7], 0x1A);
    EXPECT_EQ(b[8], e.Type().Value());
    SystemEventInfo back;
    ASSERT_FALSE(back.UnmarshalBinary(b));
    ASSERT_TRUE(back.Event);
    EXPECT_EQ(back.CreatedBy, 0x1Au);
    EXPECT_EQ(back.Event->Type(), e.Type());
    // Equal keys mean equal body bytes and kind. This covers fields that the text leaves out, such
    // as the reference count.
    EXPECT_EQ(back.Event->Key(), e.Key());
    EXPECT_EQ(back.Event->String(), e.String());
  }
}

TEST(SystemEventTest, KindsWithoutBodyAreDecodingErrors) {
  Bytes envelope =
      Encode(SystemEventInfo{std::make_shared<SystemEventResourceStateChanged>(ResourceID(1)), 2});
  // 0 has a name but no body, 7 to 11 are the gap in the numbering, 18 is the first number past
  // the last kind, and 255 is the largest the byte can hold.
  std::vector<int> kinds = {0, 7, 8, 9, 10, 11, 18, 100, 255};
  for (int kind : kinds) {
    SCOPED_TRACE(kind);
    Bytes b = envelope;
    // Byte 8 is the kind. The rest of the envelope stays valid, so the kind alone causes the
    // failure.
    b[8] = static_cast<uint8_t>(kind);
    SystemEventInfo info;
    kxerr::Error err = info.UnmarshalBinary(b);
    EXPECT_TRUE(kxerr::Is(err, ErrUnknownEventType));
    std::string name = kind == 0 ? "Stub" : "EventType(" + std::to_string(kind) + ")";
    EXPECT_EQ(err.Text(),
              "can't deserialize 'SystemEvent' type: unknown event type: \"" + name + "\"");
    EXPECT_FALSE(info.Event);
  }
  // Prefixes of 0 to 8 bytes end inside the header, before the kind has been read. They must
  // report a small buffer, not an unknown kind.
  for (size_t n = 0; n < 9; ++n) {
    SystemEventInfo info;
    kxerr::Error err = info.UnmarshalBinary(Bytes(envelope.begin(), envelope.begin() + n));
    EXPECT_TRUE(kxerr::Is(err, db::ErrSmallBuffer)) << n;
    EXPECT_TRUE(err.Text().starts_with("can't deserialize 'SystemEvent' type: ")) << err.Text();
  }
  SystemEventInfo info;
  // One byte short leaves a whole header and 7 body bytes, so the failure comes from the body's
  // integer. The text nests outward in: envelope, body type, integer.
  EXPECT_EQ(info.UnmarshalBinary(Bytes(envelope.begin(), envelope.end() - 1)).Text(),
            "can't deserialize 'SystemEvent' type: can't deserialize "
            "'SystemEventResourceStateChanged' type: "
            "can't deserialize 'UInt64' type: a buffer is too small");
  EXPECT_EQ(EventType(0).String(), "Stub");
  EXPECT_EQ(EventType(9).String(), "EventType(9)");
}

TEST(SystemEventTest, WaitForNotificationBitsAndMarkers) {
  SystemEventWaitForNotification all(AllResourceEvents(), ResourceID(5),
                                     NotificationID(SubscriptionID(3), 4));
  Bytes body(28);
  ASSERT_FALSE(all.MarshalTo(body).err);
  // The fifteen flags add up to 1 + 2 + ... + 16384 = 0x7FFF, written big-endian in the first four
  // bytes.
  EXPECT_EQ(Bytes(body.begin(), body.begin() + 4), (Bytes{0, 0, 0x7F, 0xFF}));
  // Sets the 17 bits of the word that have no flag: sixteen in the first two bytes and the top bit
  // of the third. Decoding must ignore them and still yield the same events.
  body[0] = 0xFF;
  body[1] = 0xFF;
  body[2] |= 0x80;
  SystemEventWaitForNotification back;
  ASSERT_FALSE(back.UnmarshalBinary(body));
  EXPECT_EQ(back.ResourceEvents, AllResourceEvents());
  EXPECT_EQ(back.NotificationID, NotificationID(SubscriptionID(3), 4));
  // Each flag has its own bit in this layout.
  struct Case {
    bool ResourceEvents::*flag;
    uint32_t bit;
  };
  // These bit values are part of stored records, so they must not be renumbered. ResourceDuplicate
  // maps to the bit that the enum calls DuplicateDetected.
  const Case bits[] = {
      {&ResourceEvents::ResourceCreated, 1},    {&ResourceEvents::ResourceDeleted, 2},
      {&ResourceEvents::ResourceError, 4},      {&ResourceEvents::ResourceReady, 8},
      {&ResourceEvents::ResourceDuplicate, 16}, {&ResourceEvents::InputSet, 32},
      {&ResourceEvents::AllInputsSet, 64},      {&ResourceEvents::OutputSet, 128},
      {&ResourceEvents::AllOutputsSet, 256},    {&ResourceEvents::DynamicChanged, 512},
      {&ResourceEvents::FieldCreated, 1024},    {&ResourceEvents::InputsLocked, 2048},
      {&ResourceEvents::OutputsLocked, 4096},   {&ResourceEvents::GenericOTWSet, 8192},
      {&ResourceEvents::FieldGotError, 16384}};
  for (const Case& c : bits) {
    ResourceEvents e;
    e.*c.flag = true;
    EXPECT_EQ(ToWaitForNotificationWord(e), c.bit);
    EXPECT_EQ(FromWaitForNotificationWord(c.bit), e);
  }

  ResourceEvents both;
  // These two flags are enough to bring in both blocking markers. The body with every flag set,
  // checked in the next test, yields the same three markers.
  both.ResourceDeleted = both.DynamicChanged = true;
  SystemEventWaitForNotification w(both, ResourceID(5), NotificationID());
  EXPECT_EQ(w.Markers(),
            (std::vector<EventMarker>{"NotificationHandled:NG:0x5", "BlockDeleteResource:NG:0x5",
                                      "BlockRemoveResourceRef:NG:0x5"}));
  SystemEventWaitForNotification none(ResourceEvents(), ResourceID(5), NotificationID());
  // Without any flag the handled marker remains, as it depends on the resource alone.
  EXPECT_EQ(none.Markers(), (std::vector<EventMarker>{"NotificationHandled:NG:0x5"}));
  EXPECT_FALSE(none.Schedulable());
  ExpectFault([&] { none.MergeFrom(w); }, "should never be called, not implemented");
}

TEST(SystemEventTest, MarkersAwaitsAndTexts) {
  auto events = OneOfEach();
  struct Want {
    std::string markers, awaits, short_text, text;
    bool schedulable;
  };
  const std::string cid = EventCID(0xAB, 0xCD).String();
  // Held by the kinds that must be carried out before readiness is reported: SendResourceReady
  // awaits this same marker. It names no resource, so work on any resource in the transaction
  // holds it back.
  const std::string all = "[BlockSendResourceReady:all]";
  // Rows follow the order of OneOfEach. Markers pair up across rows by exact text:
  // RemoveResourceRef waits for BlockRemoveResourceRef on its source 0x1F, which both CIDNotify
  // and WaitForNotification hold for that resource. The two duplicate kinds share the short text
  // "OrigN|", so a short text does not identify a kind.
  const Want want[] = {
      {all, "", "RCh|NG:0x1F", "ResourceStateChanged|NG:0x1F" + all, true},
      {all, "", "FCh|NG:0x1F/in", "FieldStateChanged|NG:0x1F/in" + all, true},
      {all, "BlockRemoveResourceRef:NG:0x1F", "RemRRef|NG:0x1F->NG:0x20",
       "RemoveResourceRef|NG:0x1F->NG:0x20" + all, true},
      {"[]", "", "RemTIDRef",
       "RemoveTopologicalIdRef|" + TopologicalID(EventCID(1, 2).Raw()).String() + "[]", true},
      {all, "BlockDeleteResource:NG:0x1F", "DelR|NG:0x1F", "DeleteResource|NG:0x1F" + all, true},
      {"[NotificationHandled:NG:0x1F,BlockDeleteResource:NG:0x1F,BlockRemoveResourceRef:NG:0x1F]",
       "", "WaitNotifNG:0x1F",
       "WaitForNotification:Resource(NG:0x1F),Notification(S:0x3,Ev:0x4)"
       "[NotificationHandled:NG:0x1F,BlockDeleteResource:NG:0x1F,BlockRemoveResourceRef:NG:0x1F]",
       false},
      {"[BlockRemoveResourceRef:NG:0x1F]", "BlockCIDNotify:NG:0x1F", "CIDn|" + cid.substr(0, 8),
       "CIDNotify|NG:0x1F," + cid + "[BlockRemoveResourceRef:NG:0x1F]", true},
      {"[]", "", "OrigN|NG:0x1F", "UpdateSingleDuplicate|NG:0x1F[]", true},
      {"[]", "", "OrigN|NG:0x1F", "UpdateAllDuplicates|NG:0x1F[]", true},
      {"[]", "BlockSendResourceReady:all", "RReady|NG:0x1F", "SendResourceReady|NG:0x1F[]", true},
      {all, "", "RecOut|NG:0x1F/out", "RecoverOutput|NG:0x1F/out" + all, true},
      {all, "BlockDeleteResource:NG:0x1F", "FClear|NG:0x1F", "ClearNotResolvedFields|NG:0x1F" + all,
       true},
  };
  for (size_t i = 0; i < events.size(); ++i) {
    const SystemEvent& e = *events[i];
    SCOPED_TRACE(e.Type().String());
    EXPECT_EQ(sprintEventMarkers(e.Markers()), want[i].markers);
    EXPECT_EQ(e.Awaits(), want[i].awaits);
    EXPECT_EQ(e.ShortString(), want[i].short_text);
    EXPECT_EQ(e.String(), want[i].text);
    EXPECT_EQ(e.Schedulable(), want[i].schedulable);
  }
  // The short form is "CIDn|" plus eight characters of the canonical ID, 13 in all.
  EXPECT_EQ(std::string("CIDn|AB000000").size(), events[6]->ShortString().size());
}

// The texts of the kinds about one resource write its identifier in place:
// each reads as the identifier's own text form, at the ends of the range and
// with every flag.
TEST(SystemEventTest, ResourceTextsWriteTheIdentifiersTextForm) {
  constexpr uint64_t kRoot = uint64_t(1) << 63, kLocal = uint64_t(1) << 62;
  const std::string all = "[BlockSendResourceReady:all]";
  // 0xF and 0x10 sit on either side of a new hex digit. The value (1 << 63) - 1 is the largest
  // without the root bit, and it has the local bit set.
  for (uint64_t v : {uint64_t(1), uint64_t(0xF), uint64_t(0x10), (uint64_t(1) << 63) - 1, kRoot | 1,
                     kRoot | kLocal | 0xABCDEF, ~uint64_t(0)}) {
    const ResourceID id(v);
    SCOPED_TRACE(id.String());
    std::string text;
    id.AppendText(text);
    EXPECT_EQ(text, id.String());
    EXPECT_EQ(SystemEventResourceStateChanged(id).String(),
              "ResourceStateChanged|" + id.String() + all);
    EXPECT_EQ(SystemEventDeleteResource(id).String(), "DeleteResource|" + id.String() + all);
    EXPECT_EQ(SystemEventClearNotResolvedFields(id).String(),
              "ClearNotResolvedFields|" + id.String() + all);
  }
  std::string text;
  ResourceID().AppendText(text);
  EXPECT_EQ(text, ResourceID().String());
  // The append functions add to what is already there, so the buffer must be emptied first.
  text.clear();
  AppendHexText(text, 0);
  AppendHexText(text, ~uint64_t(0));
  // Two appends run together: zero prints as a single digit without padding, and the largest value
  // as sixteen upper-case digits.
  EXPECT_EQ(text, "0x00xFFFFFFFFFFFFFFFF");
}

// Fires events the way the engine does: the first event of a key keeps the
// next index, later ones merge into it.
struct Fired {
  std::map<ImmutableKey, uint32_t> index;
  std::vector<std::shared_ptr<SystemEvent>> events;

  uint32_t Fire(std::shared_ptr<SystemEvent> e) {
    // The key is taken before any merge. Merging changes the count, and with it the key the
    // retained body would now produce, so the map must keep this first one.
    ImmutableKey key = e->Key();
    auto it = index.find(key);
    if (it != index.end()) {
      events[it->second]->MergeFrom(*e);
      return it->second;
    }
    // The index is the size before the push, which is where the event will stand in the vector.
    uint32_t i = static_cast<uint32_t>(events.size());
    index.emplace(std::move(key), i);
    events.push_back(std::move(e));
    return i;
  }
};

TEST(SystemEventTest, DeduplicationByKey) {
  Fired f;
  // The count is part of the body and so of the key: references with counts 1 and 2 between the
  // same resources stay separate events.
  auto ref = [](uint64_t count) {
    return std::make_shared<SystemEventRemoveResourceRef>(ResourceID(1), ResourceID(2), count);
  };
  auto tidRef = [] {
    return std::make_shared<SystemEventRemoveTopologicalIdRef>(TopologicalID(), 1);
  };
  struct Case {
    const char* name;
    std::shared_ptr<SystemEvent> event;
    uint32_t index;
  };
  // The rows are fired in order into one shared model, so an expected index depends on the rows
  // above it. Inserting a new key shifts the later ones.
  const Case cases[] = {
      {"first ref", ref(1), 0},
      {"same ref merges", ref(1), 0},
      {"again", ref(1), 0},
      {"count 2 is another key", ref(2), 1},
      {"state changed", std::make_shared<SystemEventResourceStateChanged>(ResourceID(1)), 2},
      {"same id, other kind", std::make_shared<SystemEventDeleteResource>(ResourceID(1)), 3},
      {"state changed again", std::make_shared<SystemEventResourceStateChanged>(ResourceID(1)), 2},
      {"tid ref", tidRef(), 4},
      {"tid ref merges", tidRef(), 4},
      {"field", std::make_shared<SystemEventFieldStateChanged>(FieldID("a", ResourceID(1))), 5},
      {"other field", std::make_shared<SystemEventFieldStateChanged>(FieldID("b", ResourceID(1))),
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.Fire(c.event), c.index);
  }
  // Eleven firings leave seven events, because four of them repeat an earlier key.
  ASSERT_EQ(f.events.size(), 7u);
  // Three firings of count 1 add up to 3, while the count-2 reference was fired once and keeps its
  // own value.
  EXPECT_EQ(static_cast<SystemEventRemoveResourceRef&>(*f.events[0]).Count, 3u);
  EXPECT_EQ(static_cast<SystemEventRemoveResourceRef&>(*f.events[1]).Count, 2u);
  EXPECT_EQ(static_cast<SystemEventRemoveTopologicalIdRef&>(*f.events[4]).Count, 2u);
  // The key stays the one of the first firing: a third count-1 ref still
  // merges though the retained count is now 3.
  EXPECT_EQ(f.Fire(ref(1)), 0u);
  EXPECT_EQ(static_cast<SystemEventRemoveResourceRef&>(*f.events[0]).Count, 4u);

  // The key is the body, then the kind byte.
  ImmutableKey k = SystemEventDeleteResource(ResourceID(0x0102)).Key();
  // The length 9 is needed because the text holds zero bytes, and a plain C string would end at
  // the first. 0x0102 fills eight big-endian bytes, then comes kind 5.
  EXPECT_EQ(k.Bytes(), std::string("\0\0\0\0\0\0\x01\x02\x05", 9));

  SystemEventRemoveResourceRef r(ResourceID(1), ResourceID(2), 1);
  // A merge refuses a zero count as well as a body of another kind.
  ExpectFault([&] { r.MergeFrom(SystemEventRemoveResourceRef(ResourceID(1), ResourceID(2), 0)); },
              "wrong or malformed event");
  ExpectFault([&] { r.MergeFrom(SystemEventDeleteResource(ResourceID(1))); },
              "wrong or malformed event");
  SystemEventRemoveTopologicalIdRef t(TopologicalID(), 1);
  ExpectFault([&] { t.MergeFrom(SystemEventRemoveTopologicalIdRef(TopologicalID(), 0)); },
              "wrong or malformed event");
  EXPECT_EQ(r.DirectedRefCounter().String(), "ResourceRefCounterByResource|NG:0x1->NG:0x2");
  EXPECT_EQ(r.TargetRefCounter().String(), "ResourceRefCounter|NG:0x2");
}

TEST(SystemEventTest, LongFieldNames) {
  SystemEventFieldStateChanged e(FieldID(std::string(65535, 'f'), ResourceID(1)));
  // 65535 is the longest name a two-byte length can describe: 8 + 2 + 65535 = 65545, and the
  // envelope header adds 9 more.
  EXPECT_EQ(e.Size(), 65545u);
  SystemEventInfo envelope{std::make_shared<SystemEventFieldStateChanged>(e), 1};
  EXPECT_EQ(envelope.Size(), 65554u);
  SystemEventRecoverOutput tooLong(FieldID(std::string(65536, 'f'), ResourceID(1)));
  // Larger than the body would need, so the error below comes from the name's length and not from
  // lack of room.
  Bytes buf(70000);
  db::MarshalResult r = tooLong.MarshalTo(buf);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Text().starts_with("can't serialize 'SystemEventRecoverOutput' type: "))
      << r.err.Text();
  // One byte less than the 8 a resource ID takes.
  Bytes small(7);
  EXPECT_EQ(SystemEventDeleteResource(ResourceID(1)).MarshalTo(small).err.Text(),
            "can't serialize 'SystemEventDeleteResource' type: a buffer is too small");
}

TEST(SystemEventTest, JSONForms) {
  auto events = OneOfEach();
  // Compared as exact text, so key order counts, and the notification flags are listed in a
  // different order from their bits. Kinds from 12 on print an empty object, which means their IDs
  // cannot be read from the JSON.
  const std::vector<std::string> bodies = {
      R"({"ResourceID":31})",
      R"({"FieldID":{}})",
      R"({"Source":31,"Target":32,"Count":1})",
      R"({"TopologicalId":[1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,2],"Count":1})",
      R"({"ResourceID":31})",
      R"({"ResourceID":31,"NotificationID":{},"ResourceCreated":true,"ResourceDeleted":true,"ResourceReady":true,)"
      R"("ResourceDuplicate":true,"ResourceError":true,"InputsLocked":true,"OutputsLocked":true,"FieldCreated":true,)"
      R"("FieldGotError":true,"InputSet":true,"AllInputsSet":true,"OutputSet":true,"AllOutputsSet":true,)"
      R"("GenericOTWSet":true,"DynamicChanged":true})",
      "{}",
      "{}",
      "{}",
      "{}",
      "{}",
      "{}",
  };
  for (size_t i = 0; i < events.size(); ++i) {
    // The creator is given as 26 and expected as the hex string "0x1A", unlike the IDs in the
    // bodies, which are plain numbers.
    SystemEventInfo info{events[i], 26};
    EXPECT_EQ(info.MarshalJSON(), R"({"EventType":")" + events[i]->Type().String() +
                                      R"(","Event":)" + bodies[i] + R"(,"CreatedBy":"0x1A"})");
  }
  SystemEventInfo info;
  ExpectFault([&] { info.UnmarshalJSON("{}"); },
              "SystemEventInfo does not support JSON deserialization yet");
}

}  // namespace
}  // namespace orvane::model
