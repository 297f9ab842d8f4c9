// Test support of the package: a scripted Platform server (answers from a
// script, the controller calls overridable) and a client of it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qxapi/qxapi/client.h"
#include "qxapi/qxapiproto/testing/scripted_platform.h"
#include "util/kxgrpc/server.h"
#include "util/kxnet/kxnet.h"

namespace orvane::ctlsdk::testing {

// Serves impl on an in-process network for the life of the object.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::shared_ptr<qxapiproto::UnimplementedPlatformServer> impl) : impl_(std::move(impl)) {
    srv_ = kxgrpc::NewServer(kxlog::Nop(), kxnet::NamedInProc("ctlsdk.scripted"),
                             {kxgrpc::Options{{qxapiproto::WithPlatformServer(impl_.get())}}});
    if (auto err = srv_->Start()) ADD_FAILURE() << err.Text();
  }
  ~ScriptedServer() {
    srv_->Stop({});
    (void)srv_->Wait(kxctx::Context::Background());
    // gRPC's callback threads may still finish their last calls on them.
    static auto* stopped = new std::vector<std::shared_ptr<void>>;
    stopped->push_back(srv_);
    stopped->push_back(impl_);
  }

  std::unique_ptr<qxapi::Qx> Client(const kxlog::Logger& logger = kxlog::Nop()) const {
    qxapi::Config cfg;
    cfg.Tracer = tracing::NewNop();
    cfg.ClientName = "ctlsdk-scripted";
    auto qx = qxapi::ConnectDialer(logger, cfg, srv_->Dialer());
    if (!qx) {
      ADD_FAILURE() << qx.error().Text();
      return nullptr;
    }
    return std::move(*qx);
  }

 private:
  std::shared_ptr<qxapiproto::UnimplementedPlatformServer> impl_;
  std::shared_ptr<kxgrpc::Server> srv_;
};

}  // namespace orvane::ctlsdk::testing
