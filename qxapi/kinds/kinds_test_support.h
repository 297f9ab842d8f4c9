// A test against the real core and API server in-process, through the client
// library, with the schemas of the kinds under test registered by a
// controller, so that the server gives new resources their declared fields.
#pragma once

#include <gtest/gtest.h>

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
};

}  // namespace orvane::kinds::testing
