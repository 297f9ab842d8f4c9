// A test against the real core and API server in-process, through the client
// library, with the schemas of the kinds under test registered by a
// controller, so that the server gives new resources their declared fields.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qxapi/qxapi/schema.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/tx_test_support.h"

namespace orvane::kinds::testing {

class KindsServerFixture : public qxapi::testing::RealServerTest {
 protected:
  // The schemas the test's controller declares.
  virtual std::vector<qxapi::ResourceSchema> Schemas() const = 0;

  void SetUp() override {
    RealServerTest::SetUp();
    if (HasFatalFailure()) return;
    auto reg = qx_->ControllerRegister(kxctx::Context::Background(), "kinds-test", {}, Schemas());
    ASSERT_TRUE(reg.has_value()) << reg.error().Text();
  }

  // Commits tx and waits for the events of its commit.
  void Commit(qxapi::Tx& tx) {
    auto [err, messages] = srv_->Finish(*qx_, tx);
    (void)messages;
    ASSERT_FALSE(err) << err.Text();
  }

  // Discards tx and waits for its stream to end, so that the message count
  // of the next transaction is its own.
  void Discard(qxapi::Tx& tx) { (void)srv_->Finish(*qx_, tx, false); }

  // The messages of a transaction in which fn runs, then which is
  // discarded.
  int MessagesOf(const std::function<void(qxapi::Tx&)>& fn) {
    auto tx = Open();
    fn(*tx);
    return srv_->Finish(*qx_, *tx, false).second;
  }
};

}  // namespace orvane::kinds::testing
