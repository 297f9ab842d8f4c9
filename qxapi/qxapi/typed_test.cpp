/*
 * Exercises the typed helpers, and the parsing, metadata and locking helpers built on them,
 * against a transaction held in memory. Each test makes its own MemoryTx, fills it through Put or
 * SetRaw, calls a helper and checks the result, the error's class and its text. The steps within a
 * test build on one another, since stored entries and the write counter carry over from one call
 * to the next.
 */
#include "qxapi/qxapi/typed.h"

#include <gtest/gtest.h>

#include <map>

#include "qxapi/qxapi/readers.h"

namespace orvane::qxapi {
namespace {

struct Payload {
  std::string name;
};
// Ties the member to the JSON key "name", the one used by the literals in the tests below.
JsonFieldList<Payload> JsonFields(const Payload*) { return JsonFieldsOf<Payload>(JsonField(&Payload::name, "name")); }

// A transaction view over resources and metadata held in memory, with the
// answers the server gives: a missing resource matches
// ErrResourceDoesNotExist, a missing entry ErrMetadataDoesNotExist.
class MemoryTx final : public IResourceRead {
 public:
  // A second Put with the same id replaces the first. The key is read before info is moved from,
  // because std::move is a mere cast and the assignment runs last.
  void Put(ResourceInfo info) { resources_[info.ID.Uint64()] = std::move(info); }

  kxerr::Error GetError(ResourceID) override { return kxerr::New("not kept here"); }
  // The flag for loading fields is ignored: the info comes back just as Put stored it. Wrapping
  // the sentinel error keeps it matchable through kxerr::Is under the added text.
  kx::Result<ResourceInfo> GetResource(ResourceID id, bool) override {
    ++reads;
    auto it = resources_.find(id.Uint64());
    if (it == resources_.end()) return kx::Err(kxerr::Wrapf(ErrResourceDoesNotExist, "get {}", id.String()));
    return it->second;
  }
  kx::Result<RootResource> GetRoot(ResourceID id, bool loadFields) override {
    auto r = GetResource(id, loadFields);
    if (!r) return kx::Err(r.error());
    return RootResource(*r);
  }
  kx::Result<StructuralResource> GetSingleton(const ResourceType&, const GetSingletonOptions&) override {
    return kx::Err(kxerr::New("not kept here"));
  }
  kx::Result<StructuralResource> GetStruct(ResourceID id, bool loadFields) override {
    auto r = GetResource(id, loadFields);
    if (!r) return kx::Err(r.error());
    return NewStructuralResource(*r);
  }
  kx::Result<ValueResource> GetValue(ResourceID id) override {
    auto r = GetResource(id, false);
    if (!r) return kx::Err(r.error());
    return NewValueResource(*r);
  }
  kx::Result<ResourceID> GetValueID(const ResourceType&, const std::string&) override {
    return kx::Err(kxerr::New("not kept here"));
  }
  ResourceInfoSeq ListResourcesByType(const ResourceType&, const ListResourcesByTypeOptions&) override {
    // The sequence never calls its consumer, so a listing is empty whatever Put has stored.
    return [](const auto&) {};
  }
  kx::Result<bool> ResourceExists(ResourceID id) override { return resources_.contains(id.Uint64()); }

  // Not an override, as the class derives from IResourceRead alone. Templates such as SetMetadata
  // need no more than a member of this name with fitting parameters.
  kx::Result<std::string> ResourceKeyValueGet(ResourceID id, const std::string& key) {
    auto it = metadata_.find({id.Uint64(), key});
    if (it == metadata_.end()) return kx::Err(kxerr::Wrapf(ErrMetadataDoesNotExist, "key {}", key));
    return it->second;
  }
  void ResourceKeyValueSet(ResourceID id, const std::string& key, std::string value) {
    // Counts overwrites as well as new keys, so a test can tell a skipped write from one that
    // stored the same value again.
    ++writes;
    metadata_[{id.Uint64(), key}] = std::move(value);
  }

  // Stores bytes by hand, as no marshaler would.
  void SetRaw(ResourceID id, const std::string& key, std::string value) {
    // Leaves the writes counter alone, so the counts asserted in the tests come from the helpers.
    metadata_[{id.Uint64(), key}] = std::move(value);
  }

  int reads = 0;
  int writes = 0;

 private:
  std::map<uint64_t, ResourceInfo> resources_;
  std::map<std::pair<uint64_t, std::string>, std::string> metadata_;
};

// The kind defaults to structural; the conversions to a structural or a value view depend on it,
// so a value resource has to be asked for explicitly.
ResourceInfo Resource(uint64_t id, ResourceType type, std::optional<std::string> data,
                      ResourceKind kind = ResourceKindStructural) {
  ResourceInfo r;
  r.ID = ResourceID(id);
  r.Type = std::move(type);
  r.Data = std::move(data);
  r.Kind = kind;
  return r;
}

const ResourceType kRec{"rec", "1"};

// Three resources cover the outcomes: 1 has the right type and is structural, 2 has the wrong
// type, 3 has the right type but is a value. Id 9 is never stored and stands for a missing
// resource.
TEST(TypedReadTest, ChecksTypesAndKeepsTheClassesOfTheirCauses) {
  MemoryTx tx;
  tx.Put(Resource(1, kRec, R"({"name":"one"})"));
  tx.Put(Resource(2, {"other", "1"}, R"({"name":"two"})"));
  tx.Put(Resource(3, kRec, R"({"name":"three"})", ResourceKindValue));

  ASSERT_TRUE(GetCheck(tx, ResourceID(1), kRec, false).has_value());
  auto mismatch = GetCheck(tx, ResourceID(2), kRec, false);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_TRUE(kxerr::Is(mismatch.error(), ErrWrongResourceType));

  auto missing = GetCheck(tx, ResourceID(9), kRec, false);
  ASSERT_FALSE(missing.has_value());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // cause's own text after it is left open.
  EXPECT_EQ(std::string(missing.error().Text()).rfind(R"(failed to get "rec:1" resource: )", 0),
            0u);
  EXPECT_TRUE(kxerr::Is(missing.error(), ErrResourceDoesNotExist));

  EXPECT_TRUE(GetCheckStructural(tx, ResourceID(1), kRec, false).has_value());
  // Resource 3 passes the type check, so this failure comes from the conversion to a structural
  // view.
  auto valueKind = GetCheckStructural(tx, ResourceID(3), kRec, false);
  ASSERT_FALSE(valueKind.has_value());
  EXPECT_TRUE(kxerr::Is(valueKind.error(), ErrPermanent));

  auto rec = GetCheckParse(tx, ResourceID(1), kRec, false, DefaultUnmarshaler<Payload>);
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(rec->record.name, "one");
  ASSERT_TRUE(rec->view.has_value());
  EXPECT_EQ(rec->view->ID, ResourceID(1));

  auto other = GetCheckParse(tx, ResourceID(2), kRec, false, DefaultUnmarshaler<Payload>);
  ASSERT_FALSE(other);
  const kxerr::Error otherErr = other.error();
  // CheckType's whole message follows the prefix, with the id shown in hexadecimal after "NG:".
  EXPECT_EQ(otherErr.Text(), R"(cannot get check and parse type "rec:1", id "NG:0x2": resource "NG:0x2" has wrong )"
                             R"(resource type "other:1" ("rec:1" expected))");
  EXPECT_TRUE(kxerr::Is(otherErr, ErrPermanent));

  auto gone = GetCheckParse(tx, ResourceID(9), kRec, false, DefaultUnmarshaler<Payload>);
  ASSERT_FALSE(gone);
  const kxerr::Error goneErr = gone.error();
  EXPECT_TRUE(kxerr::Is(goneErr, ErrResourceDoesNotExist));
  // A failed read is worded differently here than by GetCheck above, yet the missing-resource
  // class survives the wrapping.
  EXPECT_EQ(std::string(goneErr.Text()).rfind(R"(cannot get check and parse type "rec:1", id "NG:0x9": failed to )"
                                              R"(get resource from platform: )",
                                              0),
            0u)
      << goneErr.Text();

  // No type check: data of another type decodes without complaint.
  auto any = GetParseData(tx, ResourceID(2), DefaultUnmarshaler<Payload>);
  ASSERT_TRUE(any) << any.error().Text();
  EXPECT_EQ(any->record.name, "two");
  ASSERT_TRUE(any->view.has_value());

  auto val = GetCheckParseValue(tx, ResourceID(3), kRec, true, DefaultUnmarshaler<Payload>);
  ASSERT_TRUE(val) << val.error().Text();
  EXPECT_EQ(val->record.name, "three");
  // Resource 1 holds data that would parse, but it is structural and so is refused as a value.
  auto notValue = GetParseValue(tx, ResourceID(1), DefaultUnmarshaler<Payload>);
  ASSERT_FALSE(notValue);
  EXPECT_TRUE(kxerr::Is(notValue.error(), ErrPermanent));
}

TEST(TypedMetadataTest, TheUsageLockHoldsARootIDExactly) {
  MemoryTx tx;
  const ResourceID target(0x10);
  // The shift binds tighter than the "or", giving 2^63 + 42 = 9223372036854775850. That is beyond
  // a signed 64-bit integer, and a double would round it to 2^63, so a detour through either would
  // show in the stored text.
  const ResourceID holder(uint64_t{1} << 63 | 0x2A);
  const std::string key = "locks/used-by";

  auto first = LockResourceUsage(tx, target, key, holder);
  ASSERT_TRUE(first) << first.error().Text();
  // True means that this call took the lock; the holder is stored as a decimal number.
  EXPECT_TRUE(*first);
  EXPECT_EQ(*tx.ResourceKeyValueGet(target, key), "9223372036854775850");

  auto again = LockResourceUsage(tx, target, key, holder);
  ASSERT_TRUE(again) << again.error().Text();
  // Taking the lock again for the same holder succeeds with false and writes nothing, so the
  // counter stays at 1.
  EXPECT_FALSE(*again);
  EXPECT_EQ(tx.writes, 1);

  auto other = LockResourceUsage(tx, target, key, ResourceID(0x7));
  ASSERT_FALSE(other);
  const kxerr::Error otherErr = other.error();
  // A different holder gets an error, not false, so a caller can tell a conflict from a lock it
  // already has.
  EXPECT_TRUE(kxerr::Is(otherErr, ErrAlreadyLocked));
  EXPECT_TRUE(kxerr::Is(otherErr, ErrPermanent));
  // The top bit of the holder shows as "RG:" and is left out of the digits, which leaves 0x2A.
  EXPECT_EQ(otherErr.Text(), R"(resource "NG:0x10" already is locked by "RG:0x2A")");

  // Replaces the valid holder with text that does not parse. The helper must report it and not
  // treat the lock as free, hence the unchanged count below.
  tx.SetRaw(target, key, "not a number");
  auto broken = LockResourceUsage(tx, target, key, holder);
  ASSERT_FALSE(broken);
  const kxerr::Error brokenErr = broken.error();
  EXPECT_TRUE(kxerr::Is(brokenErr, ErrPermanent));
  EXPECT_EQ(std::string(brokenErr.Text()).rfind(R"(failed to read lock "locks/used-by" value from "NG:0x10": )", 0), 0u)
      << brokenErr.Text();
  EXPECT_EQ(tx.writes, 1);

  // A free lock taken by 0 writes nothing.
  auto zero = LockResourceUsage(tx, ResourceID(0x11), key, ResourceID());
  ASSERT_TRUE(zero) << zero.error().Text();
  // False although nobody holds the lock, so false alone does not prove that the holder has it.
  EXPECT_FALSE(*zero);
  EXPECT_EQ(tx.writes, 1);
}

TEST(TypedMetadataTest, OptionalMetadataTellsMissingFromBroken) {
  MemoryTx tx;
  const ResourceID id(0x20);
  auto v = GetMetadataOptional(tx, id, "k", DefaultUnmarshaler<Payload>);
  ASSERT_TRUE(v) << v.error().Text();
  // Two layers: the result succeeded, and the optional inside it is empty because the key is
  // missing.
  EXPECT_FALSE(v->has_value());

  // The same missing key is an error for the variant that requires a value.
  auto mv = GetMetadata(tx, id, "k", DefaultUnmarshaler<Payload>);
  ASSERT_FALSE(mv);
  const kxerr::Error mErr = mv.error();
  EXPECT_TRUE(kxerr::Is(mErr, ErrMetadataDoesNotExist));
  EXPECT_EQ(std::string(mErr.Text()).rfind(R"(failed to get "k" metadata from resource "NG:0x20": )", 0), 0u);

  // The key now exists but its bytes are not JSON, which the optional variant must not pass off as
  // missing.
  tx.SetRaw(id, "k", "plain text");
  auto bv = GetMetadataOptional(tx, id, "k", DefaultUnmarshaler<Payload>);
  ASSERT_FALSE(bv);
  const kxerr::Error bErr = bv.error();
  EXPECT_TRUE(kxerr::Is(bErr, ErrPermanent));
  EXPECT_EQ(std::string(bErr.Text()).rfind(R"(failed to deserialize metadata "k" of resource "NG:0x20" as JSON: )", 0),
            0u);

  // An error converts to true when set, so ASSERT_FALSE means success here. The write replaces the
  // broken text, and the read after it proves the round trip.
  ASSERT_FALSE(SetMetadata(tx, id, "k", DefaultMarshaler(Payload{"p"})));
  auto gv = GetMetadataOptional(tx, id, "k", DefaultUnmarshaler<Payload>);
  ASSERT_TRUE(gv) << gv.error().Text();
  ASSERT_TRUE(gv->has_value());
  EXPECT_EQ((*gv)->name, "p");

  kxerr::Error failing = SetMetadata(tx, id, "k", [] { return kx::Result<std::string>(kx::Err(kxerr::New("no"))); });
  EXPECT_EQ(failing.Text(), R"(failed to serialize metadata for resource "NG:0x20": no)");
  EXPECT_TRUE(kxerr::Is(failing, ErrPermanent));
  // The one write is the successful SetMetadata; the failing marshaler stopped the second call
  // before it reached the store.
  EXPECT_EQ(tx.writes, 1);
}

}  // namespace
}  // namespace orvane::qxapi
