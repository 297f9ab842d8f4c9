// The for-loop controller on the real core: loops whose arguments are
// complete at once or arrive over many commits, in both modes, broken
// settings, and a loop that goes on after the core restarts in its middle.
// The core runs the server's in-server controllers, get-field among them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "platform/core/coresvc/controllers.h"
#include "platform/core/inserver/forloop/forloop.h"
#include "platform/core/inserver/forloop/settings.h"
#include "platform/core/inserver/forloop/view.h"
#include "platform/core/qx/qx.h"
#include "platform/db/codec.h"
#include "platform/db/rocksdrv/rocksdrv.h"
#include "platform/db/rocksdrv/test_support.h"
#include "platform/interfaces/iplatform/commit_testing.h"
#include "util/kxlog/capture.h"
#include "util/kxlog/core.h"
#include "util/kxtesting/wait.h"

namespace orvane::core::inserver::forloop {
namespace {

namespace itx = interfaces::itx;

// The types by which the tests make resources and list them again. ForLoop and json/getField are
// the ones the in-server controllers work with; the test/ types are made up here, and the body
// type reaches the loop through its settings.
const model::ResourceType kLoopType("ForLoop", "1");
const model::ResourceType kArgsType("test/args", "1");
const model::ResourceType kNestedType("test/nested", "1");
const model::ResourceType kBodyType("test/body", "1");
const model::ResourceType kValueType("test/value", "1");
const model::ResourceType kGetFieldType("json/getField", "1");
const model::ResourceType kRootType("test/root", "1");

// A resource without data gives a null pointer, which becomes the empty string.
std::string text(const db::Bytes* b) {
  return b ? std::string(b->begin(), b->end()) : std::string();
}

// The settings most tests start from. With the static argument s1 and the dynamic argument x, the
// loop makes one body with the inputs s1 and arg, where arg holds the value of x, and the maps
// outputs/a and outputs/b get a field x each.
ForLoopSettings usualSettings() {
  ForLoopSettings s;
  s.output_names = std::vector<std::string>{"a", "b"};
  s.body_resource_type = {kBodyType.Name(), kBodyType.Version()};
  s.body_data = std::vector<uint8_t>{'t', 'p', 'l'};
  s.dynamic_arg_field_name = "arg";
  s.mode = std::string(kModeUsual);
  return s;
}

// Nested mode over the static argument "n", with the one output "a".
ForLoopSettings nestedSettings() {
  // Starts from the usual settings, so the dynamic field is still called "arg"; in this mode it
  // lands in the nested map and not on the body.
  ForLoopSettings s = usualSettings();
  s.mode = std::string(kModeNested);
  s.nested_field_name = "n";
  s.output_names = std::vector<std::string>{"a"};
  return s;
}

// Runs the real core over a database that outlives it, so a test can replace the core and keep
// what was committed. The tests act as a client: they write through Write, wait for the
// controller's own commits with WaitFor, and look at the result in read-only transactions.
class ForLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = db::rocksdrv::New(kxlog::Nop(), dir_.Sub("db"));
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    db_ = std::move(*d);
    Open();
  }
  // The core goes first because it works on the database by reference. The check is for a SetUp
  // that failed before there was a database, since TearDown runs then too.
  void TearDown() override {
    core_.reset();
    if (db_) db_->Close();
  }

  // The core with the server's in-server controllers.
  void Open() {
    auto q = core::qx::NewQx(
        kxctx::Context::Background(), *db_,
        {.logger = logger_, .embedded_controllers = core::coresvc::EmbeddedControllers()});
    ASSERT_TRUE(q.has_value()) << q.error().Text();
    core_ = std::move(*q);
  }
  // Closes the core and builds a new one over the same open database. What the controllers kept in
  // memory is lost; what they committed is found again.
  void Restart() {
    core_->Close();
    core_.reset();
    Open();
  }

  // Runs fn in a writable transaction and commits, again on a conflict with
  // the controller.
  void Write(const std::function<void(itx::Tx&)>& fn) {
    // A conflict runs fn again from the start, so fn may run more than once. Functions passed here
    // must assign to what they capture, as in id = loop(...), and not add to it: the identifiers
    // that count are those of the last run.
    kxerr::Error err = interfaces::iplatform::testing::CommitRetrying(*core_, "test.write", fn);
    ASSERT_FALSE(err) << err.Text();
  }

  // Waits until pred holds in a fresh read-only transaction.
  void WaitFor(const std::function<bool(itx::Tx&)>& pred, const char* what) {
    // Opens a new transaction for each attempt, because an open one would not show what the
    // controller commits later. A timeout is a non-fatal failure, so the lines after the wait
    // still run.
    EXPECT_TRUE(kxtesting::WaitUntil(what, [&] {
      auto tx = core_->NewTx(kxctx::Context::Background(), {.name = "test.read"});
      EXPECT_TRUE(tx.has_value());
      const bool ok = pred(**tx);
      (*tx)->Discard();
      return ok;
    }));
  }

  // An ASSERT inside fn leaves fn only: the transaction is still discarded and the test goes on
  // after the call.
  void Inspect(const std::function<void(itx::Tx&)>& fn) {
    auto tx = core_->NewTx(kxctx::Context::Background(), {.name = "test.read"});
    ASSERT_TRUE(tx.has_value());
    fn(**tx);
    (*tx)->Discard();
  }
  template <class T>
  T Read(const std::function<T(itx::Tx&)>& fn) {
    // Uses EXPECT because ASSERT cannot stand in a function that returns a value.
    auto tx = core_->NewTx(kxctx::Context::Background(), {.name = "test.read"});
    EXPECT_TRUE(tx.has_value());
    T v = fn(**tx);
    (*tx)->Discard();
    return v;
  }

  static model::ResourceID value(itx::Tx& tx, const std::string& v) {
    return kxerr::MustV(tx.GetOrCreateValueResource(kValueType, db::Bytes(v.begin(), v.end())));
  }
  // A resource whose input fields hold the given values.
  static model::ResourceID args(itx::Tx& tx, const model::ResourceType& type,
                                const std::map<std::string, std::string>& fields, bool lock) {
    // With lock false the resource stays open, and a test can bring more arguments in later
    // commits through addArgs. The lock comes last, once all fields are there.
    model::ResourceID id = kxerr::MustV(tx.CreateStructResource(type, {}));
    addArgs(tx, id, fields);
    if (lock) kxerr::Must(tx.LockInputs(id), "lock");
    return id;
  }
  static void addArgs(itx::Tx& tx, model::ResourceID id,
                      const std::map<std::string, std::string>& fields) {
    for (const auto& [name, v] : fields) {
      kxerr::Must(tx.CreateField(id.Field(name), model::FieldTypeInput), "field");
      kxerr::Must(tx.AssignFieldResourceRef(id.Field(name), value(tx, v)), "assign");
    }
  }
  // The loop, held by a new root (its identifier in *root when given).
  static model::ResourceID loop(itx::Tx& tx, const std::string& data, model::ResourceID staticArgs,
                                model::ResourceID dynamicArgs, model::ResourceID* root = nullptr) {
    // Takes the settings as raw text, not as a struct, so that a test can hand over text that does
    // not parse.
    model::ResourceID id = kxerr::MustV(
        tx.CreateEphemeralResource(kLoopType, {.Data = db::Bytes(data.begin(), data.end())}));
    kxerr::Must(tx.CreateField(id.Field("staticArgs"), model::FieldTypeInput), "field");
    kxerr::Must(tx.AssignFieldResourceRef(id.Field("staticArgs"), staticArgs), "assign");
    kxerr::Must(tx.CreateField(id.Field("dynamicArgs"), model::FieldTypeInput), "field");
    kxerr::Must(tx.AssignFieldResourceRef(id.Field("dynamicArgs"), dynamicArgs), "assign");
    // The field is made here but left without a value: the controller puts the subscription in it.
    kxerr::Must(tx.CreateField(id.Field("subscription"), model::FieldTypeDynamic), "field");
    // Closing the inputs with both arguments assigned completes the loop's own inputs. The
    // argument resources themselves may still be open, and that is what many tests are about.
    kxerr::Must(tx.LockInputs(id), "lock");
    // A root holds the loop, as a client's would.
    model::ResourceID r = kxerr::MustV(tx.CreateRoot(kRootType));
    kxerr::Must(tx.CreateField(r.Field("loop"), model::FieldTypeDynamic), "field");
    kxerr::Must(tx.AssignFieldResourceRef(r.Field("loop"), id), "assign");
    if (root) *root = r;
    return id;
  }
  static std::string settingsJSON(const ForLoopSettings& s) {
    return kxerr::MustV(EncodeSettings(s));
  }

  // Deleted fields are left out. The result is a plain map, so operator[] with a missing name
  // gives an empty FieldInfo, not a failure; check with count first where the difference matters.
  static std::map<std::string, model::FieldInfo> fieldsOf(itx::Tx& tx, model::ResourceID id) {
    std::map<std::string, model::FieldInfo> out;
    for (const model::FieldInfo& f : kxerr::MustV(tx.GetFields(id))) {
      if (!f.IsDeleted()) out[f.ID().Name()] = f;
    }
    return out;
  }
  // Lists the whole database by type, not the resources of one loop. This works because a test has
  // a database of its own, or a type of its own for each case.
  static std::vector<model::ResourceInfo> listed(itx::Tx& tx, const model::ResourceType& type) {
    std::vector<model::ResourceInfo> out;
    auto seq = kxerr::MustV(
        tx.ListResourcesByType(model::NewResourceTypeFilter(type.Name(), type.Version()), {}));
    seq([&](const model::ResourceInfo& info, const kxerr::Error& err) {
      EXPECT_FALSE(err) << err.Text();
      if (!err && !info.IsDeleted()) out.push_back(info);
      return true;
    });
    return out;
  }
  // Reads the progress the controller stores as metadata of the loop. Before the controller has
  // written any, the result is a default state, so a wait on one of its flags just goes on.
  static ForLoopKVState state(itx::Tx& tx, model::ResourceID id) {
    ForLoopKVState st;
    auto md = kxerr::MustV(tx.ResourceMetadata(id, {}));
    db::Raw32 raw;
    if (kxerr::MustV(md->GetValueIfExists(
            db::String8(kStateKey), [&](db::ByteView b) { return raw.UnmarshalBinary(b); }))) {
      kxerr::Must(DecodeState(std::string(raw.value.begin(), raw.value.end()), st), "state");
    }
    return st;
  }
  // The loop is complete: its output maps exist and are closed.
  static bool complete(itx::Tx& tx, model::ResourceID id, size_t outputs) {
    // Counts the output fields whose map has its inputs locked. With the outputs a and b the loop
    // is complete at 2. With 0 expected outputs this would hold from the start, so such a loop
    // needs another sign.
    auto f = fieldsOf(tx, id);
    size_t closed = 0;
    for (const auto& [name, info] : f) {
      if (!name.starts_with(kOutputPrefix) || !info.HasValue()) continue;
      if (kxerr::MustV(tx.GetResourceInfo(info.Value(), {})).IsInputsLocked()) ++closed;
    }
    return closed == outputs;
  }
  // Every body by the value of its dynamic argument input, with its fields.
  std::map<std::string, std::map<std::string, model::FieldInfo>> Bodies(
      const std::string& dynamicInput) {
    // The key is the value of the argument, not its name: for x = "X" the body is found under "X".
    // Equal values would fall on one key, so the tests give their arguments different ones.
    return Read<std::map<std::string, std::map<std::string, model::FieldInfo>>>([&](itx::Tx& tx) {
      std::map<std::string, std::map<std::string, model::FieldInfo>> out;
      for (const model::ResourceInfo& b : listed(tx, kBodyType)) {
        auto f = fieldsOf(tx, b.ID());
        EXPECT_TRUE(f.count(dynamicInput)) << b.ID().String();
        // Skips a body without the input after recording the failure; the lookup below would
        // otherwise add an empty field under that name.
        if (!f.count(dynamicInput)) continue;
        auto v = kxerr::MustV(tx.GetResourceInfo(f[dynamicInput].Value(), {}));
        out[text(v.Data())] = f;
      }
      return out;
    });
  }

  // How often the controller has read a loop so far.
  size_t Reads() const { return logs_->WithMessage("ForLoop resource was read").size(); }
  // The nested loop id completes with one body, whose nested map holds the
  // nested arguments k1 and k2 and the dynamic argument.
  void ExpectTheOneBodySeesK1K2(model::ResourceID id) {
    // Waits for completion first: before that the body may be missing.
    WaitFor([&](itx::Tx& tx) { return complete(tx, id, 1); }, "the loop's map is closed");
    Inspect([&](itx::Tx& tx) {
      auto bodies = listed(tx, kBodyType);
      ASSERT_EQ(bodies.size(), 1u);
      // Goes from the body's field n to the map it points to and takes that map's fields.
      auto mf = fieldsOf(tx, fieldsOf(tx, bodies[0].ID())["n"].Value());
      EXPECT_TRUE(mf.count("k1") && mf.count("k2") && mf.count("arg")) << mf.size();
    });
  }

  db::rocksdrv::testing::TempDir dir_;
  std::shared_ptr<kxlog::Capture> logs_ = std::make_shared<kxlog::Capture>();
  // Captures from the info level up, which the tests need: they count and wait for messages of the
  // controller. Built from logs_, so it has to be declared after it.
  kxlog::Logger logger_{kxlog::NewCaptureCore(logs_, kxlog::Level::kInfo)};
  // Declared before core_, so the core is destroyed first even when TearDown did not run to its
  // end.
  std::unique_ptr<db::rocksdrv::RocksLLDB> db_;
  std::unique_ptr<core::qx::Qx> core_;
};

// Both argument resources are closed before the loop exists, and all of it arrives in one commit,
// so the controller can finish without waiting for anything.
TEST_F(ForLoopTest, CompleteArgumentsFinishTheLoopInOneStep) {
  model::ResourceID id;
  Write([&](itx::Tx& tx) {
    auto s = args(tx, kArgsType, {{"s1", "one"}, {"s2", "two"}}, true);
    auto d = args(tx, kArgsType, {{"x", "X"}, {"y", "Y"}}, true);
    id = loop(tx, settingsJSON(usualSettings()), s, d);
  });
  WaitFor([&](itx::Tx& tx) { return complete(tx, id, 2); }, "the loop's maps are closed");

  auto bodies = Bodies("arg");
  ASSERT_EQ(bodies.size(), 2u);
  for (const auto& [dyn, f] : bodies) {
    SCOPED_TRACE(dyn);
    std::set<std::string> names;
    for (const auto& [n, info] : f) {
      // Takes the inputs only, so that other kinds of fields on a body do not disturb the
      // comparison.
      if (info.FieldType() == model::FieldTypeInput) names.insert(n);
    }
    EXPECT_EQ(names, (std::set<std::string>{"arg", "s1", "s2"}));
  }
  Inspect([&](itx::Tx& tx) {
    auto f = fieldsOf(tx, id);
    EXPECT_TRUE(f.count("outputs/a") && f.count("outputs/b"));
    EXPECT_TRUE(kxerr::MustV(tx.GetResourceInfo(id, {})).IsOutputsLocked());
    for (const char* out : {"outputs/a", "outputs/b"}) {
      // An output map has one field per dynamic argument, named like the argument: x and y, in
      // both maps.
      auto m = fieldsOf(tx, f[out].Value());
      EXPECT_TRUE(m.count("x") && m.count("y")) << out;
    }
    // One future field per body and output, each watching its body.
    auto futures = listed(tx, kGetFieldType);
    // Two bodies with two outputs each make four futures. Their settings name just the output, so
    // the four share two different texts, which the set below collects.
    EXPECT_EQ(futures.size(), 4u);
    std::set<std::string> settings;
    for (const auto& g : futures) settings.insert(text(g.Data()));
    EXPECT_EQ(settings, (std::set<std::string>{R"({"fieldName":"a","fieldType":"Output"})",
                                               R"({"fieldName":"b","fieldType":"Output"})"}));
    // Nothing was left to wait for: no filter on the loop's subscription.
    auto sub = f["subscription"].Value();
    EXPECT_TRUE(sub.IsSet());
    for (const auto& [n, info] : fieldsOf(tx, sub)) EXPECT_FALSE(n.starts_with("filter/")) << n;
    // Compares the list with its order: x is handled before y.
    EXPECT_EQ(state(tx, id).processed_dynamic_args, (std::vector<std::string>{"x", "y"}));
  });
}

// Starts with both argument resources open and closes them one after the other, so the loop has to
// wait in each of its stages.
TEST_F(ForLoopTest, ArgumentsArrivingOverManyCommitsMakeOneBodyEach) {
  model::ResourceID id, s, d;
  Write([&](itx::Tx& tx) {
    s = args(tx, kArgsType, {{"s1", "one"}}, false);
    d = args(tx, kArgsType, {{"x", "X"}}, false);
    id = loop(tx, settingsJSON(usualSettings()), s, d);
  });
  // The stored flag shows that the controller has seen the loop and now waits for the lock of the
  // static arguments. Locking them earlier would test the direct path instead.
  WaitFor([&](itx::Tx& tx) { return state(tx, id).static_args_inputs_locked_filter_exists; },
          "static filter");
  Write([&](itx::Tx& tx) { kxerr::Must(tx.LockInputs(s), "lock"); });
  WaitFor([&](itx::Tx& tx) { return state(tx, id).dynamic_args_filter_exists; }, "dynamic filter");
  const std::vector<std::string> more = {"y", "z", "w"};
  for (const std::string& name : more) {
    Write([&](itx::Tx& tx) { addArgs(tx, d, {{name, "V" + name}}); });
    // Two processed arguments are x, there from the start, and y, the first to be added.
    WaitFor([&](itx::Tx& tx) { return state(tx, id).processed_dynamic_args.size() >= 2; },
            "a body");
  }
  // Tells the loop that no more arguments come. Until then its output maps have to stay open.
  Write([&](itx::Tx& tx) { kxerr::Must(tx.LockInputs(d), "lock"); });
  WaitFor([&](itx::Tx& tx) { return complete(tx, id, 2); }, "the loop's maps are closed");

  auto bodies = Bodies("arg");
  EXPECT_EQ(bodies.size(), 4u);
  for (const char* v : {"X", "Vy", "Vz", "Vw"}) EXPECT_TRUE(bodies.count(v)) << v;
  Inspect([&](itx::Tx& tx) {
    auto processed = state(tx, id).processed_dynamic_args;
    // The set drops repeats, so equal sizes show that no argument was processed twice.
    EXPECT_EQ(std::set<std::string>(processed.begin(), processed.end()).size(), processed.size());
    EXPECT_EQ(processed.size(), 4u);
    // Four bodies with two outputs each make eight futures.
    EXPECT_EQ(listed(tx, kGetFieldType).size(), 8u);
  });
}

TEST_F(ForLoopTest, NestedModeGivesEveryBodyAFreshMapOfTheNestedArguments) {
  const ForLoopSettings s = nestedSettings();
  model::ResourceID id;
  model::ResourceID nested;
  Write([&](itx::Tx& tx) {
    nested = args(tx, kNestedType, {{"k1", "K1"}, {"k2", "K2"}}, true);
    auto st = args(tx, kArgsType, {{"s1", "one"}}, false);
    // Added by hand because addArgs makes value resources from text, while this field has to point
    // to an existing resource. The static arguments are locked only after it is set.
    kxerr::Must(tx.CreateField(st.Field("n"), model::FieldTypeInput), "field");
    kxerr::Must(tx.AssignFieldResourceRef(st.Field("n"), nested), "assign");
    kxerr::Must(tx.LockInputs(st), "lock");
    auto d = args(tx, kArgsType, {{"x", "X"}, {"y", "Y"}}, true);
    id = loop(tx, settingsJSON(s), st, d);
  });
  WaitFor([&](itx::Tx& tx) { return complete(tx, id, 1); }, "the loop's map is closed");

  Inspect([&](itx::Tx& tx) {
    auto bodies = listed(tx, kBodyType);
    EXPECT_EQ(bodies.size(), 2u);
    std::set<std::string> dynamicValues;
    for (const auto& b : bodies) {
      auto f = fieldsOf(tx, b.ID());
      EXPECT_EQ(f.count("arg"), 0u);
      ASSERT_TRUE(f.count("n") && f.count("s1"));
      const model::ResourceID m = f["n"].Value();
      // The body points to a new resource of the same type, not to the nested arguments: those are
      // locked and shared by all bodies, while the dynamic argument differs from body to body.
      EXPECT_NE(m, nested);
      auto info = kxerr::MustV(tx.GetResourceInfo(m, {}));
      EXPECT_EQ(info.Type(), kNestedType);
      EXPECT_TRUE(info.IsInputsLocked() && info.IsOutputsLocked());
      auto mf = fieldsOf(tx, m);
      // The two nested arguments, k1 and k2, and the dynamic one make three.
      EXPECT_EQ(mf.size(), 3u);
      EXPECT_TRUE(mf.count("k1") && mf.count("k2") && mf.count("arg"));
      dynamicValues.insert(text(kxerr::MustV(tx.GetResourceInfo(mf["arg"].Value(), {})).Data()));
    }
    // Shows that the bodies got different maps: one holds X, the other Y.
    EXPECT_EQ(dynamicValues, (std::set<std::string>{"X", "Y"}));
  });
}

TEST_F(ForLoopTest, ArgumentsPresentWhenTheLoopStartsWatchingThemGetTheirBodiesAtOnce) {
  // Nothing is written after the static arguments are locked: the argument
  // already there must not wait for a field that never comes.
  model::ResourceID id, s;
  Write([&](itx::Tx& tx) {
    s = args(tx, kArgsType, {{"s1", "one"}}, false);
    auto d = args(tx, kArgsType, {{"x", "X"}}, false);
    id = loop(tx, settingsJSON(usualSettings()), s, d);
  });
  WaitFor([&](itx::Tx& tx) { return state(tx, id).static_args_inputs_locked_filter_exists; },
          "static filter");
  Write([&](itx::Tx& tx) { kxerr::Must(tx.LockInputs(s), "lock"); });
  // Compares the whole list, so the wait ends exactly when x has been processed. No write follows
  // the lock, so nothing else could wake the loop for it.
  WaitFor(
      [&](itx::Tx& tx) {
        return state(tx, id).processed_dynamic_args == std::vector<std::string>{"x"};
      },
      "the body of the argument already there");
  EXPECT_EQ(Bodies("arg").size(), 1u);
  // The dynamic arguments are still open, so besides making the body the loop must go on watching
  // for more.
  Inspect([&](itx::Tx& tx) { EXPECT_TRUE(state(tx, id).dynamic_args_filter_exists); });
}

TEST_F(ForLoopTest, NestedArgumentsAreWatchedOnlyOnceTheStaticArgumentsNameThem) {
  const ForLoopSettings settings = nestedSettings();
  model::ResourceID id, st, nested;
  Write([&](itx::Tx& tx) {
    // Makes the two fields but sets neither and then locks the inputs: the names of the static
    // arguments are settled while their values are still to come.
    st = kxerr::MustV(tx.CreateStructResource(kArgsType, {}));
    for (const char* f : {"s1", "n"})
      kxerr::Must(tx.CreateField(st.Field(f), model::FieldTypeInput), "field");
    kxerr::Must(tx.LockInputs(st), "lock");
    auto d = args(tx, kArgsType, {{"x", "X"}}, true);
    id = loop(tx, settingsJSON(settings), st, d);
  });
  WaitFor([&](itx::Tx& tx) { return state(tx, id).static_args_input_set_filter_exists; },
          "static input filter");
  // A static argument other than the nested one is set first: the loop reads
  // it and still knows no nested arguments to watch.
  const size_t reads = Reads();
  Write([&](itx::Tx& tx) {
    kxerr::Must(tx.AssignFieldResourceRef(st.Field("s1"), value(tx, "one")), "assign");
  });
  // Without this wait the check below could pass merely because the controller had not yet looked
  // at the change.
  WaitFor([&](itx::Tx&) { return Reads() > reads; }, "a read");
  Inspect([&](itx::Tx& tx) {
    EXPECT_FALSE(state(tx, id).nested_static_args_filter_exists) << "a filter on no resource";
    EXPECT_TRUE(listed(tx, kBodyType).empty());
  });
  // Named while still open, the nested arguments are watched until locked,
  // and every body sees all of them.
  Write([&](itx::Tx& tx) {
    // Left open on purpose: a nested resource that was already locked would give the loop nothing
    // to watch.
    nested = args(tx, kNestedType, {{"k1", "K1"}}, false);
    kxerr::Must(tx.AssignFieldResourceRef(st.Field("n"), nested), "assign");
  });
  WaitFor([&](itx::Tx& tx) { return state(tx, id).nested_static_args_filter_exists; },
          "nested filter");
  Write([&](itx::Tx& tx) {
    // The last argument and the lock come in one commit. The next test sends them in two.
    addArgs(tx, nested, {{"k2", "K2"}});
    kxerr::Must(tx.LockInputs(nested), "lock");
  });
  ExpectTheOneBodySeesK1K2(id);
}

TEST_F(ForLoopTest, NestedArgumentsLockedInACommitOfTheirOwnStillGetTheirBodies) {
  // The bodies wait for the lock of the nested arguments, which the loop
  // hears of even when nothing is set with it.
  const ForLoopSettings settings = nestedSettings();
  model::ResourceID id, nested;
  Write([&](itx::Tx& tx) {
    // Everything but the nested arguments is complete from the start, so their lock is the one
    // thing the loop waits for.
    nested = args(tx, kNestedType, {{"k1", "K1"}}, false);
    auto st = args(tx, kArgsType, {{"s1", "one"}}, false);
    kxerr::Must(tx.CreateField(st.Field("n"), model::FieldTypeInput), "field");
    kxerr::Must(tx.AssignFieldResourceRef(st.Field("n"), nested), "assign");
    kxerr::Must(tx.LockInputs(st), "lock");
    auto d = args(tx, kArgsType, {{"x", "X"}}, true);
    id = loop(tx, settingsJSON(settings), st, d);
  });
  WaitFor([&](itx::Tx& tx) { return state(tx, id).nested_static_args_filter_exists; },
          "nested filter");
  // The loop reads the new argument while the nested arguments are still
  // open; then they are locked, with nothing else.
  const size_t reads = Reads();
  Write([&](itx::Tx& tx) { addArgs(tx, nested, {{"k2", "K2"}}); });
  // Makes sure that the field k2 has been dealt with before the lock is written. Otherwise one
  // read could cover both commits, and the lock would not be tested on its own.
  WaitFor([&](itx::Tx&) { return Reads() > reads; }, "a read");
  Write([&](itx::Tx& tx) { kxerr::Must(tx.LockInputs(nested), "lock"); });
  ExpectTheOneBodySeesK1K2(id);
}

TEST_F(ForLoopTest, SettingsShapeTheBodiesAndTheMaps) {
  // One change to the usual settings and what has to come of it. The futures are counted per body:
  // one body with the outputs a and b has two.
  struct Case {
    const char* name;
    std::function<void(ForLoopSettings&)> change;
    std::set<std::string> body_inputs;  // empty: the body is not looked at
    size_t futures;
  };
  const std::vector<Case> cases = {
      {"a mode other than usual without a nested field gets the static arguments only",
       [](ForLoopSettings& s) { s.mode = "other"; },
       {"s1", "s2"},
       2},
      // Nothing holds such a body: the collector takes it.
      {"no output names make no maps and no futures",
       [](ForLoopSettings& s) { s.output_names = std::vector<std::string>{}; },
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForLoopSettings settings = usualSettings();
    c.change(settings);
    // Every case gets a body type of its own, so that its bodies are its own.
    const std::string bodyType = "test/body-" + std::to_string(&c - cases.data());
    settings.body_resource_type.name = bodyType;
    model::ResourceID id;
    Write([&](itx::Tx& tx) {
      auto st = args(tx, kArgsType, {{"s1", "one"}, {"s2", "two"}}, true);
      auto d = args(tx, kArgsType, {{"x", "X"}}, true);
      id = loop(tx, settingsJSON(settings), st, d);
    });
    // Waits for the lock on the loop's outputs and not for complete, which would hold at once in
    // the case without output names.
    WaitFor([&](itx::Tx& tx) { return kxerr::MustV(tx.GetResourceInfo(id, {})).IsOutputsLocked(); },
            "the loop");
    Inspect([&](itx::Tx& tx) {
      size_t outputs = 0;
      for (const auto& [n, info] : fieldsOf(tx, id)) outputs += n.starts_with(kOutputPrefix);
      EXPECT_EQ(outputs, settings.output_names->size());
      EXPECT_EQ(state(tx, id).processed_dynamic_args, std::vector<std::string>{"x"});
      // Ends the inspection here for the case whose body may already have been collected.
      if (c.body_inputs.empty()) return;
      auto bodies = listed(tx, model::ResourceType(bodyType, "1"));
      ASSERT_EQ(bodies.size(), 1u);
      std::set<std::string> names;
      for (const auto& [n, info] : fieldsOf(tx, bodies[0].ID())) names.insert(n);
      EXPECT_EQ(names, c.body_inputs);
      // The cases share one database, so futures of an earlier case are listed too. Only those
      // whose resource field points to this case's body count.
      size_t futures = 0;
      for (const auto& g : listed(tx, kGetFieldType))
        futures += fieldsOf(tx, g.ID())["resource"].Value() == bodies[0].ID();
      EXPECT_EQ(futures, c.futures);
    });
  }
}

TEST_F(ForLoopTest, BrokenSettingsPutAnErrorOnTheLoop) {
  model::ResourceID id;
  Write([&](itx::Tx& tx) {
    auto s = args(tx, kArgsType, {{"s1", "one"}}, true);
    auto d = args(tx, kArgsType, {{"x", "X"}}, true);
    // Goes in as it stands, so the failure arises when the controller reads the loop, not when the
    // test writes it.
    id = loop(tx, "not json", s, d);
    // Stands for an output that a client already waits on: the loop's error has to reach it as
    // well, which the last checks look at.
    kxerr::Must(tx.CreateField(id.Field("outputs/a"), model::FieldTypeOutput), "field");
  });
  WaitFor([&](itx::Tx& tx) { return kxerr::MustV(tx.GetResourceErrorID(id)).IsSet(); },
          "the loop's error");
  Inspect([&](itx::Tx& tx) {
    EXPECT_TRUE(kxerr::MustV(tx.GetResourceInfo(id, {})).IsOutputsLocked());
    kxerr::Error err = tx.GetError(id);
    // Compares the start of the text only, as what follows the colon comes from the JSON parser.
    EXPECT_TRUE(std::string(err.Text())
                    .starts_with("cannot read for loop: cannot unmarshal settings 'not json': "))
        << err.Text();
    EXPECT_TRUE(fieldsOf(tx, id)["outputs/a"].HasError());
    EXPECT_TRUE(listed(tx, kBodyType).empty());
  });
}

TEST_F(ForLoopTest, ALoopInTheMiddleGoesOnAfterARestart) {
  model::ResourceID id, d;
  Write([&](itx::Tx& tx) {
    auto s = args(tx, kArgsType, {{"s1", "one"}}, true);
    d = args(tx, kArgsType, {{"x", "X"}}, false);
    id = loop(tx, settingsJSON(usualSettings()), s, d);
  });
  // At this point the loop's stored state says that it watches the open dynamic arguments, so the
  // restart hits it while it waits.
  WaitFor([&](itx::Tx& tx) { return state(tx, id).dynamic_args_filter_exists; }, "dynamic filter");
  Restart();
  // The loop's AllInputsSet is long handled: only its own listener, restored
  // at start, can see these.
  Write([&](itx::Tx& tx) { addArgs(tx, d, {{"y", "Y"}}); });
  Write([&](itx::Tx& tx) { kxerr::Must(tx.LockInputs(d), "lock"); });
  // Completion needs both later commits to be noticed: y for its body, and the lock for closing
  // the maps.
  WaitFor([&](itx::Tx& tx) { return complete(tx, id, 2); }, "the loop's maps are closed");
  auto bodies = Bodies("arg");
  EXPECT_EQ(bodies.size(), 2u);
  // X was there before the restart, Y came after it; the finished loop has a body for both.
  EXPECT_TRUE(bodies.count("X") && bodies.count("Y"));
}

TEST_F(ForLoopTest, ADeletedLoopEndsItsListener) {
  model::ResourceID id, root;
  Write([&](itx::Tx& tx) {
    auto s = args(tx, kArgsType, {{"s1", "one"}}, true);
    auto d = args(tx, kArgsType, {{"x", "X"}}, false);
    // Keeps the root's identifier: deleting the root is how the test lets go of the loop.
    id = loop(tx, settingsJSON(usualSettings()), s, d, &root);
  });
  WaitFor([&](itx::Tx& tx) { return state(tx, id).dynamic_args_filter_exists; }, "dynamic filter");
  // The listener of a loop logs under a name that ends in the loop's identifier, so its messages
  // cannot be mixed up with those of another one.
  const std::string listener = "ForLoop.forLoop." + id.String();
  // Builds the predicate for one message. The inner lambda refers to listener, which lives to the
  // end of the test, and copies the message pointer, because the parameter is gone once the outer
  // call returns.
  auto record = [&](const char* message) {
    return [&listener, message](const kxlog::CapturedRecord& r) {
      return r.logger == listener && r.message == message;
    };
  };
  // The listener has to be seen running before the root is deleted; otherwise its end would prove
  // nothing.
  ASSERT_TRUE(logs_->WaitFor(record("module started listening for notifications"),
                             std::chrono::seconds(30)));
  // Without its root the loop goes, and with it its subscription.
  Write([&](itx::Tx& tx) { kxerr::Must(tx.DeleteResource(root), "delete"); });
  EXPECT_TRUE(logs_->WaitFor(record("module stopped listening for notifications"),
                             std::chrono::seconds(30)));
  // Checked at the end, so it covers the whole life of the loop: its listener was never started a
  // second time while one was running.
  EXPECT_TRUE(logs_->WithMessage("attempt to start listener for the same forloop twice").empty());
}

}  // namespace
}  // namespace orvane::core::inserver::forloop
