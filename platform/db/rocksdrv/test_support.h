// Shared set-up of the driver's tests: a temporary directory per test and a
// database opened on it with a capturing logger.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/db/rocksdrv/rocksdrv.h"
#include "platform/db/table_key.h"
#include "util/kxlog/capture.h"

namespace orvane::db::rocksdrv::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-kv-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline TableKey<UInt64> K(uint16_t table, uint64_t id) { return TableKey(Table(table), UInt64(id)); }

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override {
    if (db_) db_->Close();
  }
  void Open(const std::vector<Option>& options = {}) {
    auto [logger, capture] = kxlog::NewCaptureLogger();
    capture_ = capture;
    auto r = New(logger, dir_.Sub("db"), options);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    db_ = std::move(*r);
  }
  void Reopen(const std::vector<Option>& options = {}) {
    db_->Close();
    db_.reset();
    Open(options);
  }
  std::unique_ptr<LLTx> Tx(bool writable = true, std::string_view name = "test") {
    return db_->NewTransaction(kxctx::Context::Background(), name, writable);
  }
  // Commits value under key in a transaction of its own.
  void Put(const Key& key, uint64_t value) {
    auto tx = Tx();
    ASSERT_FALSE(tx->SetValue(key, UInt64(value)));
    ASSERT_FALSE(tx->Commit());
  }
  // The stored counter value, or nullopt when absent.
  std::optional<uint64_t> Read(const Key& key) {
    auto tx = Tx(false);
    auto v = tx->GetCounter(key);
    tx->Discard();
    if (!v) {
      EXPECT_TRUE(kxerr::Is(v.error(), ErrKeyNotFound)) << v.error().Text();
      return std::nullopt;
    }
    return *v;
  }

  TempDir dir_;
  std::shared_ptr<kxlog::Capture> capture_;
  std::unique_ptr<RocksLLDB> db_;
};

}  // namespace orvane::db::rocksdrv::testing
