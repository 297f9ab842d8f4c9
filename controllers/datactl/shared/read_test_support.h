// Test support of the data controllers' cases on a real core: a look at the
// graph in a read-only transaction of its own.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"

namespace orvane::datactl::shared::testing {

// What fn reads in a read-only transaction that is discarded afterwards.
template <class T>
T ReadOnce(qxapi::Qx& qx, const std::function<T(qxapi::Tx&)>& fn) {
  auto [tx, n, err] = qxapi::OpenTransaction(kxctx::Context::Background(), qx, "test.read", false);
  EXPECT_FALSE(err) << err.Text();
  T out = fn(*tx);
  tx->Discard();
  return out;
}

}  // namespace orvane::datactl::shared::testing
