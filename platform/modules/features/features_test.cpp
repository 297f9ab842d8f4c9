/*
 * Drives Features through storage commits and a live route table, and checks the stored key lists,
 * the routes and whether the route table's lock is free afterwards. The fixture's Begin opens a
 * storage transaction and hooks a Features to it; Commit does the same, lets the test stage its
 * changes and returns the commit's error. Checks on the lock use a second thread with a deadline,
 * because a lock left held would block the caller.
 */
#include "platform/modules/features/features.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/db/rocksdrv/test_support.h"
#include "platform/modules/kvstore/kvstore.h"
#include "util/kxgrpc/proxy.h"

namespace orvane::modules::features {
namespace {

using model::ControllerType;
using model::ResourceType;

const ResourceType kBlob{"blob", "1"};

// An engine transaction as Features sees it: metadata stores scoped by the
// controller type.
class FakeTx final : public Transaction {
 public:
  explicit FakeTx(std::unique_ptr<db::LLTx> llTx) : ll_tx_(std::move(llTx)) {}
  kx::Result<std::shared_ptr<interfaces::ikv::Storage>> ControllerMetadata(const ControllerType& c) override {
    // The store is built over the same storage transaction, so key-list writes commit or vanish
    // together with the feature records.
    auto s = kvstore::New(*ll_tx_, db::TableKey(db::Table(0x0501), c));
    if (!s) return kx::Err(s.error());
    return std::shared_ptr<interfaces::ikv::Storage>(*s);
  }
  db::LLTx& LLTx() override { return *ll_tx_; }

 private:
  std::unique_ptr<db::LLTx> ll_tx_;
};

ControllerType CT(std::string c) { return ControllerType(std::move(c)); }

class FeaturesTest : public db::rocksdrv::testing::DBTest {
 protected:
  // Features keeps a raw pointer to its transaction; tx sits on the heap so that the pointer stays
  // good when an Open is returned by value.
  struct Open {
    std::unique_ptr<FakeTx> tx;
    std::shared_ptr<Features> f;
  };
  Open Begin(bool writable = true) {
    Open o{std::make_unique<FakeTx>(Tx(writable)), nullptr};
    o.f = module_.Features(*o.tx);
    return o;
  }
  template <class F>
  kxerr::Error Commit(F&& fn) {
    auto o = Begin();
    // Staging happens here; the commit then runs the Features hooks, so the returned error may
    // come from Flush.
    fn(*o.f);
    return o.tx->LLTx().Commit();
  }
  std::optional<std::string> Route(const std::string& service, const ResourceType& rt = kBlob) {
    auto e = proxy_->Get(service, rt.String());
    if (!e) return std::nullopt;
    return e->Addr;
  }
  // The route table answers from another thread within a deadline: its
  // write lock is free.
  bool LockIsFree() {
    // The looked-up route need not exist; only that the call returns matters.
    auto done = std::async(std::launch::async, [&] { return proxy_->Get("any", "x").has_value(); });
    return done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  }
  std::vector<std::string> ListedKeys(const ControllerType& c) {
    auto o = Begin(false);
    // Stays empty when the controller has no stored list, so a missing list and an empty one look
    // the same to the tests.
    featureKeysList list;
    auto md = o.tx->ControllerMetadata(c).value();
    auto found = md->GetValueIfExists(db::Encoded(db::Bytes(kFeatureKeysListKey.begin(), kFeatureKeysListKey.end())),
                                      [&](db::ByteView v) { return list.UnmarshalBinary(v); });
    EXPECT_TRUE(found.has_value());
    o.tx->LLTx().Discard();
    std::vector<std::string> out;
    for (const auto& k : list.keys) out.push_back(k.Name);
    return out;
  }

  // Must be declared before module_, which is initialized from it; the tests read routes here and
  // change them through the module.
  kxgrpc::ProxyPtr proxy_ = kxgrpc::NewProxy("resourceType");
  Module module_{proxy_};
};

TEST_F(FeaturesTest, RoutesChangeAtCommitAndNotBefore) {
  {
    auto o = Begin();
    o.f->Register(CT("ctl"), kBlob, "svc.Upload", "127.0.0.1:1");
    // The transaction that staged the feature sees it at once.
    EXPECT_EQ(o.f->GetEndpoint(kBlob, "svc.Upload"), "127.0.0.1:1");
    // Another transaction answers from storage until the commit.
    auto other = Begin(false);
    auto before = other.f->GetEndpoint(kBlob, "svc.Upload");
    ASSERT_FALSE(before.has_value());
    EXPECT_TRUE(kxerr::Is(before.error(), ErrResourceAPIFeatureNotExists));
    EXPECT_EQ(before.error().Text(),
              "failed to get resource API feature \"svc.Upload\" for resource \"blob:1\": resource API feature does "
              "not exist");
    other.tx->LLTx().Discard();
    o.tx->LLTx().Discard();
  }
  EXPECT_EQ(Route("svc.Upload"), std::nullopt) << "a discarded transaction routes nothing";
  EXPECT_TRUE(LockIsFree());

  ASSERT_FALSE(Commit([](Features& f) { f.Register(CT("ctl"), kBlob, "svc.Upload", "127.0.0.1:1"); }));
  EXPECT_EQ(Route("svc.Upload"), "127.0.0.1:1");
  EXPECT_EQ(ListedKeys(CT("ctl")), std::vector<std::string>{"svc.Upload"});

  // The own feature again, at a new endpoint: same key list, new route.
  ASSERT_FALSE(Commit([](Features& f) { f.Register(CT("ctl"), kBlob, "svc.Upload", "127.0.0.1:2"); }));
  EXPECT_EQ(Route("svc.Upload"), "127.0.0.1:2");
  EXPECT_EQ(ListedKeys(CT("ctl")), std::vector<std::string>{"svc.Upload"});
  auto reader = Begin(false);
  EXPECT_EQ(reader.f->GetEndpoint(kBlob, "svc.Upload"), "127.0.0.1:2");
  reader.tx->LLTx().Discard();

  ASSERT_FALSE(Commit([](Features& f) { ASSERT_FALSE(f.DeregisterAll(CT("ctl"))); }));
  EXPECT_EQ(Route("svc.Upload"), std::nullopt);
  EXPECT_EQ(ListedKeys(CT("ctl")), std::vector<std::string>{});
  EXPECT_TRUE(LockIsFree());
}

// An engine assembled without a route table refuses the change instead of
// reaching for a table that is not there; a commit that changes no feature
// needs none.
TEST_F(FeaturesTest, WithoutARouteTableAFeatureChangeIsRefused) {
  Module bare{nullptr};
  {
    Open o{std::make_unique<FakeTx>(Tx(true)), nullptr};
    o.f = bare.Features(*o.tx);
    // Nothing is staged here, so Flush returns before it looks at the missing table.
    EXPECT_FALSE(o.tx->LLTx().Commit());
  }
  Open o{std::make_unique<FakeTx>(Tx(true)), nullptr};
  o.f = bare.Features(*o.tx);
  o.f->Register(CT("ctl"), kBlob, "svc.Upload", "127.0.0.1:1");
  kxerr::Error err = o.tx->LLTx().Commit();
  EXPECT_TRUE(kxerr::Is(err, ErrNoRouteTable)) << err.Text();
  EXPECT_EQ(ListedKeys(CT("ctl")), std::vector<std::string>{})
      << "nothing of the refused change is stored";
}

TEST_F(FeaturesTest, FailedCommitsLeaveRoutesAndReleaseTheLock) {
  ASSERT_FALSE(Commit([](Features& f) { f.Register(CT("a"), kBlob, "owned", "127.0.0.1:1"); }));
  struct Case {
    const char* name;
    std::function<void(Features&)> stage;
    // Left empty when the case has no sentinel error to compare, only its text.
    kxerr::Error is;
    std::string text;
  } cases[] = {
      {"registered and deregistered without a record",
       [](Features& f) {
         // The deregistration cancels the registration but stays staged itself, and Flush finds no
         // stored record to delete.
         f.Register(CT("a"), kBlob, "fresh", "127.0.0.1:9");
         f.Deregister(CT("a"), kBlob, "fresh");
       },
       ErrResourceAPIFeatureNotExists,
       "failed to deregister feature \"fresh\" of resource \"blob:1\": resource API feature does not exist"},
      {"deregistered by another controller", [](Features& f) { f.Deregister(CT("b"), kBlob, "owned"); }, {},
       "failed to deregister feature \"owned\" of resource \"blob:1\": controller \"b\" does not own the feature"},
      {"registered over another owner",
       [](Features& f) {
         // Staged updates are written in key order, so "new" is already written in the transaction
         // when "owned" is refused; the failed commit must drop it and add no route for it.
         f.Register(CT("b"), kBlob, "new", "127.0.0.1:8");
         f.Register(CT("b"), kBlob, "owned", "127.0.0.1:9");
       },
       ErrResourceAPIFeatureExists,
       "failed to update features of controler \"b\": feature \"owned\" of resource \"blob:1\" is already handled by "
       "controller \"a\": resource API feature already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = Commit(c.stage);
    EXPECT_EQ(err.Text(), c.text);
    if (c.is) {
      EXPECT_TRUE(kxerr::Is(err, c.is));
    }
    // Every case fails inside Flush with the lock taken, so this shows it was given back.
    EXPECT_TRUE(LockIsFree());
    EXPECT_EQ(Route("owned"), "127.0.0.1:1");
    EXPECT_EQ(Route("new"), std::nullopt);
    EXPECT_EQ(Route("fresh"), std::nullopt);
  }
}

TEST_F(FeaturesTest, RemovingAListedKeyMovesTheLastIntoItsPlace) {
  ASSERT_FALSE(Commit([](Features& f) {
    // Keys are listed in the order of registration: a, b, c, d.
    f.RegisterBatch({{"a", kBlob, "127.0.0.1:1", CT("ctl")},
                     {"b", kBlob, "127.0.0.1:1", CT("ctl")},
                     {"c", kBlob, "127.0.0.1:1", CT("ctl")},
                     {"d", kBlob, "127.0.0.1:1", CT("ctl")}});
  }));
  ASSERT_FALSE(Commit([](Features& f) { f.Deregister(CT("ctl"), kBlob, "b"); }));
  // The removed b was at index 1; d, the last, moved there and the list shrank by one, which gives
  // a, d, c.
  EXPECT_EQ(ListedKeys(CT("ctl")), (std::vector<std::string>{"a", "d", "c"}));
  EXPECT_EQ(Route("b"), std::nullopt);
  EXPECT_EQ(Route("d"), "127.0.0.1:1");
}

TEST_F(FeaturesTest, ATransactionWithoutFeatureChangesTakesNoLock) {
  auto o = Begin();
  proxy_->Lock();  // a commit that wanted the lock would wait forever
  // Runs in another thread so that a commit stuck on the lock shows up as a missed deadline.
  auto committed = std::async(std::launch::async, [&] { return o.tx->LLTx().Commit(); });
  bool ready = committed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Unlocked before the assertion: if it fails, the future's destructor waits for the commit
  // thread, which could not finish while the lock is held.
  proxy_->Unlock();
  ASSERT_TRUE(ready);
  EXPECT_FALSE(committed.get());
}

}  // namespace
}  // namespace orvane::modules::features
