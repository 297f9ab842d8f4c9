/*
 * Runs Store and Registry against a test database to check what is visible before a commit, after
 * it and after a reload. Cases stage changes through a Store, then look at the live registry and,
 * where storage matters, at a second registry loaded from it. The two can rightly differ, because
 * storage keeps a record per controller while the registry keeps one entry per resource type.
 */
#include "platform/modules/resourceschema/store.h"

#include <gtest/gtest.h>

#include "platform/db/rocksdrv/test_support.h"

namespace orvane::modules::resourceschema {
namespace {

using model::ControllerType;
using model::FieldType;
using model::ResourceSchema;
using model::ResourceType;

const ResourceType kBlob{"blob", "1"};
const ResourceType kDir{"dir", "1"};

ResourceSchema Schema(std::initializer_list<std::pair<FieldType, std::string>> fields) {
  std::vector<model::FieldSchema> out;
  for (const auto& [t, n] : fields) out.push_back(model::NewFieldSchema(t, n).value());
  return ResourceSchema(std::move(out));
}

ControllerType CT(std::string t) { return ControllerType(std::move(t)); }

// Gives an empty list both for no schema and for a schema without fields; tests that need the
// difference check GetSchema() itself.
std::vector<std::string> Names(const std::optional<std::vector<model::FieldSchema>>& fields) {
  std::vector<std::string> out;
  if (fields) {
    for (const auto& f : *fields) out.push_back(f.Name());
  }
  return out;
}

// A hook whose Flush fails, to fail a commit after the store has written.
struct FailingHook : db::TxHook {
  kxerr::Error Flush() override { return kxerr::New("flush failed"); }
  void OnCommit() override {}
  void OnDiscard() override {}
};

class StoreTest : public db::rocksdrv::testing::DBTest {
 protected:
  // Runs fn on a fresh store and commits; returns the commit's error.
  template <class F>
  kxerr::Error InTx(F&& fn) {
    auto tx = Tx();
    // Attached before fn runs, so the commit below flushes whatever fn staged.
    auto store = registry_.Store(*tx);
    fn(*store);
    return tx->Commit();
  }
  // A registry loaded from storage, as at a restart.
  std::unique_ptr<Registry> Reloaded() {
    // Starts empty, so whatever it holds afterwards came from storage and not from registry_.
    auto r = std::make_unique<Registry>(kxlog::Nop());
    auto tx = Tx(false);
    EXPECT_FALSE(r->LoadStateFromDB(*tx));
    tx->Discard();
    return r;
  }

  // Shared by the transactions of one test; a Store keeps a pointer to it, so it must outlive
  // them.
  Registry registry_{kxlog::Nop()};
};

TEST_F(StoreTest, StagedChangesAnswerBeforeStorageAndReachTheRegistryAtCommit) {
  ASSERT_FALSE(InTx([&](Store& s) {
    EXPECT_FALSE(s.CreateResourceSchema(CT("ctl"), kBlob, Schema({{model::FieldTypeInput, "in"}})));
    // Nothing is flushed yet: the answer comes from the staged creation.
    EXPECT_EQ(s.IsResourceSchemaExists(CT("ctl"), kBlob), true);
    // Another controller's schema of the same type does not count.
    EXPECT_EQ(s.IsResourceSchemaExists(CT("other"), kBlob), false);
    EXPECT_FALSE(registry_.GetSchema(kBlob)) << "visible before the commit";
  }));
  EXPECT_EQ(Names(registry_.GetSchema(kBlob)), std::vector<std::string>{"in"});
  EXPECT_EQ(Names(Reloaded()->GetSchema(kBlob)), std::vector<std::string>{"in"});

  ASSERT_FALSE(InTx([&](Store& s) {
    // This store has staged nothing so far, so the record written by the first transaction
    // answers.
    EXPECT_EQ(s.IsResourceSchemaExists(CT("ctl"), kBlob), true);
    EXPECT_FALSE(s.RemoveResourceSchema(CT("ctl"), kBlob));
    // The record is still stored; the staged deletion hides it.
    EXPECT_EQ(s.IsResourceSchemaExists(CT("ctl"), kBlob), false);
  }));
  EXPECT_FALSE(registry_.GetSchema(kBlob));
  EXPECT_EQ(Reloaded()->Len(), 0u);
}

TEST_F(StoreTest, RemovingAControllersSchemasKeepsOneDeclaredAgain) {
  ASSERT_FALSE(InTx([&](Store& s) {
    EXPECT_FALSE(s.CreateResourceSchema(CT("ctl"), kBlob, Schema({{model::FieldTypeInput, "old"}})));
    EXPECT_FALSE(s.CreateResourceSchema(CT("ctl"), kDir, Schema({})));
    // A type whose name begins with the same letters is another controller.
    EXPECT_FALSE(s.CreateResourceSchema(CT("ctl2"), ResourceType{"x", "1"}, Schema({})));
  }));
  ASSERT_FALSE(InTx([&](Store& s) {
    EXPECT_FALSE(s.RemoveSchemasByControllerType(CT("ctl")));
    // Cancels the deletion just staged for blob, while the one for dir stays. That is why blob
    // ends up with "new" and dir disappears.
    EXPECT_FALSE(s.CreateResourceSchema(CT("ctl"), kBlob, Schema({{model::FieldTypeOutput, "new"}})));
  }));
  // release() hands over a bare pointer so that both registries fit one loop, which deletes the
  // loaded one at its end.
  for (Registry* r : {&registry_, Reloaded().release()}) {
    EXPECT_EQ(Names(r->GetSchema(kBlob)), std::vector<std::string>{"new"});
    EXPECT_FALSE(r->GetSchema(kDir));
    EXPECT_TRUE(r->GetSchema(ResourceType{"x", "1"}));
    if (r != &registry_) delete r;
  }
}

TEST_F(StoreTest, TheLastSortingControllerWinsAtLoadAndEitherDeletionRemovesTheType) {
  // "zz" sorts before "aaa": the length comes first.
  ASSERT_FALSE(InTx([&](Store& s) {
    EXPECT_FALSE(s.CreateResourceSchema(CT("aaa"), kBlob, Schema({{model::FieldTypeInput, "from-aaa"}})));
    EXPECT_FALSE(s.CreateResourceSchema(CT("zz"), kBlob, Schema({{model::FieldTypeInput, "from-zz"}})));
  }));
  // The load reads zz's record first and aaa's second, so from-zz is set and then replaced by
  // from-aaa.
  EXPECT_EQ(Names(Reloaded()->GetSchema(kBlob)), std::vector<std::string>{"from-aaa"});

  // Removes zz's record only, yet the live entry for blob goes too, since the registry does not
  // know which controller set it.
  ASSERT_FALSE(InTx([&](Store& s) { EXPECT_FALSE(s.RemoveResourceSchema(CT("zz"), kBlob)); }));
  EXPECT_FALSE(registry_.GetSchema(kBlob));
  // The other controller's record stays and comes back at the next start.
  EXPECT_EQ(Names(Reloaded()->GetSchema(kBlob)), std::vector<std::string>{"from-aaa"});
}

TEST_F(StoreTest, AFailedCommitLeavesTheRegistryAsItWas) {
  auto tx = Tx();
  // Attached before the store, so its Flush() runs after the store's: the commit fails when the
  // schema has already been written to the transaction.
  tx->AddHook(std::make_shared<FailingHook>());
  auto store = registry_.Store(*tx);  // flushes first: hooks run last attached first
  ASSERT_FALSE(store->CreateResourceSchema(CT("ctl"), kBlob, Schema({})));
  EXPECT_EQ(tx->Commit().Text(), "flush failed");
  // OnCommit() is what updates the registry, and it does not run for a failed commit.
  EXPECT_FALSE(registry_.GetSchema(kBlob));
  // The store's write was dropped together with the transaction.
  EXPECT_EQ(Reloaded()->Len(), 0u);
}

TEST_F(StoreTest, ListTypesIncludesBuiltInSchemas) {
  // Goes straight into the registry without a Store, so it has no record in storage.
  registry_.AddSchema(ResourceType{"system/controller", "1"}, {});
  ASSERT_FALSE(InTx([&](Store& s) { EXPECT_FALSE(s.CreateResourceSchema(CT("ctl"), kBlob, Schema({}))); }));
  // Sorted by type and not by time of adding: blob comes first although it was added second.
  EXPECT_EQ(registry_.ListTypes(), (std::vector<ResourceType>{kBlob, ResourceType{"system/controller", "1"}}));
}

TEST_F(StoreTest, CommitReportSection) {
  auto tx = Tx();
  auto store = registry_.Store(*tx);
  model::logfield::Section empty;
  // With nothing staged, not even an empty ResourceSchemaChanges section is added.
  store->UpdateCommitReport(empty);
  EXPECT_EQ(empty.Len(), 0);

  ASSERT_FALSE(store->CreateResourceSchema(CT("ctl"), kBlob, Schema({{model::FieldTypeGenericOTW, "s"}})));
  // A different type from the created one; removing blob here would cancel its creation and leave
  // only a deletion to report.
  ASSERT_FALSE(store->RemoveResourceSchema(CT("ctl"), kDir));
  model::logfield::Section report;
  store->UpdateCommitReport(report);
  // The report is built from staged changes alone, so no commit is needed.
  tx->Discard();

  auto sink = std::make_shared<kxlog::BufferSink>();
  kxlog::EncoderConfig cfg;
  cfg.message_key = "msg";
  kxlog::Logger logger(kxlog::NewCore(kxlog::NewJSONEncoder(cfg), sink, kxlog::Level::kDebug));
  // The deleter does nothing because report lives on the stack and the shared_ptr must not free
  // it.
  logger.Info("m", kxlog::Object("r", std::shared_ptr<const kxlog::ObjectMarshaler>(&report, [](auto*) {})));
  // Creations are nested by type and then by field, while deletions form a flat list of type
  // names.
  EXPECT_EQ(sink->Lines().at(0),
            R"({"msg":"m","r":{"ResourceSchemaChanges":{"created":{"blob:1":{"resourceType":"blob:1",)"
            R"("controllerType":"ctl","s":{"type":"GenericOTW","name":"s"}}},"deleted":["dir:1"]}}})");
}

}  // namespace
}  // namespace orvane::modules::resourceschema
