// The real server of the client library's tests, built once here at the
// platform layer so that the many test files that use it compile against a
// header without the server, the core or RocksDB.
#include <memory>
#include <vector>

#include "platform/core/apiserver/server.h"
#include "platform/core/qx/qx.h"
#include "platform/db/rocksdrv/rocksdrv.h"
#include "platform/db/rocksdrv/test_support.h"
#include "qxapi/qxapi/tx_test_support.h"

namespace orvane::qxapi::testing {

struct RealServer::Impl {
  db::rocksdrv::testing::TempDir dir;
  std::unique_ptr<db::rocksdrv::RocksLLDB> db;
  std::unique_ptr<core::qx::Qx> core;
  std::shared_ptr<core::apiserver::Server> api;
  std::shared_ptr<kxgrpc::Server> backend;
  kxgrpc::ProxyPtr proxy;
  std::shared_ptr<StreamCounter> counter;
  std::shared_ptr<kxgrpc::Server> front;
};

RealServer::RealServer(const Network& front) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  // Made first: a test whose set-up failed half way still reaches it.
  m.counter = std::make_shared<StreamCounter>();
  auto d = db::rocksdrv::New(kxlog::Nop(), m.dir.Sub("db"));
  if (!d) {
    ADD_FAILURE() << d.error().Text();
    return;
  }
  m.db = std::move(*d);
  auto q = core::qx::NewQx(kxctx::Context::Background(), *m.db, {});
  if (!q) {
    ADD_FAILURE() << q.error().Text();
    return;
  }
  m.core = std::move(*q);
  m.api = std::make_shared<core::apiserver::Server>(kxlog::Nop(), m.core.get(),
                                                    core::apiserver::Options{});
  m.backend = kxgrpc::NewServer(kxlog::Nop(), kxnet::NamedInProc("qxapi.core"),
                                {kxgrpc::Options{{qxapiproto::WithPlatformServer(m.api.get())}}});
  if (auto err = m.backend->Start()) {
    ADD_FAILURE() << err.Text();
    return;
  }
  m.proxy = kxgrpc::NewProxy("route");
  m.proxy->Register("Velmorin.QX.API.Platform", "", kxgrpc::DialerEndpoint(m.backend->Dialer()));
  m.front = kxgrpc::NewRoutedServer(kxlog::Nop(), front.make(), m.proxy,
                                    {kxgrpc::Options{{kxgrpc::WithInterceptor(m.counter)}}});
  if (auto err = m.front->Start()) ADD_FAILURE() << err.Text();
}

RealServer::~RealServer() {
  Impl& m = *impl_;
  for (const auto& s : {m.front, m.backend}) {
    if (!s) continue;
    s->Stop({});
    (void)s->Wait(kxctx::Context::Background());
  }
  if (m.proxy) (void)m.proxy->Close();
  // Stopped servers are kept: gRPC's callback threads may still finish
  // their last calls on them.
  static auto* stopped = new std::vector<std::shared_ptr<void>>;
  stopped->push_back(m.front);
  stopped->push_back(m.backend);
  stopped->push_back(m.api);
  if (m.core) m.core->Close();
  m.core.reset();
  if (m.db) m.db->Close();
}

StreamCounter& RealServer::Counter() const { return *impl_->counter; }

std::shared_ptr<kxnet::Dialer> RealServer::FrontDialer() const {
  if (!impl_->front) return nullptr;
  return impl_->front->Dialer();
}

}  // namespace orvane::qxapi::testing
