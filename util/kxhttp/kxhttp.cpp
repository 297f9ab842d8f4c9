#include "util/kxhttp/kxhttp.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/socket.h>

#include <httplib.h>

#include "util/kxctx/kxctx.h"
#include "util/kxnet/kxnet.h"
#include "util/kxos/kxos.h"
#include "util/service/state.h"

namespace orvane::kxhttp {
namespace {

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
    case 1: SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, AcceptAnyCertificate); break;
    case 2: SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAnyCertificate); break;
    case 3: SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, nullptr); break;
    case 4: SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr); break;
    default: SSL_CTX_set_verify(&ctx, SSL_VERIFY_NONE, nullptr); break;
  }
  return true;
}

}  // namespace

struct Server::Impl {
  kxlog::Logger logger;
  HTTPServer config;
  std::chrono::nanoseconds graceful_timeout;
  service::State state;
  std::unique_ptr<httplib::Server> svr;
  std::string addr;
  // The socket the library listens on, once bound.
  int listen_fd = -1;

  // Requests in flight: what a graceful stop waits for.
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;  // guarded by mu

  std::atomic<bool> serve_done{false};
  std::jthread serving, stopping;

  ~Impl() {
    state.Stop({});
    if (stopping.joinable()) stopping.join();
    if (serving.joinable()) serving.join();
  }

  Handler Counted(Handler h) {
    return [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
      Served(res, [&] { h(req, res); });
    };
  }
  httplib::Server::HandlerWithContentReader Counted(StreamingHandler h) {
    return [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& content) {
      const BodyReader body = [&content](const BodyReceiver& receive) {
        return content([&receive](const char* data, size_t n) { return receive(data, n); });
      };
      Served(res, [&] { h(req, res, body); });
    };
  }
  // A method without a body reader of the library's: the body, if any, was
  // read whole before.
  Handler CountedWithoutReader(StreamingHandler h) {
    return [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
      const BodyReader body = [&req](const BodyReceiver& receive) {
        return req.body.empty() || receive(req.body.data(), req.body.size());
      };
      Served(res, [&] { h(req, res, body); });
    };
  }

  template <class Call>
  void Served(httplib::Response& res, const Call& call) {
    {
      std::lock_guard lk(mu);
      ++in_flight;
    }
    struct Done {
      Impl* m;
      ~Done() {
        std::lock_guard lk(m->mu);
        if (--m->in_flight == 0) m->cv.notify_all();
      }
    } done{this};
    call();
    // A streamed body is written after the handler returns; it stays in
    // flight until the response is released, so that a graceful stop
    // waits for it as for any request.
    if (res.content_provider_) {
      {
        std::lock_guard lk(mu);
        ++in_flight;
      }
      res.content_provider_resource_releaser_ = [this, inner = std::move(res.content_provider_resource_releaser_)](
                                                    bool success) {
        if (inner) inner(success);
        std::lock_guard lk(mu);
        if (--in_flight == 0) cv.notify_all();
      };
    }
  }

  // The route's handler at its method: a streaming one reads the body as it
  // arrives on the methods that carry one.
  kxerr::Error Register(const Route& r) {
    const std::string& m = r.method;
    if (r.stream && (m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE")) {
      auto h = Counted(r.stream);
      if (m == "POST") svr->Post(r.Pattern, h);
      if (m == "PUT") svr->Put(r.Pattern, h);
      if (m == "PATCH") svr->Patch(r.Pattern, h);
      if (m == "DELETE") {
        svr->Delete(r.Pattern, h);
        // A DELETE without a body skips the library's body readers.
        svr->Delete(r.Pattern, CountedWithoutReader(r.stream));
      }
      return {};
    }
    auto h = r.stream ? CountedWithoutReader(r.stream) : Counted(r.handle);
    if (m == "GET") {
      svr->Get(r.Pattern, h);
    } else if (m == "POST") {
      svr->Post(r.Pattern, h);
    } else if (m == "PUT") {
      svr->Put(r.Pattern, h);
    } else if (m == "PATCH") {
      svr->Patch(r.Pattern, h);
    } else if (m == "DELETE") {
      svr->Delete(r.Pattern, h);
    } else if (m == "OPTIONS") {
      svr->Options(r.Pattern, h);
    } else {
      return kxerr::Newf("unsupported HTTP method {} of route {}", m, r.Pattern);
    }
    return {};
  }

  kxerr::Error Listen() {
    std::string address = config.Addr.empty() ? ":80" : config.Addr;
    if (address.front() == ':') address = "0.0.0.0" + address;
    // The probe gives the system's error texts and the port it chose; the
    // HTTP library then binds the address the probe found.
    auto probe = kxnet::TCP(address)->Listener()->Listen();
    if (!probe) return probe.error();
    addr = (*probe)->Address().addr;
    (void)(*probe)->Close();  // freshly opened: closing cannot fail in a way that matters
    if (config.tls_certificates.empty()) {
      svr = std::make_unique<httplib::Server>();
    } else {
      const auto& c = config.tls_certificates.front();
      auto ssl = std::make_unique<httplib::SSLServer>(
          [&](SSL_CTX& ctx) { return SetUpTLS(ctx, c, config.client_auth, config.client_ca_files); });
      if (!ssl->is_valid())
        return kxerr::Newf("cannot load TLS certificate {} with key {} or the client CA files", c.cert_file,
                           c.key_file);
      svr = std::move(ssl);
    }
    // A restarted server must get its port back while the connections it
    // closed itself still wait out their TIME_WAIT.
    // The socket it keeps is the last one it set up: a failed bind closes
    // its socket before the next address is tried.
    svr->set_socket_options([this](int sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      listen_fd = sock;
    });
    for (const auto& r : config.routes) {
      if (kxerr::Error err = Register(r)) return err;
    }
    size_t colon = addr.rfind(':');
    std::string host = addr.substr(0, colon);
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    if (!svr->bind_to_port(host, std::stoi(addr.substr(colon + 1)))) {
      return kxerr::Newf("listen tcp {}: bind failed", addr);
    }
    // The library listens with a backlog of 5, so a burst of connections
    // overflows the queue and the kernel drops them into retransmits of a
    // second and more; a second listen on the socket widens the queue to
    // the system's maximum, as the gRPC listener has it.
    if (::listen(listen_fd, SOMAXCONN) != 0) return kxerr::Wrapf(kxos::LastError(), "listen tcp {}", addr);
    return {};
  }

  // Waits for the stop signal, then stops: gracefully within the grace
  // period, at once after it.
  void StopWhenAsked() {
    kxerr::Error cause = state.WaitStopSignal();
    kxlog::Logger log = cause ? logger.With(kxlog::NamedErr("cause", cause)) : logger;
    log.Info("stopping HTTP server");
    // The library's stop does nothing before its serving loop runs; that
    // loop starts right after Start, so this wait is short.
    while (!svr->is_running() && !serve_done.load()) std::this_thread::yield();
    svr->stop();  // no new connections; the requests in flight go on
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::max(graceful_timeout, std::chrono::nanoseconds(0)));
    bool drained;
    {
      std::unique_lock lk(mu);
      drained = cv.wait_until(lk, deadline, [&] { return in_flight == 0; });
    }
    if (!drained) {
      logger.Error("graceful HTTP server stop failed, performing forced stop", kxlog::Err(kxctx::DeadlineExceeded));
    }
    state.Stopped({});
  }
};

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
  m.logger.Info("HTTP server started", kxlog::String("server", name_), kxlog::String("addr", m.addr));
  m.serving = std::jthread([&m] {
    bool ok = m.svr->listen_after_bind();
    m.serve_done = true;
    if (ok || m.state.Ctx().Done()) {
      m.logger.Info("HTTP server stopped");
    } else {
      m.logger.Error("HTTP server stopped with error", kxlog::Err(kxerr::New("serving failed")));
    }
  });
  m.stopping = std::jthread([&m] { m.StopWhenAsked(); });
  return {};
}

void Server::Stop(kxerr::Error cause) { impl_->state.Stop(std::move(cause)); }

kxerr::Error Server::Wait(const kxctx::Context& ctx) { return impl_->state.Wait(ctx); }

std::shared_ptr<Server> NewServer(std::string name, const kxlog::Logger& logger, HTTPServer server,
                                  std::chrono::nanoseconds graceStopPeriod) {
  return std::make_shared<Server>(std::move(name), logger, std::move(server), graceStopPeriod);
}

}  // namespace orvane::kxhttp
