/*
 * Checks the delayed-delete map against a timer the tests move by hand, so deadlines of seconds
 * are crossed exactly and without sleeping. A deletion asked of the map becomes an entry in
 * ManualTimer; Advance runs due entries on the calling thread, and their callbacks take the map's
 * lock, so a test must not hold that lock while advancing. One test swaps in a stub that replays a
 * callback late, and one uses the shared timer in real time.
 */
#include "util/kxmaps/del_delay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::kxmaps {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

// A clock that moves only when the test advances it; due callbacks run on the
// advancing thread, as the shared timer runs them on its own.
class ManualTimer final : public DeletionTimer {
 public:
  Id After(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    const Id id = next_++;
    entries_.emplace(id, Entry{now_ + delay, std::move(fn)});
    return id;
  }
  void Cancel(Id id) override {
    // Declared before the guard, so it is destroyed after mu_ is released: the callback holds a
    // reference to its map, and letting go of it should not run destructors under the timer's
    // lock.
    std::function<void()> dropped;
    std::lock_guard lk(mu_);
    if (auto it = entries_.find(id); it != entries_.end()) {
      dropped = std::move(it->second.fn);
      entries_.erase(it);
    }
  }
  // Moves the clock the whole step first, then runs due entries earliest deadline first. Equal
  // deadlines run in order of id, because only a strictly earlier one replaces the candidate. The
  // search restarts each round, since entries may change while the lock is off.
  void Advance(std::chrono::nanoseconds d) {
    std::unique_lock lk(mu_);
    now_ += d;
    for (;;) {
      auto due = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.at <= now_ && (due == entries_.end() || it->second.at < due->second.at)) {
          due = it;
        }
      }
      if (due == entries_.end()) return;
      auto fn = std::move(due->second.fn);
      entries_.erase(due);
      // A callback waits for its map's lock, while a thread inside Set or Del holds that lock and
      // waits for mu_ in Cancel or After. Keeping mu_ across fn() could deadlock.
      lk.unlock();
      fn();
      fn = nullptr;
      lk.lock();
    }
  }
  size_t Pending() {
    std::lock_guard lk(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::chrono::nanoseconds at;
    std::function<void()> fn;
  };
  std::mutex mu_;
  std::chrono::nanoseconds now_{0};
  std::map<Id, Entry> entries_;
  Id next_ = 1;
};

using Map = DelDelay<int64_t, std::string>;

class DelDelayTest : public ::testing::Test {
 protected:
  std::shared_ptr<Map> Make(Map::Map m = {}) { return Map::Make(std::move(m), 10s, timer_); }
  ManualTimer timer_;
};

TEST_F(DelDelayTest, DeletedKeyStaysVisibleUntilTheDelayPasses) {
  auto m = Make({{1, "a"}, {2, "b"}});
  m->Del(1);
  // An entry is due once at <= now_: 1ns short of 10s nothing runs, and the further 1ns reaches
  // the deadline exactly.
  timer_.Advance(10s - 1ns);
  EXPECT_EQ(m->Get(1), std::make_pair(std::string("a"), true));
  EXPECT_THAT(m->Keys(), UnorderedElementsAre(1, 2));
  EXPECT_THAT(m->Values(), UnorderedElementsAre("a", "b"));
  EXPECT_EQ(m->Copy().size(), 2u);

  timer_.Advance(1ns);
  EXPECT_EQ(m->Get(1), std::make_pair(std::string(), false));
  EXPECT_THAT(m->Keys(), UnorderedElementsAre(2));
  EXPECT_EQ(timer_.Pending(), 0u);
}

// In the two longest cases Del at 0s would fire at 10s, Set at 5s cancels it, and Del at 9s sets a
// deadline of 19s. Advancing 9s stops at 18s with the key present and one entry pending; advancing
// 10s removes it.
TEST_F(DelDelayTest, DeadlinesAcrossRepeatedDelAndSet) {
  struct Step {
    enum { kSet, kDel, kAdvance } op;
    std::chrono::seconds by = 0s;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool present;  // after the last step
    size_t pending;
  };
  const Case cases[] = {
      {"del of an absent key schedules nothing", {{Step::kDel}}, false, 0},
      {"second del keeps the first deadline",
       {{Step::kSet}, {Step::kDel}, {Step::kAdvance, 6s}, {Step::kDel}, {Step::kAdvance, 4s}},
       false,
       0},
      {"set cancels the deletion",
       {{Step::kSet}, {Step::kDel}, {Step::kAdvance, 5s}, {Step::kSet}, {Step::kAdvance, 20s}},
       true,
       0},
      {"del after set waits a full delay again",
       {{Step::kSet},
        {Step::kDel},
        {Step::kAdvance, 5s},
        {Step::kSet},
        {Step::kAdvance, 4s},
        {Step::kDel},
        {Step::kAdvance, 9s}},
       true,
       1},
      {"del after set removes after a full delay",
       {{Step::kSet},
        {Step::kDel},
        {Step::kAdvance, 5s},
        {Step::kSet},
        {Step::kAdvance, 4s},
        {Step::kDel},
        {Step::kAdvance, 10s}},
       false,
       0},
      {"set of a present key only replaces",
       {{Step::kSet}, {Step::kSet}, {Step::kAdvance, 20s}},
       true,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Make();
    int n = 0;
    for (const auto& s : c.steps) {
      switch (s.op) {
        case Step::kSet:
          m->Set(7, std::to_string(++n));
          break;
        case Step::kDel:
          m->Del(7);
          break;
        case Step::kAdvance:
          timer_.Advance(s.by);
          break;
      }
    }
    auto [v, ok] = m->Get(7);
    EXPECT_EQ(ok, c.present);
    if (ok) {
      EXPECT_EQ(v, std::to_string(n));
    }
    EXPECT_EQ(timer_.Pending(), c.pending);
    timer_.Advance(1h);  // clear what is left for the next case
  }
}

// A timer that fired while a Set held the lock must not delete the new value.
TEST_F(DelDelayTest, LateTimerAfterSetIsHarmless) {
  std::function<void()> fired;
  struct Capture final : DeletionTimer {
    std::function<void()>* out;
    Id After(std::chrono::nanoseconds, std::function<void()> fn) override {
      if (!*out) *out = std::move(fn);  // keep the first deletion's callback
      return 1;
    }
    void Cancel(Id) override {}  // too late: the callback is already running
  } capture;
  capture.out = &fired;
  auto raced = Map::Make({{1, "a"}}, 10s, capture);
  // del_id_ starts at 1, so this deletion gets 2 and the one after the Set gets 3. The late
  // callback finds a record, but one carrying 3, and leaves "b" alone.
  raced->Del(1);
  raced->Set(1, "b");
  raced->Del(1);  // a newer deletion with a new identifier
  fired();        // the first deletion's callback, late
  EXPECT_EQ(raced->Get(1), std::make_pair(std::string("b"), true));
}

TEST_F(DelDelayTest, ZeroDelayWaitsForTheCallbackToTakeTheLock) {
  auto m = Map::Make({{1, "a"}}, 0s, timer_);
  {
    std::unique_lock lk(*m);
    m->UDel(1);
    EXPECT_TRUE(m->UGet(1).second);
  }
  EXPECT_TRUE(m->Get(1).second);  // Del never removes by itself
  timer_.Advance(0s);
  EXPECT_FALSE(m->Get(1).second);
}

// Tells when the value it is stored in is released by the map.
struct Released {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
};
struct Probe {
  explicit Probe(std::shared_ptr<Released> r) : r(std::move(r)) {}
  Probe(const Probe&) = delete;
  // The member r is destroyed after this body, so the mutex outlives the guard that unlocks it.
  ~Probe() {
    std::lock_guard lk(r->mu);
    r->released = true;
    r->cv.notify_all();
  }
  std::shared_ptr<Released> r;
};

TEST(DelDelaySharedTimerTest, PendingDeletionFiresAfterItsOwnerIsGone) {
  auto r = std::make_shared<Released>();
  std::weak_ptr<DelDelay<int64_t, std::shared_ptr<Probe>>> weak;
  {
    auto m = WithDelDelay<int64_t, std::shared_ptr<Probe>>({}, 20ms);
    m->Set(1, std::make_shared<Probe>(r));
    m->Del(1);
    weak = m;
  }
  // Only the pending deletion holds the map now.
  EXPECT_FALSE(weak.expired());
  std::unique_lock lk(r->mu);
  // The predicate also covers a release that came before the wait; 10s is only a ceiling.
  EXPECT_TRUE(r->cv.wait_for(lk, 10s, [&] { return r->released; }));
}

TEST_F(DelDelayTest, ConcurrentSetAndDelWithTheClockRunning) {
  auto m = Map::Make({}, 3s, timer_);
  {
    std::atomic<bool> done{false};
    std::jthread clock([&] {
      while (!done) timer_.Advance(1s);
    });
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i) {
          const int64_t k = (t * 7 + i) % 16;
          if (i % 3 == 0) {
            m->Del(k);
          } else {
            m->Set(k, std::to_string(i));
          }
        }
      });
    }
    writers.clear();
    // The clock loop ends on this flag alone, so it must be set before the scope joins that
    // thread.
    done = true;
  }
  // Keys already pending keep their earlier deadline, so no key waits longer than 3s from here.
  for (int64_t k : m->Keys()) m->Del(k);
  timer_.Advance(3s);
  EXPECT_TRUE(m->Keys().empty());
  EXPECT_EQ(timer_.Pending(), 0u);
}

}  // namespace
}  // namespace orvane::kxmaps
