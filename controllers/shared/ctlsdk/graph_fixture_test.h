// Test support of the package: a real core and API server in-process (the
// client library's RealServer), with helpers that build resources, read the
// notifications of a subscription and look at what a handler left behind.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/tx_test_support.h"
#include "util/kxlog/capture.h"

namespace orvane::ctlsdk::testing {

using qxapi::ResourceID;

inline const qxapi::ResourceType kType{"test/ctlsdk", "1"};
inline const qxapi::ResourceType kOther{"test/ctlsdkOther", "1"};

// How a test resource of kType looks when it is created: an input "in" and
// an output "out".
struct Shape {
  bool lock_outputs = false;  // outputs locked
  bool set_output = false;    // "out" refers to a value
  bool with_error = false;    // "in" holds an error
  ResourceID in;              // what "in" refers to; none: left empty
};

class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<qxapi::testing::RealServer>(qxapi::testing::Networks()[1]);
    qx_ = srv_->Client();
    ASSERT_NE(qx_, nullptr);
  }
  void TearDown() override {
    qx_.reset();
    srv_.reset();
  }

  std::unique_ptr<qxapi::Tx> Open(bool writable = true) {
    auto tx = qx_->NewTx(kxctx::Context::Background(), {.name = "fixture", .writable = writable});
    EXPECT_TRUE(tx.has_value()) << tx.error().Text();
    return tx ? std::move(*tx) : nullptr;
  }

  // A subscription to every creation of resources of type.
  uint64_t Subscribe(const qxapi::ResourceType& type) {
    auto tx = Open();
    ResourceID sub = tx->CreateSubscription({});
    qxapi::NotificationFilter f;
    static_cast<qxapi::ResourceFilter&>(f) = type.Filter();
    f.ResourceCreated = true;
    tx->AttachFilter(sub, "created", tx->CreateNotificationFilter(f));
    auto err = tx->Commit();
    EXPECT_FALSE(err) << err.Text();
    return tx->localRecord(sub)->wait().value_or(ResourceID()).Uint64();
  }

  // A committed resource of type, kept alive by a root of its own; its
  // persistent id.
  ResourceID Create(const Shape& s, const qxapi::ResourceType& type = kType) {
    auto tx = Open();
    ResourceID root = tx->CreateRoot({"test/ctlsdkRoot", "1"});
    ResourceID r = tx->CreateStruct(type, {});
    tx->CreateField(root.FieldID("keep"), qxapi::FieldTypeDynamic);
    tx->SetFieldToResource(root.FieldID("keep"), r);
    tx->CreateField(r.FieldID("in"), qxapi::FieldTypeInput);
    tx->CreateField(r.FieldID("out"), qxapi::FieldTypeOutput);
    if (!s.in.IsEmpty()) tx->SetFieldToResource(r.FieldID("in"), s.in);
    if (s.lock_outputs) tx->LockResource(r);
    if (s.set_output) {
      // Set inputs, locked: the resource becomes original and takes outputs.
      if (s.in.IsEmpty()) tx->SetFieldToResource(r.FieldID("in"), tx->CreateValue({"test/ctlsdkValue", "1"}, {.Data = "i"}));
      tx->LockInputs(r);
    }
    if (s.with_error) {
      EXPECT_FALSE(tx->SetFieldToErrorMessage(r.FieldID("in"), "earlier failure"));
    }
    auto p = tx->ToPersistentID(r);
    EXPECT_TRUE(p.has_value());
    auto pr = tx->ToPersistentID(root);
    EXPECT_TRUE(pr.has_value());
    Commit(*tx);
    if (!p || !pr) return ResourceID();
    roots_[*p] = *pr;
    if (s.set_output) {
      // Outputs are written once the resource is original, after the
      // commit that locked its inputs.
      auto set = Open();
      set->SetFieldToResource(p->FieldID("out"), set->CreateValue({"test/ctlsdkValue", "1"}, {.Data = "v"}));
      set->LockOutputs(*p);
      Commit(*set);
    }
    return *p;
  }

  // Removes r's root, and with it r.
  void Remove(ResourceID r) {
    auto tx = Open();
    tx->RemoveResource(roots_.at(r));
    // The resources below the root go with the commit's system events.
    Commit(*tx);
  }

  // Commits tx and waits for its system events, so that the next
  // transaction does not race them.
  void Commit(qxapi::Tx& tx) {
    auto err = tx.Commit();
    EXPECT_FALSE(err) << err.Text();
    if (err) return;
    auto serr = qx_->Sync(kxctx::Context::Background(), tx.ID().value_or(0));
    EXPECT_FALSE(serr) << serr.Text();
  }

  // The pending notifications of sub (at least one must be pending).
  std::vector<qxapi::Notification> Pending(uint64_t sub) {
    auto got = qx_->NotificationsGet(kxctx::Context::Background(), sub, 100);
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    return got ? *got : std::vector<qxapi::Notification>{};
  }

  // The pending notification of r.
  std::optional<qxapi::Notification> NotificationOf(uint64_t sub, ResourceID r) {
    for (auto& n : Pending(sub)) {
      if (n.ResourceID == r) return n;
    }
    return std::nullopt;
  }

  // Whether n is still pending: a marker resource of n's type makes the read
  // return at once; everything else read is then acknowledged.
  bool StillPending(const qxapi::Notification& n) {
    ResourceID marker = Create({}, n.ResourceType);
    bool pending = false;
    bool sawMarker = false;
    while (!sawMarker) {
      for (const auto& p : Pending(n.SubscriptionID)) {
        if (p.EventID == n.EventID) {
          pending = true;
          continue;
        }
        if (p.ResourceID == marker) sawMarker = true;
        EXPECT_FALSE(qx_->AckNotification(kxctx::Context::Background(), p, "fixture.ack"));
      }
    }
    return pending;
  }

  // The text of r's own error; empty when it has none.
  std::string ErrorOf(ResourceID r) {
    auto tx = Open(false);
    auto s = tx->GetStruct(r, true);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    if (!s) return {};
    auto errID = s->GetErrorID();
    if (!errID || errID->IsEmpty()) return {};
    auto err = tx->GetError(*errID);
    tx->Discard();
    return std::string(err.Text());
  }

  std::optional<std::string> KeyOf(ResourceID r, const std::string& key) {
    auto tx = Open(false);
    auto v = tx->ResourceKeyValueGetIfExists(r, key);
    EXPECT_TRUE(v.has_value()) << v.error().Text();
    tx->Discard();
    return v ? *v : std::nullopt;
  }

  std::pair<kxlog::Logger, std::shared_ptr<kxlog::Capture>> capture_ = kxlog::NewCaptureLogger();
  std::unique_ptr<qxapi::testing::RealServer> srv_;
  std::unique_ptr<qxapi::Qx> qx_;
  std::unordered_map<ResourceID, ResourceID> roots_;
};

}  // namespace orvane::ctlsdk::testing
