/*
 * Checks a user name and password against an LDAP server, with a new connection for each attempt.
 * NewLDAP validates the settings, writes the trusted roots to a temporary file and builds one TLS
 * context that all attempts share; the LDAP object owns both until it is destroyed. Authenticate
 * opens a Conn, upgrades it to TLS if configured, and then either binds directly as the user or
 * searches for the user's DN and binds as that. True means accepted, false rejected, and an error
 * that no verdict was reached. When the call's context ends, Conn shuts its socket down to unblock
 * libldap.
 */
#include "platform/auth/ldap.h"

#define LDAP_DEPRECATED 0
#include <ldap.h>
#include <netdb.h>
#include <openldap.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/auth/files.h"
#include "util/kxos/kxos.h"
#include "util/kxtls/kxtls.h"

// Exported by libldap 2.5 without a declaration in its public headers: it
// drops one reference of a TLS context.
extern "C" void ldap_pvt_tls_ctx_free(void* ctx);

namespace orvane::auth {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

// Writes a backslash and two hex digits, so '*' (0x2a) becomes "\2a". The parameter is unsigned so
// that bytes above 0x7f index kHex correctly.
void AppendHexEscape(std::string& out, unsigned char c) {
  out.push_back('\\');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xf]);
}

// Gives the code with libldap's text for it, as in LDAP result code 49 "Invalid credentials",
// followed by the server's diagnostic when there is one. ld may be null, which leaves the
// diagnostic out.
kxerr::Error LDAPError(int rc, ::LDAP* ld) {
  std::string text = fmt::format("LDAP result code {} \"{}\"", rc, ldap_err2string(rc));
  char* diag = nullptr;
  if (ld && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag) {
    if (*diag) text += fmt::format(": {}", diag);
    ldap_memfree(diag);
  }
  return kxerr::New(std::move(text));
}

// SIGPIPE blocked on this thread for the guard's life: libldap's TLS layer
// writes to its socket without MSG_NOSIGNAL, and a server that drops the
// connection must fail the attempt, not end the process. A SIGPIPE raised
// meanwhile is taken off the thread before the old mask returns.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    timespec zero{0, 0};
    // With a zero timeout this only polls: it takes pending SIGPIPEs and ends on the first
    // failure. One left pending would be delivered as soon as the old mask is restored.
    while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_, old_;
};

// One attempt's connection. The socket is ours until libldap takes it; when
// the call's context ends, the socket is shut down, which makes any blocking
// LDAP operation on it return at once.
class Conn {
 public:
  // wake_ exists because Dial waits in poll, where a written eventfd ends the wait at once.
  explicit Conn(const kxctx::Context& ctx) : ctx_(ctx), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    stop_ = ctx_.OnDone([this] {
      // The lock pairs with the one in Dial: either this callback finds the socket and shuts it
      // down, or Dial finds cancelled_ set and gives up its new socket. Neither order leaves an
      // attempt running after its context has ended.
      std::lock_guard lock(mu_);
      cancelled_ = true;
      // Shut down but not closed: the descriptor is still in use by Dial or libldap, and a closed
      // number could be handed to another part of the process meanwhile.
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
      uint64_t one = 1;
      // The wake-up only shortens a connect; a failed write changes nothing.
      (void)!::write(wake_, &one, sizeof one);
    });
  }
  ~Conn() {
    // The callback is unregistered first because it uses the socket and wake_, both of which are
    // closed below.
    stop_.Reset();
    // Once ld_ exists libldap owns the socket and the unbind closes it; closing fd_ as well would
    // hit a number that may already belong to someone else.
    if (ld_) {
      ldap_unbind_ext_s(ld_, nullptr, nullptr);
    } else if (fd_ >= 0) {
      ::close(fd_);
    }
    if (wake_ >= 0) ::close(wake_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The context's end in place of whatever the operation reported.
  kxerr::Error Fail(kxerr::Error err) const {
    // After a shutdown libldap reports some connection error; the caller should see the
    // cancellation or timeout that led to it.
    if (ctx_.Done()) return kxerr::Wrap(ctx_.Cause(), "LDAP attempt ended");
    return err;
  }
  kxerr::Error Fail(int rc) const { return Fail(LDAPError(rc, ld_)); }

  // Connects; TLS is set up for "ldaps" and when start_tls will upgrade.
  kxerr::Error Open(const kxnet::kxurl::URL& url, void* tls_ctx, bool insecure, bool start_tls) {
    bool ldaps = url.scheme == "ldaps";
    std::string port = url.Port().empty() ? (ldaps ? "636" : "389") : url.Port();
    if (auto err = Dial(url.Hostname(), port)) return Fail(err);
    std::string uri = url.scheme + "://" + url.host;
    // Hands the connected socket to libldap. The URI opens nothing here, but it gives libldap the
    // host name that the server's certificate is checked against.
    int rc = ldap_init_fd(fd_, LDAP_PROTO_TCP, uri.c_str(), &ld_);
    if (rc != LDAP_SUCCESS) return Fail(rc);
    int version = LDAP_VERSION3;
    // StartTLS is an extended operation, which exists only from protocol version 3 on.
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    int deref = LDAP_DEREF_NEVER;
    ldap_set_option(ld_, LDAP_OPT_DEREF, &deref);
    // A plain connection stops here and does not touch tls_ctx, which is null for such a source.
    if (!ldaps && !start_tls) return {};
    // The verification setting is read from the connection as well as from
    // the shared context.
    int require = insecure ? LDAP_OPT_X_TLS_NEVER : LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(ld_, LDAP_OPT_X_TLS_REQUIRE_CERT, &require);
    // The connection takes its own reference to the context, so ending the connection leaves the
    // shared one alive for other attempts.
    rc = ldap_set_option(ld_, LDAP_OPT_X_TLS_CTX, tls_ctx);
    if (rc != LDAP_OPT_SUCCESS) return Fail(kxerr::Newf("failed to set up TLS: {}", LDAPError(rc, ld_).Text()));
    // For "ldaps" the handshake has to come before the first LDAP message; with start_tls it waits
    // for StartTLS.
    if (ldaps) {
      rc = ldap_install_tls(ld_);
      if (rc != LDAP_SUCCESS) return Fail(rc);
    }
    return {};
  }

  // Needs a connection opened with start_tls set, and must run before any Bind, or the password
  // would cross the network unencrypted.
  kxerr::Error StartTLS() {
    int rc = ldap_start_tls_s(ld_, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) return Fail(rc);
    return {};
  }

  // True on success, false for rejected credentials (code 49).
  kx::Result<bool> Bind(const std::string& dn, const std::string& password) {
    // An empty password would make an unauthenticated bind, which servers
    // accept for any DN.
    if (password.empty()) return kx::Err(kxerr::New("LDAP bind with an empty password is not allowed"));
    // The password goes with its length, so its bytes are sent whole even if one is NUL. The
    // const_cast only satisfies the C type.
    berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
    int rc = ldap_sasl_bind_s(ld_, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
    if (rc == LDAP_SUCCESS) return true;
    if (rc == LDAP_INVALID_CREDENTIALS) return false;
    return kx::Err(Fail(rc));
  }

  // Returns the DNs of all entries under base that match the filter. The filter is sent as given,
  // so user input in it must already be escaped.
  kx::Result<std::vector<std::string>> Search(const std::string& base, const std::string& filter) {
    char dn_attr[] = "dn";
    // Only the DNs are used. Naming one attribute keeps the server from sending every user
    // attribute of each entry, which is what a null list asks for.
    char* attrs[] = {dn_attr, nullptr};
    LDAPMessage* res = nullptr;
    int rc = ldap_search_ext_s(ld_, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 0, nullptr, nullptr,
                               nullptr, LDAP_NO_LIMIT, &res);
    // Taken over before the result code is looked at, since libldap may hand back a message on
    // failure too.
    std::unique_ptr<LDAPMessage, int (*)(LDAPMessage*)> guard(res, ldap_msgfree);
    if (rc != LDAP_SUCCESS) return kx::Err(Fail(rc));
    std::vector<std::string> dns;
    for (LDAPMessage* e = ldap_first_entry(ld_, res); e; e = ldap_next_entry(ld_, e)) {
      char* dn = ldap_get_dn(ld_, e);
      dns.emplace_back(dn ? dn : "");
      if (dn) ldap_memfree(dn);
    }
    return dns;
  }

 private:
  // Tries the resolved addresses in order and keeps the first that connects in fd_. If none does,
  // the error is that of the last address tried.
  kxerr::Error Dial(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
      return kxerr::Wrapf(kxos::ResolverError(host, rc), "dial tcp {}:{}", host, port);
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);
    kxerr::Error last = kxerr::Newf("dial tcp {}:{}: no address", host, port);
    for (addrinfo* a = res; a; a = a->ai_next) {
      // Non-blocking, so that connect returns at once and the wait happens in poll, where wake_
      // can interrupt it.
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        last = kxos::ErrnoError(errno);
        continue;
      }
      {
        // Publishing the socket and checking for cancellation are one step under the lock;
        // otherwise the context could end between them and the callback would miss this socket.
        std::lock_guard lock(mu_);
        if (cancelled_) {
          ::close(fd);
          return kxerr::New("connect canceled");
        }
        fd_ = fd;
      }
      int err = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
      if (err == EINPROGRESS) err = AwaitConnect(fd);
      if (err == 0) {
        // libldap works on a blocking socket.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return {};
      }
      last = kxerr::Newf("dial tcp {}:{}: connect: {}", host, port, kxos::ErrnoError(err).Text());
      // Closed and cleared under the lock, so the callback cannot shut down a number that has
      // already been closed and reused.
      std::lock_guard lock(mu_);
      ::close(fd);
      fd_ = -1;
    }
    return last;
  }

  // Waits for a pending connect and returns 0 or an errno value. The poll has no time limit of its
  // own: it ends when the system settles the connect or when the context ends.
  int AwaitConnect(int fd) {
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      // Dial treats ECANCELED like any failed address, but cancelled_ was set before the wake-up,
      // so it stops at the next address, and Open reports the context's cause.
      if (p[1].revents) return ECANCELED;
      int err = 0;
      socklen_t len = sizeof err;
      // The socket becomes writable when a connect fails as well; SO_ERROR tells the two apart,
      // for example with ECONNREFUSED.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
      return err;
    }
  }

  const kxctx::Context ctx_;
  const int wake_;
  std::mutex mu_;
  int fd_ = -1;            // guarded by mu_ while connecting; owned by ld_ once set
  bool cancelled_ = false;  // guarded by mu_
  ::LDAP* ld_ = nullptr;
  kxctx::StopRegistration stop_;
};

// Every "%u" of tmpl replaced by the already escaped user name.
std::string ReplaceUser(std::string_view tmpl, std::string_view escaped) {
  // Built in a single pass, so a "%u" inside the user name is not expanded again: "uid=%u" with
  // the name "a%u" gives "uid=a%u".
  std::string out;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    // compare stops at the end of tmpl, so a lone '%' in last place is copied as it is.
    if (tmpl.compare(i, 2, "%u") == 0) {
      out += escaped;
      ++i;
    } else {
      out.push_back(tmpl[i]);
    }
  }
  return out;
}

// Needs at least two DNs. Three are listed in full; from four on the first two are followed by a
// count, so five end in "... 3 more".
std::string JoinDNs(const std::vector<std::string>& dns) {
  std::string out = dns[0] + "; " + dns[1];
  if (dns.size() == 3) out += "; " + dns[2];
  if (dns.size() > 3) out += fmt::format("; ... {} more", dns.size() - 2);
  return out;
}

// Only checks that the files hold a certificate and the private key belonging to it, and keeps
// neither. A bad pair is thus reported when the source is made and not at the first login.
kxerr::Error LoadKeyPair(const configuration::TLSCertificate& c) {
  auto cert_pem = detail::ReadWhole(c.certFile);
  if (!cert_pem) return cert_pem.error();
  auto key_pem = detail::ReadWhole(c.keyFile);
  if (!key_pem) return key_pem.error();
  // The BIO reads straight from the string without copying it, so cert_pem has to outlive it.
  std::unique_ptr<BIO, int (*)(BIO*)> cb(BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size())),
                                         BIO_free);
  std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return kxerr::Newf("no certificate in PEM file {}", c.certFile);
  std::unique_ptr<BIO, int (*)(BIO*)> kb(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())),
                                         BIO_free);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr),
                                                     EVP_PKEY_free);
  if (!key) return kxerr::Newf("no private key in PEM file {}", c.keyFile);
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return kxerr::Newf("private key {} does not match certificate {}", c.keyFile, c.certFile);
  }
  return {};
}

// The client TLS context of a source: the configured roots (or the
// system's), the first client certificate, verification unless insecure.
// Made once, because libldap 2.5 keeps part of every context it builds for
// good: one per attempt would grow the server without bound.
kx::Result<void*> NewTLSContext(const LDAP::TLSFiles& tls, bool insecure) {
  ::LDAP* ld = nullptr;
  // This handle opens no connection; it only carries the TLS options from which the context is
  // built.
  if (int rc = ldap_initialize(&ld, nullptr); rc != LDAP_SUCCESS) return kx::Err(LDAPError(rc, nullptr));
  std::unique_ptr<::LDAP, void (*)(::LDAP*)> guard(ld, [](::LDAP* l) { ldap_unbind_ext_s(l, nullptr, nullptr); });
  int require = insecure ? LDAP_OPT_X_TLS_NEVER : LDAP_OPT_X_TLS_DEMAND;
  ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &require);
  std::string ca = tls.ca_file.empty() ? std::string(kSystemRoots) : tls.ca_file;
  ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca.c_str());
  if (!tls.cert_file.empty()) {
    ldap_set_option(ld, LDAP_OPT_X_TLS_CERTFILE, tls.cert_file.c_str());
    ldap_set_option(ld, LDAP_OPT_X_TLS_KEYFILE, tls.key_file.c_str());
  }
  int is_server = 0;
  // Builds the context from the options set so far, so all of them must come before this call.
  // Zero asks for a client context.
  if (int rc = ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &is_server); rc != LDAP_OPT_SUCCESS) {
    return kx::Err(LDAPError(rc, ld));
  }
  void* ctx = nullptr;
  // Takes a reference of its own, which the source releases.
  ldap_get_option(ld, LDAP_OPT_X_TLS_CTX, &ctx);
  if (!ctx) return kx::Err(kxerr::New("no TLS context"));
  return ctx;
}

}  // namespace

// Escapes the characters that have a meaning in a search filter, so "a*)" becomes "a\2a\29" and
// matches only itself. A bare "*" would otherwise match all names. Other bytes, UTF-8 included,
// pass unchanged.
std::string EscapeFilter(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == 0) {
      AppendHexEscape(out, c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string EscapeDN(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char ch = value[i];
    bool special = ch == '"' || ch == '+' || ch == ',' || ch == ';' || ch == '<' || ch == '>' || ch == '\\' ||
                   ch == '=' || (i == 0 && (ch == ' ' || ch == '#')) || (i + 1 == value.size() && ch == ' ');
    // Written as a hex pair, because a raw NUL would cut the DN short where Bind passes it as a C
    // string.
    if (ch == '\0') {
      out += "\\00";
    } else if (special) {
      out.push_back('\\');
      out.push_back(ch);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Only the user name is escaped; the template's own parentheses stay filter syntax. "(uid=%u)"
// with "a*b" gives "(uid=a\2ab)".
std::string renderLDAPTemplate(std::string_view tmpl, std::string_view user) {
  return ReplaceUser(tmpl, EscapeFilter(user));
}

// Takes over temp_dir and one reference to tls_ctx, both released by the destructor. An empty
// temp_dir or a null tls_ctx means there is none.
LDAP::LDAP(std::string name, kxlog::Logger logger, pkg::cfg::AuthLDAPConfig config, TLSFiles tls,
           std::string temp_dir, void* tls_ctx)
    : name_(std::move(name)),
      logger_(std::move(logger)),
      config_(std::move(config)),
      tls_(std::move(tls)),
      temp_dir_(std::move(temp_dir)),
      tls_ctx_(tls_ctx) {}

LDAP::~LDAP() {
  if (tls_ctx_) ldap_pvt_tls_ctx_free(tls_ctx_);
  if (temp_dir_.empty()) return;
  std::error_code ec;
  // A leftover file of public CA certificates in the temporary directory is
  // harmless.
  std::filesystem::remove_all(temp_dir_, ec);
}

std::shared_ptr<kxgrpc::AuthDriver> LDAP::Driver() {
  // A weak reference, so a driver that is still held does not keep the source alive; after the
  // source is gone, logins are answered as not authenticated. It works only for a source owned by
  // a shared_ptr, as NewLDAP makes it.
  std::weak_ptr<LDAP> self = weak_from_this();
  return kxgrpc::NewBasicAuthDriver([self](const kxctx::Context& ctx, const std::string& user,
                                           const std::string& password,
                                           const kxgrpc::AuthRequest&) -> kx::Result<kxgrpc::CheckResult> {
    auto src = self.lock();
    if (!src) return kx::Err(kxgrpc::ErrNotAuthenticated);
    auto ok = src->Authenticate(ctx, user, password);
    if (!ok) return kx::Err(ok.error());
    if (!*ok) return kx::Err(kxgrpc::ErrNotAuthenticated);
    return kxgrpc::CheckResult{CtxSetUserInfo(ctx, UserInfo{user}), true};
  });
}

kx::Result<bool> LDAP::Authenticate(const kxctx::Context& ctx, const std::string& user,
                                    const std::string& password) const {
  kxlog::Logger log = logger_.With(kxlog::String("user", user));
  log.Debug("authenticating user", kxlog::String("server", config_.serverUrl));
  auto url = config_.ParsedURL();
  if (!url) return kx::Err(url.error());

  // Declared before conn and so destroyed after it: the unbind in Conn's destructor may write to
  // the socket too and needs SIGPIPE still blocked.
  SigpipeGuard no_sigpipe;
  Conn conn(ctx);
  const bool start_tls = config_.NeedsStartTLS();
  if (auto err = conn.Open(*url, tls_ctx_, config_.tls.insecure, start_tls)) return kx::Err(err);
  if (start_tls) {
    log.Debug("upgrading connection to TLS");
    if (auto err = conn.StartTLS()) return kx::Err(err);
  }

  if (config_.IsDirectBind()) {
    log.Debug("checking user by direct bind");
    // Without a DN pattern the user name is bound exactly as typed; with one it is escaped first,
    // so "cn=%u,dc=x" and "a,b" give "cn=a\,b,dc=x".
    bool pattern = config_.defaultDN && !config_.defaultDN->empty();
    return conn.Bind(pattern ? ReplaceUser(*config_.defaultDN, EscapeDN(user)) : user, password);
  }

  // With no search user configured, the search runs on the connection without a bind, that is,
  // anonymously.
  if (!config_.searchUser.empty()) {
    auto ok = conn.Bind(config_.searchUser, config_.searchPassword);
    // Rejected search credentials are turned into an error, since returning false would blame the
    // password of the user logging in.
    kxerr::Error err = !ok ? ok.error() : (!*ok ? LDAPError(LDAP_INVALID_CREDENTIALS, nullptr) : kxerr::Error());
    if (err) return kx::Err(kxerr::Wrap(err, "failed to auth in LDAP for user search"));
  }
  // Rules are tried in order, and the first one that finds an entry settles the outcome: later
  // rules are not consulted even if the password is then rejected.
  for (const auto& rule : config_.searchRules) {
    std::string filter = renderLDAPTemplate(rule.userFilter, user);
    auto dns = conn.Search(rule.baseDN, filter);
    if (!dns) return kx::Err(dns.error());
    if (dns->empty()) continue;
    if (dns->size() > 1) {
      return kx::Err(kxerr::Newf(
          "found more than 1 user by search criteria, password check is unsafe.\nBaseDN: {}, search: {}, DNs found: "
          "[{}]",
          rule.baseDN, filter, JoinDNs(*dns)));
    }
    // The same connection is bound again, now as the entry found, which replaces the search user's
    // identity.
    return conn.Bind(dns->front(), password);
  }
  // A name that no rule finds gets the same answer as a wrong password.
  return false;
}

kx::Result<std::shared_ptr<LDAP>> NewLDAP(std::string name, kxlog::Logger logger,
                                          const pkg::cfg::AuthLDAPConfig& config) {
  if (auto err = config.Validate()) return kx::Err(err);
  const auto& tls = config.tls;
  LDAP::TLSFiles files;
  std::string temp_dir;
  if (!tls.trustedCAs.empty()) {
    auto pool = kxtls::NewPEMFilesPool(tls.trustedCAs);
    if (!pool) return kx::Err(kxerr::Wrap(pool.error(), "failed to load trusted root CAs"));
    // libldap reads its roots from one file: the pool goes there, once.
    std::error_code ec;
    std::string tmpl = (std::filesystem::temp_directory_path(ec) / "orvane-ldap-ca.XXXXXX").string();
    // mkdtemp replaces the X's in place and creates a directory that only this process's user can
    // enter.
    if (!::mkdtemp(tmpl.data())) {
      return kx::Err(kxerr::Wrap(kxos::PathErrno("mkdtemp", tmpl, errno), "failed to load trusted root CAs"));
    }
    temp_dir = tmpl;
    files.ca_file = temp_dir + "/trusted.pem";
    std::ofstream out(files.ca_file);
    out << pool->PEM();
    // Flushing here brings out write errors such as a full disk before libldap is pointed at the
    // file.
    if (!out.flush()) {
      std::filesystem::remove_all(temp_dir);
      return kx::Err(kxerr::Newf("failed to load trusted root CAs: cannot write {}", files.ca_file));
    }
  }
  // Until the LDAP object exists nothing else owns the directory, so each failing return below has
  // to call this first.
  auto drop_temp = [&] {
    std::error_code ec;
    if (!temp_dir.empty()) std::filesystem::remove_all(temp_dir, ec);
  };
  // All pairs are checked, although only the first is handed to libldap below.
  for (const auto& c : tls.certificates) {
    if (auto err = LoadKeyPair(c)) {
      drop_temp();
      return kx::Err(kxerr::Wrap(err, "failed to load certificates"));
    }
  }
  if (!tls.certificates.empty()) {
    files.cert_file = tls.certificates.front().certFile;
    files.key_file = tls.certificates.front().keyFile;
  }
  // Loaded only to report unreadable files; the pool is then dropped.
  if (!tls.clientCAs.empty()) {
    auto pool = kxtls::NewPEMFilesPool(tls.clientCAs);
    if (!pool) {
      drop_temp();
      return kx::Err(kxerr::Wrap(pool.error(), "failed to load client CAs"));
    }
  }
  void* tls_ctx = nullptr;
  // Without ldaps or StartTLS no context is built, and tls_ctx stays null.
  if (config.UsesLDAPS() || config.NeedsStartTLS()) {
    auto ctx = NewTLSContext(files, tls.insecure);
    if (!ctx) {
      drop_temp();
      return kx::Err(kxerr::Wrap(ctx.error(), "failed to set up TLS"));
    }
    tls_ctx = *ctx;
  }
  return std::make_shared<LDAP>(std::move(name), std::move(logger), config, std::move(files), std::move(temp_dir),
                                tls_ctx);
}

}  // namespace orvane::auth
