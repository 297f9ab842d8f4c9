// The context resolver run by the real core: requests answered as contexts
// are written, closed once their chains are complete, the error policy, and
// the restore at start.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/core/inserver/ctxresolver/ctxresolver.h"
#include "platform/core/inserver/ctxresolver/test_graph.h"
#include "platform/core/inserver/ctxresolver/tx_wrapper.h"
#include "platform/core/qx/qx.h"
#include "platform/db/rocksdrv/rocksdrv.h"
#include "platform/db/rocksdrv/test_support.h"
#include "platform/interfaces/iplatform/commit_testing.h"

namespace orvane::core::inserver::ctxresolver {
namespace {

namespace itx = interfaces::itx;
using testing::ContextSpec;
using testing::Graph;
using testing::Spec;

const std::string kNoResult =
    "\"There is no calculated data for the provided specification, please rerun blocks this "
    "block depends from.\"";

// What a request's outputs hold.
struct Outputs {
  std::map<std::string, model::FieldInfo> fields;
  std::string error;  // the request's error message, "" without one
  bool outputs_locked = false;
};

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = db::rocksdrv::New(kxlog::Nop(), dir_.Sub("db"));
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    db_ = std::move(*d);
    Start(true);
  }
  void TearDown() override {
    Stop();
    if (db_) db_->Close();
  }

  // A core over the database, with the resolver unless without.
  void Start(bool withResolver) {
    std::vector<core::qx::EmbeddedControllerFactory> controllers;
    if (withResolver) {
      controllers.push_back(
          [this](core::qx::Qx& q, const kxctx::Context&, const kxlog::Logger& logger) {
            auto c = std::make_shared<Controller>(q, true, Config{logger.Named("ContextResolver")});
            ctl_ = c.get();
            return modulesdk::NewModuleController(c, q);
          });
    }
    auto core = core::qx::NewQx(
        kxctx::Context::Background(), *db_,
        {.embedded_controllers = controllers});
    ASSERT_TRUE(core.has_value()) << core.error().Text();
    core_ = std::move(*core);
  }
  void Stop() {
    if (core_) core_->Close();
    core_.reset();
    ctl_ = nullptr;
  }

  // Runs build in a committed transaction and waits until the controller
  // has handled what it caused.
  template <class F>
  void Write(F build) {
    uint64_t id = 0;
    // A commit that conflicts with the resolver's own transactions is built
    // again in a new one.
    kxerr::Error written = interfaces::iplatform::testing::CommitRetrying(
        *core_, "test.write",
        [&](itx::Tx& tx) {
          Graph g(tx);
          build(g);
        },
        &id);
    ASSERT_FALSE(written) << written.Text();
    // A deadline only so that a hang fails the test: a sanitizer build takes
    // tens of seconds for the largest graphs.
    auto [ctx, cancel] =
        kxctx::WithTimeout(kxctx::Context::Background(), std::chrono::seconds(300));
    kxerr::Error err = core_->Sync(ctx, id);
    ASSERT_FALSE(err) << err.Text();
    cancel();
  }

  template <class F>
  auto Read(F read) {
    auto tx = core_->NewTx(kxctx::Context::Background(), {.name = "test.read"});
    EXPECT_TRUE(tx.has_value());
    auto out = read(**tx);
    (*tx)->Discard();
    return out;
  }

  Outputs OutputsOf(model::ResourceID id) {
    return Read([&](itx::Tx& tx) {
      Outputs o;
      for (const auto& f : Graph::Must(tx.GetFields(id))) o.fields.emplace(f.ID().Name(), f);
      auto errID = Graph::Must(tx.GetResourceErrorID(id));
      if (errID.IsSet()) o.error = std::string(tx.GetError(errID).Text());
      o.outputs_locked = Graph::Must(tx.GetResourceInfo(id, {})).IsOutputsLocked();
      return o;
    });
  }
  std::string DataOf(model::ResourceID id) {
    return Read([&](itx::Tx& tx) {
      auto info = Graph::Must(tx.GetResourceInfo(id, {}));
      return info.Data() ? std::string(info.Data()->begin(), info.Data()->end()) : std::string();
    });
  }
  std::string TypeOf(model::ResourceID id) {
    return Read(
        [&](itx::Tx& tx) { return Graph::Must(tx.GetResourceInfo(id, {})).Type().String(); });
  }
  // The value a field of the context holds.
  model::ResourceID FieldValue(model::ResourceID id, const std::string& name) {
    return Read([&](itx::Tx& tx) { return Graph::Must(tx.GetFieldInfo(id.Field(name))).Value(); });
  }

  db::rocksdrv::testing::TempDir dir_;
  std::unique_ptr<db::rocksdrv::RocksLLDB> db_;
  std::unique_ptr<core::qx::Qx> core_;
  Controller* ctl_ = nullptr;
};

std::string request(const std::string& query, bool setErrorIfMissing = false) {
  return R"({"query":)" + query + R"(,"setErrorIfMissing":)" +
         (setErrorIfMissing ? "true" : "false") + "}";
}

TEST_F(ResolverTest, SingleRequestsOnACompleteChain) {
  struct Case {
    std::string name;
    std::string query;
    bool set_error_if_missing;
    std::string want_error;  // "" for a request without error
    bool no_result;
  };
  const Case cases[] = {
      {"one value", R"({"name":"x","type":"Name"})", false, "", false},
      {"two values", R"({"pattern":".","type":"NamePattern"})", false,
       "single resolve has 2 or more results", false},
      {"none", R"({"name":"zzz","type":"Name"})", false, "", true},
      {"none is an error", R"({"name":"zzz","type":"Name"})", true,
       R"(single resolve has 0 results, query "{\"name\":\"zzz\"}")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::ResourceID ctx, req;
    Write([&](Graph& g) {
      ctx = g.Context({.parents = {{"parent", g.End()}},
                       .specs = {{"a", Spec("x")}, {"b", Spec("y")}},
                       .block_id = "blk"});
      req = g.Request(kinds::BResolveSingleV1Type, ctx, request(c.query, c.set_error_if_missing),
                      false);
    });
    Outputs o = OutputsOf(req);
    if (!c.want_error.empty()) {
      EXPECT_NE(o.error.find(c.want_error), std::string::npos) << o.error;
      EXPECT_TRUE(o.outputs_locked);
      EXPECT_TRUE(o.fields.at("data").HasError());
      EXPECT_TRUE(o.fields.at("address").HasError());
    } else if (c.no_result) {
      EXPECT_EQ(o.error, "");
      for (const char* out : {"data", "spec", "address"}) {
        EXPECT_EQ(TypeOf(o.fields.at(out).Value()), "BResolveSingleNoResult:1") << out;
        EXPECT_EQ(DataOf(o.fields.at(out).Value()), kNoResult) << out;
      }
      EXPECT_TRUE(o.outputs_locked);
    } else {
      EXPECT_EQ(o.error, "");
      EXPECT_EQ(o.fields.at("data").Value(), FieldValue(ctx, "values/a.data"));
      EXPECT_EQ(o.fields.at("spec").Value(), FieldValue(ctx, "values/a.spec"));
      EXPECT_EQ(DataOf(o.fields.at("address").Value()), R"({"blockId":"blk","name":"a"})");
    }
  }
  ctl_->assertState();
}

TEST_F(ResolverTest, ChainWrittenInPartsIsAnsweredFromItsTop) {
  // Each part's contexts are handled while the part above is held already,
  // so the walk to the top goes through contexts no load has read again.
  model::ResourceID below;
  for (int part = 0; part < 3; ++part) {
    Write([&](Graph& g) {
      if (part == 0) below = g.End();
      for (int i = 0; i < 3; ++i) {
        const std::string name = part == 0 && i == 0 ? "top" : "v" + std::to_string(part * 3 + i);
        below = g.Context({.parents = {{"parent", below}}, .specs = {{name, Spec(name)}}});
      }
    });
  }
  model::ResourceID req;
  Write([&](Graph& g) {
    req = g.Request(kinds::BResolveSingleV1Type, below, request(R"({"name":"top","type":"Name"})"),
                    false);
  });
  Outputs o = OutputsOf(req);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(DataOf(o.fields.at("address").Value()), R"({"blockId":"","name":"top"})");
  EXPECT_TRUE(ctl_->isChainComplete(below));
}

TEST_F(ResolverTest, ChoiceMapsAreNamedByTheEscapedAddressAndLockedOnceComplete) {
  model::ResourceID ctx, req;
  Write([&](Graph& g) {
    ctx = g.Context({.parents = {{"parent", g.End()}},
                     .specs = {{"a", Spec("x")}},
                     .block_id = "b<1>&",
                     .lock = false});
    req = g.Request(kinds::BResolveChoiceV1Type, ctx, request(R"({"operands":[],"type":"And"})"),
                    false);
  });
  const std::string first = R"({"blockId":"b\u003c1\u003e\u0026","name":"a"})";
  Outputs o = OutputsOf(req);
  const model::ResourceID dataMap = o.fields.at("data").Value();
  const model::ResourceID specMap = o.fields.at("spec").Value();
  ASSERT_TRUE(dataMap.IsSet());
  EXPECT_EQ(FieldValue(dataMap, first), FieldValue(ctx, "values/a.data"));
  EXPECT_EQ(FieldValue(specMap, first), FieldValue(ctx, "values/a.spec"));
  EXPECT_FALSE(Read(
      [&](itx::Tx& tx) { return Graph::Must(tx.GetResourceInfo(dataMap, {})).IsInputsLocked(); }));

  // A value that arrives later joins the same maps; the chain then completes.
  Write([&](Graph& g) { g.AddValue(ctx, "b", Spec("y")); });
  Write([&](Graph& g) { Graph::MustOK(g.tx().LockInputs(ctx)); });
  const std::string second = R"({"blockId":"b\u003c1\u003e\u0026","name":"b"})";
  EXPECT_EQ(FieldValue(dataMap, second), FieldValue(ctx, "values/b.data"));
  for (model::ResourceID m : {dataMap, specMap}) {
    auto info = Read([&](itx::Tx& tx) { return Graph::Must(tx.GetResourceInfo(m, {})); });
    EXPECT_TRUE(info.IsInputsLocked());
    EXPECT_TRUE(info.IsOutputsLocked());
  }
}

TEST_F(ResolverTest, EmptyChoiceIsClosedWithTwoLockedEmptyMaps) {
  model::ResourceID req;
  Write([&](Graph& g) {
    model::ResourceID ctx = g.Context({.parents = {{"parent", g.End()}}});
    req = g.Request(kinds::BResolveChoiceV1Type, ctx, request(R"({"operands":[],"type":"Or"})"),
                    false);
  });
  Outputs o = OutputsOf(req);
  for (const char* out : {"data", "spec"}) {
    const model::ResourceID m = o.fields.at(out).Value();
    ASSERT_TRUE(m.IsSet()) << out;
    EXPECT_EQ(TypeOf(m), "std/map:1");
    EXPECT_TRUE(
        Read([&](itx::Tx& tx) { return Graph::Must(tx.GetResourceInfo(m, {})).IsInputsLocked(); }));
  }
}

TEST_F(ResolverTest, DiamondValueIsWrittenOnce) {
  model::ResourceID top, req;
  Write([&](Graph& g) {
    top = g.Context(
        {.parents = {{"parent", g.End()}}, .specs = {{"a", Spec("x")}}, .block_id = "top"});
    model::ResourceID l = g.Context({.parents = {{"parent", top}}});
    model::ResourceID r = g.Context({.parents = {{"parent", top}}});
    model::ResourceID bottom = g.Context({.parents = {{"parent/l", l}, {"parent/r", r}}});
    req = g.Request(kinds::BResolveSingleV1Type, bottom, request(R"({"name":"x","type":"Name"})"),
                    false);
  });
  Outputs o = OutputsOf(req);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(DataOf(o.fields.at("address").Value()), R"({"blockId":"top","name":"a"})");
}

TEST_F(ResolverTest, SixtyStackedDiamondsAreAnswered) {
  model::ResourceID req;
  Write([&](Graph& g) {
    model::ResourceID below = g.Context(
        {.parents = {{"parent", g.End()}}, .specs = {{"a", Spec("x")}}, .block_id = "top"});
    for (int i = 0; i < 60; ++i) {
      model::ResourceID l = g.Context({.parents = {{"parent", below}}});
      model::ResourceID r = g.Context({.parents = {{"parent", below}}});
      below = g.Context({.parents = {{"parent/l", l}, {"parent/r", r}}});
    }
    req = g.Request(kinds::BResolveSingleV1Type, below, request(R"({"name":"x","type":"Name"})"),
                    false);
  });
  // Listed once per path, the walk would take 2^60 steps: the wait would
  // never end.
  Outputs o = OutputsOf(req);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(DataOf(o.fields.at("address").Value()), R"({"blockId":"top","name":"a"})");
  EXPECT_EQ(ctl_->idToContext().size(), 60u * 3 + 2);
}

TEST_F(ResolverTest, ParentCycleGetsAnErrorAndTheServerGoesOn) {
  model::ResourceID a, b;
  Write([&](Graph& g) {
    a = g.Context({.lock = false});
    b = g.Context({.parents = {{"parent", a}}});
  });
  Write([&](Graph& g) { g.Input(a, "parent/up", b); });
  Outputs o = OutputsOf(a);
  EXPECT_NE(o.error.find("is its own ancestor"), std::string::npos) << o.error;
  EXPECT_TRUE(ctl_->mustGetCtx(a).NameToParentID.empty())
      << "the failed load put the old record back";

  model::ResourceID req;
  Write([&](Graph& g) {
    model::ResourceID ctx =
        g.Context({.parents = {{"parent", g.End()}}, .specs = {{"a", Spec("x")}}});
    req = g.Request(kinds::BResolveSingleV1Type, ctx, request(R"({"name":"x","type":"Name"})"),
                    false);
  });
  EXPECT_EQ(OutputsOf(req).error, "");
  EXPECT_TRUE(OutputsOf(req).fields.at("address").HasValue());
  ctl_->assertState();
}

TEST_F(ResolverTest, UnreadableDataGetsItsErrorAndLockedOutputs) {
  model::ResourceID badQuery, ctx;
  Write([&](Graph& g) {
    ctx = g.Context({.parents = {{"parent", g.End()}}, .specs = {{"a", "[1]"}}});
    model::ResourceID good = g.Context({.parents = {{"parent", g.End()}}});
    badQuery = g.Request(kinds::BResolveSingleV1Type, good, request(R"({"type":"Nope"})"), false);
  });
  Outputs q = OutputsOf(badQuery);
  EXPECT_NE(q.error.find(R"(unknown operand "{\"type\":\"Nope\"}")"), std::string::npos) << q.error;
  EXPECT_TRUE(q.outputs_locked);
  EXPECT_NE(OutputsOf(ctx).error.find("cannot unmarshal spec resource"), std::string::npos);
}

TEST_F(ResolverTest, ErrorOnAContextWithFilledOutputsKeepsTheServerGoing) {
  model::ResourceID ctx;
  Write([&](Graph& g) {
    ctx = g.Keep(Graph::Must(g.tx().CreateEphemeralResource(toModel(kinds::BContextV1Type), {})));
    g.Input(ctx, "parent", g.End());
    Graph::MustOK(g.tx().CreateField(ctx.Field("values/o.data"), model::FieldTypeOutput));
    Graph::MustOK(
        g.tx().AssignFieldResourceRef(ctx.Field("values/o.data"), g.Value(kinds::JsonV1Type, "1")));
  });
  Write([&](Graph& g) { g.Input(ctx, "bogus", g.Value(kinds::JsonV1Type, "2")); });
  Outputs o = OutputsOf(ctx);
  EXPECT_NE(o.error.find(R"(unknown field)"), std::string::npos) << o.error;
  EXPECT_TRUE(o.fields.at("values/o.data").HasValue()) << "a filled output keeps its value";

  model::ResourceID req;
  Write([&](Graph& g) {
    model::ResourceID c =
        g.Context({.parents = {{"parent", g.End()}}, .specs = {{"a", Spec("x")}}});
    req =
        g.Request(kinds::BResolveSingleV1Type, c, request(R"({"name":"x","type":"Name"})"), false);
  });
  EXPECT_TRUE(OutputsOf(req).fields.at("address").HasValue());
}

TEST_F(ResolverTest, RequestOnAContextInErrorStaysUnanswered) {
  model::ResourceID req;
  Write([&](Graph& g) {
    model::ResourceID ctx =
        g.Context({.parents = {{"parent", g.End()}}, .specs = {{"a", Spec("x")}}});
    g.SetError(ctx);
    req = g.Request(kinds::BResolveSingleV1Type, ctx, request(R"({"name":"x","type":"Name"})"),
                    false);
  });
  Outputs o = OutputsOf(req);
  EXPECT_FALSE(o.fields.at("address").HasValue());
  EXPECT_TRUE(ctl_->idToResolve().empty());
}

TEST_F(ResolverTest, ChainsDeletedInOneCommitLeaveThePicture) {
  model::ResourceID holder, single, choice;
  Write([&](Graph& g) {
    model::ResourceID top =
        g.Context({.parents = {{"parent", g.End()}}, .specs = {{"a", Spec("x")}}});
    model::ResourceID mid = g.Context({.parents = {{"parent", top}}});
    model::ResourceID bottom = g.Context({.parents = {{"parent", mid}}});
    single = g.Request(kinds::BResolveSingleV1Type, bottom,
                       request(R"({"name":"x","type":"Name"})"), false);
    choice = g.Request(kinds::BResolveChoiceV1Type, top, request(R"({"name":"x","type":"Name"})"),
                       false);
    holder = g.Holder();
  });
  ASSERT_EQ(ctl_->idToResolve().size(), 2u);
  // Removing the one root that holds them all deletes every context and
  // request in one commit, in whatever order their notifications come.
  Write([&](Graph& g) { Graph::MustOK(g.tx().DeleteResource(holder)); });
  EXPECT_TRUE(ctl_->idToResolve().empty());
  EXPECT_TRUE(ctl_->idToContext().size() <= 1u) << "at most the chain's end stays";
  ctl_->assertState();
}

TEST_F(ResolverTest, ParentsDeletedBeforeTheirChildrenLeaveThePicture) {
  // A client links contexts in any order: here every parent is made after
  // the contexts and requests below it, so that one commit removing them
  // all can report a parent's deletion while its children are still held.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const size_t before = ctl_->idToContext().size();
    model::ResourceID holder;
    Write([&](Graph& g) {
      model::ResourceID bottom = g.Context({.lock = false});
      g.Request(kinds::BResolveSingleV1Type, bottom, request(R"({"name":"x","type":"Name"})"),
                false);
      model::ResourceID mid = g.Context({.lock = false});
      g.Request(kinds::BResolveChoiceV1Type, mid, request(R"({"name":"x","type":"Name"})"), false);
      model::ResourceID top =
          g.Context({.parents = {{"parent", g.End()}}, .specs = {{"a", Spec("x")}}});
      g.Input(bottom, "parent", mid);
      g.Input(mid, "parent", top);
      Graph::MustOK(g.tx().LockInputs(bottom));
      Graph::MustOK(g.tx().LockInputs(mid));
      holder = g.Holder();
    });
    ASSERT_EQ(ctl_->idToResolve().size(), 2u);
    Write([&](Graph& g) { Graph::MustOK(g.tx().DeleteResource(holder)); });
    EXPECT_TRUE(ctl_->idToResolve().empty());
    EXPECT_LE(ctl_->idToContext().size(), before + 1) << "at most the chain's end stays";
    ctl_->assertState();
  }

  // The resolver still answers what comes next.
  model::ResourceID req;
  Write([&](Graph& g) {
    model::ResourceID c =
        g.Context({.parents = {{"parent", g.End()}}, .specs = {{"a", Spec("x")}}});
    req =
        g.Request(kinds::BResolveSingleV1Type, c, request(R"({"name":"x","type":"Name"})"), false);
  });
  EXPECT_TRUE(OutputsOf(req).fields.at("address").HasValue());
}

TEST_F(ResolverTest, RestartLeavesUnreadableResourcesOut) {
  // A database the resolver has never seen, written while no resolver looks.
  Stop();
  db_->Close();
  auto d = db::rocksdrv::New(kxlog::Nop(), dir_.Sub("fresh"));
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  db_ = std::move(*d);
  Start(false);
  model::ResourceID good, goodReq, inError, badSpec, noCtx, chainTop, chainMid, chainBottom;
  Write([&](Graph& g) {
    model::ResourceID end = g.End();
    good = g.Context({.parents = {{"parent", end}},
                      .specs = {{"a", Spec("x")}},
                      .block_id = "g",
                      .lock = false});
    goodReq = g.Request(kinds::BResolveChoiceV1Type, good, request(R"({"name":"x","type":"Name"})"),
                        true);
    inError = g.Context({.parents = {{"parent", end}}});
    g.SetError(inError);
    g.Request(kinds::BResolveSingleV1Type, inError, request(R"({"name":"x","type":"Name"})"), true);
    badSpec = g.Context({.parents = {{"parent", end}}, .specs = {{"a", "[1]"}}});
    noCtx = g.Request(kinds::BResolveSingleV1Type, model::ResourceID(),
                      request(R"({"name":"x","type":"Name"})"), true);
    // A chain whose top does not read: loading its bottom fails half-way.
    chainTop = g.Context({.parents = {{"parent", end}}, .specs = {{"a", "[2]"}}});
    chainMid = g.Context({.parents = {{"parent", chainTop}}});
    chainBottom = g.Context({.parents = {{"parent", chainMid}}});
  });
  Stop();
  Start(true);
  ASSERT_NE(ctl_, nullptr);
  ctl_->assertState();
  EXPECT_TRUE(ctl_->getCtx(good).second);
  EXPECT_TRUE(ctl_->idToResolve().contains(goodReq));
  for (model::ResourceID left : {inError, badSpec, chainTop, chainMid, chainBottom}) {
    EXPECT_FALSE(ctl_->getCtx(left).second) << left.String();
  }
  EXPECT_FALSE(ctl_->idToResolve().contains(noCtx));
  EXPECT_EQ(ctl_->idToResolve().size(), 1u);

  // The restored request is answered when its context changes.
  Write([&](Graph& g) { g.AddValue(good, "b", Spec("x")); });
  Outputs o = OutputsOf(goodReq);
  ASSERT_TRUE(o.fields.at("data").HasValue());
  EXPECT_TRUE(FieldValue(o.fields.at("data").Value(), R"({"blockId":"g","name":"b"})").IsSet());
}

}  // namespace
}  // namespace orvane::core::inserver::ctxresolver
