// Templates run on a transaction of a real core: the tx module's members,
// their misuse, and the persistent context the interpreter keeps.
#include <gtest/gtest.h>

#include "controllers/workflow/lang/interpreter.h"
#include "controllers/workflow/lang/script.h"
#include "controllers/workflow/lang/test_support.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/recording_server.h"
#include "qxapi/qxapi/tx_test_support.h"
#include "virla/errors.h"

namespace orvane::workflow::lang {
namespace {

// Runs short scripts against a transaction and checks the displayed value of "out", the runtime's
// counters and the first line of the error. The fixture's Run wires settings, runtime, script and
// interpreter together, while the test that opened the transaction has to end it, by a commit or a
// discard. Scripts run on one transaction see what earlier ones made there before any commit. The
// persistent context tests use a new transaction for each run instead, since what they check has
// to survive between runs. Two tests outside the fixture build the runtime directly, one to
// compare the requests sent and one to run with no transaction at all.
constexpr const char* kContextKey = "templates/script-context";

// A compile failure leaves compiled null and the statistics empty. A script that compiled but
// failed while running keeps both, so its globals and counters can still be checked; only out
// stays empty then.
struct RunResult {
  kxerr::Error err;
  std::string out;  // the display form of "out" after a successful run
  EvalStatistics stats;
  std::shared_ptr<CompiledScriptV1> compiled;

  // Script integers are signed 64-bit, so a resource ID comes out as int64_t and the tests cast it
  // back to uint64_t before building a ResourceID. Needs a run that compiled, because compiled is
  // dereferenced unchecked.
  int64_t Global(const std::string& name) const { return compiled->Compiled()->Get(name).Int64(); }
};

class TemplateTxTest : public qxapi::testing::RealServerTest {
 protected:
  // Runs code (after "tx := import("tx")") as the interpreter does, on tx.
  // maxBytes replaces the templates' byte budget.
  RunResult Run(qxapi::ITx& tx, const std::string& code, RuntimeContext rc = {},
                std::optional<int64_t> maxBytes = std::nullopt) {
    Settings s;
    // The context is stored under this key on the render resource. Stored() and the test that
    // plants a broken context use the same constant, so the three have to stay in step.
    s.ScriptContextMetadataKey = kContextKey;
    Interpreter interp(s);
    // The transaction is added here, so callers pass a context holding only a renderer or a
    // subscription, and one context can serve several runs.
    auto rt = interp.CreateRuntime(std::nullopt, rc.WithTx(&tx));
    // The prelude declares out, so test code has to assign it with "=". It also takes up the first
    // three lines, which shifts the positions in error traces; the tests therefore compare only
    // the first line of an error.
    ScriptV1 script = CreateScriptV1(
        *StandardModulesV1(), rt,
        "tx := import(\"tx\")\nqxapi := import(\"qxapi\")\nout := undefined\n" + code);
    // The budget has to be in place before the script is compiled, as the compiled script is what
    // runs.
    if (maxBytes) script.script.SetMaxBytes(*maxBytes);
    auto compiled = CompileScriptV1(script);
    if (!compiled) return {compiled.error(), "", {}, nullptr};
    kxerr::Error err = interp.Run(kxctx::Context::Background(), **compiled);
    std::string out = err ? "" : (*compiled)->Compiled()->Get("out").Object()->String();
    // The statistics are read after failed runs too, since several tests check that a refused call
    // was still counted.
    return {err, out, rt->Stats(), *compiled};
  }

  // The first line of a run's error.
  static std::string FirstLine(const kxerr::Error& err) {
    // Later lines of the text carry the trace, such as "at (main):2:1". If there is no line break,
    // find gives npos and substr keeps the whole text.
    const std::string t(err.Text());
    return t.substr(0, t.find('\n'));
  }

  // Commits tx and checks its answer. Each test's server has no other
  // client, so no commit can meet a conflict to retry.
  void Commit(qxapi::Tx& tx) {
    // ASSERT_FALSE returns from this helper only, so the calling test goes on after a failed
    // commit, though it is marked as failed.
    kxerr::Error err = srv_->Finish(*qx_, tx).first;
    ASSERT_FALSE(err) << err.Text();
  }

  // A local ID has meaning only within the transaction that made it; the persistent one can be
  // used in later transactions. The callers commit first. A failed lookup is recorded as a test
  // failure and gives a default ID, so the caller carries on.
  qxapi::ResourceID Persistent(qxapi::Tx& tx, qxapi::ResourceID local) {
    auto id = tx.ToPersistentID(local);
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    return id ? *id : qxapi::ResourceID();
  }

  // Gives the ID as the signed number a script sees. An ID with its top bit set becomes negative,
  // and the context test relies on that with "c.root < 0".
  static std::string Int(qxapi::ResourceID id) {
    return std::to_string(static_cast<int64_t>(id.Uint64()));
  }
};

// Kept as text because it is spliced into script source as an integer literal.
constexpr const char* kMissing = "999999999";

// Covers the difference between failures that come back as values and those that stop the run.
// getResource and getValue on a missing ID, and getError on a resource that is no error, give
// error values the script can test with is_error. getStruct also accepts a value's ID and reports
// the kind "Value".
TEST_F(TemplateTxTest, ResourcesValuesAndErrors) {
  auto tx = Open();
  ASSERT_NE(tx, nullptr);
  const std::string code = std::string(R"(
s := tx.createStruct("test/struct", "1", "abc")
e := tx.createEphemeral("test/struct", "1")
r := tx.getStruct(s)
v := tx.createValue("test/value", "1", "{\"a\":1}")
gv := tx.getValue(v)
asRes := tx.getStruct(v)
miss := tx.getResource()") +
                           kMissing + R"()
missv := tx.getValue()" + kMissing +
                           R"()
er := tx.createError("boom")
ge := tx.getError(er)
notErr := tx.getError(s)
vid := gv.ID
byData := tx.getValueID("test/value", "1", "{\"a\":1}")
out = [byData == vid, r.Type.Name, string(r.Data), r.Features.ephemeral, string(gv.Data), asRes.Kind,
        is_error(miss), is_error(missv), tx.resourceExists(s), tx.resourceExists()" +
                           kMissing + R"(),
        ge, is_error(notErr), er != 0]
)";
  RunResult r = Run(*tx, code);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(
      r.out,
      R"([true, "test/struct", "abc", false, "{\"a\":1}", "Value", true, true, true, false, error: "boom", true, true])");
  // The struct, the ephemeral, the value and the error resource make four writes.
  EXPECT_EQ(r.stats.CountResourceWrites, 4);
  // Lookups that find nothing count as well: two getStruct, two getValue, two getError, two
  // resourceExists, one getResource and one getValueID make ten.
  EXPECT_EQ(r.stats.CountResourceReads, 10);
  // "abc" is 3 bytes and {"a":1} is 7.
  EXPECT_EQ(r.stats.SizeResourceWriteBytesTotal, 3u + 7u);
  // getStruct(s) returns 3 bytes, and the value's 7 are counted twice, once through getValue and
  // once through getStruct. The error's text is not among them.
  EXPECT_EQ(r.stats.SizeResourceReadBytesTotal, 3u + 7u + 7u);
  EXPECT_EQ(r.stats.SizeErrorWriteBytesTotal, 4u);
  EXPECT_GT(r.stats.TimeResourceReadTotal.count(), 0);
  // getValue gives the id the server knows the value by.
  const qxapi::ResourceID local(static_cast<uint64_t>(r.Global("v")));
  // createValue hands the script a local ID, while gv.ID is already the server's. The two can be
  // compared only after the commit, once the local one is translated.
  EXPECT_TRUE(local.IsLocal());
  // A value that does not exist is a failure here, unlike getValue's.
  RunResult missing = Run(*tx, R"(out = tx.getValueID("test/value", "1", "nope"))");
  ASSERT_TRUE(missing.err);
  EXPECT_TRUE(FirstLine(missing.err).starts_with("Runtime Error: cannot get value id: "))
      << missing.err.Text();
  // The failed getValueID just before does not spoil the transaction, which still commits.
  Commit(*tx);
  EXPECT_EQ(r.Global("vid"), static_cast<int64_t>(Persistent(*tx, local).Uint64()));
}

TEST_F(TemplateTxTest, DataAboveTheCoresLimitIsRefusedInItsTerms) {
  auto tx = Open();
  ASSERT_NE(tx, nullptr);
  // 8 MiB, above the core's 3 MiB and the transport's 4 MiB alike.
  const std::string big = "big := \"x\"\nfor i := 0; i < 23; i++ { big += big }\n";
  const std::string limit = "is larger than the core's data limit of 3MiB (3145728 bytes)";
  struct Case {
    std::string name, code, want;
  };
  // The whole first line is compared, so the wording in front of the limit matters. createStruct
  // reports the size from within its argument parsing and has an extra "cannot parse create
  // resource arguments", which createSingleton does not.
  const std::vector<Case> cases = {
      {"an output value", "out = tx.createValue(\"test/value\", \"1\", big)",
       "Runtime Error: cannot create value: value of 8388608 bytes " + limit},
      {"a key value", "s := tx.createStruct(\"test/struct\", \"1\")\ntx.resourceKeyValueSet(s, \"k\", big)",
       "Runtime Error: cannot resource key value set in virla: key value of 8388608 bytes " + limit},
      {"a structure's data", "out = tx.createStruct(\"test/struct\", \"1\", big)",
       "Runtime Error: cannot create struct: cannot parse create resource arguments: data of 8388608 bytes " + limit},
      {"a singleton's data", "out = tx.createSingleton(\"test/single\", \"1\", {data: big})",
       "Runtime Error: cannot create singleton: data of 8388608 bytes " + limit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one transaction. A refused write must leave it usable, or the next case
    // would fail with a different message.
    RunResult r = Run(*tx, big + c.code);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(FirstLine(r.err), c.want) << r.err.Text();
  }
  // The limit itself is kept, and the transaction still commits.
  RunResult atLimit = Run(*tx, R"(
v := "x"
for i := 0; i < 20; i++ { v += v }
out = tx.createValue("test/value", "1", v + v + v) != 0
)");
  ASSERT_FALSE(atLimit.err) << atLimit.err.Text();
  // Twenty doublings give 1048576 bytes, and three of those joined are exactly 3145728, so this
  // write sits on the limit without passing it.
  EXPECT_EQ(atLimit.out, "true");
  Commit(*tx);
}

TEST_F(TemplateTxTest, SingletonsWithAndWithoutTheirFields) {
  auto tx = Open();
  ASSERT_NE(tx, nullptr);
  // errorIfExists is harmless here because no such singleton exists yet, and the unknown option
  // "other" is ignored rather than refused.
  RunResult created = Run(*tx, R"(
out = tx.createSingleton("test/single", "1", {data: "d", errorIfExists: true, other: 1})
)");
  ASSERT_FALSE(created.err) << created.err.Text();
  EXPECT_EQ(created.stats.SizeResourceWriteBytesTotal, 1u);
  EXPECT_EQ(created.stats.CountResourceWrites, 1);
  RunResult got = Run(*tx, R"(
a := tx.getSingleton("test/single", "1", {data: "d"})
b := tx.getSingleton("test/single", "1", {data: "d", loadFields: false})
out = [a.AllFieldsLoaded, b.AllFieldsLoaded, a.ID == b.ID, string(a.Data)]
)");
  ASSERT_FALSE(got.err) << got.err.Text();
  // Leaving loadFields out means true, so only the second read reports its fields as not loaded.
  // Both find the singleton that the earlier run made in this still open transaction.
  EXPECT_EQ(got.out, R"([true, false, true, "d"])");
  EXPECT_EQ(got.stats.CountResourceReads, 2);
  // getSingleton counts as a read but adds nothing to the bytes read, although the script does get
  // the data "d".
  EXPECT_EQ(got.stats.SizeResourceReadBytesTotal, 0u);
  Commit(*tx);
}

TEST_F(TemplateTxTest, AnOverlongErrorMessageIsCountedWholeAndStoredCut) {
  auto tx = Open();
  ASSERT_NE(tx, nullptr);
  RunResult r = Run(*tx, R"(out = tx.createError(import("text").repeat("a", 2097152)))");
  ASSERT_FALSE(r.err) << r.err.Text();
  // 2097152 is the length the script passed, not the length that was stored.
  EXPECT_EQ(r.stats.SizeErrorWriteBytesTotal, 2097152u);
  kxerr::Error stored = tx->GetError(qxapi::ResourceID(static_cast<uint64_t>(r.Global("out"))));
  ASSERT_TRUE(stored);
  // The stored text is 1048576 bytes with the closing "..." included, so 1048573 letters of the
  // message remain.
  EXPECT_EQ(stored.Text().size(), 1048576u);
  EXPECT_TRUE(stored.Text().ends_with("aa...")) << stored.Text().substr(stored.Text().size() - 10);
  Commit(*tx);
}

// Writes of a few bytes each are charged to the run's byte budget with what
// the transaction holds for each: a loop of them stops at the budget with the
// member's error, long before its transaction could hold more than the
// budget stands for.
TEST_F(TemplateTxTest, TinyWritesAreChargedToTheRunsByteBudget) {
  auto tx = Open();
  ASSERT_NE(tx, nullptr);
  // One MiB. The digits of 2000 small numbers come nowhere near it, so only the charge made per
  // operation can stop the loop.
  constexpr int64_t kBudget = int64_t{1} << 20;
  RunResult r = Run(*tx, R"(
n := 0
for i := 0; i < 2000; i++ { tx.createValue("test/value", "1", string(i)); n = i + 1 }
out = n
)",
                    {}, kBudget);
  ASSERT_TRUE(r.err) << "2000 writes ran within a budget of " << kBudget << " bytes";
  EXPECT_TRUE(kxerr::Is(r.err, virla::ErrMemoryLimit)) << r.err.Text();
  EXPECT_TRUE(FirstLine(r.err).starts_with("Runtime Error: cannot create value: memory limit exceeded"))
      << r.err.Text();
  // The script sets n after createValue returns, so n is the number of writes that succeeded.
  // Being a global, it can be read although the run failed.
  const int64_t written = r.Global("n");
  EXPECT_GT(written, 0);
  // Each write is charged at least kTxOperationBytes, which bounds how many can fit in the budget.
  EXPECT_LE(written, kBudget / kTxOperationBytes);
  // The extra one is the refused call, which is counted before it fails.
  EXPECT_EQ(r.stats.CountResourceWrites, written + 1);
}

// removeResource only queues its request, so the script passes that line and assigns out. The
// server's refusal arrives with the next call that waits for an answer, here resourceExists, which
// is why the error carries that member's message.
TEST_F(TemplateTxTest, ARejectedQueuedWriteSurfacesAtTheNextReadAndAtTheCommit) {
  auto tx = Open();
  ASSERT_NE(tx, nullptr);
  RunResult r = Run(*tx, R"(
s := tx.createStruct("test/struct", "1")
e := tx.createEphemeral("test/struct", "1")
tx.removeResource(e)
out = "queued"
x := tx.resourceExists(s)
)");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(FirstLine(r.err).starts_with("Runtime Error: cannot check if resource exists: "))
      << r.err.Text();
  EXPECT_NE(r.err.Text().find("garbage collection is enabled"), std::string_view::npos)
      << r.err.Text();
  // Two creates and the removal. The removal counts although the server refuses it, and so does
  // the read that reports the failure.
  EXPECT_EQ(r.stats.CountResourceWrites, 3);
  EXPECT_EQ(r.stats.CountResourceReads, 1);
  // Calls Finish directly because Commit would fail the test on the error that is expected here.
  kxerr::Error commit = srv_->Finish(*qx_, *tx).first;
  ASSERT_TRUE(commit);
  EXPECT_NE(commit.Text().find("garbage collection is enabled"), std::string_view::npos)
      << commit.Text();
}

// Follows one struct through creating, setting, reading and locking its fields. createField reads
// the new field back, hence IsSet is false in created, while got is read after the set and has a
// value. The third argument of createFutureFieldID makes the resource behind the field lasting
// instead of ephemeral; a fourth argument switches that off, so the flags come out as false, true,
// true.
TEST_F(TemplateTxTest, FieldsFutureFieldsDynamicMapsAndLocks) {
  auto tx = Open();
  ASSERT_NE(tx, nullptr);
  RunResult r = Run(*tx, R"(
qx := import("qxapi")
fid := func(r, n) { return qx.mapToStrict({ResourceID: r, Name: n}) }
s := tx.createStruct("test/struct", "1")
fin := fid(s, "in")
o := fid(s, "out")
d := fid(s, "dyn")
created := tx.createField(fin, "input")
tx.createField(o, "output")
tx.createField(d, "dynamic")
v := tx.createValue("test/value", "1", "x")
tx.setFieldToResource(fin, v)
tx.setFieldToField(d, fin)
got := tx.getField(fin)
exists := [tx.fieldExists(fin), tx.fieldExists(fid(s, "nope"))]
ff := tx.createFutureFieldID("input", "in", true)
dm := tx.createDynamicMap("input", "pref")
// The flag is read only when exactly three arguments are given.
ff4 := tx.createFutureFieldID("input", "in", true, "ignored")
aux := [tx.getResource(ff.ResourceFID.ResourceID).Features.ephemeral,
        tx.getResource(ff4.ResourceFID.ResourceID).Features.ephemeral,
        tx.getResource(dm.ResourceFID.ResourceID).Features.ephemeral]
tx.cacheSetToField(o, 86400000000000)
tx.lockInputs(s)
er := tx.createError("broken")
tx.setFieldToErrorResource(o, er)
out = [created.Type, created.IsSet, got.Value == 0, exists,
       ff.ResourceFID.Name, ff.ResultFID.Name, dm.ResourceFID.Name, dm.ResultFID.Name,
       ff.ResourceFID.ResourceID == ff.ResultFID.ResourceID, aux]
tx.lockOutputs(s)
)");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(
      r.out,
      R"(["input", false, false, [true, false], "resource", "result", "resource", "result", true, )"
      R"([false, true, true]])");
  EXPECT_EQ(r.stats.CountFieldCreates, 3);
  EXPECT_EQ(r.stats.CountFutureFieldCreates, 2);
  // Future fields and dynamic maps have counters of their own. The resources made for them are not
  // added to CountResourceWrites, which stays at five below.
  EXPECT_EQ(r.stats.CountDynamicMapCreates, 1);
  // Three creates, two sets, the cache period, the error: field writes.
  EXPECT_EQ(r.stats.CountFieldWrites, 3 + 2 + 1 + 1);
  // The creates read each field back: three reads, then one read and two
  // existence tests.
  EXPECT_EQ(r.stats.CountFieldReads, 3 + 3);
  // The struct, the value, the error resource, and both locks.
  EXPECT_EQ(r.stats.CountResourceWrites, 3 + 2);
  // The three getResource calls that fill aux.
  EXPECT_EQ(r.stats.CountResourceReads, 3);
  EXPECT_GT(r.stats.TimeFieldReadTotal.count(), 0);
  EXPECT_GT(r.stats.TimeFieldWriteTotal.count(), 0);
  Commit(*tx);
}

// An absent key has three outcomes: resourceKeyValueGet gives undefined,
// resourceKeyValueGetIfExists gives Exists false with empty bytes, and resourceKeyValueGetFlag
// fails the run.
TEST_F(TemplateTxTest, KeyValuesAndFlags) {
  auto tx = Open();
  ASSERT_NE(tx, nullptr);
  RunResult r = Run(*tx, R"(
s := tx.createStruct("test/struct", "1")
tx.resourceKeyValueSet(s, "k", "v\x00w")
tx.resourceKeyValueSetFlag(s, "f", true)
a := tx.resourceKeyValueGetIfExists(s, "absent")
p := tx.resourceKeyValueGetIfExists(s, "k")
out = [tx.resourceKeyValueGet(s, "k"), tx.resourceKeyValueGet(s, "absent"), a.Exists, a.Data,
       p.Exists, p.Data, tx.resourceKeyValueGetFlag(s, "f"), is_bytes(a.Data), is_bytes(p.Data)]
)");
  ASSERT_FALSE(r.err) << r.err.Text();
  // The length is given because the text contains zero bytes, at which a plain C string would end.
  // It has to be recounted whenever the expected text changes.
  const std::string want("[v\0w, <undefined>, false, , true, v\0w, true, true, true]", 56);
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.stats.CountMetadataWrites, 2);
  // Two resourceKeyValueGetIfExists, two resourceKeyValueGet and one flag read.
  EXPECT_EQ(r.stats.CountMetadataReads, 5);
  EXPECT_GT(r.stats.TimeMetadataReadTotal.count(), 0);

  // The flag of an absent key and a resource the server does not know are
  // the server's answers behind the member's message.
  RunResult flag = Run(*tx,
                       "s := tx.createStruct(\"test/struct\", \"1\")\nout = "
                       "tx.resourceKeyValueGetFlag(s, \"none\")");
  ASSERT_TRUE(flag.err);
  EXPECT_TRUE(FirstLine(flag.err).starts_with(
      "Runtime Error: cannot resource key value get flag in virla: "))
      << flag.err.Text();
  // The "if exists" form forgives a missing key, not a missing resource, so both members fail
  // here.
  for (const char* member : {"resourceKeyValueGet", "resourceKeyValueGetIfExists"}) {
    RunResult gone = Run(*tx, std::string("out = tx.") + member + "(" + kMissing + ", \"k\")");
    ASSERT_TRUE(gone.err) << member;
    // For resourceKeyValueGetIfExists this gives "cannot resource key value get if exists in
    // virla: ".
    const std::string want = std::string("Runtime Error: cannot resource key value get ") +
                             (std::string(member) == "resourceKeyValueGet" ? "" : "if exists ") +
                             "in virla: ";
    EXPECT_TRUE(FirstLine(gone.err).starts_with(want)) << gone.err.Text();
    EXPECT_NE(gone.err.Text().find("does not exist"), std::string_view::npos) << gone.err.Text();
  }
  Commit(*tx);
}

// The script reaches its inputs through the renderer's "inputs" field: getInputMap follows the
// field's value to the struct made here, and inputMapGetField looks a name up in it.
TEST_F(TemplateTxTest, TheInputsResourceIsReadOnceThroughTheTransaction) {
  // Made in the run's own transaction: a struct no root holds would not
  // outlive a commit.
  auto run = Open();
  ASSERT_NE(run, nullptr);
  const qxapi::ResourceID inputs = run->CreateStruct({"test/inputs", "1"}, {});
  run->CreateField(inputs.FieldID("alpha"), qxapi::FieldTypeInput);
  run->CreateField(inputs.FieldID("beta"), qxapi::FieldTypeInput);

  // A render resource as a client may make it: its "inputs" names them.
  qxapi::ResourceInfo info;
  // The render resource exists only in memory; just the struct that its field points to is created
  // on the server.
  info.ID = qxapi::ResourceID(77);
  info.Kind = qxapi::ResourceKindStructural;
  info.Type = {"test/render", "1"};
  auto field = std::make_shared<qxapi::FieldValue>();
  field->Value = inputs;
  // One FieldValue is shared by both maps, so the field looks the same whether it is found among
  // the inputs or among all fields.
  info.Inputs["inputs"] = info.Fields["inputs"] = field;
  const RuntimeContext rc = RuntimeContext{}.WithRenderer(*qxapi::NewStructuralResource(info));

  RunResult r = Run(*run, R"(a := qxapi.getInputMap()
b := qxapi.getInputMap()
f := qxapi.inputMapGetField("alpha")
out = [a.ID == b.ID, f.ID.Name, f.ID.ResourceID == a.ID, len(qxapi.strictToMap(a.Inputs))])",
                    rc);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.out, R"([true, "alpha", true, 2])");

  RunResult miss = Run(*run, R"(qxapi.inputMapGetField("gamma"))", rc);
  ASSERT_TRUE(miss.err);
  // The message lists the names that do exist, read from the struct's two input fields.
  EXPECT_EQ(FirstLine(miss.err),
            "Runtime Error: cannot get template input field: invalid type for argument '\"gamma\"': expected one of "
            "valid template input names: [alpha beta], found gamma");
  // Passing false discards the transaction, so nothing made here is kept.
  srv_->Finish(*qx_, *run, false);
}

// Keeps a render resource that outlives single transactions, so that a context written by one run
// can be loaded by the next.
class PersistentContextTest : public TemplateTxTest {
 protected:
  void SetUp() override {
    TemplateTxTest::SetUp();
    // A fatal failure in the parent's SetUp returns only from there, so without this check the
    // code below would go on with a server that may not be ready.
    if (HasFatalFailure()) return;
    auto tx = Open();
    ASSERT_NE(tx, nullptr);
    // Both are roots because a resource that no root holds would be gone after the commit.
    const qxapi::ResourceID render = tx->CreateRoot({"test/render", "1"});
    // The second root only supplies a real persistent ID for a script to store in its context.
    const qxapi::ResourceID other = tx->CreateRoot({"test/root", "1"});
    Commit(*tx);
    // The local IDs are of no use to the transactions the tests open later, so the fixture keeps
    // the persistent ones.
    render_ = Persistent(*tx, render);
    root_ = Persistent(*tx, other);
  }

  // Runs code against the render resource in a transaction of its own,
  // committed when commit is set and discarded otherwise.
  RunResult RunOnRender(const std::string& code, bool commit) {
    auto tx = Open();
    if (tx == nullptr) return {};
    // The resource is fetched again in each run's own transaction, by its persistent ID.
    auto render = tx->GetStruct(render_, false);
    EXPECT_TRUE(render.has_value()) << render.error().Text();
    if (!render) return {};
    RunResult r = Run(*tx, code, RuntimeContext{}.WithRenderer(*render));
    // Commits even if the script failed. The test of a failing run depends on this: with the
    // commit done, the stored context can stay unchanged only if the interpreter did not write it.
    if (commit) {
      Commit(*tx);
    } else {
      srv_->Finish(*qx_, *tx, false);
    }
    return r;
  }

  // Reads in a transaction of its own, so only committed state is seen. An absent key gives
  // nullopt, as does a failed read, but the latter also marks the test as failed.
  std::optional<std::string> Stored() {
    auto tx = Open();
    if (tx == nullptr) return std::nullopt;
    auto v = tx->ResourceKeyValueGetIfExists(render_, kContextKey);
    EXPECT_TRUE(v.has_value()) << v.error().Text();
    srv_->Finish(*qx_, *tx, false);
    return v ? *v : std::nullopt;
  }

  qxapi::ResourceID render_, root_;
};

// Four runs with a commit share the render resource, so their order matters: one never asks for
// the context, one saves n = 1 and a root ID, one fails after setting n = 2, and one exits after
// setting n = 3. The last read has to find 3, together with the root ID from the second run.
TEST_F(PersistentContextTest, SavedAfterSuccessAndExitUntouchedAfterAFailure) {
  RunResult none = RunOnRender("out = 1", true);
  ASSERT_FALSE(none.err) << none.err.Text();
  EXPECT_EQ(Stored(), std::nullopt) << "a run that never asked for its context writes none";

  const std::string root = Int(root_);
  RunResult first =
      RunOnRender("c := qxapi.getCtx()\nout = len(c)\np := qxapi.getPersistentCtx()\np[\"n\"] = 1\n"
                  "c[\"root\"] = " + root,
                  true);
  ASSERT_FALSE(first.err) << first.err.Text();
  // With nothing stored yet, the context starts as an empty map.
  EXPECT_EQ(first.out, "0");
  const std::optional<std::string> saved = Stored();
  ASSERT_TRUE(saved.has_value());

  RunResult failed = RunOnRender("c := qxapi.getCtx()\nc[\"n\"] = 2\nx := undefined\nx()", true);
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(Stored(), saved);

  // exit ends the script early yet counts as success, so 3 is saved and the assignment of 4 never
  // runs.
  RunResult exited =
      RunOnRender("c := qxapi.getCtx()\nc[\"n\"] = 3\nqxapi.exit()\nc[\"n\"] = 4", true);
  ASSERT_FALSE(exited.err) << exited.err.Text();

  // Compares the stored ID with its exact digits, which would catch rounding if a number this
  // large passed through a floating-point form. The run changes nothing, so it is discarded.
  RunResult read =
      RunOnRender("c := qxapi.getCtx()\nout = [c.n, c.root == " + root + ", c.root < 0]", false);
  ASSERT_FALSE(read.err) << read.err.Text();
  EXPECT_EQ(read.out, "[3, true, true]");
}

// The broken text is written and committed straight through the transaction, bypassing the
// interpreter. The run then fails when getCtx loads it, rather than starting over with an empty
// context.
TEST_F(PersistentContextTest, AStoredContextThatDoesNotDecodeFailsItsLoad) {
  auto tx = Open();
  ASSERT_NE(tx, nullptr);
  tx->ResourceKeyValueSet(render_, kContextKey, "{not json");
  Commit(*tx);
  RunResult r = RunOnRender("c := qxapi.getCtx()", false);
  ASSERT_TRUE(r.err);
  const std::string want = "Runtime Error: cannot load script context of \"" + render_.String() +
                           "\" from orvane: cannot unmarshal script ctx: ";
  // Compares only the beginning, because the decoder's own wording follows it.
  EXPECT_TRUE(FirstLine(r.err).starts_with(want)) << r.err.Text();
}

// Builds a structural resource in memory, without a server and without fields; the tests need no
// more than its ID and type. value() throws if the resource cannot be built.
qxapi::StructuralResource Render(qxapi::ResourceID id, qxapi::ResourceType type) {
  qxapi::ResourceInfo info;
  info.ID = id;
  info.Type = std::move(type);
  info.Kind = qxapi::ResourceKindStructural;
  return qxapi::NewStructuralResource(info).value();
}

TEST_F(TemplateTxTest, SubscriptionsOfAnEphemeralRender) {
  auto tx = Open();
  ASSERT_NE(tx, nullptr);
  // The renderer's type matters: subscribeTo refuses to work unless the run renders an ephemeral
  // template.
  const qxapi::ResourceID render = tx->CreateEphemeral(kinds::EphRenderTemplateV1Type, {});
  const qxapi::ResourceID sub = tx->CreateSubscription({});
  auto renderRes = tx->GetStruct(render, false);
  ASSERT_TRUE(renderRes.has_value()) << renderRes.error().Text();
  RunResult r = Run(*tx, R"(
s := tx.createStruct("test/struct", "1")
tx.subscribeTo(s, "created", {fieldcreated: true})
tx.subscribeTo(s, "ready", {resourceready: true, inputset: false}, {step: 2})
tx.unsubscribeFrom("created")
)",
                    RuntimeContext{}.WithRenderer(*renderRes).WithSubscriptionID(sub));
  ASSERT_FALSE(r.err) << r.err.Text();
  // Neither the two subscribeTo calls nor unsubscribeFrom adds to the weight.
  EXPECT_EQ(r.stats.Weight(), 1u) << "only the struct's creation is counted";
  // Subscription requests are only queued by the script, so the commit is where a refusal by the
  // server would show.
  Commit(*tx);
}

// Checks the exact requests and their order, which the answers of a real server would not reveal.
// The IDs 77, 55 and 5 need not exist, as the requests are only recorded.
TEST(TemplateTxRecordedTest, SubscribeToSendsTheRenderAndTheCustomPayload) {
  qxapi::testing::RecordingServer srv;
  auto qx = srv.Client();
  ASSERT_NE(qx, nullptr);
  auto tx = qx->NewTx(kxctx::Context::Background(), {.name = "subscribe", .writable = true});
  ASSERT_TRUE(tx.has_value()) << tx.error().Text();
  auto rt = RuntimeV1::Create(
      kxlog::Nop(), RuntimeContext{}
                        .WithTx(tx->get())
                        .WithRenderer(Render(qxapi::ResourceID(77), kinds::EphRenderTemplateV1Type))
                        .WithSubscriptionID(qxapi::ResourceID(55)));
  auto compiled = CompileForTest(rt, R"(
tx := import("tx")
tx.subscribeTo(5, "plain", {fieldcreated: true})
tx.subscribeTo(5, "custom", {outputset: true}, {step: 2})
tx.unsubscribeFrom("plain")
tx.cacheSetToField(import("qxapi").mapToStrict({ResourceID: 5, Name: "f"}), "60")
)");
  ASSERT_TRUE(compiled.has_value()) << compiled.error().Text();
  kxerr::Error run = (*compiled)->Compiled()->Run();
  ASSERT_FALSE(run) << run.Text();
  ASSERT_FALSE((*tx)->Commit());
  const auto requests = srv.Take();
  // The cache period is 60 nanoseconds, from a String of digits.
  const std::vector<std::string> want = {
      R"(subscription_create_filter { id: 4611686018427387905 filter { resource_id: 5 )"
      R"(event_filter { all: false resource_created: false resource_deleted: false resource_ready: false resource_duplicate: false input_set: false all_inputs_set: false output_set: false all_outputs_set: false dynamic_changed: false field_created: true inputs_locked: false outputs_locked: false generic_otw_set: false resource_error: false field_got_error: false } )"
      R"(payload { values { key: "templateID" value: "77" } } } })",
      R"(subscription_attach_filter { subscription_id: 55 filter_name: "plain" filter_id: 4611686018427387905 })",
      R"(subscription_create_filter { id: 4611686018427387906 filter { resource_id: 5 )"
      R"(event_filter { all: false resource_created: false resource_deleted: false resource_ready: false resource_duplicate: false input_set: false all_inputs_set: false output_set: true all_outputs_set: false dynamic_changed: false field_created: false inputs_locked: false outputs_locked: false generic_otw_set: false resource_error: false field_got_error: false } )"
      R"(payload { values { key: "args" value: "{\"step\":2}" } values { key: "templateID" value: "77" } } } })",
      R"(subscription_attach_filter { subscription_id: 55 filter_name: "custom" filter_id: 4611686018427387906 })",
      R"(subscription_detach_filter { subscription_id: 55 filter_name: "plain" })",
      R"(cache_set_to_field { id { resource_id: 5 field_name: "f" } period { nanos: 60 } })",
  };
  // Each subscribeTo creates a filter and then attaches it by the same ID, so the order is part of
  // the check. The payload names the render resource, 77, under "templateID"; "args" appears, as
  // JSON, only for the call that was given a fourth argument.
  EXPECT_EQ(requests, want);
}

// The cases need no server answer: each call is refused on its arguments or on the run's context.
// They can therefore share one transaction and name a resource 5 that nobody created.
TEST_F(TemplateTxTest, MisuseFailsWithTheMembersMessageInFront) {
  auto tx = Open();
  ASSERT_NE(tx, nullptr);
  const RuntimeContext none;
  const RuntimeContext good =
      none.WithRenderer(Render(qxapi::ResourceID(77), kinds::EphRenderTemplateV1Type))
          .WithSubscriptionID(qxapi::ResourceID(55));
  // Differs from good only in the renderer's type, and shows that version "2" is not accepted for
  // subscriptions.
  const RuntimeContext v2 =
      good.WithRenderer(Render(qxapi::ResourceID(77), {"EphRenderTemplate", "2"}));
  // The renderer is right but the subscription ID is zero, which is refused with the same message
  // as a wrong renderer.
  const RuntimeContext noSub = good.WithSubscriptionID(qxapi::ResourceID());
  struct Case {
    const char* code;
    // Points at one of the contexts declared above, which therefore have to outlive the table.
    const RuntimeContext* rc;
    std::string want;
  };
  // The order of checks shows in the messages. subscribeTo looks at the context first, so three
  // undefined arguments under v2 still give the message about ephemeral templates. unsubscribeFrom
  // looks at its argument first, so undefined gives a type error even without a renderer. An
  // immutable map is not accepted where a virla.Map is expected.
  const Case cases[] = {
      {R"(tx.createStruct("t"))", &none,
       "Runtime Error: cannot create struct: cannot parse create resource arguments: wrong number "
       "of arguments"},
      {R"(tx.createStruct("t", "1", "d", "x"))", &none,
       "Runtime Error: cannot create struct: cannot parse create resource arguments: wrong number "
       "of arguments"},
      {R"(tx.createEphemeral(undefined, "1"))", &none,
       "Runtime Error: cannot create ephemeral resource: cannot parse create resource arguments: "
       "invalid type for argument 'rtType': expected string, found <undefined>"},
      {R"(tx.createValue("t", "1"))", &none,
       "Runtime Error: cannot create value: wrong number of arguments"},
      {R"(tx.getResource(0))", &none,
       "Runtime Error: cannot get resource: resource ID '0x0' can't be equal to zero"},
      {R"(tx.createSingleton("t", "1", immutable({data: "d"})))", &none,
       "Runtime Error: cannot create singleton: invalid type for argument 'options': expected "
       "virla.Map, found {data: \"d\"}"},
      {R"(tx.getSingleton("t", "1", {loadFields: 0}))", &none,
       "Runtime Error: cannot get singleton: invalid type for argument 'loadFields': expected "
       "bool, found 0"},
      {R"(tx.createFutureFieldID("input"))", &none,
       "Runtime Error: cannot create future field id: wrong number of arguments"},
      {R"(tx.createDynamicMap("input", "p", "x"))", &none,
       "Runtime Error: cannot create dynamic map: wrong number of arguments"},
      {R"(tx.setFieldToField({a: 1}, f))", &none,
       "Runtime Error: cannot set field to field: fieldFrom \"{a: 1}\": cannot parse virla object "
       "to field ID: invalid type for argument 'field id': expected map of ResourceID and Name, "
       "found {a: 1}"},
      {R"(tx.setFieldToField(f, "x"))", &none,
       "Runtime Error: cannot set field to field: fieldTo \"\\\"x\\\"\": cannot parse virla object "
       "to field ID: invalid type for argument 'field id': expected map of ResourceID and Name, "
       "found \"x\""},
      {R"(tx.setFieldToErrorMessage(f, undefined))", &none,
       "Runtime Error: cannot set field error: field \"NG:0x5/f\": invalid type for argument "
       "'errorMessage': expected string, found <undefined>"},
      {R"(tx.setFieldError(f, undefined))", &none,
       "Runtime Error: cannot set field error: field \"NG:0x5/f\": invalid type for argument "
       "'errorMessage': expected string, found <undefined>"},
      {R"(tx.subscribeTo(5, "n", {fieldcreated: true}))", &none,
       "Runtime Error: cannot subscribeTo from virla: only ephemeral templates have subscription"},
      {R"(tx.subscribeTo(undefined, undefined, undefined))", &v2,
       "Runtime Error: cannot subscribeTo from virla: only ephemeral templates have subscription"},
      {R"(tx.subscribeTo(5, "n", {fieldcreated: true}))", &noSub,
       "Runtime Error: cannot subscribeTo from virla: only ephemeral templates have subscription"},
      {R"(tx.subscribeTo(5, "n", {fieldcreated: true}, immutable({a: 1})))", &good,
       "Runtime Error: cannot subscribeTo from virla: invalid type for argument 'customPayload': "
       "expected virla.Map, found {a: 1}"},
      {R"(tx.subscribeTo(5, "n"))", &good,
       "Runtime Error: cannot subscribeTo from virla: wrong number of arguments"},
      {R"(tx.unsubscribeFrom(undefined))", &none,
       "Runtime Error: cannot unsubscribe from a filter in virla: invalid type for argument "
       "'filterName': expected string, found <undefined>"},
      {R"(tx.unsubscribeFrom("n"))", &none,
       "Runtime Error: cannot unsubscribe from a filter in virla: only ephemeral templates have "
       "subscription"},
      {R"(tx.resourceKeyValueSetFlag(5, "k", 1))", &none,
       "Runtime Error: cannot resource key value set flag in virla: invalid type for argument "
       "'flag': expected bool, found 1"},
      {R"(tx.resourceKeyValueGet(5))", &none,
       "Runtime Error: cannot resource key value get in virla: wrong number of arguments"},
      {R"(tx.cacheSetToField(f, "soon"))", &none,
       "Runtime Error: cannot set cache to a field in virla: invalid type for argument 'resource "
       "id': expected int64, found \"soon\""},
      {R"(tx.createError(undefined))", &none,
       "Runtime Error: cannot create error: invalid type for argument 'message': expected string, "
       "found <undefined>"},
      {R"(tx.getError())", &none, "Runtime Error: cannot get error: wrong number of arguments"},
      {R"(tx.lockInputs("x"))", &none,
       "Runtime Error: cannot lock inputs: invalid type for argument 'resource id': expected "
       "int64, found \"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // f is declared for all cases, including those that do not use it, so that the table can hold
    // only the call under test.
    RunResult r = Run(
        *tx,
        std::string("f := import(\"qxapi\").mapToStrict({ResourceID: 5, Name: \"f\"})\n") + c.code,
        *c.rc);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(FirstLine(r.err), c.want);
  }
  RunResult counted = Run(
      *tx,
      R"(tx.setFieldError(import("qxapi").mapToStrict({ResourceID: 5, Name: "f"}), undefined))");
  // A refused setFieldError still counts as one field write and one resource write, and its time
  // is measured. Its message never became a string, so no error bytes are added.
  EXPECT_EQ(counted.stats.CountFieldWrites, 1);
  EXPECT_EQ(counted.stats.CountResourceWrites, 1);
  EXPECT_EQ(counted.stats.SizeErrorWriteBytesTotal, 0u);
  EXPECT_GT(counted.stats.TimeFieldWriteTotal.count(), 0);
  // Shows that the refused calls left nothing behind that would make the server reject the
  // transaction.
  Commit(*tx);
}

TEST(TemplateTxNoTransactionTest, AMemberFailsWithItsMessage) {
  auto rt = RuntimeV1::Create(kxlog::Nop(), RuntimeContext{});
  auto compiled = CompileForTest(rt, "tx := import(\"tx\")\ntx.createStruct(\"t\", \"1\")");
  ASSERT_TRUE(compiled.has_value());
  kxerr::Error err = (*compiled)->Compiled()->Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "Runtime Error: cannot create struct: the run has no transaction\n\tat (main):2:1");
  // The write is counted before the missing transaction is noticed.
  EXPECT_EQ(rt->Stats().CountResourceWrites, 1);
}

}  // namespace
}  // namespace orvane::workflow::lang
