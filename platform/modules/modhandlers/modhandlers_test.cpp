/*
 * Exercises Registry through handlers that note their names in the order they run. The filter on
 * creation and the one on creation or deletion overlap for a created resource and differ for a
 * deleted one, which lets the cases tell grouping from plain registration order. Further tests
 * cover the stop at the first error and the filters that both Register overloads refuse.
 */
#include "platform/modules/modhandlers/modhandlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orvane::modules::modhandlers {
namespace {

using model::EventFilter;
using model::NotificationFilter;
using model::ResourceChangeSummary;

const model::ResourceType kType{"system/controller", "1"};

NotificationFilter Filter(EventFilter events, const model::ResourceType& type = kType) {
  return model::NewNotificationFilter(model::NewResourceTypeFilter(type.Name(), type.Version()),
                                      events, false);
}
EventFilter Created() {
  EventFilter e;
  e.ResourceCreated = true;
  return e;
}
EventFilter CreatedOrDeleted() {
  EventFilter e = Created();
  e.ResourceDeleted = true;
  return e;
}
ResourceChangeSummary Change(bool created, bool deleted, const model::ResourceType& type = kType) {
  ResourceChangeSummary s;
  s.ResourceType = type;
  s.ResourceID = model::ResourceID(1);
  s.ResourceCreated = created;
  s.ResourceDeleted = deleted;
  return s;
}

// GoogleTest builds a new fixture for each test, so registry_ and ran_ start empty every time.
class ModHandlersTest : public ::testing::Test {
 protected:
  // The handler captures this, so it may run only while the fixture lives. It notes the name
  // before it returns result, so a failing handler shows up in ran_ too.
  EventHandler Record(std::string name, kxerr::Error result = {}) {
    return [this, name, result](const ResourceChangeSummary&) {
      ran_.push_back(name);
      return result;
    };
  }
  Registry registry_{kxlog::Nop()};
  std::vector<std::string> ran_;
};

TEST_F(ModHandlersTest, HandlersRunByFilterInRegistrationOrder) {
  // A filter's handlers run together even when another filter's were
  // registered between them.
  registry_.Register(Record("c1"), Filter(Created()));
  registry_.Register(Record("cd"), Filter(CreatedOrDeleted()));
  // A separate object equal to the first filter, so it joins group 0 by value; c2 then runs right
  // after c1 although cd was registered between them.
  registry_.Register(Record("c2"), Filter(Created()));

  // The other type differs in its version only, which shows that the version is part of the match.
  struct Case {
    const char* name;
    ResourceChangeSummary change;
    std::vector<std::string> ran;
  } cases[] = {
      {"modification", Change(false, false), {}},
      {"deletion", Change(false, true), {"cd"}},
      {"other type", Change(true, false, {"system/controller", "2"}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Handlers append, so the names of the previous case would otherwise remain.
    ran_.clear();
    EXPECT_FALSE(registry_.Handle(c.change));
    EXPECT_EQ(ran_, c.ran);
  }
  // Creation: both filters accept; the map order between them is not
  // defined, the order within one filter is.
  ran_.clear();
  EXPECT_FALSE(registry_.Handle(Change(true, false)));
  ASSERT_EQ(ran_.size(), 3u);
  auto c1 = std::find(ran_.begin(), ran_.end(), "c1");
  ASSERT_NE(c1, ran_.end());
  EXPECT_EQ(*(c1 + 1), "c2");
}

TEST_F(ModHandlersTest, FilterUsedInPlaceGroupsWithEqualCopies) {
  // A module's filter built once is registered by address; one equal to it
  // given by value joins its group, wherever it was registered.
  const NotificationFilter created = Filter(Created());
  registry_.Register(Record("c1"), &created);
  registry_.Register(Record("cd"), Filter(CreatedOrDeleted()));
  registry_.Register(Record("c2"), Filter(Created()));
  registry_.Register(Record("c3"), &created);
  EXPECT_FALSE(registry_.Handle(Change(true, false)));
  auto c1 = std::find(ran_.begin(), ran_.end(), "c1");
  ASSERT_EQ(ran_.size(), 4u);
  // At least three names must lie from c1 onwards before c1 + 3 may be formed; the size check
  // above makes end() - 3 valid as well.
  ASSERT_LE(c1, ran_.end() - 3);
  EXPECT_EQ(std::vector<std::string>(c1, c1 + 3), (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_TRUE(registry_.HasHandlersFor(kType));
}

TEST_F(ModHandlersTest, FirstErrorEndsHandling) {
  kxerr::Error boom = kxerr::New("boom");
  // Both handlers share one group, so the error has to end the inner walk over the group as well
  // as the outer one.
  registry_.Register(Record("first", boom), Filter(Created()));
  registry_.Register(Record("second"), Filter(Created()));
  kxerr::Error err = registry_.Handle(Change(true, false));
  EXPECT_TRUE(err == boom);
  EXPECT_EQ(ran_, std::vector<std::string>{"first"});
}

TEST_F(ModHandlersTest, OnlyExactTypeFiltersRegister) {
  struct Case {
    const char* name;
    NotificationFilter filter;
    std::string text;
  } cases[] = {
      {"any version", Filter(Created(), {"system/controller", "*"}),
       "modnotify module error: only strict resource type version filtration is available"},
      {"by id",
       model::NewNotificationFilter(model::ResourceFilterOf(model::ResourceID(5)), Created(),
                                    false),
       "modnotify module error: only resource type filters are accepted"},
      {"wildcard", model::NewNotificationFilter(model::ResourceFilter(), Created(), false),
       "modnotify module error: only resource type filters are accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Register has to leave by the fault; reaching ADD_FAILURE records a failure and the loop goes
    // on with the next step.
    try {
      registry_.Register(Record("x"), c.filter);
      ADD_FAILURE() << "registered";
    } catch (const kxerr::Fault& f) {
      EXPECT_EQ(f.error().Text(), c.text);
    }
    try {
      registry_.Register(Record("x"), &c.filter);
      ADD_FAILURE() << "registered in place";
    } catch (const kxerr::Fault& f) {
      EXPECT_EQ(f.error().Text(), c.text);
    }
  }
}

}  // namespace
}  // namespace orvane::modules::modhandlers
