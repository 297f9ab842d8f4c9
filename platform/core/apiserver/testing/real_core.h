// Test support: a real core on a database of the test's own, for the tests
// that speak to the API as the server ships it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/core/qx/qx.h"
#include "platform/db/rocksdrv/rocksdrv.h"
#include "platform/db/rocksdrv/test_support.h"

namespace orvane::core::apiserver::testing {

struct RealCore {
  // REQUIRES: ASSERT_NO_FATAL_FAILURE around it.
  void Open() {
    auto d = db::rocksdrv::New(kxlog::Nop(), dir.Sub("db"));
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    db = std::move(*d);
    auto c =
        core::qx::NewQx(kxctx::Context::Background(), *db, {});
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    core = std::move(*c);
  }
  // Once nothing serves the core any more.
  void Close() {
    if (core) core->Close();
    core.reset();
    if (db) db->Close();
  }

  db::rocksdrv::testing::TempDir dir;
  std::unique_ptr<db::rocksdrv::RocksLLDB> db;
  std::unique_ptr<core::qx::Qx> core;
};

}  // namespace orvane::core::apiserver::testing
