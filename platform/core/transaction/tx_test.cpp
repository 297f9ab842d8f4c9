/*
 * Drives transactions from opening to commit or discard and checks what each step leaves behind in
 * the store, the log, the hooks and the registration callback. A writable commit passes through
 * post-processing, module handlers, the saving of its transaction record, registration and the
 * storage commit, and several tests stop it at one of these points to see what stays undone.
 * Others cover what is refused up front: writes in a read-only transaction, reserved names, and a
 * commit after a commit or a discard. Settings are changed before the factory is rebuilt, and
 * transactions are opened after that.
 */
#include "platform/core/transaction/tx.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/core/transaction/test_support.h"
#include "platform/core/transaction/well_known_errors.h"
#include "platform/db/table_key.h"
#include "platform/modules/modhandlers/modhandlers.h"

namespace orvane::core::transaction {
namespace {

using model::FieldID;
using model::ResourceID;
using model::ResourceType;

// Reduces a result of any value type to its error, empty on success, so that calls with different
// return types fit into one table of functions.
template <class T>
kxerr::Error ErrOf(const kx::Result<T>& r) {
  return r ? kxerr::Error() : r.error();
}

// Adds nothing to the engine fixture; it only gives these tests a suite name of their own.
class TxTest : public testing::EngineTest {};

// Runs each listed write against one read-only transaction. The store is empty, so the resources,
// fields and subscriptions named here do not exist, and the read-only answer has to win over any
// complaint about that.
TEST_F(TxTest, ReadOnlyTransactionRefusesEveryWriteAndCommitsNothing) {
  int registered = 0;
  settings_.SetRegistrationCallback(
      [&](uint64_t, const model::TxInfo&, db::LLTx&) { ++registered; });
  MakeFactory();
  auto tx = Open(false);
  // Read-only transactions carry 0 in place of a number of their own.
  EXPECT_EQ(tx->ID(), 0u);
  const ResourceType t{"test/thing", "1"};
  const FieldID f = ResourceID(1).Field("f");
  const model::ControllerType ct("ctl");
  // The operation takes the transaction as a parameter, so the table can be built without tying
  // its entries to the one under test. A new write method needs an entry here to be covered.
  struct Case {
    const char* name;
    std::function<kxerr::Error(Tx&)> op;
  } cases[] = {
      {"CreateRoot", [&](Tx& x) { return ErrOf(x.CreateRoot(t)); }},
      {"CreateStructResource", [&](Tx& x) { return ErrOf(x.CreateStructResource(t, {})); }},
      {"CreateEphemeralResource", [&](Tx& x) { return ErrOf(x.CreateEphemeralResource(t, {})); }},
      {"CreateServiceResource", [&](Tx& x) { return ErrOf(x.CreateServiceResource(t, {})); }},
      {"CreateChildResource", [&](Tx& x) { return ErrOf(x.CreateChildResource(t, f)); }},
      {"LockInputs", [&](Tx& x) { return x.LockInputs(ResourceID(1)); }},
      {"LockOutputs", [&](Tx& x) { return x.LockOutputs(ResourceID(1)); }},
      {"CreateField", [&](Tx& x) { return x.CreateField(f, model::FieldTypeInput); }},
      {"AssignFieldRef",
       [&](Tx& x) { return x.AssignFieldRef(f, model::NewResourceReference(ResourceID(2))); }},
      {"AssignFieldResourceRef", [&](Tx& x) { return x.AssignFieldResourceRef(f, ResourceID(2)); }},
      {"AssignFieldFieldRef",
       [&](Tx& x) { return x.AssignFieldFieldRef(f, ResourceID(2).Field("g")); }},
      {"AssignFieldError", [&](Tx& x) { return x.AssignFieldError(f, ResourceID(2)); }},
      {"ResetField", [&](Tx& x) { return x.ResetField(f); }},
      {"DeleteField", [&](Tx& x) { return x.DeleteField(f); }},
      {"DeleteResource", [&](Tx& x) { return x.DeleteResource(ResourceID(1)); }},
      {"ResourceNameSet",
       [&](Tx& x) { return x.ResourceNameSet(ResourceID(1), model::ResourceName("n")); }},
      {"ResourceNameDel", [&](Tx& x) { return x.ResourceNameDel(model::ResourceName("n")); }},
      {"CreateController", [&](Tx& x) { return ErrOf(x.CreateController(ct)); }},
      {"AttachSubscription",
       [&](Tx& x) {
         return x.AttachSubscription(model::ControllerID(1), model::SubscriptionID(2));
       }},
      {"RemoveController", [&](Tx& x) { return ErrOf(x.RemoveController(ct)); }},
      {"WriteControllerAliasesAndURLs",
       [&](Tx& x) { return x.WriteControllerAliasesAndURLs(ct, {}); }},
      {"RemoveControllerAliasesAndURLs",
       [&](Tx& x) { return x.RemoveControllerAliasesAndURLs(ct); }},
      {"RegisterAPIFeature", [&](Tx& x) { return x.RegisterAPIFeature({}); }},
      {"DeregisterAPIFeature", [&](Tx& x) { return x.DeregisterAPIFeature(ct, t, "f"); }},
      {"ReplaceAPIFeatures", [&](Tx& x) { return x.ReplaceAPIFeatures({}); }},
      {"CreateResourceSchema", [&](Tx& x) { return x.CreateResourceSchema(ct, t, {}); }},
      {"RemoveResourceSchema", [&](Tx& x) { return x.RemoveResourceSchema(ct, t); }},
      {"RemoveSchemasByControllerType", [&](Tx& x) { return x.RemoveSchemasByControllerType(ct); }},
      {"CreateSubscription", [&](Tx& x) { return ErrOf(x.CreateSubscription({})); }},
      {"AttachFilter",
       [&](Tx& x) {
         return x.AttachFilter(model::SubscriptionID(1), model::NotificationFilterName("f"),
                               model::NotificationFilterID(ResourceID(2)));
       }},
      {"DetachFilter",
       [&](Tx& x) {
         return x.DetachFilter(model::SubscriptionID(1), model::NotificationFilterName("f"));
       }},
      {"ClearFilters", [&](Tx& x) { return x.ClearFilters(model::SubscriptionID(1)); }},
      {"AckNotification",
       [&](Tx& x) {
         return x.AckNotification(model::NotificationID(model::SubscriptionID(1), 1));
       }},
      {"DiscardNotification",
       [&](Tx& x) {
         return x.DiscardNotification(model::NotificationID(model::SubscriptionID(1), 1));
       }},
  };
  for (const auto& c : cases) {
    // Adds the method name to a failure message; without it a failed expectation in the loop would
    // not tell which entry broke.
    SCOPED_TRACE(c.name);
    kxerr::Error err = c.op(*tx);
    EXPECT_TRUE(kxerr::Is(err, interfaces::itx::ErrReadOnly)) << err.Text();
  }
  // The refused calls must not have recorded a change before they failed.
  EXPECT_TRUE(tx->resourceStateChanges().empty());
  // Asking for the change of a resource that is not stored is not an error in itself.
  EXPECT_TRUE(tx->getResourceStateChange(ResourceID(1)).has_value());
  // The commit succeeds, but writes no transaction record, does not call the callback and does not
  // even log the start of a commit.
  EXPECT_FALSE(tx->Commit());
  EXPECT_TRUE(AllKeys().empty());
  EXPECT_EQ(registered, 0);
  EXPECT_TRUE(capture_->WithMessage("performing platform transaction commit").empty());
}

// What the registration callback saw.
struct Registration {
  // A count and not a flag, so that a second call for the same commit would be noticed.
  int calls = 0;
  uint64_t tx_id = 0;
  model::TxInfo info;
};

// Loads the record that a commit saved under its transaction number, through a separate read-only
// transaction. It therefore works only once that commit has succeeded.
model::TxInfo ReadTxInfo(db::LLDb& database, uint64_t txID) {
  auto t = database.NewTransaction(kxctx::Context::Background(), "read", false);
  model::TxInfo info;
  kxerr::Error err =
      t->GetValue(model::TxInfoKey(txID), [&](db::ByteView v) { return info.UnmarshalBinary(v); });
  EXPECT_FALSE(err) << err.Text();
  t->Discard();
  return info;
}

// Even a commit without changes leaves one row, its own record, and is registered once.
TEST_F(TxTest, EmptyWritableCommitWritesExactlyItsTransactionRecord) {
  Registration reg;
  settings_.SetRegistrationCallback([&](uint64_t id, const model::TxInfo& info, db::LLTx&) {
    ++reg.calls;
    reg.tx_id = id;
    // Copied, because the callback gets only a reference and the values are checked after the
    // commit has returned.
    reg.info = info;
  });
  MakeFactory();
  auto tx = Open();
  ASSERT_FALSE(tx->Commit());
  auto want = *db::MarshalField(model::TxInfoKey(1));
  EXPECT_EQ(AllKeys(), std::vector<db::Bytes>{want});
  EXPECT_EQ(reg.calls, 1);
  EXPECT_EQ(reg.tx_id, 1u);
  // The callback receives both lists present and empty. The record read back from the store may
  // instead have no list at all, hence the looser checks below.
  EXPECT_TRUE(reg.info.Events && reg.info.Events->empty());
  EXPECT_TRUE(reg.info.Handled && reg.info.Handled->empty());
  model::TxInfo stored = ReadTxInfo(*db_, 1);
  EXPECT_TRUE(!stored.Events || stored.Events->empty());
  EXPECT_TRUE(!stored.Handled || stored.Handled->empty());
}

// Fires five events of which two repeat earlier ones, so three are stored. The indexes 0, 1, 2
// have no gaps, since a merged event does not use one up.
TEST_F(TxTest, EqualEventsMergeIntoTheFirstAndIndexesStayDense) {
  auto tx = Open();
  using model::SystemEventRemoveResourceRef;
  using model::SystemEventSendResourceReady;
  auto first = tx->fireEvent(
      std::make_shared<SystemEventRemoveResourceRef>(ResourceID(1), ResourceID(2), 2));
  auto ready = tx->fireEvent(std::make_shared<SystemEventSendResourceReady>(ResourceID(2)));
  // The key is the whole body, count included: equal bodies merge.
  auto merged = tx->fireEvent(
      std::make_shared<SystemEventRemoveResourceRef>(ResourceID(1), ResourceID(2), 2));
  auto readyAgain = tx->fireEvent(std::make_shared<SystemEventSendResourceReady>(ResourceID(2)));
  auto other = tx->fireEvent(
      std::make_shared<SystemEventRemoveResourceRef>(ResourceID(1), ResourceID(3), 1));
  // An event identifier pairs the transaction number with a position. The repeats return the
  // identifier of the event they were merged into.
  EXPECT_EQ(first, (model::TxEventId{1, 0}));
  EXPECT_EQ(ready, (model::TxEventId{1, 1}));
  EXPECT_EQ(merged, first);
  EXPECT_EQ(readyAgain, ready);
  EXPECT_EQ(other, (model::TxEventId{1, 2}));
  ASSERT_FALSE(tx->Commit());

  model::TxInfo stored = ReadTxInfo(*db_, 1);
  ASSERT_TRUE(stored.Events);
  ASSERT_EQ(stored.Events->size(), 3u);
  for (const auto& e : *stored.Events) EXPECT_EQ(e.CreatedBy, 1u);
  auto* ref = dynamic_cast<const SystemEventRemoveResourceRef*>((*stored.Events)[0].Event.get());
  ASSERT_NE(ref, nullptr);
  // Merging adds the counts up: two events of 2 each become one event of 4, so no reference
  // removal is lost.
  EXPECT_EQ(ref->Count, 4u);
  EXPECT_EQ((*stored.Events)[1].Event->Type(), model::EventSendResourceReady);
  auto* third = dynamic_cast<const SystemEventRemoveResourceRef*>((*stored.Events)[2].Event.get());
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->Target, ResourceID(3));
}

// Records the order in which hooks hear of the commit.
class RecordingHook : public db::TxHook {
 public:
  // The name goes in front of each entry, so hooks that share a log can be told apart.
  RecordingHook(std::string name, std::vector<std::string>& log)
      : name_(std::move(name)), log_(log) {}
  kxerr::Error Flush() override {
    log_.push_back(name_ + ".Flush");
    return {};
  }
  void OnCommit() override { log_.push_back(name_ + ".OnCommit"); }
  void OnDiscard() override { log_.push_back(name_ + ".OnDiscard"); }

 private:
  std::string name_;
  // Held by reference so that several hooks can append to one list; the list has to outlive the
  // hooks and the transaction that keeps them.
  std::vector<std::string>& log_;
};

// The hook added by the callback joins last, in the middle of the commit, and must still run
// before the one attached after opening. The log also shows that all flushes finish before the
// first OnCommit.
TEST_F(TxTest, HookAttachedAtRegistrationRunsFirst) {
  std::vector<std::string> log;
  settings_.SetRegistrationCallback([&](uint64_t, const model::TxInfo&, db::LLTx& t) {
    t.AddHook(std::make_shared<RecordingHook>("events", log));
  });
  MakeFactory();
  auto tx = Open();
  tx->LLTx().AddHook(std::make_shared<RecordingHook>("opened", log));
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(log, (std::vector<std::string>{"events.Flush", "opened.Flush", "events.OnCommit",
                                           "opened.OnCommit"}));
}

// Opens a writer, a reader and another writer. The writers get 1 and 2, so the reader between them
// did not use up a number.
TEST_F(TxTest, FactoryNumbersWritableTransactionsAndNamesTheirLoggers) {
  auto w1 = Open(true, "first");
  auto r = Open(false, "reader");
  // Goes to the factory directly, because this test needs an option besides the name and the
  // writable flag.
  auto w2 = factory_->NewTx(kxctx::Context::Background(),
                            {.name = "second", .writable = true, .formatted_errors = true});
  ASSERT_TRUE(w2);
  EXPECT_EQ(w1->ID(), 1u);
  EXPECT_EQ(r->ID(), 0u);
  EXPECT_EQ((*w2)->ID(), 2u);
  EXPECT_TRUE((*w2)->settings().formattedErrors);
  EXPECT_FALSE(w1->settings().formattedErrors);
  EXPECT_EQ((*w2)->Name(), "second");
  auto opens = capture_->WithMessage("Transaction open");
  // One record for each opening, in order: index 1 is the reader and index 2 the second writer.
  ASSERT_EQ(opens.size(), 3u);
  EXPECT_EQ(opens[1].logger, "tx.reader");
  EXPECT_EQ(opens[1].Text("writable"), "false");
  EXPECT_EQ(opens[1].Text("txID"), "0x0");
  EXPECT_EQ(opens[2].Text("txID"), "0x2");
  // The background context carries no span, and the field then holds an empty text.
  EXPECT_EQ(opens[2].Text("spanPath"), "");
  EXPECT_EQ(opens[2].level, kxlog::Level::kDebug);
}

// Each entry is tried on a writable and on a read-only transaction.
TEST_F(TxTest, ReservedNamesAndTypesAreRefusedBeforeAnythingElse) {
  const ResourceType trace{"json/errorTrace", "1"};
  const FieldID parent = ResourceID(1).Field("out");
  // The last member tells whether the error also matches ErrReservedName. Only the reserved field
  // name does; a reserved type is reported by text alone.
  struct Case {
    const char* name;
    std::function<kxerr::Error(Tx&)> op;
    std::string text;
    bool reserved_name;
  } cases[] = {
      {"CreateRoot", [&](Tx& x) { return ErrOf(x.CreateRoot(trace)); },
       "resource type \"json/errorTrace:1\" is reserved", false},
      {"CreateStructResource", [&](Tx& x) { return ErrOf(x.CreateStructResource(trace, {})); },
       "resource type \"json/errorTrace:1\" is reserved", false},
      {"CreateEphemeralResource",
       [&](Tx& x) { return ErrOf(x.CreateEphemeralResource(trace, {})); },
       "resource type \"json/errorTrace:1\" is reserved", false},
      {"CreateServiceResource", [&](Tx& x) { return ErrOf(x.CreateServiceResource(trace, {})); },
       "resource type \"json/errorTrace:1\" is reserved", false},
      {"CreateSingletonResource",
       [&](Tx& x) { return ErrOf(x.CreateSingletonResource(trace, {})); },
       "resource type \"json/errorTrace:1\" is reserved", false},
      {"CreateValueResource", [&](Tx& x) { return ErrOf(x.CreateValueResource(trace, {})); },
       "resource type \"json/errorTrace:1\" is reserved", false},
      {"CreateChildResource", [&](Tx& x) { return ErrOf(x.CreateChildResource(trace, parent)); },
       "cannot create child resource \"json/errorTrace:1\" in field \"NG:0x1/out\": resource type "
       "\"json/errorTrace:1\" is reserved",
       false},
      {"CreateField",
       [&](Tx& x) {
         return x.CreateField(ResourceID(1).Field("resourceError"), model::FieldTypeGenericOTW);
       },
       "cannot create field \"NG:0x1/resourceError\" of type \"GenericOTW\": name is reserved",
       true},
  };
  auto writable = Open();
  auto readOnly = Open(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same text from both transactions shows that the reserved check comes before the
    // read-only check. Resource 1 is not stored either, so it also comes before any lookup.
    for (Tx* tx : {writable.get(), readOnly.get()}) {
      kxerr::Error err = c.op(*tx);
      EXPECT_EQ(err.Text(), c.text);
      EXPECT_EQ(kxerr::Is(err, interfaces::itx::ErrReservedName), c.reserved_name);
    }
  }
  // Another version of the type, and a name that only begins like a
  // reserved one, pass the check (whatever the operation answers next).
  auto notReserved = [](const kxerr::Error& err) {
    // Looks only for the word in the message, because these calls may well fail for other reasons,
    // such as the missing resource 1.
    return err.Text().find("reserved") == std::string_view::npos;
  };
  EXPECT_TRUE(notReserved(ErrOf(writable->CreateRoot({"json/errorTrace", "2"}))));
  EXPECT_TRUE(notReserved(
      writable->CreateField(ResourceID(1).Field("resourceErrors"), model::FieldTypeInput)));
  // Without a registry nothing is reserved.
  settings_.reservedNames.reset();
  MakeFactory();
  auto open = Open();
  EXPECT_TRUE(notReserved(ErrOf(open->CreateRoot(trace))));
}

// Built directly and not by the factory, in order to choose the number: 31 is 0x1F, which cannot
// be mistaken for a decimal in the message.
TEST_F(TxTest, CommitAfterDiscardNamesTheTransactionInHex) {
  auto tx = New(kxctx::Context::Background(), 31, "t",
                db_->NewTransactionWithID(kxctx::Context::Background(), "t", true, 31), settings_);
  tx->Discard();
  // A second discard has no effect and must not fail.
  tx->Discard();
  EXPECT_EQ(tx->Commit().Text(), "attempt to commit transaction '0x1F' after discard");
}

TEST_F(TxTest, SecondCommitIsRefusedWithoutRunningAnything) {
  int registered = 0;
  settings_.SetRegistrationCallback(
      [&](uint64_t, const model::TxInfo&, db::LLTx&) { ++registered; });
  MakeFactory();
  auto tx = Open();
  ASSERT_FALSE(tx->Commit());
  auto keys = AllKeys();
  // Empties the captured log, so that any record found after the second commit must come from that
  // commit.
  capture_->TakeAll();
  kxerr::Error err = tx->Commit();
  EXPECT_TRUE(kxerr::Is(err, db::ErrCommitted)) << err.Text();
  EXPECT_TRUE(capture_->Records().empty());
  EXPECT_EQ(registered, 1);
  EXPECT_EQ(AllKeys(), keys);
  // A discard after a commit only marks the transaction.
  tx->Discard();
  // The error changes from the committed one to the discarded one, so the discard mark is looked
  // at first.
  EXPECT_EQ(tx->Commit().Text(), "attempt to commit transaction '0x1' after discard");
}

TEST_F(TxTest, StageFieldFollowsTheCommit) {
  auto tx = Open();
  tx->Logger().Info("before");
  ASSERT_FALSE(tx->Commit());
  tx->Logger().Info("after");
  // Expects exactly one record with this message and returns its stage. With no record it returns
  // an empty text, so the test fails on a comparison and does not read past the end.
  auto stageOf = [&](const char* message) {
    auto recs = capture_->WithMessage(message);
    EXPECT_EQ(recs.size(), 1u) << message;
    return recs.empty() ? std::string() : recs[0].Text("txStage").value_or("");
  };
  EXPECT_EQ(stageOf("before"), "open");
  EXPECT_EQ(stageOf("performing platform transaction commit"), "open");
  // The stage moves on before the handlers' message is written, but each message names the coming
  // step, so it carries the stage that was reached last: "persisting tx info in DB" is still
  // logged under "modules".
  EXPECT_EQ(stageOf("running module handlers"), "post-processing");
  EXPECT_EQ(stageOf("persisting tx info in DB"), "modules");
  EXPECT_EQ(stageOf("registering transaction in event processor"), "tx-info");
  EXPECT_EQ(stageOf("Transaction commit"), "commit");
  EXPECT_EQ(stageOf("after"), "commit");
  // The stage appears once in every record of the transaction (the
  // factory's "Transaction open" comes before it exists), and the opener's
  // fields stay.
  for (const auto& r : capture_->Records()) {
    if (r.message == "Transaction open") continue;
    int n = 0;
    // Adds 0 or 1 for each field; a total of 2 would mean that a stage change appended a field
    // instead of replacing the old one.
    for (const auto& f : r.fields) n += f.key == "txStage";
    EXPECT_EQ(n, 1) << r.message;
  }
  EXPECT_EQ(capture_->WithMessage("Transaction commit")[0].Text("txID"), "0x1");
  EXPECT_EQ(capture_->WithMessage("Transaction commit")[0].logger, "tx.test");
}

// The transaction reads the key as 1 and writes 2, while another one commits 3 in between. Its
// commit must then fail instead of overwriting the 3.
TEST_F(TxTest, ConflictIsReturnedAsRetryableCommitError) {
  const auto key = db::TableKey(db::Table(0x0F0F), db::UInt64(1));
  Store(key, db::UInt64(1));
  auto tx = Open();
  ASSERT_TRUE(tx->LLTx().GetValueCopy(key));
  ASSERT_FALSE(tx->LLTx().SetValue(key, db::UInt64(2)));
  // Has to come after the read and the write above; stored any earlier, the 3 would just be the
  // value that was read, and nothing would conflict.
  Store(key, db::UInt64(3));
  kxerr::Error err = tx->Commit();
  EXPECT_EQ(err.Text(), "cannot commit: a conflict occurred");
  EXPECT_TRUE(kxerr::Is(err, interfaces::itx::ErrConflict));
  EXPECT_EQ(capture_->WithMessage("Commit conflict").size(), 1u);
  // A failed commit does not end the transaction, so it still has to be discarded.
  tx->Discard();
}

// A hook whose Flush fails ends the commit; nothing the transaction wrote
// becomes visible.
class FailingHook : public db::TxHook {
 public:
  // Fails each time, which ends the commit before any OnCommit can run; the two counters show
  // which of the final calls arrived.
  kxerr::Error Flush() override { return kxerr::New("flush refused"); }
  void OnCommit() override { ++commits; }
  void OnDiscard() override { ++discards; }
  int commits = 0;
  int discards = 0;
};

// The value is written before the commit and the flush is refused during it, so neither the value
// nor the transaction record may appear in the store.
TEST_F(TxTest, FailedStorageCommitLeavesNothingVisible) {
  const auto key = db::TableKey(db::Table(0x0F0F), db::UInt64(7));
  auto tx = Open();
  auto hook = std::make_shared<FailingHook>();
  tx->LLTx().AddHook(hook);
  ASSERT_FALSE(tx->LLTx().SetValue(key, db::UInt64(1)));
  kxerr::Error err = tx->Commit();
  EXPECT_EQ(err.Text(), "cannot commit: flush refused");
  EXPECT_EQ(capture_->WithMessage("failed to commit platform transaction").size(), 1u);
  tx->Discard();
  EXPECT_EQ(hook->commits, 0);
  // Checked after Discard: the hook hears of the end once in all, not once for the failed commit
  // and again for the discard.
  EXPECT_EQ(hook->discards, 1);
  EXPECT_TRUE(AllKeys().empty());
}

// Broken rules of the engine itself are thrown as a Fault and not returned as an Error, both for a
// replaced state and for a state whose counts do not fit together.
TEST_F(TxTest, BrokenInvariantStopsTheCommitAndReleasesItsLock) {
  auto tx = Open();
  model::ResourceState broken =
      model::NewEphemeralResourceState({"test/thing", "1"}, std::nullopt, tx->now());
  // More inputs assigned than there are inputs.
  ASSERT_FALSE(broken.IncrementNumberOfInputFieldsAssigned());
  // Cloned because the same state is offered twice; the second attempt has to fail for the
  // identifier being taken, not for the contents.
  tx->setNewResourceState(ResourceID(1), broken.Clone());
  EXPECT_THROW(tx->setNewResourceState(ResourceID(1), broken.Clone()), kxerr::Fault);
  EXPECT_EQ(capture_->WithMessage("attempt to replace state for existing resource").size(), 1u);

  EXPECT_THROW((void)tx->Commit(), kxerr::Fault);
  // The fault is logged once, at panic level and with a summary of the changes, before it leaves
  // Commit.
  auto panics = capture_->WithMessage("transaction commit panic");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].level, kxlog::Level::kPanic);
  EXPECT_TRUE(panics[0].Find("panicErr"));
  EXPECT_TRUE(panics[0].Find("changesSummary"));
  // The transaction can still be discarded after the fault, and none of its changes reach the
  // store.
  tx->Discard();
  EXPECT_TRUE(AllKeys().empty());
}

// Builds a filter for one exact type and version that lets every kind of event through, so whether
// a handler runs depends only on the type of the changed resource.
model::NotificationFilter AnyEventOf(const ResourceType& t) {
  model::EventFilter all;
  all.All = true;
  return model::NewNotificationFilter(model::NewResourceTypeFilter(t.Name(), t.Version()), all,
                                      false);
}

// Three resources change but only two summaries arrive: 1 is stored and then deleted, 2 is created
// and dropped, and 3 is created with one field.
TEST_F(TxTest, ModuleHandlersSeeChangedResourcesWithTheirFieldChanges) {
  const ResourceType t{"test/thing", "1"};
  ResourceID stored(1);
  // Stored before the transaction opens, so that deleting it counts as a real deletion. Created
  // inside the transaction, it would cancel out like resource 2.
  Store(model::ResourceStateKey(stored),
        model::NewEphemeralResourceState(t, std::nullopt, db::Time::FromUnixMilli(1)));
  auto tx = Open();
  std::vector<model::ResourceChangeSummary> seen;
  // The handler runs inside Commit and uses the list and the transaction by reference, so both
  // must still be alive then. Returning an empty error lets the commit go on.
  tx->Handlers().Register(
      [&](const model::ResourceChangeSummary& s) {
        seen.push_back(s);
        EXPECT_EQ(tx->Stage(), "modules");
        return kxerr::Error();
      },
      AnyEventOf(t));
  auto rc = tx->getResourceStateChange(stored);
  ASSERT_TRUE(rc);
  tx->markResourceDeleted(**rc);
  // Created and dropped again in this transaction: no new copy, no summary.
  ResourceStateChange* gone = tx->setNewResourceState(
      ResourceID(2), model::NewEphemeralResourceState(t, std::nullopt, tx->now()));
  tx->markResourceDeleted(*gone);
  ResourceID created(3);
  tx->setNewResourceState(created, model::NewEphemeralResourceState(t, std::nullopt, tx->now()));
  ASSERT_TRUE(tx->setFieldState(created.Field("in"),
                                model::NewEmptyFieldState(model::FieldTypeInput, tx->now())));
  ASSERT_FALSE(tx->Commit());

  ASSERT_EQ(seen.size(), 2u);
  // Sorts by identifier first, so the checks do not rely on the order in which the handler was
  // called.
  std::sort(seen.begin(), seen.end(),
            [](const auto& a, const auto& b) { return a.ResourceID < b.ResourceID; });
  EXPECT_TRUE(seen[0].ResourceDeleted);
  EXPECT_EQ(seen[0].ResourceID, stored);
  EXPECT_TRUE(seen[1].ResourceCreated);
  // The field was set in the same transaction as its resource, and its change arrives within the
  // resource's summary instead of in one of its own.
  EXPECT_TRUE(seen[1].FieldCreated);
  ASSERT_TRUE(seen[1].FieldChanges);
  EXPECT_EQ(seen[1].FieldChanges->size(), 1u);
  EXPECT_TRUE(seen[1].FieldChanges->contains(created.Field("in")));
}

// A handler's refusal stops the commit before registration and before the storage commit. The
// caller is then left with a live storage transaction that it has to discard.
TEST_F(TxTest, FailedCommitLeavesTheStorageTransactionOpenUntilDiscard) {
  const ResourceType t{"test/thing", "1"};
  const auto key = db::TableKey(db::Table(0x0F0F), db::UInt64(9));
  std::vector<std::string> log;
  bool registered = false;
  settings_.SetRegistrationCallback(
      [&](uint64_t, const model::TxInfo&, db::LLTx&) { registered = true; });
  MakeFactory();
  auto tx = Open();
  tx->LLTx().AddHook(std::make_shared<RecordingHook>("opened", log));
  tx->Handlers().Register([](const model::ResourceChangeSummary&) { return kxerr::New("refused"); },
                          AnyEventOf(t));
  // The handler runs only for a changed resource of its type; without this new root there would be
  // nothing to refuse and the commit would succeed.
  tx->setNewResourceState(ResourceID(1), model::NewRootResourceState(t, std::nullopt, tx->now()));
  ASSERT_FALSE(tx->LLTx().SetValue(key, db::UInt64(1)));

  kxerr::Error err = tx->Commit();
  EXPECT_EQ(err.Text(), "module handler error: refused");
  EXPECT_EQ(capture_->WithMessage("module handler error").size(), 1u);
  EXPECT_FALSE(registered);
  // Still open: its own writes read back, no hook has heard anything, and
  // no other transaction sees them.
  EXPECT_TRUE(tx->LLTx().GetValueCopy(key).has_value());
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(AllKeys().empty());
  tx->Discard();
  // The hook hears only of the discard. An entry for Flush would mean that the storage commit had
  // been started in spite of the refusal.
  EXPECT_EQ(log, std::vector<std::string>{"opened.OnDiscard"});
  EXPECT_TRUE(AllKeys().empty());
}

}  // namespace
}  // namespace orvane::core::transaction
