/*
 * Checks the filters from selection to storage: which summaries they accept, what Validate
 * rejects, the exact stored bytes, the printed text and their use as map keys. Summary, Events and
 * AllEvents build the inputs, and the tests share no state. Invalid filters can be built freely,
 * because the constructors check nothing; Validate and MarshalTo report the errors. Byte arrays
 * and message texts are compared literally, so a change to the stored layout or to the wording
 * shows up here.
 */
#include "platform/model/filters.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "platform/model/notifications.h"
#include "platform/model/state_test_support.h"
#include "platform/model/test_support.h"

namespace orvane::model {
namespace {

using testing::Bytes;
using testing::Encode;
using testing::ExpectFault;

// The flag is a pointer to a member of ResourceEvents, so a test can name an event kind as a value
// and loop over kinds. Without a flag the summary carries no event at all, and then only a filter
// with All set can accept it.
ResourceChangeSummary Summary(const std::string& name, const std::string& version, uint64_t id,
                              bool ResourceEvents::*flag = nullptr) {
  ResourceChangeSummary s;
  s.ResourceType = ResourceType(name, version);
  s.ResourceID = ResourceID(id);
  if (flag) s.*flag = true;
  return s;
}

// All stays false, so the filter selects exactly the listed kinds; an empty list would give a
// filter that selects nothing.
EventFilter Events(std::initializer_list<bool ResourceEvents::*> flags) {
  EventFilter e;
  for (auto f : flags) e.*f = true;
  return e;
}

EventFilter AllEvents() {
  EventFilter e;
  e.All = true;
  return e;
}

// The cases fall into three groups: type and version matching, matching by resource ID, and event
// selection. Filters that Validate refuses are included on purpose, since Accept is called here
// without validation and must still give a definite answer.
TEST(NotificationFilterTest, Accept) {
  // A filter version of "*" stands for every version, the empty one included, while the name must
  // still match in full: "x" accepts neither "xy" nor "x*".
  const auto anyX = NewNotificationFilter(NewResourceTypeFilter("x", "*"), AllEvents(), false);
  const auto x2 = NewNotificationFilter(NewResourceTypeFilter("x", "2"), AllEvents(), false);
  const auto id5 = NewNotificationFilter(ResourceFilterOf(ResourceID(5)), AllEvents(), false);
  // An empty version is an ordinary value and not a wildcard, so this filter takes version "" and
  // refuses "1".
  const auto byType =
      NewNotificationFilter(ResourceFilterOf(ResourceType("x", "")), AllEvents(), false);
  const auto allOuts =
      NewNotificationFilter(ResourceFilter(), Events({&ResourceEvents::AllOutputsSet}), false);
  const auto none = NewNotificationFilter(ResourceFilter(), EventFilter(), false);
  // Mode 7 is none of the three modes. Accept must answer false for it, even with all events
  // selected, and not treat it as the wildcard.
  const auto badMode =
      NotificationFilter(ResourceFilter(ResourceType(), ResourceID(), ResourceFilterMode(7)),
                         AllEvents(), notificationFilterFlags());
  // Validate rejects a zero ID, but Accept simply compares: 0 matches a summary whose ID is 0 and
  // nothing else.
  const auto zeroID = NewNotificationFilter(ResourceFilterOf(ResourceID()), AllEvents(), false);

  // Two events in one summary show that a single shared kind is enough: allOuts selects only
  // AllOutputsSet and still accepts although ResourceReady is set too.
  ResourceChangeSummary readyAndAllOuts = Summary("x", "2", 5, &ResourceEvents::ResourceReady);
  readyAndAllOuts.AllOutputsSet = true;
  struct Case {
    const char* name;
    const NotificationFilter* filter;
    ResourceChangeSummary summary;
    bool want;
  };
  const Case cases[] = {
      {"any version", &anyX, Summary("x", "9", 1), true},
      {"any version, empty version", &anyX, Summary("x", "", 1), true},
      {"any version, other name", &anyX, Summary("xy", "9", 1), false},
      {"star is one byte", &anyX, Summary("x*", "*", 1), false},
      {"exact version", &x2, Summary("x", "2", 1), true},
      {"other version", &x2, Summary("x", "3", 1), false},
      {"literal star is not any", &x2, Summary("x", "*", 1), false},
      {"empty version matches only empty", &byType, Summary("x", "", 1), true},
      {"empty version, other version", &byType, Summary("x", "1", 1), false},
      {"by id", &id5, Summary("y", "1", 5), true},
      {"by id, other resource", &id5, Summary("y", "1", 6), false},
      {"zero id matches a summary of no resource only", &zeroID, Summary("y", "1", 0), true},
      {"zero id matches no resource", &zeroID, Summary("y", "1", 6), false},
      {"all outputs with ready", &allOuts, readyAndAllOuts, true},
      {"only output set", &allOuts, Summary("x", "1", 1, &ResourceEvents::OutputSet), false},
      {"nothing selected", &none, readyAndAllOuts, false},
      {"unknown mode", &badMode, Summary("x", "1", 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.filter->Accept(c.summary), c.want);
  }
  // Each event kind is matched by its own flag only.
  for (const ResourceEventKind& k : kResourceEventKinds) {
    SCOPED_TRACE(k.name);
    auto f = NewNotificationFilter(ResourceFilter(), Events({k.flag}), false);
    EXPECT_TRUE(f.Accept(Summary("x", "1", 1, k.flag)));
    // Trying every other kind against this filter catches two kinds tied to the same flag, which
    // the positive check above would miss.
    for (const ResourceEventKind& other : kResourceEventKinds) {
      if (other.flag != k.flag) {
        EXPECT_FALSE(f.Accept(Summary("x", "1", 1, other.flag))) << other.name;
      }
    }
  }
}

// Six kinds concern the change of a single field and need field tracking. The aggregate kinds,
// such as AllInputsSet and InputsLocked, do not, although their names mention inputs. A kind added
// to kResourceEventKinds is expected not to track fields until its name is listed here.
TEST(NotificationFilterTest, TrackFields) {
  EXPECT_TRUE(AllEvents().TrackFields());
  for (const ResourceEventKind& k : kResourceEventKinds) {
    std::string n(k.name);
    bool want = n == "FieldCreated" || n == "FieldGotError" || n == "InputSet" ||
                n == "OutputSet" || n == "GenericOTWSet" || n == "DynamicChanged";
    EXPECT_EQ(Events({k.flag}).TrackFields(), want) << n;
  }
}

// An empty expected text means that the filter is valid. The name of 256 bytes is one past the
// limit of 255, the largest length that fits the single length byte seen in the stored form. The
// last case is wrong in both parts and must report the resource error, which fixes the order of
// the checks.
TEST(NotificationFilterTest, Validation) {
  struct Case {
    const char* name;
    NotificationFilter f;
    std::string want;
  };
  const Case cases[] = {
      {"wildcard", NewNotificationFilter(ResourceFilter(), AllEvents(), false), ""},
      {"empty type name", NewNotificationFilter(NewResourceTypeFilter("", "1"), AllEvents(), false),
       "wrong resource filtration settings: empty resource type name in resource type filter"},
      {"empty version is valid",
       NewNotificationFilter(NewResourceTypeFilter("x", ""), AllEvents(), false), ""},
      {"long name",
       NewNotificationFilter(NewResourceTypeFilter(std::string(256, 'n'), "1"), AllEvents(), false),
       "resource type name can't be longer than '255': string is too long"},
      {"zero id", NewNotificationFilter(ResourceFilterOf(ResourceID()), AllEvents(), false),
       "wrong resource filtration settings: empty resource ID in ID filter"},
      {"unknown mode",
       NotificationFilter(ResourceFilter(ResourceType(), ResourceID(), ResourceFilterMode(3)),
                          AllEvents(), {}),
       "wrong resource filtration settings: unknown filtration mode"},
      {"no events", NewNotificationFilter(ResourceFilter(), EventFilter(), false),
       "at least one of event filtration options is required"},
      {"resource part first",
       NewNotificationFilter(NewResourceTypeFilter("", ""), EventFilter(), false),
       "wrong resource filtration settings: empty resource type name in resource type filter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::string(c.f.Validate().Text()), c.want);
  }
}

// The layout is a mode byte, the data of that mode, a big-endian event word of four bytes and one
// flags byte. A wildcard has no mode data, so it takes 1 + 4 + 1 = 6 bytes.
TEST(NotificationFilterTest, StoredForms) {
  auto wildcard = NewNotificationFilter(ResourceFilter(), AllEvents(), true);
  EXPECT_EQ(Encode(wildcard), (Bytes{0, 0, 0, 0, 1, 1}));
  auto byID = NewNotificationFilter(
      ResourceFilterOf(ResourceID(5)),
      Events({&ResourceEvents::ResourceCreated, &ResourceEvents::FieldGotError}), false);
  // Mode 2 is followed by the ID in eight bytes. ResourceCreated 0x2 and FieldGotError 0x40000
  // combine to 0x00040002, stored as 0, 4, 0, 2.
  EXPECT_EQ(Encode(byID), (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0x04, 0, 0x02, 0}));
  auto byType = NewNotificationFilter(NewResourceTypeFilter("ab", "*"),
                                      Events({&ResourceEvents::DynamicChanged}), true);
  // Mode 1 is followed by name and version, each behind its length byte: 2 'a' 'b', then 1 '*'.
  // DynamicChanged is 0x20000, and the final 1 is the payload bit.
  EXPECT_EQ(Encode(byType), (Bytes{1, 2, 'a', 'b', 1, '*', 0, 0x02, 0, 0, 1}));
  for (const NotificationFilter& f : {wildcard, byID, byType}) {
    NotificationFilter back;
    ASSERT_FALSE(back.UnmarshalBinary(Encode(f)));
    EXPECT_EQ(back, f);
    // Equal filters must hash alike, or a filter read back from storage would miss its entry in a
    // handlers' map.
    EXPECT_EQ(std::hash<NotificationFilter>()(back), std::hash<NotificationFilter>()(f));
  }

  auto bad = NewNotificationFilter(NewResourceTypeFilter("", "1"), AllEvents(), false);
  // This filter would need 9 bytes, so 32 leave ample room and the error can only come from
  // validation.
  Bytes buf(32);
  EXPECT_EQ(bad.MarshalTo(buf).err.Text(),
            "can't serialize 'NotificationFilter' type: wrong resource filtration settings: empty "
            "resource type name "
            "in resource type filter");
  // The cast selects the base class's MarshalTo, which puts its own type name in the message.
  // Called on the whole filter, the message names only 'NotificationFilter'.
  EXPECT_EQ(static_cast<const ResourceFilter&>(bad).MarshalTo(buf).err.Text(),
            "can't serialize 'ResourceFilter' type: wrong resource filtration settings: empty "
            "resource type name in "
            "resource type filter");
  EXPECT_EQ(
      EventFilter().MarshalTo(buf).err.Text(),
      "can't serialize 'EventFilter' type: at least one of event filtration options is required");

  ResourceFilter r;
  EXPECT_EQ(r.UnmarshalBinary(Bytes{3}).Text(),
            "can't deserialize 'ResourceFilter' type: unknown resource filtration mode "
            "\"ResourceFilterMode(3)\"");
  // Mode 2 needs eight ID bytes and finds two.
  EXPECT_TRUE(kxerr::Is(r.UnmarshalBinary(Bytes{2, 0, 0}), db::ErrSmallBuffer));
  NotificationFilter nf;
  EXPECT_EQ(nf.UnmarshalBinary(Bytes{3}).Text(),
            "can't deserialize 'ResourceFilter' type: unknown resource filtration mode "
            "\"ResourceFilterMode(3)\"");
  // The mode and the event word are complete here and only the flags byte is missing, so the error
  // is that of the one-byte value.
  EXPECT_EQ(nf.UnmarshalBinary(Bytes{0, 0, 0, 0, 1}).Text(),
            "can't deserialize 'UInt8' type: a buffer is too small");
  EventFilter e;
  // The word is 0xFFFC0488. Of its bits only 0x40000, FieldGotError, belongs to a known kind; the
  // others are ignored without an error, and bit 0x1 is clear, so All stays false.
  ASSERT_FALSE(e.UnmarshalBinary(Bytes{0xFF, 0xFC, 0x04, 0x88}));
  EXPECT_FALSE(e.All);
  EXPECT_TRUE(e.FieldGotError);
  // With the one known flag cleared, IsEmpty proves that the unknown bits set no other event.
  e.FieldGotError = false;
  EXPECT_TRUE(e.IsEmpty());
  // Size returns a plain number and has no way to hand back an error, so an unknown mode raises a
  // fault.
  ExpectFault(
      [] { (void)ResourceFilter(ResourceType(), ResourceID(), ResourceFilterMode(4)).Size(); },
      "failed to calculate size of resource filter: unknown mode \"ResourceFilterMode(4)\"");
}

TEST(NotificationFilterTest, TextAndPayloadBit) {
  auto all = NewNotificationFilter(ResourceFilter(), AllEvents(), true);
  EXPECT_EQ(all.String(), "<any resource>, <all events>");
  auto typed = NewNotificationFilter(
      NewResourceTypeFilter("x", "*"),
      Events({&ResourceEvents::ResourceDuplicate, &ResourceEvents::ResourceError,
              &ResourceEvents::DynamicChanged}),
      true);
  EXPECT_EQ(typed.String(),
            "resource_type(name=\"x\" && version=<any>) && (DupDetected,DynChanged), HasPayload");
  auto versioned = NewNotificationFilter(NewResourceTypeFilter("x", "2"),
                                         Events({&ResourceEvents::ResourceError}), false);
  // ResourceError has no word in the text, so a filter that selects it alone prints empty
  // parentheses.
  EXPECT_EQ(versioned.String(), "resource_type(name=\"x\" && version=\"2\") && ()");
  auto id = NewNotificationFilter(ResourceFilterOf(ResourceID(5)),
                                  Events({&ResourceEvents::InputsLocked}), false);
  EXPECT_EQ(id.String(), "resource_id=\"NG:0x5\" && (InsLocked)");

  // Passing false leaves a set bit as it is; a filter without payload has to be built that way.
  EXPECT_TRUE(all.SetHasPayload(false).HasPayload());
  auto plain = NewNotificationFilter(ResourceFilter(), AllEvents(), false);
  EXPECT_FALSE(plain.HasPayload());
  EXPECT_TRUE(plain.SetHasPayload(true).HasPayload());
  EXPECT_EQ(EventFilterFlagName(eventFilterFlag::All), "All");
  EXPECT_EQ(EventFilterFlagName(eventFilterFlag::FieldGotError), "FieldGotError");
}

// Five insertions follow the first two-way split by payload, version and event flags, but the last
// filter equals a, so it replaces the value 1 with 5 and four entries remain. All together with
// ResourceCreated is a key of its own: equality compares fields, not what they select.
TEST(NotificationFilterTest, FiltersKeyMapsByExactlyTheirFields) {
  std::unordered_map<NotificationFilter, int> handlers;
  auto a = NewNotificationFilter(NewResourceTypeFilter("x", "1"), AllEvents(), false);
  handlers[a] = 1;
  handlers[NewNotificationFilter(NewResourceTypeFilter("x", "1"), AllEvents(), true)] = 2;
  handlers[NewNotificationFilter(NewResourceTypeFilter("x", "2"), AllEvents(), false)] = 3;
  EventFilter allAndCreated = AllEvents();
  allAndCreated.ResourceCreated = true;
  handlers[NewNotificationFilter(NewResourceTypeFilter("x", "1"), allAndCreated, false)] = 4;
  handlers[NewNotificationFilter(NewResourceTypeFilter("x", "1"), AllEvents(), false)] = 5;
  EXPECT_EQ(handlers.size(), 4u);
  EXPECT_EQ(handlers[a], 5);
}

}  // namespace
}  // namespace orvane::model
