#include "util/kxhttp/kxhttp.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <list>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "util/kxctx/kxctx.h"
#include "util/kxfd/kxfd.h"
#include "util/kxhttp/fiber.h"
#include "util/kxnet/kxnet.h"
#include "util/kxos/cpus.h"
#include "util/service/background.h"
#include "util/service/state.h"

// How a connection is served:
//   accept    -> none while the process's descriptors near their limit (the
//                listener keeps the process's reserve, kxfd.h); counted
//                against its client address; past the bound, closed
//   head      -> TLS handshake and request head under one deadline, on the
//                connection's strand (no thread waits for the peer)
//   body      -> a plain route's body read whole on the strand, under the
//                body's rate, before its handler runs
//   handler   -> on a worker; a streaming handler on a fiber of its own,
//                which leaves its worker while a read of its body, posted
//                to the strand, waits for the peer; its next piece is read
//                while it takes the last
//   answer    -> a content provider is called on a worker a batch at a time;
//                each batch is written from the strand, the worker free
//   next      -> the next head on a kept-alive connection, under a new deadline

namespace orvane::kxhttp {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// A read of a body or a write of an answer that makes no progress for this
// long ends the connection.
constexpr std::chrono::seconds kIOTimeout{60};
// The most of a body one hand-over to its reader carries: a streaming
// handler's fiber is woken once for each, so a streaming body is read as
// fast as a plain one from this size up. Held only while a body is read; a
// streaming body holds two, the next read while its handler takes the last.
constexpr size_t kReadChunk = 512 << 10;
// An answer is written once this much is produced, or it ends.
constexpr size_t kWriteBatch = 256 << 10;
// The body a plain (not streaming) route gets whole, in memory.
constexpr size_t kMaxBufferedBody = 64 << 20;
constexpr uint32_t kHeadLimit = 64 << 10;
// What a connection closed on a peer still sending reads and drops, at the
// most, so that its last answer reaches the peer.
constexpr size_t kLingerBytes = 4 << 20;
constexpr std::chrono::seconds kLingerTime{2};
// The most a connection's read buffer holds: a head up to its limit, then a
// chunk's size line with its extensions, or a chunked body's trailer, up to
// about the same. A longer one fails the body, 400 and closed.
constexpr size_t kReadBufferLimit = kHeadLimit + (4 << 10);
// Worker threads start as handlers need them, up to this many, and end when
// idle. A handler waiting for its body's bytes holds none; one that blocks
// in its own work (a disk, a call to another service) holds one.
constexpr int kMaxWorkers = 512;

// Modes 1 and 2 take any certificate the client shows: the handshake only
// asks for one, whatever signed it.
int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

bool SetUpTLS(SSL_CTX& ctx, const TLSCertificateFiles& cert, int clientAuth,
              const std::vector<std::string>& clientCAs) {
  if (SSL_CTX_use_certificate_chain_file(&ctx, cert.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(&ctx, cert.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(&ctx) != 1)
    return false;
  // The names sent in the certificate request: the subjects of every CA.
  STACK_OF(X509_NAME)* requested = sk_X509_NAME_new_null();
  if (requested == nullptr) return false;
  SSL_CTX_set_client_CA_list(&ctx, requested);  // owned by ctx from here
  for (const auto& file : clientCAs) {
    if (SSL_CTX_load_verify_locations(&ctx, file.c_str(), nullptr) != 1) return false;
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(file.c_str());
    if (names == nullptr) return false;
    while (sk_X509_NAME_num(names) > 0) sk_X509_NAME_push(requested, sk_X509_NAME_shift(names));
    sk_X509_NAME_free(names);
  }
  switch (clientAuth) {
    case 1:
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, AcceptAnyCertificate);
      break;
    case 2:
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                         AcceptAnyCertificate);
      break;
    case 3:
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, nullptr);
      break;
    case 4:
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      break;
    default:
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_NONE, nullptr);
      break;
  }
  return true;
}

bool BodyMethod(std::string_view m) {
  return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}
bool KnownMethod(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || BodyMethod(m);
}

std::string ReasonPhrase(int status) {
  auto text = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (text.empty() || text.front() == '<') return "Unknown";
  return std::string(text);
}

}  // namespace

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection; with onlyIdle, only when it waits for a request.
  virtual void Close(bool onlyIdle) = 0;
};

// What a server holds; Server::Impl is this, named so that the sessions
// below can reach it.
struct Core {
  struct CompiledRoute {
    std::string method;
    std::unique_ptr<RE2> pattern;
    Handler handle;
    StreamingHandler stream;
  };

  kxlog::Logger logger;
  HTTPServer config;
  std::chrono::nanoseconds graceful_timeout;
  service::State state;
  std::string addr;
  std::vector<CompiledRoute> routes;

  // Requests in flight (what a graceful stop waits for), connections by
  // client address and the sessions open. Declared before the loop: a
  // session the loop still holds at its end takes mu as it goes.
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;                                            // guarded by mu
  bool closing = false;                                         // guarded by mu
  std::map<std::string, int> per_client;                        // guarded by mu
  std::map<SessionBase*, std::weak_ptr<SessionBase>> sessions;  // guarded by mu

  std::optional<asio::ssl::context> tls;
  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;  // on its own strand
  // The acceptor under the process's descriptor reserve; declared after it,
  // since it must go before the socket closes. Dropped by the stop too.
  std::unique_ptr<kxfd::Guard> reserve;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<service::Background> workers;  // set before the loops start
  // The event loops: the first runs from the start to the stop; one more
  // starts for each open connection beyond the first, up to max_loops, and
  // ends when, at the end of an idle time's run, the loops outnumber the
  // connections.
  unsigned max_loops = 1;
  std::list<std::jthread> loops;        // guarded by mu: running
  std::list<std::jthread> ended_loops;  // guarded by mu: left RunLoop, to be joined
  size_t extra_loops = 0;               // guarded by mu: running beside the first
  service::StopThread stopping;

  ~Core() {
    state.Stop({});
    stopping.Join();
    CloseSessions(false);
    // Handlers end once their connection is gone; the loops and workers run
    // until then, since a handler may wait on one of them, and a streaming
    // one waiting for its body is woken by both in turn: a fiber left
    // suspended could not be undone.
    if (workers) {
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return in_flight == 0; });
      }
      workers->Close();
    }
    work.reset();
    ioc.stop();
    // No loop starts once the server is closing; a loop that ends sees the
    // stop, and leaves its thread where it is.
    std::list<std::jthread> all;
    {
      std::lock_guard lk(mu);
      all.splice(all.end(), loops);
      all.splice(all.end(), ended_loops);
    }
    all.clear();
  }

  // REQUIRES: mu held.
  void StartLoopLocked(bool first) {
    ended_loops.clear();  // they left RunLoop: joined at once
    auto it = loops.emplace(loops.end());
    *it = std::jthread([this, it, first] { RunLoop(it, first); });
  }

  void RunLoop(std::list<std::jthread>::iterator self, bool first) {
    pthread_setname_np(pthread_self(), "http-io");
    if (first) {
      ioc.run();
      return;
    }
    for (;;) {
      ioc.run_for(config.worker_idle_timeout);
      std::lock_guard lk(mu);
      if (ioc.stopped()) return;
      if (extra_loops >= sessions.size()) {
        --extra_loops;
        ended_loops.splice(ended_loops.end(), loops, self);
        return;
      }
    }
  }

  void CloseSessions(bool onlyIdle) {
    std::vector<std::shared_ptr<SessionBase>> open;
    {
      std::lock_guard lk(mu);
      for (auto& [_, w] : sessions)
        if (auto s = w.lock()) open.push_back(std::move(s));
    }
    for (auto& s : open) s->Close(onlyIdle);
  }

  // The route for a request, its matches in req.matches; nullptr for none.
  // RE2 matches in time linear in the path and without recursion, and the
  // path is no longer than the head's limit.
  const CompiledRoute* Find(Request& req) {
    const std::string_view method =
        req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);
    for (const auto& r : routes) {
      if (r.method != method) continue;
      const int n = r.pattern->NumberOfCapturingGroups() + 1;
      std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
      if (!r.pattern->Match(req.path, 0, req.path.size(), RE2::ANCHOR_BOTH, groups.data(), n))
        continue;
      req.matches.clear();
      for (const auto& g : groups) req.matches.emplace_back(g.data(), g.size());
      return &r;
    }
    return nullptr;
  }

  void Register(const std::shared_ptr<SessionBase>& s) {
    std::lock_guard lk(mu);
    sessions[s.get()] = s;
    if (!closing && 1 + extra_loops < std::min<size_t>(max_loops, sessions.size())) {
      ++extra_loops;
      StartLoopLocked(false);
    }
  }

  void Begin() {
    std::lock_guard lk(mu);
    ++in_flight;
  }
  void End() {
    std::lock_guard lk(mu);
    if (--in_flight == 0) cv.notify_all();
  }

  void Accept();

  kxerr::Error Listen() {
    std::string address = config.Addr.empty() ? ":80" : config.Addr;
    if (address.front() == ':') address = "0.0.0.0" + address;
    // The probe gives the system's error texts and the port it chose; the
    // server then binds the address the probe found.
    auto probe = kxnet::TCP(address)->Listener()->Listen();
    if (!probe) return probe.error();
    addr = (*probe)->Address().addr;
    (void)(*probe)->Close();  // freshly opened: closing cannot fail in a way that matters
    if (!config.tls_certificates.empty()) {
      const auto& c = config.tls_certificates.front();
      tls.emplace(asio::ssl::context::tls_server);
      tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_compression);
      if (!SetUpTLS(*tls->native_handle(), c, config.client_auth, config.client_ca_files))
        return kxerr::Newf("cannot load TLS certificate {} with key {} or the client CA files",
                           c.cert_file, c.key_file);
    }
    // Paths are matched byte for byte (Latin-1), whatever their encoding,
    // and "." takes any byte, a line end included.
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_dot_nl(true);
    opts.set_log_errors(false);
    for (const auto& r : config.routes) {
      if (!KnownMethod(r.method) || r.method == "HEAD")
        return kxerr::Newf("unsupported HTTP method {} of route {}", r.method, r.pattern);
      auto re = std::make_unique<RE2>(r.pattern, opts);
      if (!re->ok())
        return kxerr::Newf("invalid route pattern {}: {}", r.pattern, re->error());
      routes.push_back({r.method, std::move(re), r.handle, r.stream});
    }
    size_t colon = addr.rfind(':');
    std::string host = addr.substr(0, colon);
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(host, ec);
    if (ec) return kxerr::Newf("listen tcp {}: bind failed", addr);
    const tcp::endpoint ep(ip, static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
    acceptor.emplace(asio::make_strand(ioc));
    // A restarted server must get its port back while the connections it
    // closed itself still wait out their TIME_WAIT.
    if (acceptor->open(ep.protocol(), ec) ||
        acceptor->set_option(tcp::acceptor::reuse_address(true), ec) || acceptor->bind(ep, ec))
      return kxerr::Newf("listen tcp {}: bind failed", addr);
    // A burst of connections waits in the accept queue rather than being
    // dropped into the client's retransmits: the system's longest queue, as
    // the gRPC listener has it.
    if (acceptor->listen(SOMAXCONN, ec)) return kxerr::Newf("listen tcp {}: listen failed", addr);
    reserve = kxfd::GuardListener(acceptor->native_handle());
    return {};
  }

  // Once the stop signal came: stops gracefully within the grace period, at
  // once after it.
  void StopAsked() {
    kxerr::Error cause = state.WaitStopSignal();  // given already
    kxlog::Logger log = cause ? logger.With(kxlog::NamedErr("cause", cause)) : logger;
    log.Info("stopping HTTP server");
    {
      std::lock_guard lk(mu);
      closing = true;
    }
    // No new connections, and the port free once stopped; the requests in
    // flight go on, idle ones close.
    std::promise<void> closed;
    asio::post(acceptor->get_executor(), [this, &closed] {
      boost::system::error_code ignored;
      reserve.reset();
      acceptor->close(ignored);
      closed.set_value();
    });
    closed.get_future().wait();
    CloseSessions(true);
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::max(graceful_timeout, std::chrono::nanoseconds(0)));
    bool drained;
    {
      std::unique_lock lk(mu);
      drained = cv.wait_until(lk, deadline, [&] { return in_flight == 0; });
    }
    if (!drained) {
      logger.Error("graceful HTTP server stop failed, performing forced stop",
                   kxlog::Err(kxctx::DeadlineExceeded));
      CloseSessions(false);
    } else {
      logger.Info("HTTP server stopped");
    }
    state.Stopped({});
  }
};

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// One connection. Its I/O runs on its strand; its handler and content
// provider on workers, which reach the connection by posting to the strand.
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Core& srv, Stream stream, std::string client)
      : srv_(srv), stream_(std::move(stream)), client_(std::move(client)), buf_(kReadBufferLimit) {}

  ~Session() override {
    std::lock_guard lk(srv_.mu);
    if (--srv_.per_client[client_] == 0) srv_.per_client.erase(client_);
    srv_.sessions.erase(this);
  }

  void Start() {
    Lowest().expires_after(srv_.config.request_head_timeout);
    if constexpr (kTLS) {
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = Self()](beast::error_code ec) {
                                if (ec) return self->Shut();
                                self->ReadHead(false);
                              });
    } else {
      ReadHead(false);
    }
  }

  void Close(bool onlyIdle) override {
    asio::post(stream_.get_executor(), [self = Self(), onlyIdle] {
      if (!onlyIdle || self->idle_) self->Shut();
    });
  }

 private:
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;
  using Wake = std::function<void()>;
  // A piece of a streaming body, read on the strand for its handler.
  struct Piece {
    std::optional<size_t> n;  // nullopt: the body failed
    bool last = false;        // the body ends with it
  };

  std::shared_ptr<Session> Self() { return this->shared_from_this(); }
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  void Shut() {
    idle_ = false;
    beast::error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().close();
  }

  bool Closing() {
    std::lock_guard lk(srv_.mu);
    return srv_.closing;
  }

  void ReadHead(bool renewDeadline) {
    if (renewDeadline) Lowest().expires_after(srv_.config.request_head_timeout);
    if (Closing()) return Shut();
    parser_.emplace();
    parser_->header_limit(kHeadLimit);
    // Bodies are bounded by their routes. Not boost::none: this Beast
    // compares a length with an empty limit as greater.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    idle_ = true;
    bhttp::async_read_header(stream_, buf_, *parser_,
                             [self = Self()](beast::error_code ec, size_t) {
                               self->idle_ = false;
                               self->OnHead(ec);
                             });
  }

  void OnHead(beast::error_code ec) {
    if (ec) {
      // A head that came whole but cannot be read is answered; one that
      // never came (closed, cut, out of time) is not.
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
        return Refuse(431);
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
        return Refuse(400);
      return Shut();
    }
    Lowest().expires_never();
    const auto& msg = parser_->get();
    req_ = std::make_unique<Request>();
    res_ = std::make_unique<Response>();
    Request& req = *req_;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    const size_t q = req.target.find('?');
    req.path = DecodeURL(std::string_view(req.target).substr(0, q), false);
    if (q != std::string::npos) ParseQuery(std::string_view(req.target).substr(q + 1), req.params);
    for (const auto& f : msg)
      req.headers.emplace(std::string(f.name_string()), std::string(f.value()));
    beast::error_code ignored;
    const auto remote = Lowest().socket().remote_endpoint(ignored);
    const auto local = Lowest().socket().local_endpoint(ignored);
    req.remote_addr = remote.address().to_string();
    req.remote_port = remote.port();
    req.local_addr = local.address().to_string();
    req.local_port = local.port();
    req.set_header("REMOTE_ADDR", req.remote_addr);
    req.set_header("REMOTE_PORT", std::to_string(req.remote_port));
    req.set_header("LOCAL_ADDR", req.local_addr);
    req.set_header("LOCAL_PORT", std::to_string(req.local_port));
    // A Range that does not parse, or asks for too many ranges, is ignored:
    // the whole body answers it.
    ranges_.reset();
    if (auto it = req.headers.find(std::string_view("Range")); it != req.headers.end())
      ranges_ = ParseRanges(it->second);
    keep_alive_ = parser_->keep_alive();
    head_only_ = req.method == "HEAD";
    continue_sent_ = false;
    body_error_ = 0;
    abandoned_ = false;
    body_time_ = srv_.config.request_head_timeout;
    srv_.Begin();
    // What cannot be served is refused before any handler runs.
    if (!KnownMethod(req.method)) return Answer(400);
    route_ = srv_.Find(req);
    if (route_ == nullptr) return Answer(404);
    if (route_->stream) return srv_.workers->Go([self = Self()] { self->StartStreaming(); });
    ReadPlainBody();
  }

  // A status without a handler: the request in flight ends with it.
  void Answer(int status) {
    res_->status = status;
    keep_alive_ = keep_alive_ && parser_->is_done();
    srv_.workers->Go([self = Self()] { self->Respond(); });
  }

  // A head the server cannot read: no request was counted.
  void Refuse(int status) {
    out_ = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status,
                       ReasonPhrase(status));
    Lowest().expires_after(kIOTimeout);
    asio::async_write(stream_, asio::buffer(out_),
                      [self = Self()](beast::error_code ec, size_t) {
                        if (ec) return self->Shut();
                        self->Linger();
                      });
  }

  // On the strand, the answer written: closes a connection whose peer may
  // still be sending (a head refused, a body left unread). Closed at once,
  // its unread bytes would reset the connection and take the answer with
  // them; so the sending side is closed first and what still comes is read
  // and dropped, up to a bound in bytes and time.
  void Linger() {
    beast::error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (!chunk_) chunk_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
    Lowest().expires_after(kLingerTime);
    LingerRead(kLingerBytes);
  }
  void LingerRead(size_t left) {
    Lowest().async_read_some(asio::buffer(chunk_.get(), std::min(left, kReadChunk)),
                             [self = Self(), left](beast::error_code ec, size_t n) {
                               if (ec || n >= left) return self->Shut();
                               self->LingerRead(left - n);
                             });
  }

  // On the strand: the "100 Continue" a client waits for before it sends
  // its body, once; then next(whether the connection took it).
  bool NeedsContinue() {
    return !continue_sent_ && req_->version == "HTTP/1.1" && !parser_->is_done() &&
           beast::iequals(req_->get_header_value("Expect"), "100-continue");
  }
  void SendContinue(std::function<void(bool)> next) {
    if (!NeedsContinue()) return next(true);
    continue_sent_ = true;
    Lowest().expires_after(kIOTimeout);
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = Self(), next = std::move(next)](beast::error_code ec, size_t) {
                        self->Lowest().expires_never();
                        next(!ec);
                      });
  }

  // On the strand: the body's next bytes into `into` (room for kReadChunk),
  // then done(the bytes read), or done(nullopt) when the body failed:
  // body_error_ says why. A read that leaves the socket with more bytes
  // waiting reads on, up to the room, so that a body arriving fast is handed
  // over in few pieces. A read may wait as long as the body's rate has left
  // it time: each byte earns 1/rate s, each wait spends what it took.
  void ReadSomeBody(char* into, std::function<void(std::optional<size_t>)> done) {
    // The parser reads the socket into buf_ as far as buf_ has room, and buf_
    // grows only while it holds bytes: consumed whole by each read, it would
    // stay at its first 512 bytes, a wake of the reader for each.
    buf_.reserve(kReadBufferLimit);
    ReadMoreBody(into, 0, std::move(done));
  }
  void ReadMoreBody(char* into, size_t got, std::function<void(std::optional<size_t>)> done) {
    auto& body = parser_->get().body();
    body.data = into + got;
    body.size = kReadChunk - got;
    body.more = true;
    const size_t rate = srv_.config.request_body_min_rate;
    const auto started = std::chrono::steady_clock::now();
    Lowest().expires_after(rate == 0 ? std::chrono::steady_clock::duration(kIOTimeout)
                                     : std::max(body_time_, std::chrono::steady_clock::duration(0)));
    bhttp::async_read_some(
        stream_, buf_, *parser_,
        [self = Self(), into, started, rate, got, done = std::move(done)](beast::error_code ec,
                                                                          size_t) {
          self->Lowest().expires_never();
          if (ec == bhttp::error::need_buffer) ec = {};
          const size_t n = kReadChunk - self->parser_->get().body().size;
          if (rate > 0) {
            auto& left = self->body_time_;
            left -= std::chrono::steady_clock::now() - started;
            left += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::nanoseconds(static_cast<int64_t>((n - got) * 1'000'000'000ull / rate)));
            left = std::min(left, std::chrono::steady_clock::duration(kIOTimeout));
          }
          // A read its handler stopped waiting for is no fault of the body.
          if (self->abandoned_) return done(std::nullopt);
          if (ec) {
            // Too slow ends the connection with no answer (the stream closed
            // it); a body that broke its framing or ended short is refused.
            self->body_error_ = ec == beast::error::timeout ? 408 : 400;
            self->keep_alive_ = false;
            return done(std::nullopt);
          }
          // Bytes waiting in the socket are read at once; a chunked body's
          // next size line may not have come whole, and what was read would
          // wait for it.
          beast::error_code ignored;
          if (n < kReadChunk && !self->parser_->is_done() && !self->parser_->chunked() &&
              self->Lowest().socket().available(ignored) > 0)
            return self->ReadMoreBody(into, n, std::move(done));
          done(n);
        });
  }

  // On the strand: a plain route's body, whole in memory, then its handler.
  void ReadPlainBody() {
    if (parser_->is_done()) return srv_.workers->Go([self = Self()] { self->HandlePlain(); });
    if (auto declared = parser_->content_length();
        declared && *declared <= kMaxBufferedBody && req_->body.empty())
      req_->body.reserve(static_cast<size_t>(*declared));
    SendContinue([self = Self()](bool sent) {
      if (!sent) {
        self->body_error_ = 400;
        self->keep_alive_ = false;
        return self->srv_.workers->Go([self] { self->Respond(); });
      }
      if (!self->chunk_) self->chunk_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
      self->ReadSomeBody(self->chunk_.get(), [self](std::optional<size_t> n) {
        if (!n) return self->srv_.workers->Go([self] { self->Respond(); });
        if (self->req_->body.size() + *n > kMaxBufferedBody) {
          self->res_->status = 413;
          self->keep_alive_ = false;
          return self->srv_.workers->Go([self] { self->Respond(); });
        }
        self->req_->body.append(self->chunk_.get(), *n);
        self->ReadPlainBody();
      });
    });
  }

  // Worker: a plain route's handler, then the answer.
  void HandlePlain() {
    Request& req = *req_;
    if (!req.body.empty() &&
        req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded"))
      ParseQuery(req.body, req.params);
    Call();
    Respond();
  }

  // Worker: a streaming route's handler, on a fiber of its own.
  void StartStreaming() {
    try {
      fiber_ = std::make_unique<Fiber>([this] { Call(); });
    } catch (const std::bad_alloc&) {  // no stack to be had: refused, as a server overloaded
      res_->status = 503;
      keep_alive_ = false;
      return Respond();
    }
    RunFiber();
  }

  // Worker: the fiber until it waits for its peer (its wake runs this
  // again) or ends, then the answer.
  void RunFiber() {
    if (!fiber_->Resume()) return;
    fiber_.reset();
    Respond();
  }

  // Runs start(wake), and waits until wake is called: in the handler's
  // fiber by leaving its worker, the wake resuming it on one; elsewhere by
  // blocking the thread.
  void Await(const std::function<void(Wake)>& start) {
    if (Fiber* f = Fiber::Current(); f != nullptr && f == fiber_.get()) {
      f->Suspend([self = Self(), &start] {
        start([self] { self->srv_.workers->Go([self] { self->RunFiber(); }); });
      });
      return;
    }
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    start([&] {
      std::lock_guard lk(mu);
      woken = true;
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return woken; });
  }

  // A handler that throws (a fault of its own) fails its request, not the
  // server.
  void Call() {
    try {
      if (route_->stream) {
        const BodyReader body = [this](const BodyReceiver& receive) { return ReadBody(receive); };
        route_->stream(*req_, *res_, body);
      } else {
        route_->handle(*req_, *res_);
      }
    } catch (...) {
      res_ = std::make_unique<Response>();
      res_->status = 500;
      keep_alive_ = false;
    }
  }

  // The handler's: the body as it arrives, to receive.
  bool ReadBody(const BodyReceiver& receive) {
    if (body_error_ != 0) return false;
    bool sent = true;
    if (NeedsContinue()) Await([&](Wake wake) {
      asio::post(stream_.get_executor(), [self = Self(), &sent, wake = std::move(wake)] {
        self->SendContinue([&sent, wake](bool ok) {
          sent = ok;
          wake();
        });
      });
    });
    if (!sent) {
      keep_alive_ = false;
      return false;
    }
    if (parser_->is_done()) return true;
    // The next piece is read while the receiver takes this one, so that the
    // peer's bytes and the handler's own work (a write to disk) overlap.
    if (!chunk_) chunk_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
    if (!spare_) spare_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
    char* const pieces[2] = {chunk_.get(), spare_.get()};
    StartPiece(pieces[0]);
    for (int cur = 0;; cur ^= 1) {
      const Piece got = TakePiece();
      if (!got.n) return false;
      if (!got.last) StartPiece(pieces[cur ^ 1]);
      bool more = true;
      std::exception_ptr fault;
      try {
        more = *got.n == 0 || receive(pieces[cur], *got.n);
      } catch (...) {
        fault = std::current_exception();
      }
      if (fault) {
        // The handler's fault ends its request, never while a read of the
        // body still fills a piece the request owns. Rethrown outside the
        // handler, since the wait may go on on another thread, whose own
        // exception stack knows nothing of this one.
        if (!got.last) AbandonPiece();
        std::rethrow_exception(fault);
      }
      if (!more) {
        if (!got.last) AbandonPiece();
        keep_alive_ = false;
        return false;
      }
      if (got.last) return true;
    }
  }

  // The handler's: reads a piece of the body into `into` on the strand,
  // for TakePiece. REQUIRES: no piece pending.
  void StartPiece(char* into) {
    {
      std::lock_guard lk(piece_mu_);
      piece_ready_ = false;
    }
    asio::post(stream_.get_executor(), [self = Self(), into] {
      self->ReadSomeBody(into, [self](std::optional<size_t> n) {
        const Piece p{n, n && self->parser_->is_done()};
        Wake wake;
        {
          std::lock_guard lk(self->piece_mu_);
          self->piece_ = p;
          self->piece_ready_ = true;
          wake = std::move(self->piece_wake_);
        }
        if (wake) wake();
      });
    });
  }

  // The handler's: the piece started last, once read; at once when it is.
  Piece TakePiece() {
    {
      std::lock_guard lk(piece_mu_);
      if (piece_ready_) return piece_;
    }
    Await([this](Wake wake) {
      std::unique_lock lk(piece_mu_);
      if (!piece_ready_) {
        piece_wake_ = std::move(wake);
        return;
      }
      lk.unlock();
      wake();
    });
    std::lock_guard lk(piece_mu_);
    return piece_;
  }

  // The handler's, once it stopped reading: ends the piece still being
  // read, whose bytes nobody takes, and waits for it to leave the strand.
  void AbandonPiece() {
    asio::post(stream_.get_executor(), [self = Self()] {
      self->abandoned_ = true;
      self->Lowest().cancel();
    });
    (void)TakePiece();  // the piece is dropped, whatever it read
  }

  // Worker: the head of the answer, then its body. A status the handler
  // left to the server is 200, or 206 for one range of a body of known size
  // that lies in it; any other request of ranges gets the whole body.
  void Respond() {
    if (body_error_ != 0) {
      // The body could not be read: the server's answer, not the handler's.
      res_ = std::make_unique<Response>();
      res_->status = body_error_;
      keep_alive_ = false;
    }
    Response& res = *res_;
    const bool chosen = res.status != -1;
    if (!chosen) res.status = 200;
    // A body left unread ends the connection with the answer.
    if (!parser_->is_done()) keep_alive_ = false;
    if (beast::iequals(res.get_header_value("Connection"), "close")) keep_alive_ = false;
    provider_ = res.content_provider != nullptr;
    const bool sized = provider_ && !res.is_chunked_content_provider;
    chunked_ = provider_ && res.is_chunked_content_provider && req_->version == "HTTP/1.1";
    // A chunked body to an HTTP/1.0 client ends where the connection does.
    if (provider_ && !sized && !chunked_) keep_alive_ = false;
    length_ = sized ? res.content_length : 0;
    offset_ = 0;
    std::string body;
    if (!provider_) body = std::move(res.body);
    if (!chosen && ranges_ && ranges_->size() == 1 && (!provider_ || sized)) {
      const size_t whole = provider_ ? length_ : body.size();
      if (auto r = RangeWithin(ranges_->front(), whole)) {
        res.status = 206;
        res.set_header("Content-Range",
                       fmt::format("bytes {}-{}/{}", r->first, r->first + r->second - 1, whole));
        if (provider_) {
          offset_ = r->first;
          length_ = r->second;
        } else {
          body = body.substr(r->first, r->second);
        }
      }
    }
    if (!res.has_header("Content-Type") && (!body.empty() || provider_))
      res.set_header("Content-Type", "text/plain");
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", res.status,
                                   res.reason.empty() ? ReasonPhrase(res.status) : res.reason);
    for (const auto& [k, v] : res.headers) {
      if (beast::iequals(k, "Connection") || beast::iequals(k, "Content-Length") ||
          beast::iequals(k, "Transfer-Encoding"))
        continue;
      head += k;
      head += ": ";
      head += v;
      head += "\r\n";
    }
    if (!provider_) {
      head += fmt::format("Content-Length: {}\r\n", body.size());
    } else if (chunked_) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (sized) {
      head += fmt::format("Content-Length: {}\r\n", length_);
    }
    head += keep_alive_ ? "Connection: Keep-Alive\r\n\r\n" : "Connection: close\r\n\r\n";
    out_ = std::move(head);
    if (!head_only_) out_ += body;
    produced_ = 0;
    cut_ = false;
    {
      std::lock_guard lk(flush_mu_);
      flush_failed_ = false;
    }
    provider_done_ = !provider_ || head_only_ || (sized && length_ == produced_);
    if (!provider_done_) return Produce();
    Write();
  }

  // Worker: one call of the provider, whose writes go out as they come: a
  // provider may write its whole body in one call (a database dump) or wait
  // between calls for data that is not there yet (a source read as it
  // arrives), and in both a peer must see each write without waiting for
  // the next. Within a call, a batch that fills up is written before the
  // call goes on, this worker waiting on it, so that one call never holds
  // more than a batch of the answer.
  void Produce() {
    Response& res = *res_;
    const bool sized = !res.is_chunked_content_provider;
    DataSink sink;
    bool done = false;
    sink.write = [&](const char* data, size_t n) {
      // A body of known length is sent as long as it said, however much a
      // provider writes: more would be read as the next answer.
      if (sized) n = std::min(n, length_ - produced_);
      if (n == 0) return true;
      if (chunked_) fmt::format_to(std::back_inserter(out_), "{:x}\r\n", n);
      out_.append(data, n);
      if (chunked_) out_ += "\r\n";
      produced_ += n;
      return out_.size() < kWriteBatch || FlushAndWait();
    };
    sink.done = [&] { done = true; };
    sink.is_writable = [] { return true; };
    bool ok = false;
    try {
      ok = sized ? res.content_provider(offset_ + produced_, length_ - produced_, sink)
                 : res.content_provider(produced_, 0, sink);
    } catch (const std::exception&) {  // a fault of the provider's own: this answer is cut
    }
    bool failed;
    {
      std::lock_guard lk(flush_mu_);
      failed = flush_failed_;
    }
    if (!ok || failed) {
      // What was produced still goes out, so that the peer sees a body cut
      // short rather than no answer.
      cut_ = provider_done_ = true;
      return Write();
    }
    if (sized && produced_ >= length_) done = true;
    if (done) {
      provider_done_ = true;
      if (chunked_) out_ += "0\r\n\r\n";
    }
    Write();
  }

  // From the provider's worker: writes out_ on the strand and waits for it.
  // False when the connection failed, which ends the provider's writes.
  bool FlushAndWait() {
    std::unique_lock lk(flush_mu_);
    flushing_ = true;
    lk.unlock();
    Write();
    lk.lock();
    flush_cv_.wait(lk, [this] { return !flushing_; });
    return !flush_failed_;
  }

  // From a worker: writes out_, then produces more or ends the request.
  void Write() {
    asio::post(stream_.get_executor(), [self = Self()] { self->WriteSome(0); });
  }

  void WriteSome(size_t offset) {
    if (offset == out_.size()) {
      out_.clear();
      if (EndFlush(false)) return;
      if (provider_done_) return Finish(!cut_);
      srv_.workers->Go([self = Self()] { self->Produce(); });
      return;
    }
    // Progress, not the whole answer, is what the deadline bounds: a slow
    // reader of a large body is served as long as it reads.
    Lowest().expires_after(kIOTimeout);
    stream_.async_write_some(asio::buffer(out_.data() + offset, out_.size() - offset),
                             [self = Self(), offset](beast::error_code ec, size_t n) {
                               if (ec) {
                                 // A provider waiting on this write learns of the failure
                                 // and ends its call; its return ends the request.
                                 if (self->EndFlush(true)) return;
                                 return self->Finish(false);
                               }
                               self->WriteSome(offset + n);
                             });
  }

  // On the strand: wakes a provider waiting in FlushAndWait; true when one was.
  bool EndFlush(bool failed) {
    std::lock_guard lk(flush_mu_);
    if (!flushing_) return false;
    flushing_ = false;
    if (failed) {
      flush_failed_ = true;
      out_.clear();
    }
    flush_cv_.notify_all();
    return true;
  }

  // Ends the request: releases the answer and reads the next head, or
  // closes. From the strand or a worker.
  void Finish(bool ok) {
    if (res_) res_->content_provider_success = ok;
    res_.reset();
    req_.reset();
    srv_.End();
    asio::post(stream_.get_executor(), [self = Self(), ok] {
      self->Lowest().expires_never();
      // A connection waiting for its next request holds no body's room.
      self->chunk_.reset();
      self->spare_.reset();
      if (ok && self->keep_alive_) return self->ReadHead(true);
      if (ok && !self->parser_->is_done()) return self->Linger();
      self->Shut();
    });
  }

  Core& srv_;
  Stream stream_;
  const std::string client_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::unique_ptr<char[]> chunk_;
  std::unique_ptr<char[]> spare_;  // a streaming body's next piece, read ahead
  // One request at a time: written by the strand before a handler is
  // posted, then by that handler's worker (or fiber), then by the strand
  // again; each hand-off is a post, which orders them.
  bool idle_ = false;  // on the strand: waiting for a request head
  std::unique_ptr<Request> req_;
  std::unique_ptr<Response> res_;
  std::unique_ptr<Fiber> fiber_;  // a streaming handler's, while it runs
  std::optional<std::vector<ByteRange>> ranges_;
  const Core::CompiledRoute* route_ = nullptr;
  bool keep_alive_ = false, head_only_ = false, continue_sent_ = false;
  // The time the body has left to arrive in, and why it failed (0: it did not).
  std::chrono::steady_clock::duration body_time_{};
  int body_error_ = 0;
  bool provider_ = false, chunked_ = false, provider_done_ = false, cut_ = false;
  // Of a body of known length: where the answer starts in it, and how
  // much of it the answer sends.
  size_t offset_ = 0, length_ = 0, produced_ = 0;
  std::string out_;
  // A streaming body's piece being read on the strand while its handler
  // takes the last one.
  std::mutex piece_mu_;
  bool piece_ready_ = false;  // guarded by piece_mu_
  Piece piece_;               // guarded by piece_mu_
  Wake piece_wake_;           // guarded by piece_mu_: the handler waiting for it
  bool abandoned_ = false;    // on the strand: the handler stopped reading
  // A provider's worker waiting for its batch to be written.
  std::mutex flush_mu_;
  std::condition_variable flush_cv_;
  bool flushing_ = false;      // guarded by flush_mu_
  bool flush_failed_ = false;  // guarded by flush_mu_
};

}  // namespace

void Core::Accept() {
  acceptor->async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (!ec) {
      beast::error_code ignored;
      const std::string client = socket.remote_endpoint(ignored).address().to_string();
      bool admitted;
      {
        std::lock_guard lk(mu);
        admitted = !closing && per_client[client] < config.max_connections_per_client;
        if (admitted) {
          ++per_client[client];
        } else if (per_client[client] == 0) {
          per_client.erase(client);
        }
      }
      if (!admitted) {
        socket.close(ignored);
      } else {
        (void)socket.set_option(tcp::no_delay(true),
                                ignored);  // an answer's last piece goes out at once
        std::shared_ptr<SessionBase> base;
        if (tls) {
          using TLSStream = beast::ssl_stream<beast::tcp_stream>;
          auto s = std::make_shared<Session<TLSStream>>(
              *this, TLSStream(beast::tcp_stream(std::move(socket)), *tls), client);
          base = s;
          Register(base);
          s->Start();
        } else {
          auto s = std::make_shared<Session<beast::tcp_stream>>(
              *this, beast::tcp_stream(std::move(socket)), client);
          base = s;
          Register(base);
          s->Start();
        }
      }
    }
    Accept();
  });
}

struct Server::Impl : Core {};

Server::Server(std::string name, const kxlog::Logger& logger, HTTPServer server,
               std::chrono::nanoseconds graceStopPeriod)
    : name_(std::move(name)), impl_(std::make_unique<Impl>()) {
  impl_->logger = logger.Named(name_);
  impl_->config = std::move(server);
  impl_->graceful_timeout = graceStopPeriod;
}

Server::~Server() = default;

std::string Server::Addr() const { return impl_->addr; }

kxerr::Error Server::Start() {
  Impl& m = *impl_;
  if (auto err = m.state.Start()) return kxerr::Wrap(err, "failed to start HTTP server");
  if (auto err = m.Listen()) {
    err = kxerr::Wrap(err, "failed to start HTTP server");
    m.state.Stopped(err);
    return err;
  }
  m.logger.Info("HTTP server started", kxlog::String("server", name_),
                kxlog::String("addr", m.addr));
  m.workers.emplace(service::Background::Settings{
      .name = "http-worker", .max_threads = kMaxWorkers, .idle_end = m.config.worker_idle_timeout});
  m.work.emplace(m.ioc.get_executor());
  m.Accept();
  // Event loops only wait and copy; two keep up with the network while the
  // workers do what can block. A server at rest needs one, to accept.
  m.max_loops = std::clamp(static_cast<unsigned>(kxos::UsableCPUs()) / 4, 2u, 4u);
  {
    std::lock_guard lk(m.mu);
    m.StartLoopLocked(true);
  }
  m.stopping.Arm(m.state.Ctx(), "http-stop", [&m] { m.StopAsked(); });
  return {};
}

void Server::Stop(kxerr::Error cause) { impl_->state.Stop(std::move(cause)); }

kxerr::Error Server::Wait(const kxctx::Context& ctx) { return impl_->state.Wait(ctx); }
bool Server::WhenStopped(std::function<void(kxerr::Error)> done) {
  return impl_->state.WhenStopped(std::move(done));
}

std::shared_ptr<Server> NewServer(std::string name, const kxlog::Logger& logger, HTTPServer server,
                                  std::chrono::nanoseconds graceStopPeriod) {
  return std::make_shared<Server>(std::move(name), logger, std::move(server), graceStopPeriod);
}

}  // namespace orvane::kxhttp
