/*
 * Opens and dials TCP sockets and pairs up in-process connections behind one set of Network,
 * Listener and Dialer roles. TCPNetwork opens its socket on the first Listen and, unless a dial
 * address was given, learns from it where to dial. The in-process roles instead share one
 * InProcessListener, where Dial hands one end of a socket pair to Accept and Channel waits for a
 * gRPC server to attach. Connections made here are FdConn objects either way. The address checks
 * at the end reuse the same host and port splitting and, to test a port, the same listen call.
 */
#include "util/kxnet/kxnet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include <grpcpp/create_channel.h>
#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/support/channel_arguments.h>

#include "util/kxfmt/kxfmt.h"
#include "util/kxnet/kxurl/kxurl.h"
#include "util/kxos/kxos.h"
#include "util/kxrand/kxrand.h"

namespace orvane::kxnet {

const kxerr::Error ErrClosed = kxerr::New("use of closed network connection");
const kxerr::Error ErrConnectionRefused = kxerr::New("connection refused");

namespace {

using SteadyClock = std::chrono::steady_clock;

// Connection refused is the one errno a caller of this package tests for.
kxerr::Error ErrnoError(int e) {
  // Returns the same value that DialRefused wraps, so one kxerr::Is check covers a refused TCP
  // dial and an in-process one.
  if (e == ECONNREFUSED) return ErrConnectionRefused;
  return kxos::ErrnoError(e);
}

// "<op> <net> <addr>: <syscall>: <reason>", wrapping the reason.
kxerr::Error OpError(std::string_view op, std::string_view net, std::string_view addr,
                     std::string_view syscall, const kxerr::Error& cause) {
  // The error is built from the inside out: "connect" around "connection refused" first, then
  // "dial inproc x.ab12" around that, giving "dial inproc x.ab12: connect: connection refused". An
  // empty syscall or address drops its part of the text.
  auto sys = syscall.empty() ? cause : kxerr::Wrapf(cause, "{}", syscall);
  if (addr.empty()) return kxerr::Wrapf(sys, "{} {}", op, net);
  return kxerr::Wrapf(sys, "{} {} {}", op, net, addr);
}

// Splits "host:port", "[v6]:port"; false when there is no port.
bool SplitHostPort(std::string_view s, std::string* host, std::string* port) {
  // For "[::1]:9" the bracket closes at index 4, so the host is the 3 characters after the opening
  // bracket, "::1", and the port starts at index 6.
  if (!s.empty() && s[0] == '[') {
    size_t end = s.find(']');
    // The outputs are written just before a true return, so a false result leaves them as the
    // caller had them.
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':') return false;
    *host = std::string(s.substr(1, end - 1));
    *port = std::string(s.substr(end + 2));
    return true;
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  // In "::1" the last colon is at index 1 and another one precedes it, so the text is rejected
  // rather than read as host ":" with port "1".
  if (s.substr(0, colon).find(':') != std::string_view::npos) return false;  // bare v6 needs brackets
  *host = std::string(s.substr(0, colon));
  *port = std::string(s.substr(colon + 1));
  return true;
}

std::string SockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  // Anything that is not AF_INET is read as IPv6. The brackets matter: TCPNetwork::Listen keeps
  // this text as its dial address, and SplitHostPort must be able to take it apart again.
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
}

// Owns its descriptor: the destructor closes it unless Close already has. A value of -1 marks the
// closed state, in which Read, Write and a second Close return ErrClosed.
class FdConn : public Conn {
 public:
  explicit FdConn(int fd) : fd_(fd) {}
  ~FdConn() override {
    if (fd_ >= 0) ::close(fd_);
  }
  kx::Result<size_t> Read(std::span<char> buf) override {
    if (fd_ < 0) return kx::Err(ErrClosed);
    if (auto err = WaitReady(POLLIN)) return kx::Err(err);
    ssize_t n;
    // A signal may interrupt the call before any data arrives; that is no failure of the
    // connection, so the read is repeated.
    do n = ::read(fd_, buf.data(), buf.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) return kx::Err(ErrnoError(errno));
    return static_cast<size_t>(n);
  }
  kx::Result<size_t> Write(std::string_view data) override {
    if (fd_ < 0) return kx::Err(ErrClosed);
    size_t done = 0;
    // send may accept just part of the data, so the loop goes on from the first unsent byte.
    // Success therefore reports the full size; an error does not tell how much went out before it.
    while (done < data.size()) {
      if (auto err = WaitReady(POLLOUT)) return kx::Err(err);
      // Without MSG_NOSIGNAL a write to a peer that has gone would raise SIGPIPE, which ends the
      // process by default; with it the failure comes back as an errno.
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return kx::Err(ErrnoError(errno));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }
  void SetDeadline(std::optional<SteadyClock::time_point> t) override { deadline_ = t; }
  kxerr::Error Close() override {
    if (fd_ < 0) return ErrClosed;
    ::close(fd_);
    // Forgetting the number matters because the system may give it to another file at once, and
    // the destructor would then close that one.
    fd_ = -1;
    return {};
  }

 private:
  kxerr::Error WaitReady(short events) {
    if (!deadline_) return {};
    // The deadline is a fixed point in time, so the wait is worked out anew for each call and the
    // rounds of a long Write share one limit. The cast drops fractions: with 0.9 ms left the count
    // is 0, which is treated as expired without polling.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - SteadyClock::now());
    pollfd p{fd_, events, 0};
    int rc = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (rc == 0) return kxerr::New("i/o timeout");
    return {};
  }
  int fd_;
  std::optional<SteadyClock::time_point> deadline_;
};

// Owns the listening socket and may be closed from one thread while another waits in Accept, which
// is why the descriptor and the closed flag are atomic.
class TCPStreamListener : public StreamListener {
 public:
  TCPStreamListener(int fd, Addr addr) : fd_(fd), addr_(std::move(addr)) {}
  ~TCPStreamListener() override { (void)Close(); }  // nobody is left to hear it
  kx::Result<std::unique_ptr<Conn>> Accept() override {
    for (;;) {
      int fd = ::accept4(fd_.load(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return std::unique_ptr<Conn>(new FdConn(fd));
      // Tested before errno, because the shutdown in Close also makes accept4 fail; the caller
      // should then see ErrClosed and not the socket error.
      if (closed_.load()) return kx::Err(ErrClosed);
      // ECONNABORTED concerns one client that gave up before it was accepted. The listener itself
      // still works, so the loop waits for the next one.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return kx::Err(OpError("accept", "tcp", addr_.addr, "", ErrnoError(errno)));
    }
  }
  kxerr::Error Close() override {
    std::lock_guard lk(mu_);
    // The flag is set before the shutdown so that an Accept woken by it already finds closed_
    // true. The exchange also lets just the first call close the descriptor; later ones get
    // ErrClosed.
    if (closed_.exchange(true)) return ErrClosed;
    // shutdown wakes a thread blocked in accept before the descriptor goes.
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    return {};
  }
  Addr Address() const override { return addr_; }

 private:
  std::mutex mu_;
  std::atomic<int> fd_;
  std::atomic<bool> closed_{false};
  const Addr addr_;
};

kx::Result<std::shared_ptr<StreamListener>> ListenTCP(std::string_view address) {
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) {
    return kx::Err(OpError("listen", "tcp", address, "",
                           kxerr::Newf("address {}: missing port in address", address)));
  }
  addrinfo hints{};
  // An empty host, as in ":8080", means all interfaces. Asking for IPv6 here, together with
  // IPV6_V6ONLY turned off below, lets one socket take IPv4 clients too.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return kx::Err(OpError("listen", "tcp", address, "", kxos::ResolverError(host, rc)));
  }
  // Frees the result list on every return below. The first entry is the one used; unlike DialTCP,
  // the others are not tried.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) return kx::Err(OpError("listen", "tcp", address, "socket", ErrnoError(errno)));
  int one = 1, zero = 0;
  // Lets a restarted server bind its port again while old connections on it still linger in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (res->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
    // errno is saved first because close may overwrite it.
    int e = errno;
    ::close(fd);
    return kx::Err(OpError("listen", "tcp", address, "bind", ErrnoError(e)));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return kx::Err(OpError("listen", "tcp", address, "listen", ErrnoError(e)));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return std::shared_ptr<StreamListener>(
      new TCPStreamListener(fd, Addr{"tcp", SockaddrText(reinterpret_cast<sockaddr*>(&ss))}));
}

kx::Result<std::unique_ptr<Conn>> DialTCP(std::string_view address) {
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) {
    return kx::Err(OpError("dial", "tcp", address, "", kxerr::Newf("address {}: missing port in address", address)));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty host dials this machine, so ":8080" works for dialing as well as for listening.
  int rc = getaddrinfo(host.empty() ? "localhost" : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return kx::Err(OpError("dial", "tcp", address, "", kxos::ResolverError(host, rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  kxerr::Error last;
  // Tries the resolved addresses in order and returns the first that connects. A name with both an
  // IPv6 and an IPv4 address thus still connects when just one of them answers. If none does, the
  // caller gets the error of the last attempt.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = OpError("dial", "tcp", address, "socket", ErrnoError(errno));
      continue;
    }
    int r;
    do r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    while (r != 0 && errno == EINTR);
    if (r == 0) return std::unique_ptr<Conn>(new FdConn(fd));
    last = OpError("dial", "tcp", address, "connect", ErrnoError(errno));
    ::close(fd);
  }
  return kx::Err(last);
}

kx::Result<std::shared_ptr<grpc::Channel>> TCPChannel(const std::optional<Addr>& addr,
                                                      const std::shared_ptr<grpc::ChannelCredentials>& creds,
                                                      const grpc::ChannelArguments& args,
                                                      InterceptorCreators* interceptors);

const kxerr::Error ErrNoDialAddr =
    kxerr::New("dial address is not set. kxnet.Network listener is not yet started or cannot start");

// The TCP kind, and the kind around an already open listener.
class TCPNetwork : public Network,
                   public Listener,
                   public Dialer,
                   public std::enable_shared_from_this<TCPNetwork> {
 public:
  // The three makers differ in what they leave out: TCP passes no listener, TCPDialer neither a
  // listener nor a listen address, so that its Listen would fail, and Wrap passes everything.
  TCPNetwork(std::optional<kxnet::Addr> listen, std::optional<kxnet::Addr> dial, std::shared_ptr<StreamListener> l)
      : listen_addr_(std::move(listen)), dial_addr_(std::move(dial)), listener_(std::move(l)) {}

  // Both roles are this same object, so holding either keeps the whole network alive.
  // shared_from_this requires that a shared_ptr already owns it, hence the make_shared in the
  // makers.
  std::shared_ptr<kxnet::Dialer> Dialer() override { return shared_from_this(); }
  std::shared_ptr<kxnet::Listener> Listener() override { return shared_from_this(); }
  std::string Type() const override {
    std::shared_lock lk(mu_);
    return listen_addr_ ? listen_addr_->net : std::string("tcp");
  }

  kx::Result<std::shared_ptr<StreamListener>> Listen() override {
    // Held exclusively across the bind, so that two first calls at once open one socket and get
    // the same listener. A failed attempt stores nothing, and a later call tries again.
    std::unique_lock lk(mu_);
    if (listener_) return listener_;
    if (!listen_addr_) return kx::Err(kxerr::New("listen address is not set"));
    auto l = ListenTCP(listen_addr_->addr);
    if (!l) return l;
    listener_ = *l;
    // Replaces the requested address with the actual one. A dial address given by the caller is
    // kept, for instance when clients reach the server under another name.
    listen_addr_ = listener_->Address();
    if (!dial_addr_) dial_addr_ = listen_addr_;
    return listener_;
  }

  std::optional<kxnet::Addr> Addr() const override {
    std::shared_lock lk(mu_);
    return dial_addr_;
  }

  kx::Result<std::unique_ptr<Conn>> Dial() override {
    // Addr copies the address and releases mu_ before returning. That order is needed, as one
    // thread must not lock a shared_mutex it already holds.
    auto a = Addr();
    if (!a) return kx::Err(ErrNoDialAddr);
    if (IsInProcess(*a)) {
      std::shared_lock lk(mu_);
      // Reached when Wrap was given an in-process listener: there is no socket to connect to, so
      // the dial goes to the listener object itself.
      if (auto* ip = dynamic_cast<InProcessListener*>(listener_.get())) return ip->Dial();
    }
    return DialTCP(a->addr);
  }

  kx::Result<std::shared_ptr<grpc::Channel>> Channel(const std::shared_ptr<grpc::ChannelCredentials>& creds,
                                                     const grpc::ChannelArguments& args,
                                                     InterceptorCreators* interceptors) override {
    auto a = Addr();
    if (a && IsInProcess(*a)) {
      std::shared_lock lk(mu_);
      if (auto* ip = dynamic_cast<InProcessListener*>(listener_.get())) return ip->Channel(args, interceptors);
    }
    return TCPChannel(a, creds, args, interceptors);
  }

 private:
  mutable std::shared_mutex mu_;
  std::optional<kxnet::Addr> listen_addr_;      // guarded by mu_
  std::optional<kxnet::Addr> dial_addr_;        // guarded by mu_
  std::shared_ptr<StreamListener> listener_;    // guarded by mu_
};

kx::Result<std::shared_ptr<grpc::Channel>> TCPChannel(const std::optional<Addr>& addr,
                                                      const std::shared_ptr<grpc::ChannelCredentials>& creds,
                                                      const grpc::ChannelArguments& args,
                                                      InterceptorCreators* interceptors) {
  if (!addr) return kx::Err(ErrNoDialAddr);
  // Null credentials select a plaintext channel.
  auto c = creds ? creds : grpc::InsecureChannelCredentials();
  if (interceptors && !interceptors->empty()) {
    // The interceptor factories are moved out of the caller's vector, so a second channel needs a
    // newly filled one.
    return grpc::experimental::CreateCustomChannelWithInterceptors(addr->addr, c, args, std::move(*interceptors));
  }
  return grpc::CreateCustomChannel(addr->addr, c, args);
}

class InProcDialer;

// The listening end exists from construction on, so dialing before Listen is possible and waits
// for an Accept. The two roles are separate objects that hold the listener, not the network, and
// so may outlive it.
class InProcessNetwork : public Network, public Listener {
 public:
  explicit InProcessNetwork(Addr addr);
  std::shared_ptr<kxnet::Dialer> Dialer() override { return dialer_; }
  std::shared_ptr<kxnet::Listener> Listener() override { return listener_role_; }
  std::string Type() const override { return "inproc"; }
  kx::Result<std::shared_ptr<StreamListener>> Listen() override { return l_; }

 private:
  // Must stay the first member: members are initialized in order of declaration, and the other two
  // are built from this one.
  std::shared_ptr<InProcessListener> l_;
  std::shared_ptr<kxnet::Dialer> dialer_;
  std::shared_ptr<kxnet::Listener> listener_role_;
};

class InProcDialer : public Dialer, public Listener {
 public:
  explicit InProcDialer(std::shared_ptr<InProcessListener> l) : l_(std::move(l)) {}
  std::optional<kxnet::Addr> Addr() const override { return l_->Address(); }
  kx::Result<std::unique_ptr<Conn>> Dial() override { return l_->Dial(); }
  // The credentials are ignored, since gRPC's in-process channels take none.
  kx::Result<std::shared_ptr<grpc::Channel>> Channel(const std::shared_ptr<grpc::ChannelCredentials>&,
                                                     const grpc::ChannelArguments& args,
                                                     InterceptorCreators* interceptors) override {
    return l_->Channel(args, interceptors);
  }
  // The listener it dials.
  kx::Result<std::shared_ptr<StreamListener>> Listen() override { return std::shared_ptr<StreamListener>(l_); }

 private:
  std::shared_ptr<InProcessListener> l_;
};

// Listen of an in-process network is the listener itself; it never fails.
class InProcListenerRole : public Listener {
 public:
  explicit InProcListenerRole(std::shared_ptr<InProcessListener> l) : l_(std::move(l)) {}
  kx::Result<std::shared_ptr<StreamListener>> Listen() override { return std::shared_ptr<StreamListener>(l_); }

 private:
  std::shared_ptr<InProcessListener> l_;
};

InProcessNetwork::InProcessNetwork(Addr addr)
    : l_(std::make_shared<InProcessListener>(std::move(addr))),
      dialer_(std::make_shared<InProcDialer>(l_)),
      listener_role_(std::make_shared<InProcListenerRole>(l_)) {}

}  // namespace

bool IsInProcess(const Addr& a) { return a.net == "inproc"; }

// The meeting point of Accept, Dial, Channel, Attach and Close. One condition variable serves
// waiters with different conditions, so wakeups use notify_all; notify_one might wake a thread
// that has nothing to do and leave the right one asleep.
struct InProcessListener::State {
  // Lives on the stack of the waiting Dial, and the queue holds a bare pointer to it. The pointer
  // must therefore leave the queue before that Dial returns: Accept pops it, or Dial erases it
  // itself.
  struct Handover {
    std::unique_ptr<Conn> end;
    bool taken = false;
  };
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;                  // guarded by mu
  std::deque<Handover*> dials;          // guarded by mu
  grpc::Server* srv = nullptr;          // guarded by mu
};

InProcessListener::InProcessListener(kxnet::Addr addr) : addr_(std::move(addr)), s_(std::make_shared<State>()) {}

InProcessListener::~InProcessListener() = default;

kxerr::Error InProcessListener::DialRefused() const {
  return OpError("dial", "inproc", addr_.addr, "connect", ErrConnectionRefused);
}

kx::Result<std::unique_ptr<Conn>> InProcessListener::Accept() {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->closed || !s_->dials.empty(); });
  // Closing wins over dials still in the queue: they are not served any more and return refused on
  // their own.
  if (s_->closed) return kx::Err(ErrClosed);
  State::Handover* h = s_->dials.front();
  s_->dials.pop_front();
  // The dialer cannot see the flag before lk is released, and the returned end is moved out before
  // that happens. Unlocking earlier would let Dial return and destroy the handover while it is
  // still being read.
  h->taken = true;
  s_->cv.notify_all();
  return std::move(h->end);
}

kxerr::Error InProcessListener::Close() {
  std::lock_guard lk(s_->mu);
  if (s_->closed) return ErrClosed;
  // Waiting dials are left in the queue; each wakes, finds itself not taken and removes its own
  // entry. Close does not wait for them.
  s_->closed = true;
  s_->srv = nullptr;
  s_->cv.notify_all();
  return {};
}

kx::Result<std::unique_ptr<Conn>> InProcessListener::Dial() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return kx::Err(OpError("dial", "inproc", addr_.addr, "socketpair", ErrnoError(errno)));
  }
  // Both ends are owned from here on, so a refusal below closes the two descriptors without
  // further code.
  auto mine = std::make_unique<FdConn>(fds[0]);
  State::Handover h{std::make_unique<FdConn>(fds[1])};
  std::unique_lock lk(s_->mu);
  if (s_->closed) return kx::Err(DialRefused());
  s_->dials.push_back(&h);
  s_->cv.notify_all();
  // taken is looked at before closed: a connection that was accepted just before the listener
  // closed is still a success.
  s_->cv.wait(lk, [&] { return h.taken || s_->closed; });
  if (!h.taken) {
    std::erase(s_->dials, &h);
    return kx::Err(DialRefused());
  }
  return std::unique_ptr<Conn>(std::move(mine));
}

void InProcessListener::Attach(grpc::Server* srv) {
  std::lock_guard lk(s_->mu);
  // Attaching to a closed listener does nothing, so Channel calls keep being refused instead of
  // reaching a server.
  if (s_->closed) return;
  s_->srv = srv;
  s_->cv.notify_all();
}

void InProcessListener::Detach() {
  // No notification is needed, because nobody waits for the server to go. A later Channel call
  // blocks until the next Attach or until Close.
  std::lock_guard lk(s_->mu);
  s_->srv = nullptr;
}

kx::Result<std::shared_ptr<grpc::Channel>> InProcessListener::Channel(const grpc::ChannelArguments& args,
                                                                     InterceptorCreators* interceptors) {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->closed || s_->srv != nullptr; });
  if (s_->closed) return kx::Err(DialRefused());
  // The lock keeps the server attached (and alive) while the channel is made.
  if (interceptors && !interceptors->empty()) {
    return s_->srv->experimental().InProcessChannelWithInterceptors(args, std::move(*interceptors));
  }
  return s_->srv->InProcessChannel(args);
}

std::shared_ptr<Network> TCP(std::string listenAddr, std::optional<std::string> dialAddr) {
  std::optional<Addr> dial;
  if (dialAddr) dial = Addr{"tcp", std::move(*dialAddr)};
  return std::make_shared<TCPNetwork>(Addr{"tcp", std::move(listenAddr)}, std::move(dial), nullptr);
}

std::shared_ptr<Dialer> TCPDialer(std::string addr) {
  return std::make_shared<TCPNetwork>(std::nullopt, Addr{"tcp", std::move(addr)}, nullptr);
}

std::shared_ptr<Network> Wrap(std::shared_ptr<StreamListener> l) {
  // Read before l is moved from. The listener's own network name is kept, so wrapping an
  // in-process listener gives Type "inproc" and routes dials through the listener object.
  Addr a = l->Address();
  return std::make_shared<TCPNetwork>(a, a, std::move(l));
}

std::shared_ptr<Network> NamedInProc(std::string_view name) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  // 36 characters in 4 places give 36^4 = 1,679,616 endings. The name serves for display and error
  // texts; dials follow a pointer to the listener, so two equal names would still reach their own
  // networks.
  std::string unique = fmt::format("{}.{}", name, kxrand::RandomStr(kxrand::GlobalRand(), kAlphabet, 4));
  return std::make_shared<InProcessNetwork>(Addr{"inproc", std::move(unique)});
}

bool IsLocalhostAddr(std::string_view addr) {
  std::string host, port;
  // Text without a port, such as "localhost", is taken whole as the host. Resolving it may involve
  // a name server, and a failed lookup counts as not local.
  if (!SplitHostPort(addr, &host, &port)) host = std::string(addr);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  if (res->ai_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    return ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK;
  }
  if (res->ai_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(res->ai_addr)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    static const uint8_t kMappedLo[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    return std::memcmp(a.s6_addr, kMappedLo, 16) == 0;
  }
  return false;
}

// Finds out by really opening a listener and closing it again, so the result is true or an error,
// not false. It describes that moment; the port may be taken before the caller binds it.
kx::Result<bool> IsAddressFree(const kxctx::Context& ctx, std::string_view addr) {
  std::string target(addr);
  if (addr.find("://") != std::string_view::npos) {
    auto u = kxnet::kxurl::Parse(addr);
    if (!u) return kx::Err(kxerr::Wrapf(u.error(), "invalid address {}", kxfmt::Quote(addr)));
    if (u->host.empty()) return kx::Err(kxerr::Newf("URL {} has no host", kxfmt::Quote(addr)));
    // The scheme and path are dropped. What is left must still carry a port, as ListenTCP refuses
    // an address without one.
    target = u->host;
  }
  // The context is consulted once, before the socket is opened; cancelling it later does not
  // interrupt the check.
  if (auto err = ctx.Err()) return kx::Err(OpError("listen", "tcp", target, "", err));
  auto l = ListenTCP(target);
  if (!l) return kx::Err(l.error());
  if (auto err = (*l)->Close()) return kx::Err(kxerr::Wrap(err, "failed to close connection"));
  return true;
}

kx::Result<std::vector<std::string>> GetExternalIPs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return kx::Err(kxerr::Wrap(OpError("route", "ip+net", "", "netlinkrib", ErrnoError(errno)),
                               "failed to get interfaces"));
  }
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(list, freeifaddrs);
  std::vector<std::string> out;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    // Some interfaces are listed without an address, and the null test keeps the family check
    // below from reading through it.
    if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK) || ifa->ifa_addr == nullptr) continue;
    char buf[INET_ADDRSTRLEN] = {};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
      out.emplace_back(buf);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
      // An IPv4-mapped IPv6 address holds its IPv4 part in bytes 12 to 15, which are printed in
      // dotted form. Other IPv6 addresses are left out.
      if (!IN6_IS_ADDR_V4MAPPED(&a) || a.s6_addr[12] == 127) continue;
      inet_ntop(AF_INET, &a.s6_addr[12], buf, sizeof buf);
      out.emplace_back(buf);
    }
  }
  if (out.empty()) return kx::Err(kxerr::New("no external IP found"));
  return out;
}

}  // namespace orvane::kxnet
