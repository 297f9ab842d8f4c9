// The fixture of the kind tests: the real API server on a real core over a
// fresh database, a client handle of it, and the schemas of the kinds under
// test registered for a test controller, so that resources get their
// declared fields on creation as they do in the running system.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/schema.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/tx_test_support.h"

namespace orvane::kinds::testing {

// One record's JSON as a creator sends it, against the bytes expected.
struct BytesCase {
  std::string name;
  kx::Result<std::string> got;
  std::string want;
};

inline void ExpectBytes(const std::vector<BytesCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.got.has_value()) << c.got.error().Text();
    EXPECT_EQ(*c.got, c.want);
  }
}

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
    auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "kinds-test", .writable = writable});
    EXPECT_TRUE(tx.has_value());
    return tx ? std::move(*tx) : nullptr;
  }

  // Commits tx and waits until the server has handled its consequences.
  void Commit(qxapi::Tx& tx) {
    auto [err, messages] = srv_.Finish(*qx_, tx);
    (void)messages;
    ASSERT_FALSE(err) << err.Text();
  }

  // A value, or a structural resource, of any type with the given data,
  // waited for.
  qxapi::ResourceID RawValue(qxapi::Tx& tx, const qxapi::ResourceType& type,
                             const std::string& data) {
    auto id = tx.ToPersistentID(tx.CreateValue(type, {.Data = data, .ErrorIfExists = false}));
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    return id.value_or(qxapi::ResourceID());
  }
  qxapi::ResourceID RawStruct(qxapi::Tx& tx, const qxapi::ResourceType& type,
                              const std::string& data) {
    auto id = tx.ToPersistentID(tx.CreateStruct(type, {.Data = data}));
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    return id.value_or(qxapi::ResourceID());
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
