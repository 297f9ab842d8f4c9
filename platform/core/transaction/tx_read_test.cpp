/*
 * Seeds committed rows straight into the store, opens transactions over them and checks what reads
 * return: listings by type, resource info, names, metadata stores and controller addresses.
 * Deletion, renaming and touching appear too, judged by what later reads in the same transaction
 * or after a commit give back. Rows have to be stored before the transaction that should see them
 * is opened. Tests that turn on an optional feature change the shared settings first and rebuild
 * the factory, and only then open a transaction.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/transaction/test_support.h"
#include "platform/core/transaction/tx.h"
#include "platform/core/transaction/well_known_errors.h"
#include "platform/model/filters.h"
#include "platform/modules/controllerurls/controllerurls.h"

namespace orvane::core::transaction {
namespace {

using model::ResourceID;
using model::ResourceName;

// One fixed creation time for each stored state, so that no expectation depends on the clock.
const db::Time kCreated = db::Time::FromUnixMilli(1700000000000);

// Fixture whose helpers work on both sides of a transaction: one writes rows before it opens, one
// reads committed names after it ends, and one drains a listing inside it.
class ReadTest : public testing::EngineTest {
 protected:
  // A live resource stored as an earlier commit would have left it.
  void StoreResource(ResourceID id, model::ResourceState s, bool indexed = true) {
    // Two rows make up a listed resource: its state, and an index entry whose key already holds
    // type and identifier, which is why the value of the entry is empty.
    Store(model::ResourceStateKey(id), s);
    if (indexed) Store(model::NewResourceTypeIndex(s.Type(), id), db::Empty());
  }
  // Reads the name list through a transaction of its own, so it shows only what has been
  // committed. Call it after Commit, not while the names are still pending.
  std::vector<ResourceName> Names(ResourceID id) {
    auto t = db_->NewTransaction(kxctx::Context::Background(), "names", false);
    // The same object supplies the key from its identifier and then receives the decoded value, so
    // the identifier must be set before Key() is called.
    model::ResourceIDToNames names{{}, id};
    auto found = t->GetValueIfExists(names.Key(), [&](db::ByteView v) { return names.UnmarshalValue(v); });
    EXPECT_TRUE(found);
    t->Discard();
    return names.Names;
  }
  // Drains a listing into a vector in the order delivered. Errors can come at two points: from the
  // call itself, for a refused filter or option, and with each item while the sequence runs.
  std::vector<ResourceID> List(Tx& tx, const model::ResourceType& type, interfaces::itx::ListResourcesByTypeOptions opts = {}) {
    auto seq = tx.ListResourcesByType(model::ResourceFilterOf(type), opts);
    EXPECT_TRUE(seq) << seq.error().Text();
    std::vector<ResourceID> out;
    (*seq)([&](const model::ResourceInfo& info, const kxerr::Error& err) {
      EXPECT_FALSE(err) << err.Text();
      out.push_back(info.ID());
      return true;
    });
    return out;
  }
};

// A structural resource with final status, as if deduplication had found it to be the original.
// Without that status, calls that must tell originals from duplicates refuse it.
model::ResourceState Struct(const model::ResourceType& t) {
  model::ResourceState s = model::NewStructuralResourceState(t, std::nullopt, kCreated);
  s.SetStatusOriginal();
  return s;
}

// The rows are stored out of order (5, 3, root, 7, 2, 4), so the sorted results cannot come from
// the order of insertion.
TEST_F(ReadTest, ListingOrdersByVersionThenIdentifierWithRootsLastAndPages) {
  const model::ResourceType a1{"a", "1"}, a10{"a", "10"}, ab1{"ab", "1"};
  const ResourceID root = model::NewResourceId(true, 1);
  StoreResource(ResourceID(5), Struct(a1));
  StoreResource(ResourceID(3), Struct(a1));
  StoreResource(root, model::NewRootResourceState(a1, std::nullopt, kCreated));
  StoreResource(ResourceID(7), Struct(a1));
  // Identifier 2 is the lowest but has version 10, so with any version it comes after all of
  // version 1. The type "ab" only shares a prefix with "a" and must not show up in either listing.
  StoreResource(ResourceID(2), Struct(a10));
  StoreResource(ResourceID(4), Struct(ab1));
  auto tx = Open();
  ASSERT_TRUE(tx->CreateRoot(a1));  // not stored yet: not listed

  EXPECT_EQ(List(*tx, a1), (std::vector<ResourceID>{ResourceID(3), ResourceID(5), ResourceID(7), root}));
  EXPECT_EQ(List(*tx, {"a", "*"}),
            (std::vector<ResourceID>{ResourceID(3), ResourceID(5), ResourceID(7), root, ResourceID(2)}));
  // Together the two pages give the full list once: 3 and 5, then 7 and the root. After is
  // exclusive, so the last identifier of one page is the cursor for the next.
  EXPECT_EQ(List(*tx, a1, {.Limit = 2}), (std::vector<ResourceID>{ResourceID(3), ResourceID(5)}));
  EXPECT_EQ(List(*tx, a1, {.Limit = 2, .After = ResourceID(5)}), (std::vector<ResourceID>{ResourceID(7), root}));
  // An After that is not (or no longer) listed continues after its place.
  EXPECT_EQ(List(*tx, a1, {.After = ResourceID(6)}), (std::vector<ResourceID>{ResourceID(7), root}));

  // With any version the order goes by version first, so an identifier alone does not mark a place
  // in it. The call is refused at once, before a sequence exists.
  auto star = tx->ListResourcesByType(model::ResourceFilterOf(model::ResourceType{"a", "*"}), {.After = ResourceID(3)});
  ASSERT_FALSE(star);
  EXPECT_EQ(star.error().Text(),
            "pagination does not work for ListResourcesByType with 'any' version filter. Use exact resource type "
            "version");
  // A filter made from an identifier carries no type, and a listing has nothing to go by without
  // one.
  auto byID = tx->ListResourcesByType(model::ResourceFilterOf(ResourceID(3)), {});
  ASSERT_FALSE(byID);
  EXPECT_EQ(byID.error().Text(), "non-empty resource type is required for resources listing");

  // The consumer may stop early.
  int seen = 0;
  (*tx->ListResourcesByType(model::ResourceFilterOf(a1), {}))([&](const model::ResourceInfo&, const kxerr::Error&) {
    // Returns false on the first item (1 < 1), so a count above one would mean that the sequence
    // ignored the answer.
    return ++seen < 1;
  });
  EXPECT_EQ(seen, 1);
  tx->Discard();
}

// Resource 4 is stored as a duplicate of 3; the lookups differ only in whether they follow that
// link.
TEST_F(ReadTest, ResourceInfoResolvesDuplicates) {
  const model::ResourceType t{"a", "1"};
  StoreResource(ResourceID(3), Struct(t));
  model::ResourceState dup = model::NewStructuralResourceState(t, std::nullopt, kCreated);
  dup.SetStatusDuplicate(ResourceID(3));
  StoreResource(ResourceID(4), dup);
  auto tx = Open(false);
  // By default the duplicate answers for itself; following it to the original has to be asked for.
  EXPECT_EQ(tx->GetResourceInfo(ResourceID(4), {})->ID(), ResourceID(4));
  auto resolved = tx->GetResourceInfo(ResourceID(4), {.ResolveDuplicates = true});
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->ID(), ResourceID(3));
  EXPECT_FALSE(resolved->IsDuplicate());
  auto missing = tx->GetResourceInfo(ResourceID(9), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "failed to get resource info for \"NG:0x9\": resource does not exist");
  EXPECT_TRUE(kxerr::Is(missing.error(), interfaces::itx::ErrNotExists));
  // A missing resource is a false result here and not an error, unlike GetResourceInfo above, so
  // the result can be dereferenced in both cases.
  EXPECT_TRUE(*tx->ResourceExists(ResourceID(3)));
  EXPECT_FALSE(*tx->ResourceExists(ResourceID(9)));
  // An Error tests true when it holds a failure, so ASSERT_FALSE means success: committing a
  // read-only transaction is allowed.
  ASSERT_FALSE(tx->Commit());
}

// Follows the stored name lists through two commits. A name belongs to one resource at a time, and
// the order within each list is checked as well, because removal fills the gap with the last
// entry.
TEST_F(ReadTest, NamesStayOnOneResourceAndMove) {
  const model::ResourceType t{"a", "1"};
  auto tx = Open();
  ResourceID r1 = *tx->CreateRoot(t), r2 = *tx->CreateRoot(t);
  for (const char* n : {"a", "b", "c"}) ASSERT_FALSE(tx->ResourceNameSet(r1, ResourceName(n)));
  ASSERT_FALSE(tx->ResourceNameSet(r1, ResourceName("a")));  // listed once
  EXPECT_EQ(*tx->ResourceNameGet(ResourceName("b")), r1);

  // Create refuses a name that is already in use, while Set, used further down, takes it away from
  // its holder.
  kxerr::Error taken = tx->ResourceNameCreate(r2, ResourceName("a"));
  EXPECT_EQ(taken.Text(), "resource name \"a\" already exists");
  EXPECT_TRUE(kxerr::Is(taken, interfaces::itx::ErrExists));
  ASSERT_FALSE(tx->ResourceNameCreate(r2, ResourceName("z")));

  // r1 held a, b, c; taking b out leaves a, c. r2 already had z, so b is added behind it.
  ASSERT_FALSE(tx->ResourceNameSet(r2, ResourceName("b")));  // moves, and leaves r1's list
  // Deleting a name that nobody holds succeeds without doing anything.
  ASSERT_FALSE(tx->ResourceNameDel(ResourceName("nobody")));
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(Names(r1), (std::vector<ResourceName>{ResourceName("a"), ResourceName("c")}));
  EXPECT_EQ(Names(r2), (std::vector<ResourceName>{ResourceName("z"), ResourceName("b")}));

  // r1 starts from a, c and gains d. Deleting a moves d to the front, giving d, c; then c goes to
  // r2 and is deleted there, so r1 ends with d and r2 with z, b.
  auto tx2 = Open();
  ASSERT_FALSE(tx2->ResourceNameSet(r1, ResourceName("d")));
  ASSERT_FALSE(tx2->ResourceNameDel(ResourceName("a")));  // the last one takes its place
  // The lookup runs before the commit, so it shows that a transaction already sees its own
  // deletions.
  EXPECT_TRUE(kxerr::Is(tx2->ResourceNameGet(ResourceName("a")).error(), interfaces::itx::ErrNotExists));
  EXPECT_TRUE(tx2->ResourceNameGet(ResourceName("a")).error().Text().starts_with(
      "failed to get resource by name \"a\": "));
  ASSERT_FALSE(tx2->ResourceNameSet(r2, ResourceName("c")));
  ASSERT_FALSE(tx2->ResourceNameDel(ResourceName("c")));
  ASSERT_FALSE(tx2->Commit());
  EXPECT_EQ(Names(r1), (std::vector<ResourceName>{ResourceName("d")}));
  EXPECT_EQ(Names(r2), (std::vector<ResourceName>{ResourceName("z"), ResourceName("b")}));

  auto ro = Open(false);
  EXPECT_FALSE(*ro->ResourceNameExists(ResourceName("c")));
  EXPECT_EQ(ro->ResourceNameSet(r1, ResourceName("q")).Text(),
            "failed to register new name \"q\" for resource \"" + r1.String() + "\": read-only transaction");
  // Resource 77 (0x4D) does not exist, yet the answer is still the read-only one: that check comes
  // first. The writable transaction below gets as far as the existence check.
  EXPECT_EQ(ro->ResourceNameSet(ResourceID(77), ResourceName("q")).Text(),
            "failed to register new name \"q\" for resource \"NG:0x4D\": read-only transaction");
  ro->Discard();
  auto w = Open();
  kxerr::Error absent = w->ResourceNameSet(ResourceID(77), ResourceName("q"));
  EXPECT_EQ(absent.Text(), "failed to register new name \"q\" for resource \"NG:0x4D\": resource does not exist");
  w->Discard();
}

// Covers each outcome of an explicit deletion: refused for a structural resource, refused while a
// reference is counted, silently accepted for an unknown identifier, and carried out for a free
// root.
TEST_F(ReadTest, ExplicitDeletionOnlyOfRootsThatNothingHolds) {
  const model::ResourceType t{"a", "1"};
  const ResourceID root = model::NewResourceId(true, 101), heldRoot = model::NewResourceId(true, 102);
  StoreResource(root, model::NewRootResourceState(t, std::nullopt, kCreated));
  StoreResource(heldRoot, model::NewRootResourceState(t, std::nullopt, kCreated));
  // One counted reference is all that sets this root apart from the other, and it is enough to
  // block the deletion.
  Store(model::ResourceRefCounter(heldRoot), db::UInt64(1));
  StoreResource(ResourceID(3), Struct(t));
  auto tx = Open();
  EXPECT_EQ(tx->DeleteResource(ResourceID(3)).Text(),
            "cannot delete resource \"NG:0x3\": resource can be removed only automatically: garbage collection is "
            "enabled for resource");
  EXPECT_TRUE(kxerr::Is(tx->DeleteResource(ResourceID(3)), interfaces::itx::ErrResourceGCEnabled));
  EXPECT_TRUE(kxerr::Is(tx->DeleteResource(heldRoot), interfaces::itx::ErrResourceIsHeld));
  ASSERT_FALSE(tx->DeleteResource(ResourceID(99)));

  // The touch and the new field come first, so that the deletion has pending edits to throw away.
  ASSERT_FALSE(tx->TouchResource(root));
  ASSERT_FALSE(tx->CreateField(root.Field("d"), model::FieldTypeDynamic));
  ASSERT_FALSE(tx->DeleteResource(root));
  auto rc = *tx->getResourceStateChange(root);
  // Every edit of this transaction is dropped; only the deletion time is set.
  EXPECT_EQ(rc->New().Body().numberOfTouches, 0);
  EXPECT_FALSE(rc->New().DeletedTime().IsUnset());
  // After the deletion the two reads disagree on purpose: the existence check says no, while the
  // info can still be read and carries the deletion time.
  EXPECT_FALSE(*tx->ResourceExists(root));
  auto info = tx->GetResourceInfo(root, {});
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->DeletedTime().IsUnset());

  // A root created and deleted in the same transaction cancels out, so its change record has
  // nothing to write.
  ResourceID created = *tx->CreateRoot(t);
  ASSERT_FALSE(tx->DeleteResource(created));
  EXPECT_TRUE((*tx->getResourceStateChange(created))->IsNoop());
  tx->Discard();
}

TEST_F(ReadTest, TouchWrapsAndMetadataStoreIsOpenedOnce) {
  const model::ResourceType t{"a", "1"};
  auto tx = Open();
  ResourceID r = *tx->CreateRoot(t);
  // 65536 is 2^16, so after this many touches the counter has gone round once and stands at 0
  // again instead of failing or sticking at its maximum.
  for (int i = 0; i < 65536; ++i) ASSERT_FALSE(tx->TouchResource(r));
  EXPECT_EQ((**tx->getResourceStateRef(r)).Body().numberOfTouches, 0);
  // Touching an unknown resource is accepted without an error.
  ASSERT_FALSE(tx->TouchResource(ResourceID(99)));
  // The first transaction runs without either optional feature, so both calls fail with the error
  // of a disabled feature even though the resource exists.
  auto off = tx->ResourceMetadata(r, {});
  ASSERT_FALSE(off);
  EXPECT_TRUE(kxerr::Is(off.error(), ErrResourceMetadataNotEnabled));
  EXPECT_TRUE(kxerr::Is(tx->GetControllerURL(model::ControllerAlias("x"), r).error(), ErrControllerURLsNotEnabled));
  tx->Discard();

  // Settings reach a transaction through the factory, so the factory is rebuilt after the change
  // and before the next Open.
  settings_.EnableResourceMetadata(std::make_shared<ResourceMetadataFabric>(model::TableResourceMetadata));
  MakeFactory();
  auto tx2 = Open();
  ResourceID r2 = *tx2->CreateRoot(t);
  auto m1 = tx2->ResourceMetadata(r2, {});
  auto m2 = tx2->ResourceMetadata(r2, {});
  ASSERT_TRUE(m1 && m2);
  // Compares pointers, not contents: a second request within the transaction must hand out the
  // same store object.
  EXPECT_EQ(m1->get(), m2->get());
  EXPECT_TRUE(kxerr::Is(tx2->ResourceMetadata(ResourceID(99), {}).error(), interfaces::itx::ErrResourceNotExists));
  // A structural resource just created has no final status, so a request to resolve duplicates
  // cannot be answered and fails.
  ResourceID s = *tx2->CreateStructResource(t, {});
  auto notFinal = tx2->ResourceMetadata(s, {.ResolveDuplicates = true});
  ASSERT_FALSE(notFinal);
  EXPECT_EQ(notFinal.error().Text(), "failed to get resource \"" + s.String() + "\" metadata storage: resource \"" +
                                         s.String() +
                                         "\" is not in final status, it is not possible to detect if it is original "
                                         "or not");
  tx2->Discard();
}

TEST_F(ReadTest, ControllerURLNeedsADeduplicatedResource) {
  const model::ResourceType t{"a", "1"};
  model::ResourceState dup = model::NewStructuralResourceState(t, std::nullopt, kCreated);
  dup.SetStatusDuplicate(ResourceID(3));
  StoreResource(ResourceID(3), Struct(t));
  StoreResource(ResourceID(4), dup);
  auto registry = std::make_shared<modules::controllerurls::Registry>();
  settings_.EnableControllerURLs(registry);
  MakeFactory();
  auto tx = Open();
  // Written through the transaction's own storage handle and never committed, so the lookups below
  // have to use this same transaction to find the aliases.
  ASSERT_FALSE(registry->WriteAliasesAndURLs(tx->LLTx(), model::ControllerType("ctl"),
                                                 modules::controllerurls::AliasURLs{{model::ControllerAlias("main"), model::ControllerURL("http://h/x")}}));
  ResourceID fresh = *tx->CreateStructResource(t, {});
  EXPECT_EQ(tx->GetControllerURL(model::ControllerAlias("main"), fresh).error().Text(),
            "cannot get controller url \"main\" for resource \"" + fresh.String() +
                "\": cannot get URLs for not yet deduplicated resource \"" + fresh.String() + "\" \"a:1\"");
  // A file stream does not wait for deduplication; this alias is unknown.
  EXPECT_TRUE(kxerr::Is(tx->GetControllerURL(model::ControllerAlias("file_stream"), fresh).error(), db::ErrKeyNotFound));
  // Both calls end in the identifier of the original: 4 is a duplicate of 3, so its address names
  // resource 3 as well.
  EXPECT_EQ(tx->GetControllerURL(model::ControllerAlias("main"), ResourceID(3))->String(), "http://h/x/resources/3");
  EXPECT_EQ(tx->GetControllerURL(model::ControllerAlias("main"), ResourceID(4))->String(), "http://h/x/resources/3");
  EXPECT_TRUE(kxerr::Is(tx->GetControllerURL(model::ControllerAlias("main"), ResourceID(9)).error(),
                        interfaces::itx::ErrResourceNotExists));
  tx->Discard();
}

}  // namespace
}  // namespace orvane::core::transaction
