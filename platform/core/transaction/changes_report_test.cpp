#include "platform/core/transaction/changes_report.h"

#include <gtest/gtest.h>

#include "platform/core/transaction/test_support.h"
#include "platform/core/transaction/tx.h"

namespace orvane::core::transaction {
namespace {

class ChangesReportTest : public testing::EngineTest {
 protected:
  // The report as the JSON encoder writes it.
  static std::string JSON(const kxlog::Field& f) {
    auto sink = std::make_shared<kxlog::BufferSink>();
    kxlog::EncoderConfig cfg;
    cfg.message_key = "msg";
    kxlog::Logger logger(kxlog::NewCore(kxlog::NewJSONEncoder(cfg), sink, kxlog::Level::kDebug));
    logger.Info("m", f);
    std::string line = sink->Lines().at(0);
    return line.substr(std::string(R"({"msg":"m")").size());
  }
};

TEST_F(ChangesReportTest, OneResourceWithOneField) {
  auto tx = Open();
  auto rid = tx->CreateRoot(model::ResourceType{"blob", "1"});
  ASSERT_TRUE(rid.has_value()) << rid.error().Text();
  auto err = tx->CreateField(rid->Field("d"), model::FieldTypeDynamic);
  ASSERT_FALSE(err) << err.Text();
  ReportParts parts;
  parts.handled = {model::TxEventId{7, 2}};
  EXPECT_EQ(JSON(changesLogReport(*tx, parts)),
            R"(,"changesSummary":{"ResourceChanges":{"RG:0x1":{"resourceKind":"Root","resourceType":"blob:1",)"
            R"("resourceID":"RG:0x1","resourceStatus":"Original","created":true,"IDsChanged":true,)"
            R"("markedAsOriginal":true,"inputsLocked":true,"outputsLocked":true,"allOutputsSet":true,)"
            R"("dynamicChanged":true}},"FieldChanges":{"RG:0x1/d":{"fieldID":"RG:0x1/d","created":true}},)"
            R"("EventsHandled":["0x7:0x2"],"AffectedInstances":{"resources":["RG:0x1"],"fields":["RG:0x1/d"]}}})");
  tx->Discard();
}

TEST_F(ChangesReportTest, NothingIsBuiltUnlessSomeoneReadsIt) {
  factory_ = std::make_unique<Factory>(*db_, settings_, kxlog::Nop(), std::make_shared<InternalIDGenerator>());
  auto tx = Open();
  ASSERT_TRUE(tx->CreateRoot(model::ResourceType{"blob", "1"}).has_value());
  EXPECT_EQ(JSON(changesLogReport(*tx, {})), "}");
  tx->Discard();

  // Extended info logs build it at any level, with the modules' sections first.
  settings_.SetExtendedInfoLogs(true);
  factory_ = std::make_unique<Factory>(*db_, settings_, kxlog::Nop(), std::make_shared<InternalIDGenerator>());
  auto ext = Open();
  ReportParts parts;
  parts.modules.push_back([](model::logfield::Section& s) { s.AddString("FromModule", "x"); });
  EXPECT_EQ(JSON(changesLogReport(*ext, parts)), R"(,"changesSummary":{"FromModule":"x"}})");
  ext->Discard();
}

// The report that the record "Transaction commit" carried.
std::string CommitReport(const kxlog::Capture& capture) {
  auto recs = capture.WithMessage("Transaction commit");
  if (recs.size() != 1) return "records: " + std::to_string(recs.size());
  auto text = recs[0].Text("changesSummary");
  return text ? *text : "no report";
}

TEST_F(ChangesReportTest, CommitLogsTheReportOfOneResourceWithOneField) {
  settings_.SetCollectStatistics(true);
  MakeFactory();
  auto tx = Open();
  auto rid = tx->CreateRoot(model::ResourceType{"blob", "1"});
  ASSERT_TRUE(rid.has_value()) << rid.error().Text();
  ASSERT_FALSE(tx->CreateField(rid->Field("d"), model::FieldTypeGenericOTW));
  capture_->TakeAll();
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(CommitReport(*capture_),
            R"({"ResourceChanges":{"RG:0x1":{"resourceKind":"Root","resourceType":"blob:1",)"
            R"("resourceID":"RG:0x1","resourceStatus":"Original","created":true,"IDsChanged":true,)"
            R"("markedAsOriginal":true,"inputsLocked":true,"outputsLocked":true,"allOutputsSet":true}},)"
            R"("FieldChanges":{"RG:0x1/d":{"fieldID":"RG:0x1/d","created":true}},)"
            R"("EventsGenerated":{"ResourceStateChanged":)"
            R"({"0x1:0x0":"ResourceStateChanged|RG:0x1[BlockSendResourceReady:all]"}},)"
            R"("AffectedInstances":{"resources":["RG:0x1"],"fields":["RG:0x1/d"]},)"
            // Two lookups in memory, the new field's miss in storage, three
            // records written: the state, its type index, the field.
            R"("Statistics":{"weight":42,"resourceReads":2,"fieldReads":1,"dbReadCount":1,)"
            R"("dbReadBytes":0,"dbWriteCount":3,"dbWriteBytes":243,"mostReferenced":{"ID":0,"refCount":0}}})");
  tx->Discard();

  // A change of stored copies shows their difference.
  auto next = Open();
  ASSERT_FALSE(next->TouchResource(*rid));
  ASSERT_FALSE(next->SetCachePeriod(rid->Field("d"), std::chrono::seconds(2)));
  capture_->TakeAll();
  ASSERT_FALSE(next->Commit());
  EXPECT_EQ(CommitReport(*capture_),
            R"({"ResourceChanges":{"RG:0x1":{"resourceKind":"Root","resourceType":"blob:1",)"
            R"("resourceID":"RG:0x1","resourceStatus":"Original",)"
            R"("diff":"-.resourceStateBody.numberOfTouches: 1\n+.resourceStateBody.numberOfTouches: 2"}},)"
            R"("FieldChanges":{"RG:0x1/d":{"fieldID":"RG:0x1/d","cachePeriod":2,)"
            R"("diff":"-.cachePeriod: 0s\n+.cachePeriod: 2s"}},)"
            R"("AffectedInstances":{"resources":["RG:0x1"],"fields":["RG:0x1/d"]},)"
            R"("Statistics":{"weight":41,"resourceReads":2,"fieldReads":1,"dbReadCount":2,)"
            R"("dbReadBytes":203,"dbWriteCount":2,"dbWriteBytes":226,"mostReferenced":{"ID":0,"refCount":0}}})");
  next->Discard();
}

}  // namespace
}  // namespace orvane::core::transaction
