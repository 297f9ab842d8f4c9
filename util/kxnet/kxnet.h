// Where a gRPC server listens and how its clients reach it. A Network pairs a
// Listener (opens the listening end on first use) with a Dialer (connects to
// it), over TCP or over a named in-process network. An in-process network has
// no registry: a client reaches it only through the Dialer its maker hands on.
// Also the small address checks of the server's option validation.
//
// Thread safety: networks, listeners and dialers may be shared by threads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"

namespace grpc {
class Channel;
class ChannelCredentials;
class ChannelArguments;
class Server;
namespace experimental {
class ClientInterceptorFactoryInterface;
}
}  // namespace grpc

namespace orvane::kxnet {

// "use of closed network connection"
extern const kxerr::Error ErrClosed;
// "connection refused": what a dial to a closed in-process listener wraps.
extern const kxerr::Error ErrConnectionRefused;

// An address: a network name ("tcp", "inproc", ...) and its text.
// Client interceptors a channel is made with (taken by the channel).
using InterceptorCreators = std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>;

struct Addr {
  std::string net;
  std::string addr;
  const std::string& Network() const { return net; }
  const std::string& String() const { return addr; }
  friend bool operator==(const Addr&, const Addr&) = default;
};

bool IsInProcess(const Addr& a);

// A byte stream between two ends. Close ends both directions.
class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte; 0 means the other end closed.
  virtual kx::Result<size_t> Read(std::span<char> buf) = 0;
  virtual kx::Result<size_t> Write(std::string_view data) = 0;
  // Reads and writes after the deadline fail; nullopt removes it.
  virtual void SetDeadline(std::optional<std::chrono::steady_clock::time_point> t) = 0;
  virtual kxerr::Error Close() = 0;
};

// An open listening end.
class StreamListener {
 public:
  virtual ~StreamListener() = default;
  // Waits for the next connection; ErrClosed once the listener is closed.
  virtual kx::Result<std::unique_ptr<Conn>> Accept() = 0;
  virtual kxerr::Error Close() = 0;
  virtual Addr Address() const = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Opens the listening end on the first call; later calls return the same.
  virtual kx::Result<std::shared_ptr<StreamListener>> Listen() = 0;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // The address to dial; none before a TCP network without dial address has
  // listened.
  virtual std::optional<kxnet::Addr> Addr() const = 0;
  virtual kx::Result<std::unique_ptr<Conn>> Dial() = 0;
  // A gRPC channel to the network's server. Over TCP it connects in the
  // background; in-process it waits until a server serves the network (or
  // fails as Dial does once the listener is closed).
  virtual kx::Result<std::shared_ptr<grpc::Channel>> Channel(const std::shared_ptr<grpc::ChannelCredentials>& creds,
                                                             const grpc::ChannelArguments& args,
                                                             InterceptorCreators* interceptors = nullptr) = 0;
};

class Network {
 public:
  virtual ~Network() = default;
  virtual std::shared_ptr<kxnet::Dialer> Dialer() = 0;
  virtual std::shared_ptr<kxnet::Listener> Listener() = 0;
  // "tcp", "inproc", or the wrapped listener's network name.
  virtual std::string Type() const = 0;
};

// The listening end of an in-process network. A gRPC server serves it by
// attaching itself; dials of gRPC channels then go to that server.
class InProcessListener : public StreamListener {
 public:
  explicit InProcessListener(kxnet::Addr addr);
  ~InProcessListener() override;
  kx::Result<std::unique_ptr<Conn>> Accept() override;
  // ErrClosed when already closed. Waiting dials fail as dials to a closed
  // listener do; the attached server is released.
  kxerr::Error Close() override;
  kxnet::Addr Address() const override { return addr_; }

  // Hands over one end of a new connection pair and waits until an Accept
  // takes it.
  kx::Result<std::unique_ptr<Conn>> Dial();
  // REQUIRES: srv outlives the attachment (Detach or Close before it goes).
  void Attach(grpc::Server* srv);
  void Detach();
  kx::Result<std::shared_ptr<grpc::Channel>> Channel(const grpc::ChannelArguments& args,
                                                     InterceptorCreators* interceptors = nullptr);

 private:
  struct State;
  kxerr::Error DialRefused() const;
  const kxnet::Addr addr_;
  std::shared_ptr<State> s_;
};

// TCP: listens at listenAddr (host:port; port 0 lets the system choose). The
// dial address is dialAddr when given, else the listener's actual address
// once Listen has succeeded.
std::shared_ptr<Network> TCP(std::string listenAddr, std::optional<std::string> dialAddr = std::nullopt);
// A dial-only TCP network.
std::shared_ptr<kxnet::Dialer> TCPDialer(std::string addr);
// Around a listener that is already open.
std::shared_ptr<Network> Wrap(std::shared_ptr<StreamListener> l);
// A new in-process network named name, a dot and 4 random characters.
std::shared_ptr<Network> NamedInProc(std::string_view name);

// True when addr (host:port or a host alone) resolves to 127.0.0.1 or ::1.
bool IsLocalhostAddr(std::string_view addr);
// Whether a TCP listener can be opened at addr (also a URL with a host);
// a failure to listen (an address in use too) is returned as the error.
kx::Result<bool> IsAddressFree(const kxctx::Context& ctx, std::string_view addr);
// The IPv4 addresses of the interfaces that are up and not loopback.
kx::Result<std::vector<std::string>> GetExternalIPs();

}  // namespace orvane::kxnet
