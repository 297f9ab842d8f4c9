// Test support of the transaction operations: a scripted server that
// records every request it reads, for tests that check what a client sends.
// Apart from tx_test_support.h because it serves the generated service,
// whose code took about a third of the compile time of every test file that
// included it, needed or not.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qxapi/qxapi/client.h"
#include "qxapi/qxapiproto/testing/scripted_platform.h"
#include "util/kxgrpc/server.h"
#include "util/kxlog/kxlog.h"
#include "util/kxnet/kxnet.h"

namespace orvane::qxapi::testing {

// A scripted server that records each request (without its number, in
// the text form of the message) and answers it with success: creates with a
// resource identifier, field reads with an empty input, listings with an
// empty answer.
class RecordingServer {
 public:
  RecordingServer() {
    auto log = log_;
    impl_ =
        std::make_unique<qxapiproto::testing::ScriptedPlatform>([log](const ClientMessage& req) {
          ClientMessage copy = req;
          copy.clear_request_id();
          {
            std::lock_guard lk(log->mu);
            log->requests.push_back(copy.ShortDebugString());
          }
          return qxapiproto::testing::ScriptStep{{Success(req)}, std::nullopt};
        });
    srv_ = kxgrpc::NewServer(kxlog::Nop(), kxnet::NamedInProc("qxapi.recording"),
                             {kxgrpc::Options{{qxapiproto::WithPlatformServer(impl_.get())}}});
    if (auto err = srv_->Start()) ADD_FAILURE() << err.Text();
  }
  ~RecordingServer() {
    srv_->Stop({});
    // A test server's end is awaited, not judged.
    (void)srv_->Wait(kxctx::Context::Background());
    static auto* stopped = new std::vector<std::shared_ptr<void>>;
    stopped->push_back(srv_);
    stopped->push_back(std::shared_ptr<void>(std::move(impl_)));
  }

  std::unique_ptr<Qx> Client(const kxlog::Logger& logger = kxlog::Nop()) const {
    Config cfg;
    cfg.Tracer = tracing::NewNop();
    cfg.ClientName = "recording-test";
    auto qx = ConnectDialer(logger, cfg, srv_->Dialer());
    if (!qx) {
      ADD_FAILURE() << qx.error().Text();
      return nullptr;
    }
    return std::move(*qx);
  }

  // The requests read since the last call, tx_open and tx_commit left out.
  std::vector<std::string> Take() {
    std::lock_guard lk(log_->mu);
    std::vector<std::string> out;
    for (auto& r : log_->requests) {
      if (!r.starts_with("tx_open") && !r.starts_with("tx_commit") &&
          !r.starts_with("tx_discard")) {
        out.push_back(std::move(r));
      }
    }
    log_->requests.clear();
    return out;
  }

  // A successful answer of req's kind.
  static ServerMessage Success(const ClientMessage& req) {
    if (req.has_tx_open() || req.has_tx_commit())
      return qxapiproto::testing::ScriptedAnswer(req).front();
    ServerMessage m;
    m.set_request_id(req.request_id());
    const auto* field = ServerMessage::descriptor()->FindFieldByNumber(req.request_case());
    if (field == nullptr) return m;
    auto* body = m.GetReflection()->MutableMessage(&m, field);
    for (const char* name : {"resource_id", "subscription_id", "filter_id"}) {
      if (const auto* id = body->GetDescriptor()->FindFieldByName(name)) {
        body->GetReflection()->SetUInt64(body, id, 1000 + req.request_id());
      }
    }
    if (req.has_field_get()) {
      // An empty input field.
      auto* f = m.mutable_field_get()->mutable_field();
      *f->mutable_id() = req.field_get().field();
      f->set_type(::Velmorin::QX::Base::INPUT);
      f->set_value_status(::Velmorin::QX::API::Field::EMPTY);
    }
    if (req.has_resource_list_by_type() || req.has_resource_tree() || req.has_field_list() ||
        req.has_resource_key_value_list()) {
      m.mutable_multi_message()->set_id(1);
      m.mutable_multi_message()->set_is_last(true);
      m.mutable_multi_message()->set_is_empty(true);
    }
    return m;
  }

 private:
  struct Log {
    std::mutex mu;
    std::vector<std::string> requests;  // guarded by mu
  };
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  std::unique_ptr<qxapiproto::testing::ScriptedPlatform> impl_;
  std::shared_ptr<kxgrpc::Server> srv_;
};


// What an operation sends, in the text form of the messages.
struct ShapeCase {
  std::string name;
  std::function<void(Tx&)> run;
  std::vector<std::string> want;
};

// Each case in a transaction of its own against a recording server. The
// commit's result is not checked: the recorder answers reads with empty
// records, which need not convert.
inline void CheckShapes(const std::vector<ShapeCase>& cases) {
  RecordingServer srv;
  auto qx = srv.Client();
  ASSERT_NE(qx, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = qx->NewTx(kxctx::Context::Background(), {.name = "shapes", .writable = true});
    ASSERT_TRUE(tx.has_value());
    c.run(**tx);
    (void)(*tx)->Commit();  // the requests sent are the record; the answer is not
    EXPECT_EQ(srv.Take(), c.want);
  }
}

}  // namespace orvane::qxapi::testing
