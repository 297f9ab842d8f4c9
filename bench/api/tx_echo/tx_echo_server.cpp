// The bare framework server that BM_SmallTxEcho measures, as a process of
// its own like the API test server, so that the CPU and the switches read
// from /proc are the server's alone: every stream of the `Tx` method (any
// method: the service is generic) is answered in the completion-queue form
// of our API server, one answer a message, with the answers our server gives
// a small transaction (the open, the root's create, the commit), encoded
// once at the start. Prints the bound address on a line of its own and stops
// on SIGINT or SIGTERM (exit 0).
//
//   api_tx_echo_server <listen address, port 0 for a free one>
//
// The queues: BENCH_QUEUES when set, else the server's default for the CPUs
// the process may use. Built with the benchmarks, never installed.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/api/echo.h"
#include "util/kxsignal/kxsignal.h"

namespace {

namespace api = ::Velmorin::QX::API;

grpc::ByteBuffer Encode(const api::TxAPI::ServerMessage& m) {
  const std::string bytes = m.SerializeAsString();
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// What our server answers to the open, the create and the commit of the
// benchmark's transaction.
std::vector<grpc::ByteBuffer> SmallTxAnswers() {
  std::vector<api::TxAPI::ServerMessage> m(3);
  m[0].mutable_tx_open()->mutable_tx()->set_is_valid(true);
  m[0].mutable_tx_open()->mutable_tx()->set_id(1);
  m[1].mutable_resource_create_root()->set_resource_id((uint64_t(1) << 40) | 1);
  m[2].mutable_tx_commit()->set_success(true);
  std::vector<grpc::ByteBuffer> out;
  for (uint32_t i = 0; i < m.size(); ++i) {
    m[i].set_request_id(i);
    out.push_back(Encode(m[i]));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvane;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <listen address>\n", argv[0]);
    return 2;
  }
  // bench::kPollStrategySet chose the poll strategy before main; the
  // signals are blocked before any thread of the framework starts.
  kxsignal::Init({SIGINT, SIGTERM});
  std::promise<void> stopped;
  std::atomic<bool> stopping{false};  // a second signal finds it set
  kxsignal::Subscribe({SIGINT, SIGTERM}, [&](int) {
    if (!stopping.exchange(true)) stopped.set_value();
  });

  grpc::ServerBuilder builder;
  const int queues =
      bench::BenchQueues() > 0 ? bench::BenchQueues() : kxgrpc::DefaultCompletionQueues();
  bench::AsyncEchoServer echo(builder, queues, SmallTxAnswers());
  int port = 0;
  const std::string address = argv[1];
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "cannot listen on %s\n", address.c_str());
    return 1;
  }
  echo.Start();
  std::printf("%s:%d\n", address.substr(0, address.rfind(':')).c_str(), port);
  std::fflush(stdout);

  stopped.get_future().wait();
  server->Shutdown();
  echo.Stop();
  return 0;
}
