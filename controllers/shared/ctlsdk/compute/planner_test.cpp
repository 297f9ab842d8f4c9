/*
 * Drives the planner through its public calls and compares what its callbacks report, in order,
 * with a hand-computed list. Grants happen inside the call that makes room for them, so the tests
 * of order first book a grant that fills the common memory, line up requests behind it and then
 * free it: one pass then takes all the decisions. Limits are tiny numbers, so that each budget can
 * be summed by hand. The JSON form of a request and the misuse that ends the process are tested
 * without the fixture.
 */
#include "controllers/shared/ctlsdk/compute/planner.h"

#include <gtest/gtest.h>

#include "controllers/shared/ctlsdk/compute/death_cases_test.h"

#include "util/kxlog/capture.h"

namespace orvane::ctlsdk::compute {
namespace {

using ctlconfig::ComputeResources;
using ctlconfig::QueueConfig;
using kxjson::SizeUnit;

// One user's core budget in a queue is cores times concurrency: with 1 and 3, three one-core
// requests of a user are granted and a fourth waits. The memory limits are plain bytes, and soft
// may equal hard but not exceed it.
QueueConfig Queue(std::string name, int64_t cores, int64_t concurrency, int64_t soft, int64_t hard) {
  return {.Name = std::move(name), .Cores = cores, .MaxConcurrency = concurrency, .MaxConcurrencyNoPlanning = 1,
          .RAMSoftLimit = SizeUnit(soft), .RAMHardLimit = SizeUnit(hard)};
}

ResourceID ID(uint64_t n) { return ResourceID(n); }

// A planner whose callbacks write what happened, in order, as
// "alloc <user>:<request>", "free ...", "cancel ...".
class PlannerTest : public ::testing::Test {
 protected:
  // May be called several times in one test: the new planner replaces the old one, which is
  // destroyed with whatever it still has waiting or granted. The events are not cleared here,
  // while the capture starts anew.
  void Build(int64_t cpu, int64_t ram, std::vector<QueueConfig> queues, std::string default_queue = "heavy") {
    auto [logger, capture] = kxlog::NewCaptureLogger();
    capture_ = capture;
    m_ = NewManager(logger, ComputeResources{.CPU = cpu, .RAM = SizeUnit(ram)}, default_queue, queues);
  }

  // With confirm false the callback still writes its event but does not call Allocated, which is
  // how a test sees each attempt at a grant that gets undone.
  Callbacks Track(bool confirm = true) {
    auto tag = [](const QuotaPtr& q) { return q->Limits().User + ":" + std::to_string(q->RequestID().Uint64()); };
    Callbacks c;
    c.OnAllocate = [this, tag, confirm](const QuotaPtr& q) {
      events_.push_back("alloc " + tag(q));
      // The offset keeps allocation identifiers apart from request identifiers: request 2 is filed
      // under 10002, so a lookup under the wrong kind of identifier finds nothing instead of
      // passing by luck.
      if (confirm) q->Allocated(ResourceID(q->RequestID().Uint64() + 10000));
    };
    c.OnFree = [this, tag](const QuotaPtr& q) { events_.push_back("free " + tag(q)); };
    c.OnCancel = [this, tag](const QuotaPtr& q) { events_.push_back("cancel " + tag(q)); };
    return c;
  }
  QuotaPtr Ask(const std::string& queue, uint64_t id, const std::string& user, int64_t cpu, int64_t ram,
               bool confirm = true) {
    return m_->Request(queue, ID(id), {.User = user, .CPU = cpu, .RAM = ram}, Track(confirm));
  }
  // The number is an allocation identifier here. The quota has no request identifier, so its
  // events end in 0, as in "free x:0", and booking it writes no "alloc" event.
  QuotaPtr Existing(const std::string& queue, uint64_t id, const std::string& user, int64_t cpu, int64_t ram) {
    return m_->AccountExisting(queue, ID(id), {.User = user, .CPU = cpu, .RAM = ram}, Track());
  }
  // Empties the list as it returns it, so the next check sees just what happened since this one.
  std::vector<std::string> TakeEvents() { return std::exchange(events_, {}); }

  std::unique_ptr<Manager> m_;
  std::shared_ptr<kxlog::Capture> capture_;
  std::vector<std::string> events_;
};

using Events = std::vector<std::string>;

// The cursor runs on across sweeps and queues, and each pass starts one
// user further on. A grant booked in a queue served last fills the common
// pool so that every other request waits until it is freed; the order of
// the grants in that one pass is the order of the visits.
TEST_F(PlannerTest, RoundRobinCursorCarriesAcrossQueuesAndPasses) {
  // Each light and heavy user may hold 1 * 10 = 10 cores and 50 bytes, far more than the test asks
  // for, so the shared pools alone decide when a request waits.
  Build(10, 100,
        {Queue("light", 1, 10, 50, 50), Queue("heavy", 1, 10, 50, 50), Queue("other", 1, 10, 100, 100)});
  // Validate is used for its side effect: it creates the user queues in this order without adding
  // a request, which fixes the positions 0, 1, 2 in light and 0, 1 in heavy.
  for (std::string u : {"u0", "u1", "u2"}) ASSERT_FALSE(m_->Validate("light", u, {}));
  for (std::string u : {"h0", "h1"}) ASSERT_FALSE(m_->Validate("heavy", u, {}));

  // Six passes over a largest queue of three users: the next pass starts at 0.
  auto blocker = Existing("other", 1000, "x", 0, 100);
  const char* light[] = {"u0", "u1", "u2"};
  const char* heavy[] = {"h0", "h1"};
  // One round is six requests, so six passes, and takes 5 cores and 6 bytes in all. Two rounds
  // need 10 cores, exactly what the machine has, so all grants of the first round can stay in
  // force during the second.
  auto fill = [&](uint64_t base) {
    for (int i = 0; i < 3; ++i) Ask("light", base + i, light[i], 1, 1);
    for (int i = 0; i < 2; ++i) Ask("heavy", base + 3 + i, heavy[i], 1, 1);
    Ask("other", base + 5, "x", 0, 1);
  };
  fill(1);
  ASSERT_EQ(TakeEvents(), Events{});
  m_->Free(blocker);
  // Both queues begin at position 1: light runs 1, 2, 0 and heavy 1, 0. A cursor set back to 0 for
  // each queue would have begun with u0 and h0.
  EXPECT_EQ(TakeEvents(), (Events{"free x:0", "alloc u1:2", "alloc u2:3", "alloc u0:1", "alloc h1:5", "alloc h0:4",
                                  "alloc x:6"}));

  // The free's pass moved the start to 1; six more passes keep it there.
  blocker = Existing("other", 1001, "x", 0, 94);
  fill(11);
  ASSERT_EQ(TakeEvents(), Events{});
  m_->Free(blocker);
  // The start is now 2: light runs 2, 0, 1, and heavy, with two users, begins at 2 modulo 2 = 0.
  EXPECT_EQ(TakeEvents(), (Events{"free x:0", "alloc u2:13", "alloc u0:11", "alloc u1:12", "alloc h0:14",
                                  "alloc h1:15", "alloc x:16"}));
}

// Decisions of single passes, each from a fresh planner.
TEST_F(PlannerTest, PassDecisions) {
  struct Case {
    const char* name;
    std::function<void()> run;
    Events want;
  } cases[] = {
      {"two users alternate within their own budgets",
       [&] {
         Build(10, 100, {Queue("heavy", 1, 3, 50, 50), Queue("other", 1, 1, 100, 100)});
         // Booked in another queue, the grant uses up the common memory but nothing of the budgets
         // of a and b, so all eight requests wait for a reason that one free removes.
         auto blocker = Existing("other", 1000, "x", 0, 100);
         for (uint64_t i = 1; i <= 3; ++i) Ask("heavy", i, "a", 1, 1);
         for (uint64_t i = 4; i <= 6; ++i) Ask("heavy", i, "b", 1, 1);
         // A fourth request of each exceeds its own 3 cores. These passes
         // leave the start at 1 (users counted at each pass: 1, 1, 1, 2, ...).
         Ask("heavy", 7, "a", 1, 1);
         Ask("heavy", 8, "b", 1, 1);
         // This pass moves the start from 1 to 2 modulo 2 = 0, so a comes first and the two take
         // turns. The six grants need 6 of the 10 cores; requests 7 and 8 stay behind, each held
         // back by its own user's budget.
         m_->Free(blocker);
       },
       {"free x:0", "alloc a:1", "alloc b:4", "alloc a:2", "alloc b:5", "alloc a:3", "alloc b:6"}},
      {"ui-tasks is served before heavy",
       [&] {
         Build(10, 100, {Queue("heavy", 4, 10, 50, 50), Queue("ui-tasks", 4, 10, 20, 100)});
         auto blocker = Existing("ui-tasks", 1000, "x", 0, 100);
         // The heavy requests are made first and have the lower identifiers, so arrival order
         // alone would grant them first; the wanted list shows that the queue's priority decides.
         Ask("heavy", 1, "h", 1, 10);
         Ask("heavy", 2, "h", 1, 10);
         Ask("ui-tasks", 3, "u", 1, 5);
         Ask("ui-tasks", 4, "u", 1, 5);
         m_->Free(blocker);
       },
       {"free x:0", "alloc u:3", "alloc u:4", "alloc h:1", "alloc h:2"}},
      {"a large request at the front does not hold back a smaller one",
       [&] {
         Build(10, 100, {Queue("heavy", 4, 10, 10, 10)});
         Existing("heavy", 1000, "a", 0, 8);
         // With 8 of 10 bytes booked, 5 more would make 13 and wait, while the 2 of the next
         // request make exactly 10 and fit: reaching the limit is allowed, passing it is not.
         Ask("heavy", 1, "a", 1, 5);
         Ask("heavy", 2, "a", 1, 2);
       },
       {"alloc a:2"}},
      {"a free grants the next request of the freed budget",
       [&] {
         Build(10, 100, {Queue("heavy", 2, 1, 50, 50)});
         auto first = Ask("heavy", 1, "a", 2, 1);
         // The budget is 2 * 1 = 2 cores and the first grant holds both, so this waits until the
         // free, whose own pass grants it.
         Ask("heavy", 2, "a", 2, 1);
         m_->Free(first);
       },
       {"alloc a:1", "free a:1", "alloc a:2"}},
      {"grants beyond the limits are booked, then new requests wait",
       [&] {
         Build(10, 100, {Queue("heavy", 4, 10, 10, 10)});
         auto e1 = Existing("heavy", 101, "a", 1, 8);
         auto e2 = Existing("heavy", 102, "a", 1, 8);
         EXPECT_TRUE(e1->IsAllocated() && e2->IsAllocated());
         EXPECT_EQ(e2->Limits().RAM, 8);
         // The repeated identifier must not be booked twice. If it were, 24 bytes would be booked,
         // the free of e2 would leave 16, above the limit of 10, and request 1 would never be
         // granted.
         EXPECT_EQ(m_->AccountExisting("heavy", ID(101), {.User = "a", .CPU = 1, .RAM = 8}, {}), e1);
         Ask("heavy", 1, "a", 1, 1);
         m_->Free(e2);
         // 16 were booked: one free leaves 8, below the soft limit again.
       },
       {"free a:0", "alloc a:1"}},
      {"grants capped at the queue's cores and hard limit; cores capped at the machine",
       [&] {
         Build(3, 100, {Queue("heavy", 8, 10, 10, 20)});
         // 16 cores are cut to the queue's 8, which the constructor already lowered to the
         // machine's 3. 50 bytes are cut to the hard limit of 20. That is above the soft limit of
         // 10, yet it is granted, as the user holds nothing else.
         auto q = Ask("heavy", 1, "a", 16, 50);
         EXPECT_EQ(q->Limits().CPU, 3);
         EXPECT_EQ(q->Limits().RAM, 20);
         EXPECT_EQ(m_->GetQueueConfig("heavy").Cores, 3);
       },
       {"alloc a:1"}},
      {"requests of no cores or no bytes pass a used-up budget of that kind",
       [&] {
         Build(10, 100, {Queue("heavy", 1, 1, 10, 10)});
         // The two bookings use up one resource each, the single core and all 10 bytes, so that
         // each can be freed without the other.
         Existing("heavy", 1000, "a", 1, 0);
         auto ram = Existing("heavy", 1001, "a", 0, 10);
         Ask("heavy", 1, "a", 1, 0);
         Ask("heavy", 2, "a", 0, 1);
         Ask("heavy", 3, "a", 0, 1);
         // Asks for nothing, so neither full budget stops it, and it overtakes the three requests
         // waiting before it.
         Ask("heavy", 4, "a", 0, 0);
         m_->Cancel("heavy", "a", ID(2));
         // The request is no longer waiting, so the second call is skipped and OnCancel is not run
         // again.
         m_->Cancel("heavy", "a", ID(2));
         // The cores stay used up; the request of no cores gets the bytes.
         m_->Free(ram);
       },
       {"alloc a:4", "cancel a:2", "free a:0", "alloc a:3"}},
      {"an unconfigured queue falls back to the default queue",
       [&] {
         Build(10, 100, {Queue("light", 1, 1, 10, 10)}, "light");
         auto q = Ask("gpu", 1, "a", 1, 1);
         // The quota carries the name of the queue that really holds it, not the name asked for;
         // the user is likewise listed under light.
         EXPECT_EQ(q->QueueName(), "light");
         EXPECT_EQ(m_->GetQueueConfig("gpu").Name, "light");
         EXPECT_EQ(m_->UsersInTurn("light"), std::vector<std::string>{"a"});
       },
       {"alloc a:1"}},
      {"cancel of a waiting request only; no pass follows",
       [&] {
         Build(10, 100, {Queue("heavy", 1, 1, 10, 10)});
         auto granted = Ask("heavy", 1, "a", 1, 1);
         Ask("heavy", 2, "a", 1, 1);
         Ask("heavy", 3, "a", 1, 1);
         // Three of the four cancels have nothing to withdraw: request 1 is already granted, 99
         // was never made, and 2 is gone by the second call. Just one "cancel" event may appear.
         m_->Cancel("heavy", "a", ID(1));
         m_->Cancel("heavy", "a", ID(99));
         m_->Cancel("heavy", "a", ID(2));
         m_->Cancel("heavy", "a", ID(2));
         m_->Free(granted);
       },
       {"alloc a:1", "cancel a:2", "free a:1", "alloc a:3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before the run, and the run's Build destroys the planner of the case before. The
    // wanted lists therefore also show that destroying a planner that still holds grants reports
    // no event.
    events_.clear();
    c.run();
    EXPECT_EQ(TakeEvents(), c.want);
  }
}

TEST_F(PlannerTest, UnconfirmedGrantIsUndoneAndRetried) {
  Build(10, 100, {Queue("heavy", 4, 10, 10, 10)});
  // Takes the whole memory budget and 4 cores, so any part of it left booked after the undoing
  // would block the equal request below.
  auto unconfirmed = Ask("heavy", 1, "a", 4, 10, /*confirm=*/false);
  EXPECT_FALSE(unconfirmed->IsAllocated());
  EXPECT_TRUE(unconfirmed->AllocationID().IsEmpty());
  EXPECT_EQ(capture_->WithMessage(
                    "allocating resources was released because OnAllocate callback did not call Allocated()")
                .size(),
            1u);
  // The same amounts fit again: nothing of the undone grant stayed booked.
  auto next = Ask("heavy", 2, "a", 4, 10);
  EXPECT_TRUE(next->IsAllocated());
  // The first event is the attempt inside the first Ask. The second Ask runs a new pass, which
  // tries request 1 again because it is ahead in the line, undoes it again and then grants request
  // 2.
  EXPECT_EQ(TakeEvents(), (Events{"alloc a:1", "alloc a:1", "alloc a:2"}));
  EXPECT_EQ(m_->GetAllocation("heavy", "a", next->AllocationID()), next);
  EXPECT_EQ(m_->GetAllocation("heavy", "a", ID(1)), nullptr);
  // Works because an undone grant goes back to waiting; a granted or dropped request would be
  // skipped without an event.
  m_->Cancel("heavy", "a", ID(1));
  EXPECT_EQ(TakeEvents(), Events{"cancel a:1"});
}

TEST_F(PlannerTest, QuotaRecordsAndDoubleRegistration) {
  Build(10, 100, {Queue("heavy", 4, 10, 10, 10)});
  // Without an OnAllocate the grant is filed under the request identifier.
  auto q = m_->Request("heavy", ID(7), {.User = "a", .CPU = 1, .RAM = 1}, {});
  EXPECT_TRUE(q->IsAllocated());
  EXPECT_EQ(q->AllocationID(), ID(7));
  EXPECT_EQ(q->RequestID(), ID(7));
  EXPECT_EQ(q->QueueName(), "heavy");

  // A request waiting twice keeps its first quota; the second callbacks never run.
  Existing("heavy", 1000, "b", 0, 10);
  auto first = Ask("heavy", 1, "b", 1, 1);
  bool second_called = false;
  Callbacks second;
  second.OnAllocate = [&](const QuotaPtr&) { second_called = true; };
  EXPECT_EQ(m_->Request("heavy", ID(1), {.User = "b", .CPU = 1, .RAM = 1}, second), first);
  EXPECT_EQ(capture_->WithMessage("double registration of the same request").size(), 1u);
  // The pass of this free grants request 1 through the callbacks given first, which confirm it.
  m_->Free(m_->GetAllocation("heavy", "b", ID(1000)));
  EXPECT_FALSE(second_called);
  EXPECT_TRUE(first->IsAllocated());

  // A second free only logs; a freed empty request calls no OnFree.
  events_.clear();
  m_->Free(first);
  m_->Free(first);
  EXPECT_EQ(TakeEvents(), Events{"free b:1"});
  EXPECT_EQ(capture_->WithMessage("compute allocation free was skipped: already freed").size(), 1u);
  auto empty = m_->AccountExisting("heavy", ID(5), {}, Track());
  m_->Free(empty);
  EXPECT_EQ(TakeEvents(), Events{});
}

// A freed user's place is taken by the last user of the list, so the rest do not shift but the
// order changes: freeing b turns a, b, c, d, "" into a, "", c, d. Freeing d then just shortens the
// list, as d is last.
TEST_F(PlannerTest, UserQueueLeftEmptyIsDroppedByMovingTheLastEntry) {
  Build(10, 100, {Queue("heavy", 1, 10, 50, 50)});
  std::map<std::string, QuotaPtr> grants;
  uint64_t id = 1;
  for (std::string u : {"a", "b", "c", "d", ""}) grants[u] = Ask("heavy", id++, u, 1, 1);
  ASSERT_EQ(m_->UsersInTurn("heavy"), (std::vector<std::string>{"a", "b", "c", "d", ""}));
  m_->Free(grants["b"]);
  EXPECT_EQ(m_->UsersInTurn("heavy"), (std::vector<std::string>{"a", "", "c", "d"}));
  m_->Free(grants["d"]);
  EXPECT_EQ(m_->UsersInTurn("heavy"), (std::vector<std::string>{"a", "", "c"}));
  // The empty user's queue stays.
  m_->Free(grants[""]);
  EXPECT_EQ(m_->UsersInTurn("heavy"), (std::vector<std::string>{"a", "", "c"}));
  // A user with a waiting request keeps the queue after a free.
  Ask("heavy", 50, "a", 0, 100);
  m_->Free(grants["a"]);
  EXPECT_EQ(m_->UsersInTurn("heavy"), (std::vector<std::string>{"a", "", "c"}));
}

TEST_F(PlannerTest, ValidateChecksAmounts) {
  Build(10, 100, {Queue("heavy", 1, 10, 50, 50)});
  // Both amounts are negative but just the first check reports, so cores go before memory.
  EXPECT_EQ(m_->Validate("heavy", "a", {.CPU = -2, .RAM = -1}).String(), "amount of CPU cores cannot be negative: -2");
  EXPECT_EQ(m_->Validate("heavy", "a", {.RAM = -1}).String(), "amount of RAM cannot be negative: -1");
  EXPECT_FALSE(m_->Validate("heavy", "a", {}));
}

TEST(RequestTest, JSONLeavesOutEmptyValues) {
  EXPECT_EQ((Request{}).MarshalJSON(), "{}");
  EXPECT_EQ((Request{.User = "u", .CPU = 2, .RAM = 3}).MarshalJSON(), R"({"user":"u","cpu":2,"ram":3})");
  Request r{.CPU = 9};
  ASSERT_FALSE(r.UnmarshalJSON(R"({"user":"x","ram":5})"));
  EXPECT_EQ(r, (Request{.User = "x", .CPU = 9, .RAM = 5}));
  // Neither text changes the record: the first is no object, the second has a value of the wrong
  // type. The comparison below proves it.
  EXPECT_TRUE(r.UnmarshalJSON("[1]"));
  EXPECT_TRUE(r.UnmarshalJSON(R"({"cpu":"a"})"));
  EXPECT_EQ(r, (Request{.User = "x", .CPU = 9, .RAM = 5}));
}

// Misuse of the planner is a programming error: nothing catches it and the
// process ends with the record's text.
TEST(PlannerDeathTest, MisuseStopsTheProcess) {
  auto build = [](std::string default_queue) {
    // The planner knows heavy alone, so the default "none" names no configured queue and a request
    // for light has nothing to fall back to.
    return NewManager(kxlog::Nop(), ComputeResources{.CPU = 4, .RAM = SizeUnit(100)}, std::move(default_queue),
                      {Queue("heavy", 1, 1, 10, 10)});
  };
  const DeathCase cases[] = {
      {"empty request identifier", [&] { build("heavy")->Request("heavy", ResourceID(), {.CPU = 1}, {}); },
       "attempt to request quota with empty request ID"},
      {"negative amount", [&] { build("heavy")->Request("heavy", ID(1), {.RAM = -1}, {}); },
       "queue resources request error: allocation is impossible"},
      {"no default queue", [&] { build("none")->Request("light", ID(1), {.CPU = 1}, {}); },
       "queue is not configured and default queue is not configured"},
      {"free of nothing", [&] { build("heavy")->Free(nullptr); }, "attempt to free nil quota"},
      {"duplicate allocation identifier",
       [&] {
         auto m = build("heavy");
         Callbacks same;
         // Both grants are confirmed under 42. The two requests of one byte fit the 10 together,
         // so the second is really granted and meets the identifier the first is filed under.
         same.OnAllocate = [](const QuotaPtr& q) { q->Allocated(ID(42)); };
         m->Request("heavy", ID(1), {.RAM = 1}, same);
         m->Request("heavy", ID(2), {.RAM = 1}, same);
       },
       "broken resources allocation logic: allocation ID dupliate detected"},
      {"hard limit below soft limit",
       [&] {
         // Validate creates the user's queue and with it the need for valid limits; the request
         // itself is empty, so only the configuration can be at fault.
         NewManager(kxlog::Nop(), ComputeResources{.CPU = 4, .RAM = SizeUnit(100)}, "heavy",
                    {Queue("heavy", 1, 1, 10, 5)})
             ->Validate("heavy", "a", {})
             .String();
       },
       "limits configuration error: hardLimit must be >= softLimit"},
      {"hard limit above the memory",
       [&] {
         // 101 bytes for a single user against a machine of 100: one byte over is enough to be
         // refused.
         NewManager(kxlog::Nop(), ComputeResources{.CPU = 4, .RAM = SizeUnit(100)}, "heavy",
                    {Queue("heavy", 1, 1, 10, 101)})
             ->Validate("heavy", "a", {})
             .String();
       },
       "limits configuration error: resource pool is smaller, than bucket's hard limit"},
  };
  ExpectEachDies(cases);
}

}  // namespace
}  // namespace orvane::ctlsdk::compute
