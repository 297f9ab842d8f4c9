// The data controller group as the data section asks for it: which members
// it has, in which order, on which networks, and what settings they get.
#include "controllers/datactl/pkg/group.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "util/kxlog/capture.h"

namespace orvane::datactl::pkg {
namespace {

// A storage that is only built, not started, so the root path need not exist. The id is part of
// the path, which gives "first" and "second" different roots.
cfg::StorageConfig fsStorage(const std::string& id) {
  cfg::StorageConfig s;
  s.ID = id;
  s.Type = cfg::StorageType::FS;
  s.FS.RootPath = "/tmp/never-used-" + id;
  s.LoadDefaults();
  return s;
}

struct Built {
  std::shared_ptr<ctlsdk::ControllerGroup> group;
  std::vector<std::string> networks;  // the in-process addresses, in the order made
  std::vector<kxlog::CapturedRecord> records;
};

// Builds the group with null tracer, client and dialer, which is enough as long as no member is
// started. A failed build leaves group null, so tests assert on it before they use it.
Built build(cfg::Service config) {
  auto [logger, capture] = kxlog::NewCaptureLogger();
  Built b;
  auto made = newControllerGroup(logger, nullptr, nullptr, nullptr, std::move(config), [&](std::string_view name) {
    auto n = kxnet::NamedInProc(name);
    auto addr = n->Dialer()->Addr();
    // A network without an address is still recorded, as an empty string, so that positions in
    // networks keep matching the order of the members.
    b.networks.push_back(addr ? addr->addr : "");
    return n;
  });
  EXPECT_TRUE(made);
  if (made) b.group = *made;
  b.records = capture->Records();
  return b;
}

TEST(DataGroup, WithNothingConfiguredItIsEmpty) {
  cfg::Service s;
  s.common.LoadDefaults();
  Built b = build(s);
  ASSERT_NE(b.group, nullptr);
  EXPECT_EQ(b.group->Name(), "Data");
  EXPECT_TRUE(b.group->Services().empty());
  EXPECT_TRUE(b.group->Endpoints().empty());
  // Only the main section logs when it is absent; the other sections are skipped silently, which
  // leaves exactly one record.
  ASSERT_EQ(b.records.size(), 1u);
  EXPECT_EQ(b.records[0].message, "main module is not enabled");
  EXPECT_EQ(b.records[0].level, kxlog::Level::kDebug);

  // The public constructor makes the same group.
  auto made = NewController({kxlog::Nop(), nullptr, nullptr, nullptr}, s);
  ASSERT_TRUE(made);
  // The family exposes the group through a more general service pointer, so it is cast back to
  // reach Name and Services.
  auto group = std::dynamic_pointer_cast<ctlsdk::ControllerGroup>(made->Service);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->Name(), "Data");
  EXPECT_TRUE(group->Services().empty());
}

TEST(DataGroup, MembersInOrderEachOnANetworkOfItsOwn) {
  cfg::Service s;
  s.common.LoadDefaults();
  // This and the cleanup delay are looked up again at the end of the test, in the configuration
  // text the storage controllers log.
  s.common.MaxConcurrency = 3;
  s.common.CleanupDelay = std::chrono::seconds(7);
  // Listed before main, still added after it.
  s.Storages = {fsStorage("second"), fsStorage("first")};
  cfg::MainConfig main;
  main.Storages["second"] = {cfg::StorageMode::Primary, cfg::UploadMode::OnDelete, false};
  main.Storages["first"] = {cfg::StorageMode::Active, cfg::UploadMode::OnDelete, false};
  main.WorkdirManager = "first";
  s.Main = main;
  s.Importer = cfg::ImporterConfig{};
  s.Importer->LoadDefaults();
  // After every storage controller, in list order, each on a network of
  // its own.
  s.Transfers = std::vector<cfg::TransferConfig>{{fsStorage("first"), fsStorage("second")},
                                                 {fsStorage("second"), fsStorage("first")}};
  Built b = build(s);
  ASSERT_NE(b.group, nullptr);
  std::vector<std::string> names;
  // "second" stands before "first" in the configured list, so sorting by id would break this
  // expectation.
  for (const auto& m : b.group->Services()) names.push_back(m->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"File/Manager", "File/ImportExternal", "File/Storage/second", "File/Storage/first",
                                              "File/Transfer/first->second", "File/Transfer/second->first"}));

  // One network per member: main, importer, two storages and two transfers.
  ASSERT_EQ(b.networks.size(), 6u);
  // Accepts the base name, a dot and four more characters. For "main.data.ctl", 13 characters
  // long, the address must have 18.
  auto based = [](const std::string& addr, const std::string& base) {
    return addr.size() == base.size() + 5 && addr.starts_with(base + ".");
  };
  EXPECT_TRUE(based(b.networks[0], "main.data.ctl")) << b.networks[0];
  EXPECT_TRUE(based(b.networks[1], "importer.data.ctl")) << b.networks[1];
  EXPECT_TRUE(based(b.networks[2], "storage.data.ctl")) << b.networks[2];
  EXPECT_TRUE(based(b.networks[3], "storage.data.ctl")) << b.networks[3];
  // Both have the same base name, so only the ending can make them differ.
  EXPECT_NE(b.networks[2], b.networks[3]);
  EXPECT_TRUE(based(b.networks[4], "transfer.data.ctl")) << b.networks[4];
  EXPECT_TRUE(based(b.networks[5], "transfer.data.ctl")) << b.networks[5];
  EXPECT_NE(b.networks[4], b.networks[5]);

  std::vector<std::string> loaded;
  // A record that lacks the field yields an empty string, which then fails the comparison below
  // instead of being passed over.
  for (const auto& r : b.records)
    if (r.message == "loading storage module") loaded.push_back(r.Text("storageID").value_or(""));
  EXPECT_EQ(loaded, (std::vector<std::string>{"second", "first"}));
  std::vector<std::string> pairs;
  for (const auto& r : b.records)
    if (r.message == "loading transfer module")
      pairs.push_back(r.Text("from").value_or("") + "->" + r.Text("to").value_or(""));
  EXPECT_EQ(pairs, (std::vector<std::string>{"first->second", "second->first"}));
  // The main section logs before it builds its controller, so nothing that controller logs can
  // come earlier.
  EXPECT_EQ(b.records[0].message, "loading main module");
  // Counted rather than looked up by position, because the controllers write to the same logger
  // and their records may stand in between.
  EXPECT_EQ(std::count_if(b.records.begin(), b.records.end(),
                          [](const auto& r) { return r.message == "loading importer module"; }),
            1);

  // Each storage controller shows the settings it was given: the same
  // common part for both.
  std::vector<std::string> common;
  for (const auto& r : b.records) {
    std::string text = r.Text("config").value_or("");
    // Only configuration records with a storage part count; those of other controllers are
    // skipped.
    if (r.message != "controller configuration" || text.find(", Storage:") == std::string::npos) continue;
    // Keeps the text before the storage part, since what follows differs between the two storages.
    common.push_back(text.substr(0, text.find(", Storage:")));
  }
  ASSERT_EQ(common.size(), 2u);
  EXPECT_EQ(common[0], common[1]);
  EXPECT_NE(common[0].find("MaxConcurrency: 3"), std::string::npos) << common[0];
  // The delay is printed in nanoseconds: 7 s is 7 times 1,000,000,000.
  EXPECT_NE(common[0].find("CleanupDelay: 7000000000ns"), std::string::npos) << common[0];
}

}  // namespace
}  // namespace orvane::datactl::pkg
