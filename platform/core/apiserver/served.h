// Test support: an API server served as the system serves it (a framework
// server of the system on a free loopback port, its call pipeline and
// completion queues), with what the fixtures ask of the framework's server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "platform/core/apiserver/server.h"
#include "util/kxgrpc/server.h"
#include "util/kxnet/kxnet.h"

namespace orvane::core::apiserver::testing {

class Served {
 public:
  // nullptr (and a test failure) when the server does not start.
  // extra: more settings of the framework server (pipeline steps, queues);
  // stopTimeout: the grace period of its stop.
  static std::unique_ptr<Served> Start(Server* api, int* port,
                                       std::vector<kxgrpc::ServerOption> extra = {},
                                       std::chrono::nanoseconds stopTimeout = {}) {
    auto s = std::unique_ptr<Served>(new Served());
    extra.insert(extra.begin(), qxapiproto::WithPlatformServer(api));
    s->srv_ = kxgrpc::NewServer(kxlog::Nop(), kxnet::TCP("127.0.0.1:0"),
                                {kxgrpc::Options{std::move(extra), stopTimeout}});
    if (kxerr::Error err = s->srv_->Start()) {
      ADD_FAILURE() << err.Text();
      return nullptr;
    }
    const std::string addr = s->srv_->Listener()->Address().addr;
    *port = std::stoi(addr.substr(addr.rfind(':') + 1));
    return s;
  }
  ~Served() { Shutdown(); }

  std::shared_ptr<grpc::Channel> InProcessChannel(const grpc::ChannelArguments&) {
    return srv_->InProcessChannel();
  }
  void Shutdown() {
    if (stopped_) return;
    stopped_ = true;
    srv_->Stop({});
    // A test server's end is awaited, not judged.
    (void)srv_->Wait(kxctx::Context::Background());
  }

 private:
  Served() = default;
  std::shared_ptr<kxgrpc::Server> srv_;
  bool stopped_ = false;
};

}  // namespace orvane::core::apiserver::testing
