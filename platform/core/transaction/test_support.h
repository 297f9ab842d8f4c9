// The engine tests' fixture: a database in a fresh temporary directory, a
// capturing logger, and a factory that opens transactions as the core does.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/core/transaction/factory.h"
#include "platform/db/rocksdrv/rocksdrv.h"
#include "util/kxlog/capture.h"

namespace orvane::core::transaction::testing {

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-engine-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    auto [logger, capture] = kxlog::NewCaptureLogger();
    logger_ = logger;
    capture_ = capture;
    auto db = db::rocksdrv::New(kxlog::Nop(), dir_ + "/db");
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
    settings_ = NewSettings();
    settings_.SetResourceIDs(std::make_shared<InternalIDGenerator>());
    MakeFactory();
  }
  void TearDown() override {
    if (db_) db_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Call after changing settings_.
  void MakeFactory() {
    factory_ = std::make_unique<Factory>(*db_, settings_, logger_,
                                         std::make_shared<InternalIDGenerator>());
  }
  std::unique_ptr<Tx> Open(bool writable = true, std::string_view name = "test") {
    auto tx = factory_->NewTx(kxctx::Context::Background(), {.name = name, .writable = writable});
    EXPECT_TRUE(tx.has_value());
    return std::move(*tx);
  }
  // Writes a stored record in a storage transaction of its own.
  void Store(const db::Key& key, const db::DatabaseMarshaler& value) {
    auto t = db_->NewTransaction(kxctx::Context::Background(), "store", true);
    ASSERT_FALSE(t->SetValue(key, value));
    ASSERT_FALSE(t->Commit());
  }
  // Every key of the database, in order.
  std::vector<db::Bytes> AllKeys() {
    auto t = db_->NewTransaction(kxctx::Context::Background(), "scan", false);
    auto it = t->PrefixIterator(db::Empty());
    std::vector<db::Bytes> keys;
    for (; it->Valid(); it->Next()) keys.push_back(it->KeyCopy());
    EXPECT_FALSE(it->Err());
    it->Close();
    t->Discard();
    return keys;
  }

  std::string dir_;
  kxlog::Logger logger_;
  std::shared_ptr<kxlog::Capture> capture_;
  std::unique_ptr<db::rocksdrv::RocksLLDB> db_;
  Settings settings_;
  std::unique_ptr<Factory> factory_;
};

}  // namespace orvane::core::transaction::testing
