// The in-memory picture on a real core: chains loaded and walked with each
// context once, completeness, cycles, and loads that fail leaving the
// picture as it was.
#include <gtest/gtest.h>

#include "platform/core/inserver/ctxresolver/ctxresolver.h"
#include "platform/core/inserver/ctxresolver/test_graph.h"
#include "platform/core/inserver/ctxresolver/tx_wrapper.h"
#include "platform/core/qx/qx.h"
#include "platform/db/rocksdrv/rocksdrv.h"
#include "platform/db/rocksdrv/test_support.h"
#include "platform/interfaces/iplatform/commit_testing.h"

namespace orvane::core::inserver::ctxresolver {
namespace {

using testing::ContextSpec;
using testing::Graph;
using testing::Spec;
using IDs = std::vector<model::ResourceID>;

// Reduces a Result to its error, or to an empty error on success, so that a call which returns a
// value can be passed through Load, whose callable must yield a kxerr::Error.
template <class T>
kxerr::Error errOf(const kx::Result<T>& r) {
  return r ? kxerr::Error() : r.error();
}

// Gives a test its own database in a temporary directory, a core on top of it and a controller on
// top of that. Tests write resources with Write, then pull them into the controller with Load; a
// write alone does not touch the picture that the checks look at.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = db::rocksdrv::New(kxlog::Nop(), dir_.Sub("db"));
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    db_ = std::move(*d);
    auto core =
        core::qx::NewQx(kxctx::Context::Background(), *db_, {});
    ASSERT_TRUE(core.has_value()) << core.error().Text();
    core_ = std::move(*core);
    ctl_ = std::make_unique<Controller>(*core_, true, Config{kxlog::Nop()});
  }
  // Runs even when an ASSERT in SetUp stopped early, hence the null checks. The order is the
  // reverse of the set-up: the controller was given the core, and the core was given the database,
  // so the user goes before what it uses.
  void TearDown() override {
    ctl_.reset();
    if (core_) core_->Close();
    core_.reset();
    if (db_) db_->Close();
  }

  // Runs build in a committed transaction; a commit that conflicts with the
  // core's own transactions is built again in a new one.
  template <class F>
  void Write(F build) {
    // Since build may run more than once, its lambda has to assign the captured IDs rather than
    // append to them: the IDs of the last try then overwrite those of a try that was not
    // committed.
    kxerr::Error err = interfaces::iplatform::testing::CommitRetrying(
        *core_, "test.write", [&](interfaces::itx::Tx& tx) {
          Graph g(tx);
          build(g);
        });
    // A fatal failure here returns from Write only; the calling test body carries on.
    ASSERT_FALSE(err) << err.Text();
  }
  // Runs load on the controller in a read-only transaction.
  template <class F>
  kxerr::Error Load(F load) {
    auto tx = core_->NewTx(kxctx::Context::Background(), {.name = "test.read"});
    // EXPECT and not ASSERT, because the ASSERT macros need a function that returns void.
    EXPECT_TRUE(tx.has_value());
    txWrapper w(**tx);
    // The error is held in a local so that the transaction is discarded before returning, whether
    // the load succeeded or not.
    kxerr::Error err = load(w);
    (*tx)->Discard();
    return err;
  }

  // Declared first so that it is destroyed last, after the members that work on files in it.
  db::rocksdrv::testing::TempDir dir_;
  std::unique_ptr<db::rocksdrv::RocksLLDB> db_;
  std::unique_ptr<core::qx::Qx> core_;
  std::unique_ptr<Controller> ctl_;
};

TEST_F(StateTest, DiamondChainIsWalkedWithEachContextOnce) {
  model::ResourceID end, top, left, right, bottom;
  Write([&](Graph& g) {
    end = g.End();
    top = g.Context({.parents = {{"parent", end}}, .specs = {{"a", Spec("a")}}, .block_id = "T"});
    left =
        g.Context({.parents = {{"parent/up", top}}, .specs = {{"b", Spec("b")}}, .block_id = "L"});
    right = g.Context({.parents = {{"parent/up", top}}, .block_id = "R"});
    bottom = g.Context({.parents = {{"parent/l", left}, {"parent/r", right}}, .block_id = "B"});
  });
  ASSERT_FALSE(Load(
      [&](txWrapper& tx) { return ctl_->ensureContextChainLoaded(kxlog::Nop(), tx, bottom); }));
  // The walk goes depth first: the left branch is followed up to end before right is visited. top
  // is a parent of right too, but was already met through left and is not listed again.
  EXPECT_EQ(ctl_->getAllCtxAscendants(bottom), (IDs{bottom, left, top, end, right}));
  std::vector<std::pair<model::ResourceID, model::ResourceID>> pairs;
  for (const auto& p : ctl_->getAllCtxParentPairs(bottom)) pairs.emplace_back(p.context, p.parent);
  // Pairs are listed by link and not by context, so five contexts give six pairs: bottom has two,
  // and right to top appears although top was walked before. end has no parent and still yields
  // one pair, with a null ID.
  EXPECT_EQ(pairs, (std::vector<std::pair<model::ResourceID, model::ResourceID>>{
                       {bottom, left},
                       {left, top},
                       {top, end},
                       {end, model::ResourceID()},
                       {bottom, right},
                       {right, top}}));
  // The result tells whether a link was added, so the first call after a load returns true. The
  // walks downwards below rely on these links.
  EXPECT_TRUE(ctl_->ensureContextChainIsDoubleLinked(bottom));
  EXPECT_FALSE(ctl_->ensureContextChainIsDoubleLinked(bottom)) << "nothing new the second time";
  // bottom hangs below both left and right; it is listed where it is first reached, through left.
  EXPECT_EQ(ctl_->getAllCtxDescendants(top), (IDs{top, left, bottom, right}));
  EXPECT_TRUE(ctl_->areAllSpecsOfParentsSet(bottom, model::ResourceID()));
  // The starting context is part of the result, and right is in it without having any specs:
  // having none does not make a context incomplete.
  EXPECT_EQ(ctl_->findAllChildrenContextsWithSpecsSet(top), (IDs{top, left, bottom, right}));
  // The parent field "parent/up" is kept under the part after the slash, "up".
  EXPECT_EQ(ctl_->mustGetCtx(left).NameToParentID.at("up"), toClient(top));
  EXPECT_EQ(ctl_->mustGetCtx(bottom).BlockID, "B");
  EXPECT_TRUE(ctl_->mustGetCtx(end).IsLast);
  ctl_->assertState();
}

// Four contexts that are each incomplete for a different reason. Loading them is no error; they
// are held in the picture and only the completeness checks turn them down.
TEST_F(StateTest, IncompleteChains) {
  model::ResourceID end, unsetParent, noParents, unlocked, specWithoutData;
  Write([&](Graph& g) {
    end = g.End();
    unsetParent = g.Context({.parents = {{"parent/a", end}, {"parent/b", model::ResourceID()}}});
    noParents = g.Context({});
    unlocked = g.Context({.parents = {{"parent", end}}, .lock = false});
    specWithoutData = g.Context({.parents = {{"parent", end}}, .specs = {{"a", ""}}});
  });
  for (model::ResourceID id : {unsetParent, noParents, unlocked, specWithoutData}) {
    SCOPED_TRACE(id.String());
    ASSERT_FALSE(
        Load([&](txWrapper& tx) { return ctl_->ensureContextChainLoaded(kxlog::Nop(), tx, id); }));
    (void)ctl_->ensureContextChainIsDoubleLinked(id);
    EXPECT_FALSE(ctl_->areAllSpecsOfParentsSet(id, model::ResourceID()));
    // Not even the starting context is returned, unlike for a complete one, where it comes first.
    EXPECT_TRUE(ctl_->findAllChildrenContextsWithSpecsSet(id).empty());
  }
  // Shows that the specs alone hold this context back. The pairs also contain end with its null
  // parent, which must not count as an unset one.
  EXPECT_TRUE(ctl_->areAllParentsSet(ctl_->getAllCtxParentPairs(specWithoutData)));
  EXPECT_FALSE(ctl_->mustGetCtx(specWithoutData).AreAllSpecsSet());
  ctl_->assertState();
}

TEST_F(StateTest, ParentCycleFailsAndLeavesThePictureAsItWas) {
  model::ResourceID end, held, a, b;
  Write([&](Graph& g) {
    end = g.End();
    held = g.Context({.parents = {{"parent", end}}});
    // Left unlocked and without parents at first, because b needs the ID of a before a can be
    // given b as its parent. The cycle is then a, b, a.
    a = g.Context({.lock = false});
    b = g.Context({.parents = {{"parent", a}}});
    g.Input(a, "parent/up", b);
    // A second parent that is already in memory when a is loaded, so the failed load also touches
    // a context that has to stay.
    g.Input(a, "parent/end", held);
  });
  ASSERT_FALSE(
      Load([&](txWrapper& tx) { return ctl_->ensureContextChainLoaded(kxlog::Nop(), tx, held); }));
  (void)ctl_->ensureContextChainIsDoubleLinked(held);
  const auto before = ctl_->idToContext().size();
  kxerr::Error err =
      Load([&](txWrapper& tx) { return ctl_->ensureContextChainLoaded(kxlog::Nop(), tx, a); });
  ASSERT_TRUE(kxerr::Is(err, ErrBContextCycle)) << err.Text();
  EXPECT_NE(err.Text().find("is its own ancestor"), std::string::npos) << err.Text();
  // The load fails after reading new contexts, and these must be taken out again while held and
  // end remain.
  EXPECT_EQ(ctl_->idToContext().size(), before);
  EXPECT_FALSE(ctl_->getCtx(a).second);
  EXPECT_FALSE(ctl_->getCtx(b).second);
  ctl_->assertState();
}

TEST_F(StateTest, CompletenessReachesContextsLoadedBeforeTheirTop) {
  model::ResourceID end, top, mid, bottom, side;
  Write([&](Graph& g) {
    end = g.End();
    // The open inputs of top are the one thing that keeps mid and bottom incomplete; both are
    // locked themselves.
    top = g.Context({.parents = {{"parent", end}}, .lock = false});
    mid = g.Context({.parents = {{"parent", top}}, .specs = {{"a", Spec("a")}}});
    bottom = g.Context({.parents = {{"parent", mid}}});
    side = g.Context({.parents = {{"parent", top}}, .lock = false});
  });
  for (model::ResourceID id : {bottom, side}) {
    ASSERT_FALSE(
        Load([&](txWrapper& tx) { return ctl_->ensureContextChainLoaded(kxlog::Nop(), tx, id); }));
    (void)ctl_->ensureContextChainIsDoubleLinked(id);
  }
  EXPECT_FALSE(ctl_->isChainComplete(bottom));
  EXPECT_TRUE(ctl_->findAllChildrenContextsWithSpecsSet(mid).empty());
  ctl_->assertState();

  // The top's lock arrives last: its reload alone must complete what lies
  // below it, without any of them being read again.
  Write([&](Graph& g) { Graph::MustOK(g.tx().LockInputs(top)); });
  ASSERT_FALSE(
      Load([&](txWrapper& tx) { return ctl_->reloadContextChain(kxlog::Nop(), tx, top); }));
  // The lock changes no parent, so completeness has to spread downwards even though linking
  // reports nothing to do.
  EXPECT_FALSE(ctl_->ensureContextChainIsDoubleLinked(top)) << "no new link";
  EXPECT_TRUE(ctl_->isChainComplete(bottom));
  EXPECT_FALSE(ctl_->isChainComplete(side)) << "its own inputs are still open";
  EXPECT_EQ(ctl_->findAllChildrenContextsWithSpecsSet(top), (IDs{top, mid, bottom}));
  ctl_->assertState();

  // Deleted from the bottom up, nothing complete is left behind.
  for (model::ResourceID id : {bottom, mid, side}) ctl_->deleteBContext(id);
  // Only top was kept, so a leftover child link or completeness mark would show up here as an
  // extra ID.
  EXPECT_EQ(ctl_->findAllChildrenContextsWithSpecsSet(top), (IDs{top}));
  ctl_->assertState();
}

TEST_F(StateTest, DeletingAContextTakesWhatHangsBelowItOut) {
  // The notifications of one commit come in any order: a parent's deletion
  // can be handled while the contexts below it and their requests are still
  // held, and the picture stays whole.
  model::ResourceID top, mid, bottom, side, req;
  Write([&](Graph& g) {
    model::ResourceID end = g.End();
    top = g.Context({.parents = {{"parent", end}}});
    mid = g.Context({.parents = {{"parent", top}}});
    bottom = g.Context({.parents = {{"parent", mid}}});
    side = g.Context({.parents = {{"parent", end}}});
    req = g.Request(kinds::BResolveSingleV1Type, bottom,
                    R"({"query":{"name":"x","type":"Name"},"setErrorIfMissing":false})", true);
  });
  // Neither chain is in memory yet: reloadContextChain also serves as a first load.
  for (model::ResourceID id : {bottom, side}) {
    ASSERT_FALSE(
        Load([&](txWrapper& tx) { return ctl_->reloadContextChain(kxlog::Nop(), tx, id); }));
    (void)ctl_->ensureContextChainIsDoubleLinked(id);
  }
  ASSERT_FALSE(
      Load([&](txWrapper& tx) { return errOf(ctl_->readBResolveToState(kxlog::Nop(), tx, req)); }));
  ASSERT_TRUE(ctl_->idToResolve().contains(req));

  // Only top is deleted by name. mid and bottom have to follow as its descendants, and the request
  // because its context, bottom, is gone.
  ctl_->deleteBContext(top);
  for (model::ResourceID id : {top, mid, bottom})
    EXPECT_FALSE(ctl_->getCtx(id).second) << id.String();
  EXPECT_TRUE(ctl_->getCtx(side).second) << "a chain that did not run through it stays";
  EXPECT_TRUE(ctl_->idToResolve().empty());
  ctl_->assertState();
}

TEST_F(StateTest, CycleThroughContextsHeldBeforeIsFound) {
  // Both contexts are in memory and linked when the new parent closes the
  // cycle, so the load meets nothing it has to read.
  model::ResourceID end, a, mid, b;
  Write([&](Graph& g) {
    end = g.End();
    // The field is named "parent/e" and the inputs stay open so that a second parent, "parent/up",
    // can be added after the first load.
    a = g.Context({.parents = {{"parent/e", end}}, .lock = false});
    mid = g.Context({.parents = {{"parent", a}}});
    b = g.Context({.parents = {{"parent", mid}}});
  });
  ASSERT_FALSE(
      Load([&](txWrapper& tx) { return ctl_->ensureContextChainLoaded(kxlog::Nop(), tx, b); }));
  (void)ctl_->ensureContextChainIsDoubleLinked(b);
  Write([&](Graph& g) { g.Input(a, "parent/up", b); });
  kxerr::Error err =
      Load([&](txWrapper& tx) { return ctl_->reloadContextChain(kxlog::Nop(), tx, a); });
  ASSERT_TRUE(kxerr::Is(err, ErrBContextCycle)) << (err ? err.Text() : "no error");
  // One entry, "e", is left; had the new record stayed, "up" would make it two.
  EXPECT_EQ(ctl_->mustGetCtx(a).NameToParentID.size(), 1u) << "the record before the reload";
  ctl_->assertState();
}

TEST_F(StateTest, FailedReloadPutsTheOldRecordBack) {
  model::ResourceID end, ctx, broken;
  Write([&](Graph& g) {
    end = g.End();
    ctx = g.Context({.parents = {{"parent/a", end}}, .lock = false});
    // The array is valid JSON but cannot be unmarshalled as a spec, so the write succeeds and the
    // failure comes only when a load reaches this context.
    broken = g.Context({.parents = {{"parent", end}}, .specs = {{"x", "[1]"}}});
  });
  ASSERT_FALSE(
      Load([&](txWrapper& tx) { return ctl_->reloadContextChain(kxlog::Nop(), tx, ctx); }));
  (void)ctl_->ensureContextChainIsDoubleLinked(ctx);
  Write([&](Graph& g) { g.Input(ctx, "parent/b", broken); });
  kxerr::Error err =
      Load([&](txWrapper& tx) { return ctl_->reloadContextChain(kxlog::Nop(), tx, ctx); });
  ASSERT_TRUE(kxerr::Is(err, ErrUnreadableData)) << (err ? err.Text() : "no error");
  EXPECT_NE(err.Text().find("cannot unmarshal spec resource"), std::string::npos) << err.Text();
  EXPECT_EQ(ctl_->mustGetCtx(ctx).NameToParentID.size(), 1u) << "the record before the reload";
  // The new parent was met during the failed reload and must not remain in the picture.
  EXPECT_FALSE(ctl_->getCtx(broken).second);
  ctl_->assertState();
  // The walks from the chain's top still find everything in memory.
  EXPECT_EQ(ctl_->getAllCtxDescendants(end), (IDs{end, ctx}));
}

TEST_F(StateTest, RequestsAreReadIntoThePicture) {
  model::ResourceID end, ctx, single, noCtx, badQuery;
  Write([&](Graph& g) {
    end = g.End();
    ctx = g.Context({.parents = {{"parent", end}}, .specs = {{"a", Spec("a")}}});
    single = g.Request(kinds::BResolveSingleV1Type, ctx, R"({"query":{"name":"a","type":"Name"}})",
                       true);
    noCtx = g.Request(kinds::BResolveSingleV1Type, model::ResourceID(),
                      R"({"query":{"type":"Name"}})", true);
    badQuery = g.Request(kinds::BResolveChoiceV1Type, ctx, R"({"query":{"type":"Nope"}})", true);
  });
  // No chain is loaded beforehand, so reading the request has to bring in its context too;
  // otherwise the value lookup below would find nothing.
  ASSERT_FALSE(Load(
      [&](txWrapper& tx) { return errOf(ctl_->readBResolveToState(kxlog::Nop(), tx, single)); }));
  EXPECT_EQ(ctl_->ctxToResolves().at(ctx), (std::set<model::ResourceID>{single}));
  auto values =
      ctl_->findResolvedValuesInParentContexts(ctl_->mustGetResolve(single), kxlog::Nop());
  ASSERT_TRUE(values.has_value());
  ASSERT_EQ(values->size(), 1u);
  EXPECT_EQ((*values)[0].AddressJSON(), R"({"blockId":"","name":"a"})");

  kxerr::Error err = Load(
      [&](txWrapper& tx) { return errOf(ctl_->readBResolveToState(kxlog::Nop(), tx, noCtx)); });
  EXPECT_NE(err.Text().find("doesn't have value"), std::string::npos) << err.Text();
  err = Load(
      [&](txWrapper& tx) { return errOf(ctl_->readBResolveToState(kxlog::Nop(), tx, badQuery)); });
  // The query is quoted as a string within the message, which is why its inner quotes appear
  // escaped.
  EXPECT_NE(err.Text().find(R"(unknown operand "{\"type\":\"Nope\"}")"), std::string::npos)
      << err.Text();
  // Only single is held; the two requests that failed leave no record.
  EXPECT_EQ(ctl_->idToResolve().size(), 1u);
  ctl_->assertState();
}

TEST(AddressTest, EscapedAsTheJSONWriterDoes) {
  EXPECT_EQ(bAddressJSON("a<b>&", "x\u2028y\u2029\""),
            R"({"blockId":"a\u003cb\u003e\u0026","name":"x\u2028y\u2029\""})");
}

}  // namespace
}  // namespace orvane::core::inserver::ctxresolver
