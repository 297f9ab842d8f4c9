// The fixture of the kind tests: the real API server on a real core over a
// fresh database, a client handle of it, and the schemas of the kinds under
// test registered for a test controller, so that resources get their
// declared fields on creation as they do in the running system.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/schema.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/tx_test_support.h"

namespace orvane::kinds::testing {

class KindsFixture : public ::testing::Test {
 protected:
  // The schemas to register before each test.
  virtual std::vector<qxapi::ResourceSchema> Schemas() const = 0;

  void SetUp() override {
    ASSERT_NE(qx_, nullptr);
    auto reg = qx_->ControllerRegister(kxctx::Context::Background(), "kinds-test", {}, Schemas());
    ASSERT_TRUE(reg.has_value()) << reg.error().Text();
  }

  std::unique_ptr<qxapi::Tx> NewTx(bool writable = true) {
    auto tx = qx_->NewTx(kxctx::Context::Background(), "kinds-test", writable);
    EXPECT_TRUE(tx.has_value());
    return tx ? std::move(*tx) : nullptr;
  }

  // Commits tx and waits until the server has handled its consequences.
  void Commit(qxapi::Tx& tx) {
    auto [err, messages] = srv_.Finish(*qx_, tx);
    (void)messages;
    ASSERT_FALSE(err) << err.Text();
  }

  // The messages the client sends on the stream of a transaction that runs
  // fn and is then discarded.
  int MessagesOf(const std::function<void(qxapi::Tx&)>& fn) {
    auto tx = NewTx();
    fn(*tx);
    return srv_.Finish(*qx_, *tx, false).second;
  }

  qxapi::testing::RealServer srv_{qxapi::testing::Networks()[1]};
  std::unique_ptr<qxapi::Qx> qx_ = srv_.Client();
};

}  // namespace orvane::kinds::testing
