// The API as a process of its own, for end-to-end tests until the server
// program exists: runs the Core service on a database directory and serves
// its API on a TCP address through a server of the system, prints the bound
// address on a line of its own, and stops on SIGINT or SIGTERM (exit 0).
//
//   api_test_server <db dir> <listen address, port 0 for a free one> [<core section YAML file>]
//
// Built with the tests, never installed.
#include <signal.h>

#include <cstdio>
#include <string>

#include "platform/core/coresvc/core.h"
#include "platform/pkg/cfg/core_codec.h"
#include "util/kxgrpc/poll.h"
#include "util/kxgrpc/server.h"
#include "util/kxlog/core.h"
#include "util/kxos/memory.h"

int main(int argc, char** argv) {
  using namespace orvane;
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s <db dir> <listen address> [<core section YAML file>]\n",
                 argv[0]);
    return 2;
  }
  // Chosen before the framework starts (GRPC_POLL_STRATEGY in the
  // environment wins).
  kxos::SetUpAllocator();
  if (kxerr::Error err = kxgrpc::UsePollStrategy()) {
    std::fprintf(stderr, "%s\n", std::string(err.Text()).c_str());
    return 2;
  }
  // Blocked before any thread starts, so that every thread inherits the
  // mask and the signals wait for sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  kxlog::Logger logger(kxlog::NewCore(kxlog::NewJSONEncoder(kxlog::ServiceJSONConfig()),
                                      kxlog::Lock(kxlog::Stderr()), kxlog::Level::kWarn));
  pkg::cfg::Service config;
  if (argc == 4) {
    try {
      config = YAML::LoadFile(argv[3]).as<pkg::cfg::Service>();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", argv[3], e.what());
      return 2;
    }
  }
  config.db.path = argv[1];
  config.LoadDefaults();
  auto core = core::coresvc::Core::New(logger, config);
  if (!core) {
    std::fprintf(stderr, "%s\n", std::string((core.error()).Text()).c_str());
    return 1;
  }
  auto srv = kxgrpc::NewRoutedServer(
      logger, kxnet::TCP(argv[2]), (*core)->Proxy(),
      {kxgrpc::Options{{kxgrpc::WithCompletionQueues(config.grpc.completion_queues)}}});
  (*core)->RegisterServices(srv->S(), {.compression = "gzip"});
  if (kxerr::Error err = (*core)->Start()) {
    std::fprintf(stderr, "%s\n", std::string(err.Text()).c_str());
    return 1;
  }
  if (kxerr::Error err = srv->Start()) {
    std::fprintf(stderr, "%s\n", std::string(err.Text()).c_str());
    return 1;
  }
  std::printf("%s\n", srv->Listener()->Address().addr.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  srv->Stop(kxerr::New("signal"));
  (void)srv->Wait(kxctx::Context::Background());  // its errors are logged
  (*core)->Stop(kxerr::New("signal"));
  if (kxerr::Error err = (*core)->Wait(kxctx::Context::Background())) {
    std::fprintf(stderr, "%s\n", std::string(err.Text()).c_str());
    return 1;
  }
  return 0;
}
