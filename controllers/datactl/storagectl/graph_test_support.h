// Test fixtures' way of putting resources into the real core: one committed
// transaction whose resources are held from a root, so the core keeps them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/tx_test_support.h"

namespace orvane::datactl::storagectl::testing {

// Runs fill in one committed transaction and holds what it returns from a
// new root; the persistent ids of those resources.
inline std::vector<qxapi::ResourceID> MakeHeld(const qxapi::testing::RealServer& srv, qxapi::Qx& qx,
                                               const std::function<std::vector<qxapi::ResourceID>(qxapi::Tx&)>& fill) {
  auto opened = qxapi::OpenTransaction(kxctx::Context::Background(), qx, "fixture", true);
  EXPECT_TRUE(opened) << opened.error().Text();
  auto [tx, n] = std::move(*opened);
  std::vector<qxapi::ResourceID> ids = fill(*tx);
  const qxapi::ResourceID holder = tx->CreateRoot({"test/holder", "1"});
  for (size_t i = 0; i < ids.size(); ++i) {
    auto f = holder.FieldID("r" + std::to_string(i));
    tx->CreateField(f, qxapi::FieldTypeDynamic);
    tx->SetFieldToResource(f, ids[i]);
  }
  auto [cerr, msgs] = srv.Finish(qx, *tx);
  EXPECT_FALSE(cerr) << cerr.Text();
  std::vector<qxapi::ResourceID> persistent;
  for (auto id : ids) persistent.push_back(tx->ToPersistentID(id).value_or(qxapi::ResourceID()));
  return persistent;
}

}  // namespace orvane::datactl::storagectl::testing
