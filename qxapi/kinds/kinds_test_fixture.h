// A fixture for the kinds' tests on the real core and API server in-process:
// client transactions, commits that wait for the commit's system events, and
// the schemas a controller would declare.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qxapi/qxapi/schema.h"
#include "qxapi/qxapi/test_support.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/tx_test_support.h"

namespace orvane::kinds::testing {

class KindsFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(qx_, nullptr); }

  std::unique_ptr<qxapi::Tx> NewTx(bool writable = true) {
    auto tx = qx_->NewTx(kxctx::Context::Background(), "kinds-test", writable);
    EXPECT_TRUE(tx.has_value());
    return tx ? std::move(*tx) : nullptr;
  }

  // Commits tx and waits for what its commit set off.
  kxerr::Error Commit(qxapi::Tx& tx) { return srv_.Finish(*qx_, tx, true).first; }

  // Declares schemas as the controller "kinds-test" would, so that new
  // resources of those types get their fields.
  void Declare(const std::vector<qxapi::ResourceSchema>& schemas) {
    auto reg = qx_->ControllerRegister(kxctx::Context::Background(), "kinds-test-" + std::to_string(++controllers_),
                                       {}, schemas);
    ASSERT_TRUE(reg.has_value()) << reg.error().Text();
  }

  qxapi::testing::RealServer srv_{qxapi::testing::Networks()[1]};
  std::unique_ptr<qxapi::Qx> qx_ = srv_.Client();
  int controllers_ = 0;
};

}  // namespace orvane::kinds::testing
