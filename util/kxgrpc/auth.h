// The gRPC authenticator: a pipeline step that lets a call through only when
// one of an ordered list of authentication sources accepts it, or when its
// method is whitelisted. Each source is a named AuthDriver; the Basic and
// Bearer drivers read the "authorization" metadata and hand the credentials
// to a check function of the core's sources (htpasswd, LDAP, JWT, tokens).
// With no sources every call passes.
//
// The sources that live in the process (a token, an htpasswd file) decide
// first: a credential one of them accepts never leaves the process. A remote
// source (a directory server) is asked only when none of them accepted, and
// never on a completion queue's thread (BeginWaits): it may take seconds.
// Which source's refusal or error is reported keeps the order the sources
// were added in.
//
// Thread safety: sources and whitelists are set up before the server serves;
// afterwards the authenticator is only read, by many calls at once. Drivers
// and check functions must be safe for concurrent calls.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/kxgrpc/call.h"
#include "util/kxgrpc/server.h"
#include "util/kxlog/kxlog.h"

namespace orvane::kxgrpc {

// Every denial matches it.
inline const kxerr::Error ErrNotAuthenticated = kxerr::New("not authenticated");
inline const kxerr::Error ErrNoPeerInfo = kxerr::New("no peer info");
inline const kxerr::Error ErrNoMetadata = kxerr::New("no metadata");

// The call being authenticated.
class AuthRequest {
 public:
  AuthRequest(kxctx::Context ctx, std::string fullMethod, const void* srv, bool isUnary, bool isServerStream,
              bool isClientStream)
      : ctx_(std::move(ctx)),
        full_method_(std::move(fullMethod)),
        srv_(srv),
        is_unary_(isUnary),
        is_server_stream_(isServerStream),
        is_client_stream_(isClientStream) {}

  const std::string& FullMethod() const { return full_method_; }
  std::string ServiceName() const;
  std::string MethodName() const;
  const void* Srv() const { return srv_; }
  bool IsUnary() const { return is_unary_; }
  bool IsClientStream() const { return is_client_stream_; }
  bool IsServerStream() const { return is_server_stream_; }
  bool IsStream() const { return is_client_stream_ || is_server_stream_; }
  // The incoming metadata of the call's context; ErrNoMetadata when none.
  kx::Result<const Metadata*> MD() const;
  // The remote peer; ErrNoPeerInfo when absent.
  kx::Result<std::string> Peer() const;
  const kxctx::Context& Ctx() const { return ctx_; }

 private:
  kxctx::Context ctx_;
  std::string full_method_;
  const void* srv_;
  bool is_unary_, is_server_stream_, is_client_stream_;
};

class AuthDriver {
 public:
  virtual ~AuthDriver() = default;
  // The context to go on with when the call is accepted. A denial matches
  // ErrNotAuthenticated or is a status Unauthenticated; any other error
  // ends the authentication.
  virtual kx::Result<kxctx::Context> Authenticate(const kxctx::Context& ctx, const AuthRequest& req) = 0;
  // True when Authenticate waits on another process. Default false.
  virtual bool Remote() const { return false; }
};

struct AuthSource {
  std::string Name;
  std::shared_ptr<AuthDriver> Driver;
};

// What a check function decides: accepted, with the context to go on with
// (where the source stores the user's identity).
struct CheckResult {
  kxctx::Context ctx;
  bool accepted = false;
};
// Gets the context to go on with, the user name and password exactly as
// decoded, and the whole request.
using BasicAuthCheckFn = std::function<kx::Result<CheckResult>(const kxctx::Context&, const std::string& user,
                                                               const std::string& password, const AuthRequest&)>;
// Gets the bearer token exactly as sent.
using TokenAuthCheckFn = std::function<kx::Result<CheckResult>(const kxctx::Context&, const std::string& token)>;

// remote: the check waits on another process (AuthDriver::Remote).
std::shared_ptr<AuthDriver> NewBasicAuthDriver(BasicAuthCheckFn check, bool remote = false);
std::shared_ptr<AuthDriver> NewTokenAuthDriver(TokenAuthCheckFn check);

class Authenticator : public CallInterceptor, public std::enable_shared_from_this<Authenticator> {
 public:
  explicit Authenticator(kxlog::Logger logger) : logger_(std::move(logger)) {}

  // Sources are tried in the order they were added.
  void AddSource(std::string name, std::shared_ptr<AuthDriver> driver);
  // serviceName is the full protocol name without slashes.
  void SkipForMethod(const std::string& serviceName, const std::string& methodName);
  void SkipForService(const std::string& serviceName);
  // The service's whitelist holds the method or "*". A malformed name is
  // never whitelisted.
  bool ShouldSkip(std::string_view fullMethod) const;

  // Server options that install the authenticator as a pipeline step; it
  // serves unary calls and streams alike, so giving both installs it once.
  ServerOption UnaryInterceptor() { return WithInterceptor(shared_from_this()); }
  ServerOption StreamInterceptor() { return WithInterceptor(shared_from_this()); }

  grpc::Status Begin(ServerCall& call) override;
  // True when no local source accepts the call and a remote one is to be
  // asked; the local sources' answers are kept for Begin.
  bool BeginWaits(ServerCall& call) override;

 private:
  struct LocalAnswers;
  // The local sources' answers for call, asked now unless BeginWaits did.
  LocalAnswers& localAnswers(ServerCall& call, const AuthRequest& req, bool debug);
  // True when a refusal is to be logged now, with *unlogged the refusals
  // left out since the last record: at most one record a second, so that a
  // client that repeats a refused call cannot fill the log.
  bool logRefusal(uint64_t* unlogged);

  std::mutex refusals_mu_;
  std::chrono::steady_clock::time_point refusal_logged_;  // guarded by refusals_mu_
  bool refusal_seen_ = false;                             // guarded by refusals_mu_
  uint64_t refusals_unlogged_ = 0;                        // guarded by refusals_mu_
  kxlog::Logger logger_;
  std::vector<AuthSource> sources_;
  bool any_remote_ = false;
  std::unordered_map<std::string, std::unordered_set<std::string>> whitelists_;
};

std::shared_ptr<Authenticator> NewAuthenticator(kxlog::Logger logger);

}  // namespace orvane::kxgrpc
