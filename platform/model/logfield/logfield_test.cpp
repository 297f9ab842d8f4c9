/*
 * Checks the exact JSON text that log fields and sections produce. Each test passes its fields
 * through a real logger and JSON encoder into a memory buffer, then compares what is left after
 * the message. Key names, number formats and field order are therefore all part of what is
 * checked.
 */
#include "platform/model/logfield/logfield.h"

#include <gtest/gtest.h>

#include <map>

#include "util/kxlog/core.h"

namespace orvane::model::logfield {
namespace {

// The fields of one record as the JSON encoder writes them, between the
// message and the end of the record.
class LogFieldTest : public ::testing::Test {
 protected:
  std::string Fields(const std::vector<kxlog::Field>& fields) {
    auto sink = std::make_shared<kxlog::BufferSink>();
    kxlog::EncoderConfig cfg;
    cfg.message_key = "msg";
    kxlog::Logger logger(kxlog::NewCore(kxlog::NewJSONEncoder(cfg), sink, kxlog::Level::kDebug));
    logger.Log(kxlog::Level::kInfo, "m", fields);
    std::string line = sink->Lines().at(0);
    std::string head = "{\"msg\":\"m\"";
    EXPECT_EQ(line.rfind(head, 0), 0u) << line;
    // Cuts the head and the closing brace, then the leading comma. With one field n = 2 the line
    // is {"msg":"m","n":2}, 17 characters; the head takes 10, so 17 - 10 - 1 = 6 characters stay,
    // and dropping the comma gives "n":2. A record without fields leaves nothing, hence the empty
    // check before substr(1).
    std::string rest = line.substr(head.size(), line.size() - head.size() - 1);
    return rest.empty() ? rest : rest.substr(1);
  }
};

TEST_F(LogFieldTest, FixedKeysAndForms) {
  model::AlternativeID::Array zero{};
  // The two resource identifiers differ in their top bit: 0x1F prints as NG:0x1F, while
  // 0x80000000000000AA prints as RG:0xAA, without that bit in the number.
  struct Case {
    kxlog::Field field;
    std::string want;
  } cases[] = {
      {ResourceID(model::ResourceID(0x1F)), R"("resourceID":"NG:0x1F")"},
      {ErrorID(model::ResourceID(0x80000000000000AAULL)), R"("errorID":"RG:0xAA")"},
      {FieldID(model::FieldID("in", model::ResourceID(2))), R"("fieldID":"NG:0x2/in")"},
      {AlternativeID(model::AlternativeID(zero)), R"("fieldAID":"NotSet")"},
      {TxID(uint64_t{255}), R"("txID":"0xFF")"},
      {ControllerID(16), R"("controllerID":"0x10")"},
      {FilterName("f1"), R"("flterName":"f1")"},
      {TxEventID(model::TxEventId{26, 0}), R"("eventID":"0x1A:0x0")"},
      {FieldType(model::FieldTypeOutput), R"("fieldType":"Output")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Fields({c.field}), c.want);
  }
  // Named variables, because Hexs and KHexs refer to the collections until the record is written.
  std::vector<uint64_t> txs = {1, 26};
  std::map<uint64_t, int> byTx = {{3, 0}};
  EXPECT_EQ(Fields({Hexs("txs", txs), KHexs("keys", byTx)}), R"("txs":["0x1","0x1A"],"keys":["0x3"])");
}

TEST_F(LogFieldTest, SectionsAsObjectsAndArrays) {
  auto empty = NewSection();
  EXPECT_EQ(Fields({kxlog::Object("o", empty), kxlog::Array("a", empty)}), R"("o":{},"a":[])");

  auto root = NewSection();
  root->AddBoolOptional("no", false);
  EXPECT_EQ(root->Len(), 0);
  root->AddBoolOptional("yes", true);
  auto child = root->NewSection("child");
  root->AddInt("n", 2);
  // Filled after it was added: still written with the parent.
  child->AddString("late", "x");
  EXPECT_EQ(Fields({kxlog::Object("changesSummary", root)}),
            R"("changesSummary":{"yes":true,"child":{"late":"x"},"n":2})");

  auto items = NewSection();
  for (int i = 0; i < 3; ++i) {
    auto item = NewSection();
    item->AddInt("i", i);
    item->AddString("s", "v");
    items->AddArrayItem(item);
  }
  // A keyed field in an array section becomes an object of its own, after the inline ones.
  items->AddInt("named", 7);
  EXPECT_EQ(Fields({kxlog::Array("list", items)}),
            R"("list":[{"i":0,"s":"v"},{"i":1,"s":"v"},{"i":2,"s":"v"},{"named":7}])");
}

}  // namespace
}  // namespace orvane::model::logfield
