/*
 * Pins down the behaviour of the notification registry and of the lock that guards it. Registry
 * tests follow one path: register subscriptions and filters, attach a filter to a subscription
 * under a name, ask which entries a change reaches, and turn those entries into notifications. The
 * generator passed to the registry supplies event numbers, so a test can predict them or make them
 * fail. The lock test runs a real second thread and orders it by polling the lock's waiting state
 * instead of sleeping.
 */
#include "platform/modules/notify/notifyread/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/modules/notify/test_support.h"

namespace orvane::modules::notify::notifyread {
namespace {

using namespace testing;
using namespace std::string_literals;

// The increment comes before the return, so the first number is 1. The lambda owns a share of the
// counter, which therefore lives as long as any copy of the generator.
IDGenerator Counter(std::shared_ptr<std::atomic<uint64_t>> n) {
  return [n](const kxctx::Context&) -> kx::Result<uint64_t> { return ++*n; };
}

struct Fixture {
  std::shared_ptr<std::atomic<uint64_t>> n = std::make_shared<std::atomic<uint64_t>>(0);
  // Must stay declared after n: members are initialised in declaration order, and Counter(n)
  // copies the pointer.
  Registry r{kxlog::Nop(), Counter(n)};
};

const model::SubscriptionID kSub{0x8000000000000001ULL};
const model::SubscriptionID kSub2{0x8000000000000002ULL};

// The (subscription, name) pairs a change reaches, sorted.
std::set<std::pair<uint64_t, std::string>> Reached(const Registry& r, const model::ResourceChangeSummary& s) {
  std::set<std::pair<uint64_t, std::string>> out;
  // GetSubscriptionsFor returns the entries together with a flag; only the entries matter here.
  // The set drops duplicate pairs, so tests that care about the number of entries check the vector
  // itself.
  for (const auto& e : r.GetSubscriptionsFor(s).first) out.emplace(e.ID.Uint64(), e.FilterName.String());
  return out;
}

TEST(RegistryTest, MatchingByIndex) {
  struct Case {
    const char* name;
    model::NotificationFilter filter;
    model::ResourceChangeSummary change;
    bool reached;
  };
  // The near misses mark the limits of matching: "blob" does not match "blobs", and "*" stands for
  // any version only when it is the whole version string, so "*1" does not match "1".
  const Case cases[] = {
      {"wildcard", WildcardFilter(kCreated), Summary(5, kBlob, kCreated), true},
      {"wildcard other event", WildcardFilter(kCreated), Summary(5, kBlob, kDeleted), false},
      {"all events", WildcardFilter(kAll), Summary(5, kBlob, kReady), true},
      {"type and version", TypeFilter("blob", "1", kCreated), Summary(5, kBlob, kCreated), true},
      {"type other version", TypeFilter("blob", "1", kCreated), Summary(5, {"blob", "2"}, kCreated), false},
      {"any version", TypeFilter("blob", "*", kCreated), Summary(5, {"blob", "7"}, kCreated), true},
      {"any version other name", TypeFilter("blob", "*", kCreated), Summary(5, {"blobs", "1"}, kCreated), false},
      {"star is exact", TypeFilter("blob", "*1", kCreated), Summary(5, {"blob", "1"}, kCreated), false},
      {"by id ignores type", IDFilter(5, kCreated), Summary(5, {"other", "3"}, kCreated), true},
      {"by id other resource", IDFilter(5, kCreated), Summary(6, kBlob, kCreated), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each case keeps one case's filter out of the next case's indexes.
    Fixture f;
    f.r.RegisterSubscription(kSub, false);
    f.r.RegisterFilter(model::NotificationFilterID(model::ResourceID(100)), c.filter);
    EXPECT_TRUE(Reached(f.r, c.change).empty()) << "a filter nobody attached matches nothing";
    f.r.AttachFilter(kSub, "a"s, model::NotificationFilterID(model::ResourceID(100)));
    // Tests only whether something was reached, because a single name is attached and the set can
    // hold at most one pair.
    EXPECT_EQ(!Reached(f.r, c.change).empty(), c.reached);
    EXPECT_EQ(f.r.DetachFilter(kSub, "a"s), model::NotificationFilterID(model::ResourceID(100)));
    EXPECT_TRUE(Reached(f.r, c.change).empty()) << "detaching the last name leaves the indexes";
  }
}

TEST(RegistryTest, OneNotificationPerNameWithFreshNumbers) {
  Fixture f;
  const model::NotificationFilterID fid(model::ResourceID(100));
  f.r.RegisterSubscription(kSub, true);
  f.r.RegisterFilter(fid, WildcardFilter(kCreated, /*payload=*/true));
  f.r.AttachFilter(kSub, "a"s, fid);
  // The same filter under a second name is a separate attachment, so one change yields two
  // notifications that differ in name and number but share the filter ID.
  f.r.AttachFilter(kSub, "b"s, fid);
  auto change = Summary(5, kBlob, kCreated);
  auto [entries, track] = f.r.GetSubscriptionsFor(change);
  EXPECT_FALSE(track);
  auto made = f.r.GenerateNotifications(kxctx::Context::Background(), change, entries);
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_EQ(made->size(), 2u);
  std::set<std::string> names;
  std::set<uint64_t> numbers;
  for (const auto& n : *made) {
    names.insert(n.FilterName().String());
    numbers.insert(n.ID().EventID());
    EXPECT_TRUE(n.IsBlocking());
    EXPECT_TRUE(n.NeedsPayload());
    EXPECT_EQ(n.FilterID(), fid);
  }
  EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));
  // The counter starts at 0 and is incremented once per notification, giving 1 and 2. Sets are
  // compared because the order of the two notifications is not part of what is checked.
  EXPECT_EQ(numbers, (std::set<uint64_t>{1, 2}));

  // An unknown name on a known subscription is not an error: the result is the default ID and the
  // other attachments stay. An unknown subscription is treated differently, as the last registry
  // test shows.
  EXPECT_EQ(f.r.DetachFilter(kSub, "zzz"s), model::NotificationFilterID()) << "a name never attached";
  EXPECT_TRUE(f.r.SubscriptionHasFilter(kSub, "a"s));
}

TEST(RegistryTest, FieldChangesReachOnlyFiltersThatTrackFields) {
  Fixture f;
  const model::NotificationFilterID tracking(model::ResourceID(100)), plain(model::ResourceID(101));
  f.r.RegisterSubscription(kSub, false);
  f.r.RegisterFilter(tracking, WildcardFilter(kInputSet));
  f.r.RegisterFilter(plain, WildcardFilter(kAllInputsSet));
  f.r.AttachFilter(kSub, "t"s, tracking);
  f.r.AttachFilter(kSub, "p"s, plain);

  // Only field content: the filter that does not track fields gets nothing.
  auto fieldsOnly = Summary(5, kBlob, kInputSet, 2);
  auto [entries, track] = f.r.GetSubscriptionsFor(fieldsOnly);
  EXPECT_TRUE(track);
  auto made = f.r.GenerateNotifications(kxctx::Context::Background(), fieldsOnly, entries);
  ASSERT_TRUE(made);
  // The count is taken on the notifications rather than on the entries, since this is the point
  // where the plain filter must have dropped out.
  ASSERT_EQ(made->size(), 1u);
  EXPECT_EQ((*made)[0].FilterName().String(), "t");
  EXPECT_EQ((*made)[0].Summary()->FieldChanges->size(), 2u);

  // With a resource event both get one, and the plain one carries no fields.
  auto mixed = Summary(5, kBlob, kInputSet | kAllInputsSet, 2);
  // Entries are fetched again because they belong to one particular change; those found for
  // fieldsOnly say nothing about mixed.
  entries = f.r.GetSubscriptionsFor(mixed).first;
  made = f.r.GenerateNotifications(kxctx::Context::Background(), mixed, entries);
  ASSERT_TRUE(made);
  ASSERT_EQ(made->size(), 2u);
  for (const auto& n : *made) {
    EXPECT_EQ(n.Summary()->FieldChanges.has_value(), n.FilterName().String() == "t") << n.FilterName().String();
  }
}

TEST(RegistryTest, GeneratorFailureReturnsOnlyTheError) {
  int calls = 0;
  Registry r(kxlog::Nop(), [&](const kxctx::Context&) -> kx::Result<uint64_t> {
    // Calls 1 and 2 succeed and call 3 fails, so the error arrives with two numbers already handed
    // out and two entries still to come.
    if (++calls == 3) return kx::Err(kxerr::New("lease failed"));
    return calls;
  });
  r.RegisterSubscription(kSub, false);
  for (int i = 0; i < 5; ++i) {
    const model::NotificationFilterID id(model::ResourceID(100 + i));
    // Shift binds tighter than the bitwise and, so this reads (i << 1) & kDeleted. The or can only
    // add bits, so each mask keeps kCreated and all five filters match the change below.
    r.RegisterFilter(id, WildcardFilter(kCreated | (i << 1 & kDeleted)));
    r.AttachFilter(kSub, "n"s + std::to_string(i), id);
  }
  auto change = Summary(5, kBlob, kCreated);
  auto entries = r.GetSubscriptionsFor(change).first;
  ASSERT_EQ(entries.size(), 5u);
  auto made = r.GenerateNotifications(kxctx::Context::Background(), change, entries);
  // The result holds either a list or an error, so the notifications numbered before the failure
  // are not handed back.
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(), "lease failed");
}

TEST(RegistryTest, RegistrationKeepsExistingRecordsAndDeregistrationDetaches) {
  Fixture f;
  const model::NotificationFilterID fid(model::ResourceID(100));
  f.r.RegisterSubscription(kSub, true);
  f.r.RegisterSubscription(kSub2, false);
  f.r.RegisterFilter(fid, WildcardFilter(kCreated));
  f.r.AttachFilter(kSub, "a"s, fid);
  f.r.AttachFilter(kSub2, "b"s, fid);

  // Registering again changes nothing: blocking flag and attachments stay.
  f.r.RegisterSubscription(kSub, false);
  f.r.RegisterFilter(fid, WildcardFilter(kDeleted));
  auto entries = f.r.GetSubscriptionsFor(Summary(5, kBlob, kCreated)).first;
  ASSERT_EQ(entries.size(), 2u);
  // kSub was first registered as blocking and kSub2 was not, so Blocking must equal "is kSub". Had
  // the second registration won, kSub would show false here. That both entries are found also
  // proves the filter still listens for kCreated.
  for (const auto& e : entries) EXPECT_EQ(e.Blocking, e.ID == kSub);

  // Removing the filter takes its names off both subscriptions, while the subscriptions themselves
  // remain.
  f.r.DeregisterFilter(fid);
  EXPECT_FALSE(f.r.FilterExists(fid));
  EXPECT_TRUE(f.r.SubscriptionExists(kSub));
  EXPECT_TRUE(f.r.SubscriptionExists(kSub2));
  EXPECT_FALSE(f.r.SubscriptionHasFilter(kSub, "a"s));
  EXPECT_FALSE(f.r.SubscriptionHasFilter(kSub2, "b"s));
  EXPECT_TRUE(f.r.GetSubscriptionsFor(Summary(5, kBlob, kCreated)).first.empty());
}

TEST(RegistryTest, EqualsComparesIndexesAndNameSets) {
  Fixture a, b;
  const model::NotificationFilterID fid(model::ResourceID(100));
  for (auto* r : {&a.r, &b.r}) {
    r->RegisterSubscription(kSub, false);
    r->RegisterFilter(fid, TypeFilter("blob", "*", kCreated));
  }
  a.r.AttachFilter(kSub, "x"s, fid);
  a.r.AttachFilter(kSub, "y"s, fid);
  // The names go in as y, x here and as x, y in the other registry, so the final comparison also
  // shows that attachment order does not count.
  b.r.AttachFilter(kSub, "y"s, fid);
  EXPECT_FALSE(a.r.Equals(b.r));
  b.r.AttachFilter(kSub, "x"s, fid);
  EXPECT_TRUE(a.r.Equals(b.r));
}

TEST(RegistryTest, UnknownFilterOrSubscriptionStopsTheProcess) {
  Fixture f;
  f.r.RegisterSubscription(kSub, false);
  // The subscription is known and the filter is not; the next check has an unknown subscription.
  // Both raise a fault rather than return a value, so callers must register before they attach or
  // detach.
  EXPECT_THROW(f.r.AttachFilter(kSub, "a"s, model::NotificationFilterID(model::ResourceID(9))), kxerr::Fault);
  EXPECT_THROW(f.r.DetachFilter(kSub2, "a"s), kxerr::Fault);
}

TEST(WriterFirstMutexTest, WaitingWriterHoldsBackNewReaders) {
  WriterFirstMutex mu;
  // This read lock makes the writer block; without it the writer could finish before the loop
  // below ever saw it waiting.
  mu.lock_shared();
  std::atomic<bool> writerIn{false};
  std::jthread writer([&] {
    mu.lock();
    writerIn = true;
    mu.unlock();
  });
  while (!mu.writerWaitingForTest()) std::this_thread::yield();
  EXPECT_FALSE(mu.try_lock_shared()) << "a reader overtook the waiting writer";
  // Must come before the join: the writer waits for the reader count to reach zero, so joining
  // first would hang.
  mu.unlock_shared();
  writer.join();
  EXPECT_TRUE(writerIn);
  ASSERT_TRUE(mu.try_lock_shared());
  // One reader is enough to refuse a writer, and try_lock returns at once instead of queueing.
  EXPECT_FALSE(mu.try_lock());
  mu.unlock_shared();
}

}  // namespace
}  // namespace orvane::modules::notify::notifyread
