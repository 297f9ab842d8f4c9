// Every gRPC server of the system runs as a Server: a service (Init, Name,
// Start, Stop, Wait) that listens on a kxnet Network, passes every call
// through its call pipeline and, when given a routing Proxy, forwards calls
// of services it does not serve itself.
//
// Thread safety: register handlers (S()) before Start; Start once; Stop and
// Wait from any thread, Stop also before Start.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/kxerr/kxerr.h"
#include "util/kxgrpc/call.h"
#include "util/kxlog/kxlog.h"
#include "util/kxnet/kxnet.h"
#include "util/service/service.h"

namespace grpc {
class Channel;
class ServerBuilder;
class ServerCredentials;
}  // namespace grpc

namespace orvane::kxgrpc {

class Proxy;
using ProxyPtr = std::shared_ptr<Proxy>;

// The default bound of ServerSetup::max_concurrent_streams: far above what
// a client of the system multiplexes on one connection, while what 10,000
// open streams would hold stays out of a single connection's reach.
inline constexpr int kDefaultMaxConcurrentStreams = 1024;

// The default of ServerSetup::max_connection_idle: a connection that a peer
// opened and left holds a descriptor for no longer, and a client that calls
// every few minutes keeps its connection.
inline constexpr std::chrono::nanoseconds kDefaultMaxConnectionIdle = std::chrono::minutes(5);

// What server options edit while the server is built.
struct ServerSetup {
  grpc::ServerBuilder* builder = nullptr;
  std::shared_ptr<grpc::ServerCredentials> credentials;        // insecure when unset
  std::vector<std::shared_ptr<CallInterceptor>> interceptors;  // in call order
  StreamFactory fallback;                                      // calls of methods without a handler
  // The server's handlers: options may register methods (typed services
  // hosted through the pipeline, hosted.h).
  Registry* registry = nullptr;
  // Completion queues (one thread each) that serve the server's calls;
  // 0: DefaultCompletionQueues().
  int completion_queues = 0;
  // Calls that one client connection may have at once: advertised to the
  // client as its stream limit and kept by the pipeline too; 0: no bound.
  int max_concurrent_streams = kDefaultMaxConcurrentStreams;
  // How long a client connection may go without a call before it is
  // closed; 0: for good.
  std::chrono::nanoseconds max_connection_idle = kDefaultMaxConnectionIdle;
};
using ServerOption = std::function<void(ServerSetup&)>;

// Appends a pipeline step, unless it is in the pipeline already: a step
// serves unary calls and streams alike, so its unary and stream options put
// it in once.
ServerOption WithInterceptor(std::shared_ptr<CallInterceptor> i);
// Transport credentials of the listening port (TCP networks).
ServerOption WithCredentials(std::shared_ptr<grpc::ServerCredentials> creds);
// Any other setting of the framework's server builder.
ServerOption WithBuilder(std::function<void(grpc::ServerBuilder&)> fn);
// The number of completion queues that serve the server's calls, each
// drained by a thread of its own.
ServerOption WithCompletionQueues(int k);
// ServerSetup::max_connection_idle; 0 keeps the default.
ServerOption WithMaxConnectionIdle(std::chrono::nanoseconds idle);
// The CPUs the process may use, kxos::UsableCPUs: the count every other
// default sized by the machine takes too.
int UsableCPUs();
// The default number of those queues for a process that may use cpus CPUs
// (half the CPUs, from 2 to 4; the hand-off pool starts as many threads
// at once as its work needs), and for this process (UsableCPUs).
int DefaultCompletionQueues(int cpus);
int DefaultCompletionQueues();
// The count for a server on an in-process network, unless set. One queue
// serves a busy in-process stream slower: pinned to 4 CPUs, a transaction
// of 100 requests on the stream took 15% longer, four downloads at once 6%.
inline constexpr int kInProcessCompletionQueues = 2;
// The hand-off pool's threads that start at once for work that finds none
// idle, when the server has fewer queues than this: a server given one
// queue runs its handlers as many at once as one of two.
inline constexpr int kMinHandOffs = 2;

struct Options {
  std::vector<ServerOption> GRPC;
  // Grace period of Stop; 0: none; negative: the stop is forced at once.
  std::chrono::nanoseconds StopTimeout{0};
};

class Server : public service::Service {
 public:
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Handlers are registered here before Start.
  Registry& S();
  const ProxyPtr& Router() const;
  std::shared_ptr<kxnet::Dialer> Dialer() const;
  // nullptr before Start. On TCP it is the listener that found the address;
  // the framework listens there itself, so it is closed once serving.
  std::shared_ptr<kxnet::StreamListener> Listener() const;
  // A channel to this server inside the process, past its listener (tests
  // that speak to one server over both transports). REQUIRES: started.
  std::shared_ptr<grpc::Channel> InProcessChannel() const;

  std::string Name() const override { return "GRPC"; }
  kxerr::Error Init(const kxctx::Context&) override { return {}; }
  kxerr::Error Start() override;
  void Stop(kxerr::Error cause) override;
  kxerr::Error Wait(const kxctx::Context& ctx) override;
  bool WhenStopped(std::function<void(kxerr::Error)> done) override;

 private:
  friend std::shared_ptr<Server> NewRoutedServer(const kxlog::Logger&,
                                                 std::shared_ptr<kxnet::Network>, ProxyPtr,
                                                 std::vector<Options>);
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A server on network that forwards unknown services through router (none
// for nullptr). At most one Options: more is a programming error.
std::shared_ptr<Server> NewRoutedServer(const kxlog::Logger& logger,
                                        std::shared_ptr<kxnet::Network> network, ProxyPtr router,
                                        std::vector<Options> options = {});
// A server without forwarding.
std::shared_ptr<Server> NewServer(const kxlog::Logger& logger,
                                  std::shared_ptr<kxnet::Network> network,
                                  std::vector<Options> options = {});

}  // namespace orvane::kxgrpc
