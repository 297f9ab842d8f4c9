// qx-api-mock: the mock of the client API on TCP port 8448 of localhost,
// until the process is stopped. Arguments are ignored.
#include <cstdio>
#include <string>

#include "cmd/qx-api-mock/qxapimock/qxapimock.h"
#include "util/kxctx/kxctx.h"
#include "util/kxgrpc/server.h"
#include "util/kxlog/kxlog.h"
#include "util/kxnet/kxnet.h"
#include "util/kxos/memory.h"

int main() {
  using namespace orvane;
  kxos::SetUpAllocator();
  constexpr int kPort = 8448;
  auto impl = qxapimock::NewServer({qxapimock::WithRandomTxDiscard(0)});
  kxgrpc::Options opts;
  opts.GRPC.push_back(qxapiproto::WithPlatformServer(impl.get()));
  auto srv = kxgrpc::NewServer(kxlog::Nop(), kxnet::TCP("localhost:" + std::to_string(kPort)), {opts});
  if (auto err = srv->Start()) {
    std::fprintf(stderr, "failed to serve: %s\n", std::string(err.Text()).c_str());
    return 1;
  }
  if (auto err = srv->Wait(kxctx::Context::Background())) {
    std::fprintf(stderr, "failed to serve: %s\n", std::string(err.Text()).c_str());
    return 1;
  }
  return 0;
}
