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

}  // namespace
}  // namespace orvane::core::transaction
