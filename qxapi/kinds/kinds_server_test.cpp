// The helpers and state checks through the client library against the real
// API server on a real core: resources are built by client transactions, and
// the server counts the messages of every transaction stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/state_checks.h"
#include "qxapi/qxapi/test_support.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/tx_test_support.h"
#include "util/kxgrpc/status.h"

namespace orvane::kinds {
namespace {

using qxapi::ResourceID;
using qxapi::Tx;

// Two different types, so that a type check can be made to fail by asking for the one the resource
// does not have.
const qxapi::ResourceType kStruct{"test/kinds", "1"};
const qxapi::ResourceType kValue{"test/kindsValue", "1"};

// GoogleTest builds a new fixture object for each test, so each one gets its own server and
// client, and no test sees the resources of another.
class KindsServerTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, and the body uses qx_ without
  // checking it.
  void SetUp() override { ASSERT_NE(qx_, nullptr); }

  std::unique_ptr<Tx> NewTx(bool writable) {
    auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "kinds-test", .writable = writable});
    EXPECT_TRUE(tx.has_value());
    return tx ? std::move(*tx) : nullptr;
  }

  // Waits for the answers of what tx queued so far (through the creation of
  // last); true when the server does not serve one of them yet, and the
  // case is to be skipped.
  bool Unserved(Tx& tx, ResourceID last) {
    // Only UNIMPLEMENTED leads to a skip. Another error is recorded as a failure and the answer is
    // still false, so a real fault cannot pass as a skipped test.
    auto p = tx.ToPersistentID(last);
    if (p) return false;
    if (kxgrpc::Code(p.error()) == grpc::StatusCode::UNIMPLEMENTED) return true;
    ADD_FAILURE() << p.error().Text();
    return false;
  }

  // The messages of the stream of a transaction that runs fn, then is
  // discarded.
  int MessagesOf(const std::function<void(Tx&)>& fn) {
    auto tx = NewTx(true);
    fn(*tx);
    // Finish returns the transaction's error first and its message count second; only the count
    // matters here.
    return srv_.Finish(*qx_, *tx, false).second;
  }

  ResourceID Value(Tx& tx, const std::string& data) {
    return tx.CreateValue(kValue, {.Data = data, .ErrorIfExists = false});
  }

  // Must be declared before qx_, which is created from it. Members are destroyed in reverse order,
  // so the client goes away while the server is still there.
  qxapi::testing::RealServer srv_{qxapi::testing::Networks()[1]};
  std::unique_ptr<qxapi::Qx> qx_ = srv_.Client();
};

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave the helper and the test would carry on. For the same reason it belongs in the body of a
// test.
#define SKIP_IF_UNSERVED(tx, last) \
  if (Unserved(tx, last)) GTEST_SKIP() << "the API server does not serve these requests yet"

// A state check that counts its calls and returns what it is told.
struct Probe {
  bool result = false;
  kxerr::Error err;
  // Points at a counter owned by the test, since Func hands out a function with its own copy of
  // the Probe. The counter must outlive that function.
  int* calls = nullptr;
  StateCheckFunc Func() const {
    return [*this](StateCheckTx&, ResourceID, const std::optional<qxapi::StructuralResource>& r) {
      ++*calls;
      return StateCheckResult{result, r, err};
    };
  }
};

TEST_F(KindsServerTest, CombinatorsRunEveryCheckAndStopAtTheFirstError) {
  auto tx = NewTx(false);
  const kxerr::Error boom = kxerr::New("boom");
  struct Case {
    std::string name;
    std::vector<Probe> probes;
    bool use_or;
    bool want;
    bool want_err;
    std::vector<int> want_calls;
  };
  // An error ends the run, so in the first case the third check is called 0 times. A plain result
  // does not: And goes on after a false and Or after a true. When a check fails, its own result is
  // returned, which is why Or of true and then a failing false gives false. With no checks, And is
  // true and Or is false.
  const std::vector<Case> cases = {
      {"And of true, error, true stops at the error",
       {{true, {}}, {false, boom}, {true, {}}},
       false,
       false,
       true,
       {1, 1, 0}},
      {"And keeps running after a false", {{false, {}}, {true, {}}}, false, false, false, {1, 1}},
      {"Or of false, true, false runs all three",
       {{false, {}}, {true, {}}, {false, {}}},
       true,
       true,
       false,
       {1, 1, 1}},
      {"Or gives the failing check's own result",
       {{true, {}}, {false, boom}},
       true,
       false,
       true,
       {1, 1}},
      {"And of nothing", {}, false, true, false, {}},
      {"Or of nothing", {}, true, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Given its full size before any address is taken and not resized afterwards, so the pointers
    // kept by the probes stay valid.
    std::vector<int> calls(c.probes.size(), 0);
    std::vector<StateCheckFunc> checks;
    for (size_t i = 0; i < c.probes.size(); ++i) {
      Probe p = c.probes[i];
      p.calls = &calls[i];
      checks.push_back(p.Func());
    }
    // The resource id is a placeholder: the probes ignore the id and the transaction they are
    // given.
    StateCheckResult r = (c.use_or ? Or(checks) : And(checks))(*tx, ResourceID(1), std::nullopt);
    EXPECT_EQ(r.result, c.want);
    EXPECT_EQ(static_cast<bool>(r.err), c.want_err);
    EXPECT_EQ(calls, c.want_calls);
  }
  int calls = 0;
  // Not turns the result round but keeps the error, so a failed check can come back as true. A
  // caller has to look at err before it trusts result.
  StateCheckResult n = Not(Probe{false, boom, &calls}.Func())(*tx, ResourceID(1), std::nullopt);
  EXPECT_TRUE(n.result);
  EXPECT_TRUE(kxerr::Is(n.err, boom));
  tx->Discard();
}

TEST_F(KindsServerTest, OutputChecksOnResourcesBuiltThroughTheClient) {
  // done: its one output holds a value; assigned: its output refers to an
  // empty output of another resource; unlocked: a value but outputs not
  // locked; bare: locked, no outputs; broken: an error on its input.
  auto tx = NewTx(true);
  std::vector<ResourceID> ids;
  {
    Tx& t = *tx;
    ResourceID v = Value(t, "1");
    ResourceID source = t.CreateEphemeral(kStruct, {});
    // This output is left without a value for the whole test, so a field that refers to it is
    // assigned but has nothing to give.
    t.CreateField(source.FieldID("out"), qxapi::FieldTypeOutput);
    ResourceID done = t.CreateEphemeral(kStruct, {});
    t.CreateField(done.FieldID("out"), qxapi::FieldTypeOutput);
    // Ephemeral, so that outputs can be written in the creating transaction;
    // they are written once the inputs are locked.
    t.LockInputs(done);
    t.SetFieldToResource(done.FieldID("out"), v);
    t.LockOutputs(done);
    ResourceID assigned = t.CreateEphemeral(kStruct, {});
    t.CreateField(assigned.FieldID("out"), qxapi::FieldTypeOutput);
    t.LockInputs(assigned);
    t.SetFieldToField(assigned.FieldID("out"), source.FieldID("out"));
    t.LockOutputs(assigned);
    ResourceID unlocked = t.CreateEphemeral(kStruct, {});
    t.CreateField(unlocked.FieldID("out"), qxapi::FieldTypeOutput);
    t.LockInputs(unlocked);
    t.SetFieldToResource(unlocked.FieldID("out"), v);
    ResourceID bare = t.CreateEphemeral(kStruct, {});
    t.LockResource(bare);
    ResourceID broken = t.CreateEphemeral(kStruct, {});
    t.CreateField(broken.FieldID("in"), qxapi::FieldTypeInput);
    EXPECT_FALSE(t.SetFieldToErrorMessage(broken.FieldID("in"), "bad input"));
    ids = {done, assigned, unlocked, bare, broken};
  }
  // The broken resource is the last one created, so waiting for its id also waits for the
  // creations queued before it.
  SKIP_IF_UNSERVED(*tx, ids.back());
  struct Case {
    std::string name;
    ResourceID id;
    bool assigned, set, has_errors, field_out;
  };
  // Both output checks need the outputs locked, which is why the third row is false for them
  // although its field has a value. With no outputs at all they hold, as there is nothing left to
  // wait for. The second row separates the two checks: a reference to an empty output counts as
  // assigned but not as set, and gives the field no value.
  const Case cases[] = {
      {"done", ids[0], true, true, false, true},
      {"assigned only", ids[1], true, false, false, false},
      {"outputs not locked", ids[2], false, false, false, true},
      {"no outputs", ids[3], true, true, false, false},
      {"input in error", ids[4], false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = CheckResourceState(*tx, c.id, false, {AllOutputsAssigned});
    EXPECT_FALSE(a.err) << a.err.Text();
    EXPECT_EQ(a.result, c.assigned);
    auto s = CheckResourceState(*tx, c.id, false, {AllOutputsSet});
    EXPECT_EQ(s.result, c.set);
    auto e = CheckResourceState(*tx, c.id, false, {ResourceHasErrors(false)});
    EXPECT_EQ(e.result, c.has_errors);
    auto f = CheckResourceState(*tx, c.id, false, {FieldHasValue("out")});
    EXPECT_FALSE(f.err) << f.err.Text();
    EXPECT_EQ(f.result, c.field_out);
    auto t = CheckResourceState(*tx, c.id, false, {AssertResourceType(kStruct, true)});
    EXPECT_TRUE(t.result);
  }
  tx->Discard();
}

TEST_F(KindsServerTest, ACombinationReadsTheResourceOnce) {
  bool unserved = false;
  // Both measurements start with these same steps, so any difference between the two message
  // counts comes from the reading alone.
  auto build = [&](Tx& tx) {
    ResourceID r = tx.CreateStruct(kStruct, {});
    tx.CreateField(r.FieldID("out"), qxapi::FieldTypeOutput);
    tx.LockResource(r);
    // The value is created last so that waiting for it covers the struct above. The result goes to
    // the outer flag, because the test can be skipped only from its own body.
    unserved = Unserved(tx, Value(tx, "0"));
    return r;
  };
  // The baseline: the messages of one build followed by one plain read with all fields.
  const int oneRead = MessagesOf([&](Tx& tx) {
    ResourceID id = build(tx);
    if (!unserved) {
      EXPECT_TRUE(tx.GetStruct(id, true).has_value());
    }
  });
  if (unserved) GTEST_SKIP() << "the API server does not serve these requests yet";
  const int combined = MessagesOf([&](Tx& tx) {
    ResourceID id = build(tx);
    // Or does not stop at a true result, so all seven checks run on the resource. Were each to
    // read it again, the count would rise above the baseline.
    auto r = CheckResourceState(
        tx, id, true,
        {Or({ResourceHasErrors(false), AllOutputsSet, AllOutputsAssigned, Not(ResourceIsReady),
             FieldHasValue("out"), DoneWithErrors, AssertResourceType(kStruct, true)})});
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_TRUE(r.result);
  });
  // Guards the comparison below, which would also hold if nothing had been counted and both
  // numbers were 0.
  EXPECT_GT(oneRead, 0);
  EXPECT_EQ(combined, oneRead);
}

TEST_F(KindsServerTest, AMissingOrDeletedResourceGivesOnNotExistsWithoutAnyCheck) {
  // A root, as only roots are removed by hand.
  auto make = NewTx(true);
  ResourceID local = make->CreateRoot({"test/kindsRoot", "1"});
  // The creation is finished before another transaction removes the root, so the later check meets
  // a resource that did exist, unlike neverMade.
  ASSERT_FALSE(srv_.Finish(*qx_, *make).first);
  const ResourceID removed = make->ToPersistentID(local).value();
  auto del = NewTx(true);
  del->RemoveResource(removed);
  ASSERT_FALSE(srv_.Finish(*qx_, *del).first);

  auto tx = NewTx(false);
  const ResourceID neverMade(qxapi::resourceIDRootMask | 999999);
  for (ResourceID id : {removed, neverMade}) {
    SCOPED_TRACE(id.String());
    for (bool onNotExists : {true, false}) {
      int calls = 0;
      // The probe would answer the opposite of onNotExists, so a wrong result as well as the
      // counter would show that it had been called.
      auto r = CheckResourceState(*tx, id, onNotExists, {Probe{!onNotExists, {}, &calls}.Func()});
      EXPECT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.result, onNotExists);
      EXPECT_EQ(calls, 0);
    }
  }
  tx->Discard();
}

TEST_F(KindsServerTest, TypeAssertionAndStoredErrors) {
  auto tx = NewTx(true);
  const ResourceID local = tx->CreateStruct(kStruct, {});
  // The error is a resource of its own, with its own id, and is then attached to the struct by
  // that id.
  auto errID = tx->CreateError("it broke");
  ASSERT_TRUE(errID.has_value());
  tx->SetResourceError(local, *errID);
  SKIP_IF_UNSERVED(*tx, *errID);
  const ResourceID id = tx->ToPersistentID(local).value();
  // With false a mismatch comes back as a permanent error that also matches
  // ErrResourceStateAssertion. With true, as further down, the same mismatch raises a fault
  // instead of returning.
  auto t = CheckResourceState(*tx, id, false, {AssertResourceType(kValue, false)});
  EXPECT_FALSE(t.result);
  EXPECT_TRUE(kxerr::Is(t.err, ErrResourceStateAssertion));
  EXPECT_TRUE(kxerr::Is(t.err, qxapi::ErrPermanent));
  EXPECT_EQ(t.err.Text(),
            "resource " + kxfmt::Quote(id.String()) +
                " has wrong resource type \"test/kinds:1\" (\"test/kindsValue:1\" expected)");
  // FaultText gives the text of the fault raised inside the function, so an empty text would mean
  // that the check returned normally.
  EXPECT_NE(qxapi::testing::FaultText([&] {
              (void)CheckResourceState(*tx, id, false, {AssertResourceType(kValue, true)});
            }),
            "");

  // With true the check hands over the stored error along with its true result, and makes it
  // permanent. With false, as in the tests above, the result comes without an error.
  auto e = CheckResourceState(*tx, id, false, {ResourceHasErrors(true)});
  EXPECT_TRUE(e.result);
  EXPECT_TRUE(kxerr::Is(e.err, qxapi::ErrPermanent));
  EXPECT_NE(std::string(e.err.Text()).find("it broke"), std::string::npos) << e.err.Text();
  auto done = CheckResourceState(*tx, id, false, {DoneWithErrors});
  EXPECT_FALSE(done.err);
  EXPECT_FALSE(done.result);  // outputs are not locked
  tx->Discard();
}

TEST_F(KindsServerTest, FieldValueReaders) {
  auto tx = NewTx(true);
  ResourceID v = Value(*tx, "2");
  ResourceID local = tx->CreateEphemeral(kStruct, {});
  tx->CreateField(local.FieldID("empty"), qxapi::FieldTypeOutput);
  tx->CreateField(local.FieldID("full"), qxapi::FieldTypeOutput);
  tx->LockInputs(local);
  tx->SetFieldToResource(local.FieldID("full"), v);
  // An output can still be added once the inputs are locked, and this one is put into error
  // straight away.
  tx->CreateField(local.FieldID("failed"), qxapi::FieldTypeOutput);
  EXPECT_FALSE(tx->SetFieldToErrorMessage(local.FieldID("failed"), "no luck"));
  ResourceID last = Value(*tx, "3");
  SKIP_IF_UNSERVED(*tx, last);
  const std::vector<ResourceID> ids{tx->ToPersistentID(local).value(),
                                    tx->ToPersistentID(v).value()};
  auto r = tx->GetStruct(ids.at(0), true);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The getter looks names up in the view read above and sends no request of its own. It captures
  // r by reference, so r has to live as long as the getter.
  FieldGetter getter = [&](std::string_view name) { return r->GetOutput(name); };

  // One field exists without a value and the other was never created; the readers must treat them
  // alike. The optional reader gives the empty id, the strict one an error that is not permanent,
  // since the field may be filled later.
  for (std::string name : {"empty", "nope"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(getFieldValueOptional(*tx, getter, name).value(), ResourceID());
    auto v = getFieldValue(*tx, getter, name);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Text(), "field " + kxfmt::Quote(name) + " is empty");
    EXPECT_TRUE(kxerr::Is(v.error(), qxapi::ErrFieldIsEmpty));
    EXPECT_FALSE(kxerr::Is(v.error(), qxapi::ErrPermanent));
  }
  // The reader gives the id of the value resource the field refers to, not the value's data.
  EXPECT_EQ(getFieldValue(*tx, getter, "full").value(), ids.at(1));
  // Unlike an empty field, a field in error is final, so the stored error comes back as permanent.
  auto failed = getFieldValue(*tx, getter, "failed");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(std::string(failed.error().Text()).starts_with("field \"failed\" has error: "))
      << failed.error().Text();
  EXPECT_TRUE(kxerr::Is(failed.error(), qxapi::ErrPermanent));
  tx->Discard();
}

TEST_F(KindsServerTest, UsageLockIsTakenOnceAndRefusedToAnotherHolder) {
  // Roots, so that the resources outlive their transaction.
  const qxapi::ResourceType root{"test/kindsRoot", "1"};
  auto make = NewTx(true);
  std::vector<ResourceID> local{make->CreateRoot(root), make->CreateRoot(root),
                                make->CreateRoot(root)};
  ASSERT_FALSE(srv_.Finish(*qx_, *make).first);
  const ResourceID target = make->ToPersistentID(local[0]).value();
  const ResourceID holder = make->ToPersistentID(local[1]).value();
  const ResourceID other = make->ToPersistentID(local[2]).value();
  {
    // The first lock gets a transaction of its own and is finished before the next one starts, so
    // the second part of the test meets a lock that is already stored.
    auto tx = NewTx(true);
    auto needCommit = LockResource(*tx, target, holder);
    // The lock call waits for the server's answer itself, so a request that is not served shows up
    // in its own error. The status code is still found under the "cannot lock resource" wrapping.
    if (!needCommit && kxgrpc::Code(needCommit.error()) == grpc::StatusCode::UNIMPLEMENTED) {
      tx->Discard();
      GTEST_SKIP() << "the API server does not serve these requests yet";
    }
    ASSERT_TRUE(needCommit) << needCommit.error().Text();
    EXPECT_TRUE(*needCommit);
    ASSERT_FALSE(srv_.Finish(*qx_, *tx).first);
  }
  auto tx = NewTx(true);
  // Asking again for the same holder succeeds with false: the lock is already there and this
  // transaction has written nothing that needs a commit.
  auto again = LockResource(*tx, target, holder);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(*again);
  // Another holder is refused, and the message names the present holder, not the one that asked.
  auto taken = LockResource(*tx, target, other);
  ASSERT_FALSE(taken);
  const kxerr::Error takenErr = taken.error();
  EXPECT_TRUE(kxerr::Is(takenErr, qxapi::ErrAlreadyLocked));
  EXPECT_EQ(takenErr.Text(), "cannot lock resource: resource " + kxfmt::Quote(target.String()) +
                                 " already is locked by " + kxfmt::Quote(holder.String()));
  // The lock is ordinary metadata on the target. Its value is the holder's id in decimal digits,
  // and the refused attempt must not have changed it.
  auto stored = tx->ResourceKeyValueGet(target, std::string(kLockedByKey));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, std::to_string(holder.Uint64()));
  tx->Discard();
}

TEST_F(KindsServerTest, SendErrorReportsOnTheResourceAndCommitsEvenWhenItIsGone) {
  const qxapi::ResourceType root{"test/kindsRoot", "1"};
  // A resource that is not there: nothing to report on, yet the
  // transaction is committed (the root made in it survives).
  auto tx = NewTx(true);
  // Created in the same transaction as the report, so it can be found later only if SendError
  // committed that transaction.
  ResourceID marker = tx->CreateRoot(root);
  kxerr::Error sent = SendError(*tx, ResourceID(qxapi::resourceIDRootMask | 999999),
                                kxerr::New("too late"), nullptr);
  EXPECT_FALSE(sent) << sent.Text();
  // Sync is given the id of the writing transaction before a new one is opened to look at the
  // result.
  ASSERT_FALSE(qx_->Sync(kxctx::Context::Background(), tx->ID().value_or(0)));
  const ResourceID committed = tx->ToPersistentID(marker).value();
  auto check = NewTx(false);
  EXPECT_TRUE(check->GetRoot(committed, false).has_value()) << "the transaction was not committed";
  check->Discard();

  // A live resource gets the error (a root, so that it outlives the
  // transaction).
  auto tx2 = NewTx(true);
  ResourceID alive = tx2->CreateRoot(root);
  // SendError commits by itself, so tx2 is neither finished nor discarded here, unlike the other
  // writing transactions.
  EXPECT_FALSE(SendError(*tx2, alive, kxerr::New("bad things"), nullptr));
  ASSERT_FALSE(qx_->Sync(kxctx::Context::Background(), tx2->ID().value_or(0)));
  auto check2 = NewTx(false);
  auto r = check2->GetRoot(tx2->ToPersistentID(alive).value(), true);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->HasErrors());
  check2->Discard();
}

TEST_F(KindsServerTest, ValueV1ReadsAndEqualRecordsShareOneResource) {
  auto tx = NewTx(true);
  // Two values with the same type and the same data end up as one resource, so both local ids turn
  // into the same persistent id.
  auto a = qxapi::CreateValue(*tx, JsonV1Type, MarshalStringV1("same"));
  auto b = qxapi::CreateValue(*tx, JsonV1Type, MarshalStringV1("same"));
  ASSERT_TRUE(a && b);
  ResourceID id = tx->ToPersistentID(*a).value();
  EXPECT_EQ(tx->ToPersistentID(*b).value(), id);

  auto v = GetValueV1<std::string>(*tx, JsonV1Type, id, std::nullopt);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->record.Value(), "same");
  EXPECT_EQ(v->record.ID(), id);
  ASSERT_TRUE(v->view.has_value());
  // With a view the id argument is not used, so an empty one is enough; the id and the data come
  // from the view.
  auto v2 = GetValueV1<std::string>(*tx, JsonV1Type, ResourceID(), v->view);
  ASSERT_TRUE(v2) << v2.error().Text();
  EXPECT_EQ(v2->record.Value(), "same");
  // The view brings the type JsonV1Type with it, so asking for kValue fails on the type check
  // before the data is decoded, and fails permanently.
  auto v3 = GetValueV1<std::string>(*tx, kValue, ResourceID(), v->view);
  ASSERT_FALSE(v3);
  EXPECT_TRUE(kxerr::Is(v3.error(), qxapi::ErrPermanent));
  tx->Discard();
}

}  // namespace
}  // namespace orvane::kinds
