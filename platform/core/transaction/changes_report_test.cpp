/*
 * Checks the commit report by the exact text of its JSON, either built from an open transaction
 * through changesLogReport or taken from the "Transaction commit" record that Commit logs. The
 * first way needs a record to encode the field into; the second needs the captured records emptied
 * before Commit, so that one matching record remains. Small reports are compared whole; larger
 * ones, whose entries come in no defined order, are first cut up by Items and then compared as
 * maps and sets. Settings are changed before the factory that opens the transactions is made.
 */
#include "platform/core/transaction/changes_report.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/transaction/test_support.h"
#include "platform/core/transaction/tx.h"
#include "platform/model/logfield/logfield.h"
#include "util/kxjson/canonical.h"

namespace orvane::core::transaction {
namespace {

class ChangesReportTest : public testing::EngineTest {
 protected:
  // The report as the JSON encoder writes it.
  static std::string JSON(const kxlog::Field& f) {
    // The field is logged through a real encoder configured with just a message key, and the 10
    // characters {"msg":"m" are cut off. What is left starts with the comma before the field and
    // ends with the record's closing brace, so a skipped field gives a lone }.
    auto sink = std::make_shared<kxlog::BufferSink>();
    kxlog::EncoderConfig cfg;
    cfg.message_key = "msg";
    kxlog::Logger logger(kxlog::NewCore(kxlog::NewJSONEncoder(cfg), sink, kxlog::Level::kDebug));
    logger.Info("m", f);
    std::string line = sink->Lines().at(0);
    return line.substr(std::string(R"({"msg":"m")").size());
  }
};

// The report that the record "Transaction commit" carried.
std::string CommitReport(const kxlog::Capture& capture) {
  auto recs = capture.WithMessage("Transaction commit");
  // A wrong number of records, or a record without the field, comes back as a readable text
  // instead of failing here, so the caller's comparison shows the cause.
  if (recs.size() != 1) return "records: " + std::to_string(recs.size());
  auto text = recs[0].Text("changesSummary");
  return text ? *text : "no report";
}

// The items of a JSON object or array text, in order: the key (empty in an
// array) and the raw text of the value. Enough JSON for the report, whose keys
// hold no escapes.
std::vector<std::pair<std::string, std::string>> Items(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  // Takes the position of an opening quote and returns the one after the closing quote. A
  // backslash skips the character after it, so an escaped quote inside a diff or data text does
  // not end the string.
  auto pastString = [&](size_t j) {
    for (++j; text[j] != '"'; ++j) {
      if (text[j] == '\\') ++j;
    }
    return j + 1;
  };
  const bool object = text.front() == '{';
  size_t i = 1;
  while (i < text.size() - 1) {
    std::string key;
    if (object) {
      // In {"a":1} the key's quote is at 1 and pastString gives 4, so the key is the one character
      // at 2; skipping the colon puts i at 5, and the value ends before 6, the closing brace.
      size_t end = pastString(i);
      key = text.substr(i + 1, end - i - 2);
      i = end + 1;
    }
    size_t j = i;
    // An item ends at a comma or the outer closing bracket, but just at depth 0; nested objects
    // are run through. Strings are jumped over whole, since event texts hold brackets and commas
    // of their own.
    for (int depth = 0; depth > 0 || (text[j] != ',' && j < text.size() - 1);) {
      if (text[j] == '"') {
        j = pastString(j);
        continue;
      }
      if (text[j] == '{' || text[j] == '[') ++depth;
      if (text[j] == '}' || text[j] == ']') --depth;
      ++j;
    }
    out.emplace_back(std::move(key), std::string(text.substr(i, j - i)));
    i = j + 1;
  }
  return out;
}

// A repeated key fails the test and the first value is kept. Field entries with a changed value
// repeat valueChanged, so those have to be compared as raw text or read with Items.
std::map<std::string, std::string> AsMap(std::string_view text) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : Items(text)) EXPECT_TRUE(out.emplace(k, v).second) << "repeated " << k;
  return out;
}

std::multiset<std::string> AsSet(std::string_view array) {
  std::multiset<std::string> out;
  for (auto& item : Items(array)) out.insert(item.second);
  return out;
}

TEST_F(ChangesReportTest, OneResourceWithOneField) {
  auto tx = Open();
  auto rid = tx->CreateRoot(model::ResourceType{"blob", "1"});
  ASSERT_TRUE(rid.has_value()) << rid.error().Text();
  auto err = tx->CreateField(rid->Field("d"), model::FieldTypeDynamic);
  ASSERT_FALSE(err) << err.Text();
  // The report is read from the open transaction, before any commit: no generated events are
  // expected, statistics are off, and the handled event 7, 2 appears as 0x7:0x2.
  ReportParts parts;
  parts.handled = {model::TxEventId{7, 2}};
  EXPECT_EQ(
      JSON(changesLogReport(*tx, parts)),
      R"(,"changesSummary":{"ResourceChanges":{"RG:0x1":{"resourceKind":"Root","resourceType":"blob:1",)"
      R"("resourceID":"RG:0x1","resourceStatus":"Original","created":true,"IDsChanged":true,)"
      R"("markedAsOriginal":true,"inputsLocked":true,"outputsLocked":true,"allOutputsSet":true,)"
      R"("dynamicChanged":true}},"FieldChanges":{"RG:0x1/d":{"fieldID":"RG:0x1/d","created":true}},)"
      R"("EventsHandled":["0x7:0x2"],"AffectedInstances":{"resources":["RG:0x1"],"fields":["RG:0x1/d"]}}})");
  tx->Discard();
}

TEST_F(ChangesReportTest, NothingIsBuiltUnlessSomeoneReadsIt) {
  // A factory whose logger writes nothing takes away the debug reason for the report, which leaves
  // extendedInfoLogs as the switch under test.
  factory_ = std::make_unique<Factory>(*db_, settings_, kxlog::Nop(),
                                       std::make_shared<InternalIDGenerator>());
  auto tx = Open();
  ASSERT_TRUE(tx->CreateRoot(model::ResourceType{"blob", "1"}).has_value());
  EXPECT_EQ(JSON(changesLogReport(*tx, {})), "}");
  tx->Discard();

  // Extended info logs build it at any level, with the modules' sections first.
  settings_.SetExtendedInfoLogs(true);
  factory_ = std::make_unique<Factory>(*db_, settings_, kxlog::Nop(),
                                       std::make_shared<InternalIDGenerator>());
  auto ext = Open();
  ReportParts parts;
  // The transaction is empty, so the module's entry stands alone: the sections for resources,
  // fields and affected instances were opened without entries and do not appear.
  parts.modules.push_back([](model::logfield::Section& s) { s.AddString("FromModule", "x"); });
  EXPECT_EQ(JSON(changesLogReport(*ext, parts)), R"(,"changesSummary":{"FromModule":"x"}})");
  ext->Discard();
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
  // The weight adds up as 2 lookups in memory at 1 each, one storage read at 10 and three writes
  // at 10 each: 2 + 10 + 30 = 42. The 243 bytes written add nothing, as each record is far below
  // 102400.
  EXPECT_EQ(
      CommitReport(*capture_),
      R"({"ResourceChanges":{"RG:0x1":{"resourceKind":"Root","resourceType":"blob:1",)"
      R"("resourceID":"RG:0x1","resourceStatus":"Original","created":true,"IDsChanged":true,)"
      R"("markedAsOriginal":true,"inputsLocked":true,"outputsLocked":true,"allOutputsSet":true}},)"
      R"("FieldChanges":{"RG:0x1/d":{"fieldID":"RG:0x1/d","created":true}},)"
      R"("EventsGenerated":{"ResourceStateChanged":)"
      R"({"0x1:0x0":"ResourceStateChanged|RG:0x1[BlockSendResourceReady:all]"},)"
      // A new field wakes whoever listens to it.
      R"("FieldStateChanged":{"0x1:0x1":"FieldStateChanged|RG:0x1/d[BlockSendResourceReady:all]"}},)"
      R"("AffectedInstances":{"resources":["RG:0x1"],"fields":["RG:0x1/d"]},)"
      // Two lookups in memory, the new field's miss in storage, three
      // records written: the state, its type index, the field.
      R"("Statistics":{"weight":42,"resourceReads":2,"fieldReads":1,"dbReadCount":1,)"
      R"("dbReadBytes":0,"dbWriteCount":3,"dbWriteBytes":243,"mostReferenced":{"ID":0,"refCount":0}}})");
  tx->Discard();

  // A change of stored copies shows their difference.
  auto next = Open();
  // Both calls change stored copies, so each entry carries a diff in place of the created flag.
  // The field's period is the number 2 under cachePeriod but the text 2s in the diff.
  ASSERT_FALSE(next->TouchResource(*rid));
  ASSERT_FALSE(next->SetCachePeriod(rid->Field("d"), std::chrono::seconds(2)));
  capture_->TakeAll();
  ASSERT_FALSE(next->Commit());
  // Of three lookups two went to storage, so the weight is 1 in memory, 20 for reads and 20 for
  // two writes, 41 in all.
  EXPECT_EQ(
      CommitReport(*capture_),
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

// The report writes identifiers itself: they must read as the model's own
// text forms, hexadecimal letters, values and fields included.
TEST_F(ChangesReportTest, IdentifiersReadAsTheirTextForms) {
  const model::ResourceType type{"blob", "1"};
  auto tx = Open();
  std::multiset<std::string> resources, fields;
  auto quoted = [](const std::string& s) { return '"' + s + '"'; };
  // Twelve roots take the numbers past 9, to where hexadecimal letters begin; a decimal slip in
  // the report's own ID writing would show here.
  for (int i = 0; i < 12; ++i) {
    auto root = tx->CreateRoot(type);
    ASSERT_TRUE(root);
    ASSERT_FALSE(tx->CreateField(root->Field("f"), model::FieldTypeDynamic));
    resources.insert(quoted(root->String()));
    fields.insert(quoted(root->Field("f").String()));
  }
  auto value = tx->CreateValueResource(type, {false, db::Bytes{0x01}});
  ASSERT_TRUE(value);
  resources.insert(quoted(value->String()));
  capture_->TakeAll();
  ASSERT_FALSE(tx->Commit());

  auto report = AsMap(CommitReport(*capture_));
  auto affected = AsMap(report["AffectedInstances"]);
  EXPECT_EQ(AsSet(affected["resources"]), resources);
  EXPECT_EQ(AsSet(affected["fields"]), fields);
  std::set<std::string> keys, want;
  for (const auto& [kind, events] : Items(report["EventsGenerated"])) {
    for (const auto& [key, text] : Items(events)) keys.insert(key);
  }
  // The wanted IDs run from 0 to the number of keys less one, so a gap in the numbering fails too.
  // More than 10 keys means that index 10, written 0xa, is among them.
  for (uint32_t i = 0; i < keys.size(); ++i) want.insert(model::TxEventId{tx->ID(), i}.String());
  EXPECT_GT(keys.size(), 10u);
  EXPECT_EQ(keys, want);
  tx->Discard();
}

// A field's identifier is written in the canonical JSON form of the model's
// text forms, also where it needs that form's escapes or is long.
TEST_F(ChangesReportTest, FieldIdentifiersReadAsTheirCanonicalJSON) {
  auto tx = Open();
  auto root = tx->CreateRoot(model::ResourceType{"blob", "1"});
  ASSERT_TRUE(root);
  std::set<std::string> want;
  // The first name takes the quoted-in-place way of addTextForm. The others leave it, each for its
  // own reason: escaped characters, a quote and a backslash, a byte outside ASCII, and 70 letters,
  // which pass the limit of 64.
  for (const std::string& name :
       {std::string("plain-name_1.x"), std::string("a<b"), std::string("b>c"), std::string("c&d"),
        std::string("q\"t\\"), std::string("\xc3\xa9"), std::string(70, 'n')}) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(tx->CreateField(root->Field(name), model::FieldTypeDynamic));
    std::string json;
    kxjson::AppendString(json, root->Field(name).String());
    want.insert(json);
  }
  capture_->TakeAll();
  ASSERT_FALSE(tx->Commit());
  tx->Discard();

  // AsMap can be used on these entries because no field was given a value, so valueChanged does
  // not appear twice.
  std::set<std::string> got;
  for (const auto& [key, field] : Items(AsMap(CommitReport(*capture_))["FieldChanges"]))
    got.insert(AsMap(field)["fieldID"]);
  EXPECT_EQ(got, want);
}

TEST_F(ChangesReportTest, SectionsInNoParticularOrderHoldTheirEntries) {
  settings_.SetCollectStatistics(true);
  MakeFactory();
  const model::ResourceType type{"blob", "1"};
  auto tx = Open();
  auto root = tx->CreateRoot(type);
  ASSERT_TRUE(root);
  // The report is expected to show this data with its keys sorted, as {"a":2,"b":1}. Both forms
  // have 13 bytes, the dataSize expected at the end.
  const std::string json = R"({"b":1,"a":2})";
  auto v1 = tx->CreateValueResource(type, {false, db::Bytes(json.begin(), json.end())});
  auto v2 = tx->CreateValueResource(type, {false, db::Bytes{0x01, 0x02}});
  ASSERT_TRUE(v1 && v2);
  for (const char* f : {"a", "b"})
    ASSERT_FALSE(tx->CreateField(root->Field(f), model::FieldTypeDynamic));
  // The references give the fields values and the two values a second holder, which the reference
  // counts below depend on.
  ASSERT_FALSE(tx->AssignFieldResourceRef(root->Field("a"), *v1));
  ASSERT_FALSE(tx->AssignFieldResourceRef(root->Field("b"), *v2));
  capture_->TakeAll();
  ASSERT_FALSE(tx->Commit());
  tx->Discard();

  // Items, unlike a map, keeps the order of the sections, which is defined even though the order
  // of entries inside them is not.
  auto report = Items(CommitReport(*capture_));
  std::vector<std::string> order;
  std::map<std::string, std::string> sections;
  for (auto& [k, v] : report) {
    order.push_back(k);
    sections[k] = v;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"ResourceChanges", "FieldChanges", "EventsGenerated",
                                             "AffectedInstances", "Statistics"}));

  const std::string created =
      R"("created":true,"IDsChanged":true,"markedAsOriginal":true,"inputsLocked":true,)"
      R"("outputsLocked":true,"allOutputsSet":true)";
  EXPECT_EQ(
      AsMap(sections["ResourceChanges"]),
      (std::map<std::string, std::string>{
          {"RG:0x1", R"({"resourceKind":"Root","resourceType":"blob:1","resourceID":"RG:0x1",)"
                     R"("resourceStatus":"Original",)" +
                         created + R"(,"dynamicChanged":true})"},
          // Data that looks like JSON as text, in its canonical form.
          {"NG:0x2", R"({"resourceKind":"Value","resourceType":"blob:1","resourceID":"NG:0x2",)"
                     R"("resourceStatus":"Original","CID":"3F8920DBD043A34AAB8518B1F23F14A2",)"
                     R"("TID":"Res:3C8920DBD043A34AAB8518B1F23F14A2",)" +
                         created + R"(,"data":"{\"a\":2,\"b\":1}"})"},
          // Other data as binary.
          {"NG:0x3", R"({"resourceKind":"Value","resourceType":"blob:1","resourceID":"NG:0x3",)"
                     R"("resourceStatus":"Original","CID":"1CD866A40636EF0317B77E3884D2E55E",)"
                     R"("TID":"Res:1CD866A40636EF0317B77E3884D2E55E",)" +
                         created + R"(,"data":"AQI="})"},
      }));
  // Builds the expected raw text of a field that was created and assigned in one transaction.
  // valueChanged stands in it twice, once among the flags and once beside the values.
  auto assigned = [](const std::string& field, const std::string& value, const std::string& cid,
                     const std::string& tid) {
    return R"({"fieldID":")" + field +
           R"(","created":true,"CIDChanged":true,"TIDChanged":true,"valueChanged":true,)"
           R"("valueAssigned":true,"valueResolved":true,"referenceChanged":true,"reference":")" +
           value + R"(","referenceIsActive":true,"valueChanged":true,"resolvedValue":")" + value +
           R"(","errorValue":"NotSet","valueIsFinal":true,"CID":")" + cid + R"(","TID":")" + tid +
           R"("})";
  };
  EXPECT_EQ(AsMap(sections["FieldChanges"]),
            (std::map<std::string, std::string>{
                {"RG:0x1/a", assigned("RG:0x1/a", "NG:0x2", "3F8920DBD043A34AAB8518B1F23F14A2",
                                      "Res:3C8920DBD043A34AAB8518B1F23F14A2")},
                {"RG:0x1/b", assigned("RG:0x1/b", "NG:0x3", "1CD866A40636EF0317B77E3884D2E55E",
                                      "Res:1CD866A40636EF0317B77E3884D2E55E")},
            }));

  // Events by kind; their numbers follow the order of generation, which is
  // not defined, but together they are 0 to 8.
  std::map<std::string, std::multiset<std::string>> events;
  // 3 resource, 2 field, 2 removal and 2 CID events make nine. Texts are compared by kind apart
  // from their IDs, and the set of IDs is checked on its own.
  std::set<std::string> ids;
  for (auto& [kind, section] : AsMap(sections["EventsGenerated"])) {
    for (auto& [id, ev] : AsMap(section)) {
      ids.insert(id);
      events[kind].insert(ev);
    }
  }
  EXPECT_EQ(
      events,
      (std::map<std::string, std::multiset<std::string>>{
          {"ResourceStateChanged",
           {R"("ResourceStateChanged|RG:0x1[BlockSendResourceReady:all]")",
            R"("ResourceStateChanged|NG:0x2[BlockSendResourceReady:all]")",
            R"("ResourceStateChanged|NG:0x3[BlockSendResourceReady:all]")"}},
          {"FieldStateChanged",
           {R"("FieldStateChanged|RG:0x1/a[BlockSendResourceReady:all]")",
            R"("FieldStateChanged|RG:0x1/b[BlockSendResourceReady:all]")"}},
          {"RemoveResourceRef",
           {R"("RemoveResourceRef|NG:0x2->NG:0x2[BlockSendResourceReady:all]")",
            R"("RemoveResourceRef|NG:0x3->NG:0x3[BlockSendResourceReady:all]")"}},
          {"CIDNotify",
           {R"("CIDNotify|NG:0x2,3F8920DBD043A34AAB8518B1F23F14A2[BlockRemoveResourceRef:NG:0x2]")",
            R"("CIDNotify|NG:0x3,1CD866A40636EF0317B77E3884D2E55E[BlockRemoveResourceRef:NG:0x3]")"}},
      }));
  EXPECT_EQ(ids, (std::set<std::string>{"0x1:0x0", "0x1:0x1", "0x1:0x2", "0x1:0x3", "0x1:0x4",
                                        "0x1:0x5", "0x1:0x6", "0x1:0x7", "0x1:0x8"}));

  auto affected = AsMap(sections["AffectedInstances"]);
  EXPECT_EQ(affected.size(), 2u);
  EXPECT_EQ(AsSet(affected["resources"]),
            (std::multiset<std::string>{R"("RG:0x1")", R"("NG:0x2")", R"("NG:0x3")"}));
  EXPECT_EQ(AsSet(affected["fields"]),
            (std::multiset<std::string>{R"("RG:0x1/a")", R"("RG:0x1/b")"}));

  auto stats = Items(sections["Statistics"]);
  std::vector<std::string> counters;
  for (auto& [k, v] : stats) counters.push_back(k);
  EXPECT_EQ(counters, (std::vector<std::string>{"weight", "resourceReads", "fieldReads",
                                                "dbReadCount", "dbReadBytes", "dbWriteCount",
                                                "dbWriteBytes", "mostReferenced"}));
  // Both values hold themselves and are held by their field, and read back
  // 2; of the two, the one the commit visited later is recorded.
  const std::string most = stats.back().second;
  // The size tells the two apart: 13 bytes of JSON or 2 of binary data. Type and kind appear
  // because the working set held a new copy of the value.
  EXPECT_TRUE(most == R"({"ID":2,"refCount":2,"type":"blob:1","kind":"Value","dataSize":13})" ||
              most == R"({"ID":3,"refCount":2,"type":"blob:1","kind":"Value","dataSize":2})")
      << most;
}

TEST_F(ChangesReportTest, NotBuiltAtInfoLevelWithoutExtendedInfoLogs) {
  auto [logger, capture] = kxlog::NewCaptureLogger(kxlog::Level::kInfo);
  factory_ =
      std::make_unique<Factory>(*db_, settings_, logger, std::make_shared<InternalIDGenerator>());
  const auto key = db::TableKey(db::Table(0x0F0F), db::UInt64(1));
  Store(key, db::UInt64(1));
  auto tx = Open();
  ASSERT_TRUE(tx->CreateRoot(model::ResourceType{"blob", "1"}));
  // Set by the module function, so that it would reveal a report that was built and then thrown
  // away.
  bool walked = false;
  ReportParts parts;
  parts.modules.push_back([&](model::logfield::Section&) { walked = true; });
  EXPECT_EQ(JSON(changesLogReport(*tx, parts)), "}");
  EXPECT_FALSE(walked);

  // A conflict is logged at info level, without the report.
  ASSERT_TRUE(tx->LLTx().GetValueCopy(key));
  // The key, stored as 1 before the transaction opened, was read just above and is set to 2 here.
  // Storing 3 from outside before the commit is what makes it conflict.
  ASSERT_FALSE(tx->LLTx().SetValue(key, db::UInt64(2)));
  Store(key, db::UInt64(3));
  ASSERT_TRUE(kxerr::Is(tx->Commit(), interfaces::itx::ErrConflict));
  auto conflicts = capture->WithMessage("Commit conflict");
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].Find("changesSummary"), nullptr);
  tx->Discard();

  // A successful commit logs it at debug level only.
  auto ok = Open();
  ASSERT_FALSE(ok->Commit());
  EXPECT_TRUE(capture->WithMessage("Transaction commit").empty());
  ok->Discard();
}

// Without debug records the report leaves out the differences, and the data
// of created resources unless resourceDataDumps asks for it.
TEST_F(ChangesReportTest, ExtendedInfoLogsReportWithoutDebugDetails) {
  for (bool dumps : {false, true}) {
    SCOPED_TRACE(dumps ? "with data dumps" : "without data dumps");
    auto [logger, capture] = kxlog::NewCaptureLogger(kxlog::Level::kInfo);
    settings_.SetExtendedInfoLogs(true).SetResourceDataDumps(dumps);
    factory_ =
        std::make_unique<Factory>(*db_, settings_, logger, std::make_shared<InternalIDGenerator>());
    // The root is committed first because a created resource gets no diff at any level; touching a
    // stored one makes the missing diff meaningful.
    auto first = Open();
    auto root = first->CreateRoot(model::ResourceType{"blob", "1"});
    ASSERT_TRUE(root);
    ASSERT_FALSE(first->Commit());
    first->Discard();
    auto tx = Open();
    ASSERT_FALSE(tx->TouchResource(*root));
    // Both rounds commit to the same db_, and each uses a byte of its own, so the second value
    // does not repeat the data of the first.
    auto value = tx->CreateValueResource(model::ResourceType{"blob", "1"},
                                         {false, db::Bytes{uint8_t(dumps ? '8' : '7')}});
    ASSERT_TRUE(value);
    capture->TakeAll();
    ASSERT_FALSE(tx->Commit());
    tx->Discard();
    auto report = CommitReport(*capture);
    auto changes = AsMap(AsMap(report)["ResourceChanges"]);
    ASSERT_EQ(changes.size(), 2u) << report;
    // The root's entry lacks a diff in both rounds, while the value's data follows
    // resourceDataDumps.
    EXPECT_EQ(changes[root->String()].find("diff"), std::string::npos) << report;
    EXPECT_EQ(changes[value->String()].find(R"("data":)") != std::string::npos, dumps) << report;
  }
}

}  // namespace
}  // namespace orvane::core::transaction
