// The for-loop end to end: a client of the API test server process builds a
// loop over 100 dynamic arguments, the server is killed (SIGKILL) once half
// of them have their bodies, started again on the same directory, and the loop goes
// on: the rest of the arguments make their bodies, the bodies' outputs reach
// the output maps through the get-field controller, and the maps close.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "platform/core/testserver/client.h"
#include "platform/db/rocksdrv/test_support.h"
#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/notification.h"
#include "qxapi/qxapi/tx.h"
#include "util/kxlog/kxlog.h"
#include "util/tracing/tracing.h"
#include "util/kxtesting/wait.h"

namespace orvane::core::inserver::forloop {
namespace {

using qxapi::FieldID;
using qxapi::ResourceID;
using qxapi::ResourceType;

const ResourceType kLoopType{"ForLoop", "1"};
const ResourceType kRootType{"e2e/root", "1"};
const ResourceType kArgsType{"e2e/args", "1"};
const ResourceType kNestedType{"e2e/nested", "1"};
const ResourceType kBodyType{"e2e/body", "1"};
const ResourceType kValueType{"e2e/value", "1"};
constexpr int kArgs = 100;

using core::testserver::ServerProcess;

class ForLoopE2ETest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { Start(); }

  void Start() {
    server_ = std::make_unique<ServerProcess>(dir_.Sub("db"));
    ASSERT_FALSE(server_->Address().empty());
    qxapi::Config cfg;
    cfg.Tracer = tracing::NewNop();
    cfg.ClientName = "forloop-e2e";
    cfg.Endpoint = server_->Address();
    auto c = qxapi::Connect(kxlog::Nop(), cfg);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    client_ = std::move(*c);
  }
  void KillAndRestart() {
    client_.reset();
    server_->Kill(SIGKILL);
    Start();
  }

  // Runs fn in a writable transaction until a commit succeeds; then the
  // persistent identifiers of the local ones fn handed back.
  std::vector<ResourceID> Write(const std::function<std::vector<ResourceID>(qxapi::Tx&)>& fn) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto tx = client_->NewTx(kxctx::Context::Background(), {.name = "e2e.write", .writable = true});
      EXPECT_TRUE(tx.has_value()) << tx.error().Text();
      if (!tx) return {};
      std::vector<ResourceID> ids = fn(**tx);
      if (kxerr::Error err = (*tx)->Commit()) {
        continue;  // a conflict with the controllers: the whole step again
      }
      for (ResourceID& id : ids) id = kxerr::MustV((*tx)->ToPersistentID(id));
      return ids;
    }
    ADD_FAILURE() << "no commit succeeded";
    return {};
  }

  // Waits until pred holds in a read-only transaction.
  void WaitFor(const std::function<bool(qxapi::Tx&)>& pred, const std::string& what) {
    EXPECT_TRUE(kxtesting::WaitUntil(
        what,
        [&] {
          auto tx = client_->NewTx(kxctx::Context::Background(), {.name = "e2e.read"});
          return tx && pred(**tx);
        },
        std::chrono::seconds(60)));
  }

  // A loop in mode over a static argument struct (with a nested struct in
  // mode "nested") and an empty dynamic one, kept by a root: the loop and
  // the dynamic struct.
  std::vector<ResourceID> CreateLoop(const std::string& mode) {
    const bool nested = mode == "nested";
    std::string settings =
        R"({"outputNames":["a","b"],"bodyEphemeral":true,)"
        R"("bodyResourceType":{"name":"e2e/body","version":"1"},"bodyData":"dHBs",)"
        R"("dynamicArgFieldName":"arg","mode":")" +
        mode + "\"" + (nested ? R"(,"nestedFieldName":"n"})" : "}");
    return Write([&](qxapi::Tx& tx) {
      ResourceID st = tx.CreateStruct(kArgsType, {});
      tx.CreateField(st.FieldID("s1"), qxapi::FieldTypeInput);
      tx.SetFieldToResource(st.FieldID("s1"), value(tx, "static"));
      if (nested) {
        ResourceID n = tx.CreateStruct(kNestedType, {});
        tx.CreateField(n.FieldID("k1"), qxapi::FieldTypeInput);
        tx.SetFieldToResource(n.FieldID("k1"), value(tx, "nested"));
        tx.LockInputs(n);
        tx.CreateField(st.FieldID("n"), qxapi::FieldTypeInput);
        tx.SetFieldToResource(st.FieldID("n"), n);
      }
      tx.LockInputs(st);
      ResourceID dyn = tx.CreateStruct(kArgsType, {});
      ResourceID loop = tx.CreateEphemeral(kLoopType, {.Data = settings});
      tx.CreateField(loop.FieldID("staticArgs"), qxapi::FieldTypeInput);
      tx.SetFieldToResource(loop.FieldID("staticArgs"), st);
      tx.CreateField(loop.FieldID("dynamicArgs"), qxapi::FieldTypeInput);
      tx.SetFieldToResource(loop.FieldID("dynamicArgs"), dyn);
      tx.CreateField(loop.FieldID("subscription"), qxapi::FieldTypeDynamic);
      tx.LockInputs(loop);
      ResourceID root = tx.CreateRoot(kRootType);
      tx.CreateField(root.FieldID("loop"), qxapi::FieldTypeDynamic);
      tx.SetFieldToResource(root.FieldID("loop"), loop);
      return std::vector<ResourceID>{loop, dyn};
    });
  }
  // Waits until the loop has subscribed to its dynamic arguments; the
  // loop's subscription.
  ResourceID Subscribed(ResourceID loop) {
    ResourceID sub;
    WaitFor(
        [&](qxapi::Tx& tx) {
          auto l = tx.GetResource(loop, true);
          if (!l || !l->Fields.count("subscription") || !l->Fields.at("subscription")->HasValue())
            return false;
          sub = l->Fields.at("subscription")->Value;
          auto s = tx.GetResource(sub, true);
          return s && s->Fields.count("filter/DynamicArgsLocked");
        },
        "the loop's filter on its dynamic arguments");
    return sub;
  }
  static ResourceID value(qxapi::Tx& tx, const std::string& v) {
    return tx.CreateValue(kValueType, {.Data = "\"" + v + "\""});
  }
  static void addArgs(qxapi::Tx& tx, ResourceID id, int from, int to) {
    for (int i = from; i < to; ++i) {
      const FieldID f = id.FieldID("d" + std::to_string(i));
      tx.CreateField(f, qxapi::FieldTypeInput);
      tx.SetFieldToResource(f, value(tx, "v" + std::to_string(i)));
    }
  }
  // The output map "outputs/<name>" of the loop with its fields, once the
  // loop has it.
  static std::optional<qxapi::ResourceInfo> outputMap(qxapi::Tx& tx, ResourceID loop,
                                                      const std::string& name) {
    auto l = tx.GetResource(loop, true);
    if (!l) return std::nullopt;
    auto it = l->Fields.find("outputs/" + name);
    if (it == l->Fields.end() || !it->second->HasValue()) return std::nullopt;
    auto m = tx.GetResource(it->second->Value, true);
    if (!m) return std::nullopt;
    return *m;
  }
  static std::string dataOf(qxapi::Tx& tx, ResourceID id) {
    auto r = tx.GetResource(id, false);
    return r && r->Data ? *r->Data : std::string();
  }

  db::rocksdrv::testing::TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<qxapi::Qx> client_;
};

TEST_P(ForLoopE2ETest, ALoopOverAHundredArgumentsSurvivesAKilledServer) {
  const bool nested = GetParam() == "nested";
  auto ids = CreateLoop(GetParam());
  ASSERT_EQ(ids.size(), 2u);
  const ResourceID loop = ids[0];
  const ResourceID dyn = ids[1];
  // The loop waits on its dynamic arguments, which come in two halves.
  Subscribed(loop);
  Write([&](qxapi::Tx& tx) {
    addArgs(tx, dyn, 0, kArgs / 2);
    return std::vector<ResourceID>{};
  });
  WaitFor(
      [&](qxapi::Tx& tx) {
        auto m = outputMap(tx, loop, "a");
        return m && m->Inputs.size() == kArgs / 2;
      },
      "the first half of the bodies");

  // The loop's own notification is long handled; from here on only its
  // listener, which a restart has to bring back, moves it.
  KillAndRestart();
  Write([&](qxapi::Tx& tx) {
    addArgs(tx, dyn, kArgs / 2, kArgs);
    tx.LockInputs(dyn);
    return std::vector<ResourceID>{};
  });
  WaitFor(
      [&](qxapi::Tx& tx) {
        auto m = outputMap(tx, loop, "b");
        return m && m->Inputs.size() == kArgs && m->InputsLocked;
      },
      "every body and the closed maps");

  // Every body answers with outputs made from its dynamic argument.
  Write([&](qxapi::Tx& tx) {
    // The listing holds the transaction's stream until it ends.
    std::vector<qxapi::ResourceInfo> bodies;
    tx.ListResourcesByType(kBodyType, {.LoadFields = true})([&](kx::Result<qxapi::ResourceInfo> b) {
      EXPECT_TRUE(b.has_value());
      if (b) bodies.push_back(std::move(*b));
      return b.has_value();
    });
    EXPECT_EQ(bodies.size(), static_cast<size_t>(kArgs));
    for (const qxapi::ResourceInfo& b : bodies) {
      ResourceID holder = b.ID;
      if (nested) {
        auto n = b.Inputs.find("n");
        EXPECT_TRUE(n != b.Inputs.end());
        if (n == b.Inputs.end()) continue;
        holder = n->second->Value;
      }
      auto h = tx.GetResource(holder, true);
      EXPECT_TRUE(h.has_value());
      if (!h) continue;
      auto arg = h->Inputs.find("arg");
      EXPECT_TRUE(arg != h->Inputs.end());
      if (arg == h->Inputs.end()) continue;
      const std::string v = dataOf(tx, arg->second->Value);
      for (const char* out : {"a", "b"}) {
        tx.CreateField(b.ID.FieldID(out), qxapi::FieldTypeOutput);
        tx.SetFieldToResource(b.ID.FieldID(out),
                              value(tx, std::string(out) + "-" + v.substr(1, v.size() - 2)));
      }
      tx.LockOutputs(b.ID);
    }
    return std::vector<ResourceID>{};
  });

  WaitFor(
      [&](qxapi::Tx& tx) {
        for (const char* out : {"a", "b"}) {
          auto m = outputMap(tx, loop, out);
          if (!m || m->Inputs.size() != kArgs) return false;
          for (int i = 0; i < kArgs; ++i) {
            auto f = m->Inputs.find("d" + std::to_string(i));
            if (f == m->Inputs.end() || !f->second->HasValue()) return false;
            const std::string want = "\"" + std::string(out) + "-v" + std::to_string(i) + "\"";
            EXPECT_EQ(dataOf(tx, f->second->Value), want);
          }
        }
        return true;
      },
      "the bodies' outputs in the output maps");
  EXPECT_EQ(server_->Kill(SIGINT), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, ForLoopE2ETest, ::testing::Values("usual", "nested"));

using ForLoopClientActionsTest = ForLoopE2ETest;

// A filter that a client attaches to a loop's subscription gives its
// listener notifications it never asked for: they are skipped, the server
// runs on and the loop completes.
TEST_F(ForLoopClientActionsTest, AClientsFilterOnALoopsSubscriptionIsSkipped) {
  auto ids = CreateLoop("usual");
  ASSERT_EQ(ids.size(), 2u);
  const ResourceID loop = ids[0];
  const ResourceID dyn = ids[1];
  const ResourceID sub = Subscribed(loop);
  Write([&](qxapi::Tx& tx) {
    qxapi::NotificationFilter f;
    static_cast<qxapi::ResourceFilter&>(f) =
        qxapi::NewResourceTypeFilter(kArgsType.Name, kArgsType.Version);
    f.FieldCreated = true;
    tx.AttachFilter(sub, "intruder", tx.CreateNotificationFilter(f));
    return std::vector<ResourceID>{};
  });
  constexpr int kFew = 3;
  Write([&](qxapi::Tx& tx) {
    addArgs(tx, dyn, 0, kFew);
    tx.LockInputs(dyn);
    return std::vector<ResourceID>{};
  });
  WaitFor(
      [&](qxapi::Tx& tx) {
        auto m = outputMap(tx, loop, "b");
        return m && m->Inputs.size() == kFew && m->InputsLocked;
      },
      "every body and the closed maps");
  EXPECT_TRUE(server_->Running());
  EXPECT_EQ(server_->Kill(SIGINT), 0);
}

// A client cannot take a loop's subscription away: the loop's field that
// names it is the controller's, and the subscription, referenced by it, is
// not removed. The loop and another one complete, and the server runs on.
TEST_F(ForLoopClientActionsTest, AClientCannotTakeALoopsSubscriptionAway) {
  auto first = CreateLoop("usual");
  ASSERT_EQ(first.size(), 2u);
  const ResourceID sub = Subscribed(first[0]);
  struct Case {
    std::string name;
    std::function<void(qxapi::Tx&)> write;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"remove the field", [&](qxapi::Tx& tx) { tx.RemoveField(first[0].FieldID("subscription")); },
       "is owned by the server"},
      {"reset the field", [&](qxapi::Tx& tx) { tx.ResetField(first[0].FieldID("subscription")); },
       "is owned by the server"},
      {"remove the subscription", [&](qxapi::Tx& tx) { tx.RemoveResource(sub); },
       "resource is referenced by other resources"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = client_->NewTx(kxctx::Context::Background(), {.name = "e2e.take", .writable = true});
    ASSERT_TRUE(tx.has_value()) << tx.error().Text();
    c.write(**tx);
    kxerr::Error err = (*tx)->Commit();
    ASSERT_TRUE(err);
    EXPECT_NE(err.String().find(c.answer), std::string::npos) << err.String();
  }
  auto second = CreateLoop("usual");
  ASSERT_EQ(second.size(), 2u);
  Subscribed(second[0]);
  for (const auto& loop : {first, second}) {
    Write([&](qxapi::Tx& tx) {
      addArgs(tx, loop[1], 0, 1);
      tx.LockInputs(loop[1]);
      return std::vector<ResourceID>{};
    });
  }
  for (const auto& loop : {first, second}) {
    WaitFor(
        [&](qxapi::Tx& tx) {
          auto m = outputMap(tx, loop[0], "b");
          return m && m->Inputs.size() == 1 && m->InputsLocked;
        },
        "the loops' closed maps");
  }
  EXPECT_TRUE(server_->Running());
  EXPECT_EQ(server_->Kill(SIGINT), 0);
}

}  // namespace
}  // namespace orvane::core::inserver::forloop
