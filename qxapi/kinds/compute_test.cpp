/*
 * Checks the compute limits record and the quota, request and allocation resources that carry it.
 * The ComputeLimitsTest and ComputeTypesTest cases work on records and type names held in memory.
 * The ComputeServerTest cases build resources in a transaction, turn local ids into persistent
 * ones, and read the result back through the getters. A getter is called first without a view,
 * then with the view it returned, so both ways of supplying the resource are covered. Those tests
 * end by discarding their transaction, so a case must create the quotas and requests it needs.
 */
#include "qxapi/kinds/compute.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/helpers.h"
#include "qxapi/kinds/kinds_test_fixture.h"
#include "qxapi/qxapi/readers.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::kinds {
namespace {

using qxapi::ResourceID;

TEST(ComputeLimitsTest, MemoryIsReadAsASizeTextOnly) {
  struct Case {
    std::string name;
    std::string json;
    int64_t want;
    bool fails;
  };
  // Units are decimal unless written with an "i": 20MB is 20 * 1000000, while 512mib is 512 *
  // 1048576 = 536870912. Parts add up, so 1KB500B is 1000 + 500 = 1500. A bare JSON number fails
  // even though the text "1536" without a unit is accepted.
  const std::vector<Case> cases = {
      {"plain bytes", R"({"memory":"1536"})", 1536, false},
      {"power-of-two units in lower case", R"({"memory":"512mib"})", 536870912, false},
      {"metric units", R"({"memory":"20MB"})", 20000000, false},
      {"parts", R"({"memory":"1KB500B"})", 1500, false},
      {"a JSON number is refused", R"({"memory":1024})", 0, true},
      {"an unknown unit", R"({"memory":"3XB"})", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limits = qxapi::DefaultUnmarshaler<ComputeLimitsInfo>(c.json);
    // The error text is printed when a case that should decode does not; a case that decodes
    // unexpectedly has no error to print.
    EXPECT_EQ(!limits, c.fails) << (limits ? "" : limits.error().Text());
    // The value may be looked at only when decoding gave one, otherwise a mismatch reported above
    // would be followed by a read of an empty result.
    if (!c.fails && limits) {
      EXPECT_EQ(limits->RAM.Int64(), c.want);
    }
  }
}

TEST(ComputeLimitsTest, OnlyTheKeysThatAreSetAreWritten) {
  ComputeLimitsInfo limits;
  limits.CPU = 2;
  limits.RAM = kxjson::SizeUnit(1073741824);
  // The size is written as a sum of decimal parts, largest first: 1000000000 + 73000000 + 741000 +
  // 824 = 1073741824. No digit is lost, so the text can be read back exactly.
  EXPECT_EQ(marshalJSON(limits).value(), R"({"cpuCores":2,"memory":"1GB73MB741KB824B"})");
  EXPECT_EQ(marshalJSON(ComputeLimitsInfo{}).value(), "{}");
  // The round trip ties the writer to the reader: the multi-part text must decode to the same
  // number, and the keys left out must decode to the same unset fields.
  auto back = qxapi::DefaultUnmarshaler<ComputeLimitsInfo>(marshalJSON(limits).value());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, limits);
}

TEST(ComputeLimitsTest, ToMapDividesTheMemoryWithTheRemainderDropped) {
  struct Case {
    std::string name;
    int64_t ram;
    int64_t memory_bytes;
    std::string want;
  };
  // Each unit is an integer division of the same byte count. For 1536 bytes, kb is 1536 / 1000 = 1
  // and kib is 1536 / 1024 = 1, with everything larger 0. For 536870912 bytes, mb is 536 but mib
  // is exactly 512. The middle case sets MemoryBytes to 999999 and expects the output of the first
  // case, so memory_bytes comes from RAM.
  const std::vector<Case> cases = {
      {"1536 bytes", 1536, 0,
       R"({"cpu":4,"ram":{"bytes":1536,"b":1536,"kb":1,"mb":0,"gb":0,"kib":1,"mib":0,"gib":0},)"
       R"("memory_bytes":1536,"memory_b":1536,"memory_kb":1,"memory_mb":0,"memory_gb":0,)"
       R"("memory_kib":1,"memory_mib":0,"memory_gib":0})"},
      {"memoryBytes changes nothing", 1536, 999999,
       R"({"cpu":4,"ram":{"bytes":1536,"b":1536,"kb":1,"mb":0,"gb":0,"kib":1,"mib":0,"gib":0},)"
       R"("memory_bytes":1536,"memory_b":1536,"memory_kb":1,"memory_mb":0,"memory_gb":0,)"
       R"("memory_kib":1,"memory_mib":0,"memory_gib":0})"},
      {"512 MiB", 536870912, 0,
       R"({"cpu":4,"ram":{"bytes":536870912,"b":536870912,"kb":536870,"mb":536,"gb":0,)"
       R"("kib":524288,"mib":512,"gib":0},"memory_bytes":536870912,"memory_b":536870912,)"
       R"("memory_kb":536870,"memory_mb":536,"memory_gb":0,"memory_kib":524288,"memory_mib":512,)"
       R"("memory_gib":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComputeLimitsInfo limits;
    limits.CPU = 4;
    limits.RAM = kxjson::SizeUnit(c.ram);
    limits.MemoryBytes = c.memory_bytes;
    auto m = ToMap(&limits);
    ASSERT_TRUE(m.has_value());
    // Comparing the dumped text fixes the order of the keys as well as their values.
    EXPECT_EQ(m->dump(), c.want);
    // Ten top-level keys: cpu, ram and the eight that start with memory_.
    EXPECT_EQ(m->size(), 10U);
  }
  // A null record gives no map, not a map of zeros.
  EXPECT_FALSE(ToMap(nullptr).has_value());
}

TEST(ComputeLimitsTest, AllocationAccessorsPreferTheirOwnFields) {
  // The two memory values differ on purpose, so each expectation shows which field was read:
  // memoryBytes gives 1000 and memory gives 2000. The queueName key is present but empty, which
  // must count as unset and fall back to queue.
  auto data = qxapi::DefaultUnmarshaler<ComputeLimitsInfo>(
      R"({"memoryBytes":1000,"memory":"2KB","queue":"heavy","queueName":""})");
  ASSERT_TRUE(data) << data.error().Text();
  const ComputeAllocationV1 compute{{ResourceID(), *data}};
  const StorageSpaceAllocationV1 space{{ResourceID(), *data}};
  EXPECT_EQ(compute.Memory(), 1000);
  EXPECT_EQ(space.Memory(), 2000);
  EXPECT_EQ(compute.QueueName(), "heavy");
  EXPECT_EQ(space.QueueName(), "heavy");
  // Now both queue names are set and differ. The allocation takes "light" from queueName, where
  // before it fell back to "heavy".
  data->QueueName = "light";
  const ComputeAllocationV1 named{{ResourceID(), *data}};
  const QuotaV1 quota{ResourceID(), *data};
  EXPECT_EQ(named.QueueName(), "light");
  EXPECT_EQ(quota.QueueName(), "heavy");  // a quota reads "queue" only
  EXPECT_EQ(quota.Memory(), 2000);
}

TEST(ComputeTypesTest, TypesCarryTheRunnerOrStorage) {
  EXPECT_EQ(ComputeRequestV1Type("batch").String(), "ComputeRequest/batch:1");
  EXPECT_EQ(ComputeAllocationV1Type("batch").String(), "ComputeAllocation/batch:1");
  EXPECT_EQ(StorageSpaceRequestV1Type("s3").String(), "StorageSpaceRequest/s3:1");
  // An empty storage drops the slash together with the name, so the type is not
  // "StorageSpaceRequest/:1".
  EXPECT_EQ(StorageSpaceRequestV1Type("").String(), "StorageSpaceRequest:1");
  EXPECT_EQ(StorageSpaceAllocationV1Type("s3").String(), "StorageSpaceAllocation/s3:1");
  const qxapi::ResourceSchema s = StorageSpaceRequestV1Schema("");
  EXPECT_EQ(s.Type.String(), "StorageSpaceRequest:1");
  ASSERT_EQ(s.Fields.size(), 2U);
  EXPECT_EQ(s.Fields[0], (qxapi::FieldSchema{"request", qxapi::FieldTypeInput}));
  EXPECT_EQ(s.Fields[1], (qxapi::FieldSchema{"allocation", qxapi::FieldTypeOutput}));
  // Compute and storage requests share one layout, an input for the quota and an output for the
  // allocation, so a change to one schema alone fails here.
  EXPECT_EQ(ComputeRequestV1Schema("executor").Fields, s.Fields);
}

class ComputeServerTest : public testing::KindsFixture {
 protected:
  // A runner or storage name is part of the type name, so each variant that the tests create as a
  // request needs its own entry, including the storage request without a storage.
  std::vector<qxapi::ResourceSchema> Schemas() const override {
    return {ComputeRequestV1Schema("executor"), StorageSpaceRequestV1Schema(""),
            StorageSpaceRequestV1Schema("s3")};
  }

  // Creates a quota from raw JSON, so that a test controls the exact text the getters must decode.
  // A failed creation is recorded as a test failure and gives the empty id.
  ResourceID Quota(qxapi::Tx& tx, const std::string& data) {
    auto id = tx.ToPersistentID(tx.CreateValue(QuotaV1Type, {.Data = data}));
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    return id.value_or(ResourceID());
  }
};

TEST_F(ComputeServerTest, RequestsReadTheirQuota) {
  auto tx = NewTx();
  const ResourceID quota = Quota(*tx, R"({"queue":"heavy","user":"ann","cpuCores":3,"memory":"2GB"})");
  const ResourceID local = tx->CreateEphemeral(ComputeRequestV1Type("executor"), {});
  // The link is made while the request is known by its local id. The persistent id taken
  // afterwards is the one the getter and the expectations use.
  tx->SetFieldToResource(local.FieldID("request"), quota);
  const ResourceID id = tx->ToPersistentID(local).value();

  // Without a view the getter reads the request, follows its "request" field to the quota and
  // decodes that, so one call fills both the ids and the limits.
  auto got = GetComputeRequestV1(*tx, "executor", id, std::nullopt);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const ComputeRequestV1& req = got->record;
  const std::optional<qxapi::StructuralResource>& r = got->view;
  EXPECT_EQ(req.ID(), id);
  EXPECT_EQ(req.quota_id, quota);
  EXPECT_EQ(req.quota.QueueName(), "heavy");
  EXPECT_EQ(req.quota.UserName(), "ann");
  EXPECT_EQ(req.quota.CPU(), 3);
  EXPECT_EQ(req.quota.Memory(), 2000000000);
  ASSERT_TRUE(r.has_value());
  // The resource read is handed back and read no more.
  auto again = GetComputeRequestV1(*tx, "executor", id, r);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->record.quota.CPU(), 3);

  // A view passed in does not skip the type check: the executor request asked for as "batch" is
  // refused, permanently, with both type names in the message.
  auto wrong = GetComputeRequestV1(*tx, "batch", id, r);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(kxerr::Is(wrong.error(), qxapi::ErrPermanent));
  EXPECT_EQ(wrong.error().Text(), "failed to get \"ComputeRequest/batch:1\" " + kxfmt::Quote(id.String()) +
                              ": resource " + kxfmt::Quote(id.String()) +
                              " has wrong resource type \"ComputeRequest/executor:1\" "
                              "(\"ComputeRequest/batch:1\" expected)");
  tx->Discard();
}

TEST_F(ComputeServerTest, StorageSpaceRequestsWithAndWithoutAStorage) {
  auto tx = NewTx();
  const ResourceID quota = Quota(*tx, R"({"memory":"1KiB"})");
  for (std::string storage : {"", "s3"}) {
    SCOPED_TRACE(storage);
    auto made = CreateStorageSpaceRequestV1(*tx, storage, quota.Ref());
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    // The record returned by the creator does not carry the quota id, although a quota was given.
    // The read below is what fills it in.
    EXPECT_TRUE(made->quota_id.IsEmpty());
    auto got = GetStorageSpaceRequestV1(*tx, storage, made->ID(), std::nullopt);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    const StorageSpaceRequestV1& req = got->record;
    EXPECT_EQ(req.quota_id, quota);
    EXPECT_EQ(req.quota.Memory(), 1024);
    EXPECT_EQ(req.RequestFieldID(), made->ID().FieldID("request"));
    // Asking under the other storage name must fail in both directions: a request without a
    // storage is not an "s3" request, nor the reverse.
    const std::string other = storage.empty() ? "s3" : "";
    auto wrong = GetStorageSpaceRequestV1(*tx, other, made->ID(), got->view);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(kxerr::Is(wrong.error(), qxapi::ErrWrongResourceType)) << wrong.error().Text();
  }

  // A quota is required: leaving it out fails the creation itself, and the message names the type
  // that was to be created.
  auto none = CreateStorageSpaceRequestV1(*tx, "s3", std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(),
            "failed to create resource \"StorageSpaceRequest/s3:1\": quota was not saved to "
            "Orvane Backend before being used as input of \"StorageSpaceRequest/s3:1\"");
  tx->Discard();
}

TEST_F(ComputeServerTest, ARequestWithoutQuotaOrWithAForeignOne) {
  auto tx = NewTx();
  // A JSON value that exists but has another type than a quota, to be linked where a quota
  // belongs.
  const ResourceID notQuota = tx->ToPersistentID(tx->CreateValue(JsonV1Type, {.Data = "{}"})).value();
  const ResourceID unset =
      tx->ToPersistentID(tx->CreateEphemeral(ComputeRequestV1Type("executor"), {})).value();
  const ResourceID foreign = tx->ToPersistentID(tx->CreateEphemeral(ComputeRequestV1Type("executor"), {})).value();
  tx->SetFieldToResource(foreign.FieldID("request"), notQuota);

  auto a = GetComputeRequestV1(*tx, "executor", unset, std::nullopt);
  ASSERT_FALSE(a.has_value());
  const kxerr::Error& empty = a.error();
  // The request itself is found and has the right type, so the error must come from its "request"
  // field, which nothing has filled.
  EXPECT_TRUE(kxerr::Is(empty, qxapi::ErrFieldIsEmpty)) << empty.Text();
  EXPECT_TRUE(std::string(empty.Text()).ends_with(": field \"request\" is empty")) << empty.Text();
  auto b = GetComputeRequestV1(*tx, "executor", foreign, std::nullopt);
  ASSERT_FALSE(b.has_value());
  const kxerr::Error& wrong = b.error();
  EXPECT_TRUE(kxerr::Is(wrong, qxapi::ErrWrongResourceType)) << wrong.Text();
  // Both the request and the value it points at have ids, and the message must name the second,
  // since that is the one with the wrong type.
  EXPECT_NE(std::string(wrong.Text()).find(kxfmt::Quote(notQuota.String())), std::string::npos)
      << "the quota the request names is the one refused: " << wrong.Text();
  tx->Discard();
}

TEST_F(ComputeServerTest, AllocationsAreReadBackPerRunnerAndStorage) {
  auto tx = NewTx();
  ComputeLimitsInfo granted;
  granted.QueueName = "fast";
  granted.CPU = 2;
  // RAM and MemoryBytes are set to different numbers, 3000 and 4096, so that the two kinds of
  // allocation can be told apart by the memory they report.
  granted.RAM = kxjson::SizeUnit(3000);
  granted.MemoryBytes = 4096;
  auto alloc = CreateComputeAllocationV1(*tx, "batch", granted);
  ASSERT_TRUE(alloc.has_value()) << alloc.error().Text();
  EXPECT_FALSE(alloc->ID().IsEmpty());
  auto got = GetComputeAllocationV1(*tx, "batch", alloc->ID(), std::nullopt);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->record.data, granted);
  EXPECT_EQ(got->record.Memory(), 4096);
  // The allocation was made for "batch", so reading it for "executor" fails on the type even with
  // its view at hand.
  auto no = GetComputeAllocationV1(*tx, "executor", alloc->ID(), got->view);
  ASSERT_FALSE(no.has_value());
  const kxerr::Error& wrong = no.error();
  EXPECT_TRUE(kxerr::Is(wrong, qxapi::ErrWrongResourceType)) << wrong.Text();
  EXPECT_TRUE(std::string(wrong.Text()).starts_with("failed to get \"ComputeAllocation/executor:1\" "))
      << wrong.Text();

  auto space = CreateStorageSpaceAllocationV1(*tx, "s3", granted);
  ASSERT_TRUE(space.has_value()) << space.error().Text();
  auto sgot = GetStorageSpaceAllocationV1(*tx, "s3", space->ID(), std::nullopt);
  ASSERT_TRUE(sgot.has_value()) << sgot.error().Text();
  // The same limits stored as a storage allocation report RAM, 3000, where the compute allocation
  // reported MemoryBytes, 4096.
  EXPECT_EQ(sgot->record.Memory(), 3000);
  const std::optional<qxapi::StructuralResource>& sr = sgot->view;
  ASSERT_TRUE(sr.has_value());
  EXPECT_EQ(sr->Type().String(), "StorageSpaceAllocation/s3:1");
  tx->Discard();
}

}  // namespace
}  // namespace orvane::kinds
