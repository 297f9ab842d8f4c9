/*
 * Authenticates calls from their "authorization" metadata through an ordered list of sources. A
 * source's driver parses the credentials and hands them to a check function, and the context of
 * the source that accepts replaces the call's. The work has two steps: BeginWaits asks the local
 * sources and tells whether a remote one must follow; Begin takes those answers from the call's
 * slots, asks the remote sources and settles the status. A denial lets the next source try, an
 * internal error ends the call. Sources and whitelists are read without a lock, so they must be
 * complete before calls arrive.
 */
#include "util/kxgrpc/auth.h"

#include <any>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include "util/kxfmt/kxfmt.h"
#include "util/kxgrpc/status.h"
#include "util/kxrand/kxrand.h"

namespace orvane::kxgrpc {
namespace {

// In lower case, as HTTP/2 carries header names.
constexpr std::string_view kAuthKey = "authorization";

// Wraps ErrNotAuthenticated, by which Continues and Begin recognise a denial and go on to the next
// source; an error without it would count as an internal one.
kxerr::Error Denial(std::string_view message) {
  return kxerr::WithMessage(ErrNotAuthenticated, std::string(message));
}

// Scheme names match in any case, so "basic" passes for "Basic". The casts are needed because
// std::tolower is undefined for a negative char.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Standard Base64 with padding, strictly: what the Basic scheme sends.
bool DecodeBase64(std::string_view in, std::string* out) {
  // Built once, on first use. Bytes outside the alphabet stay -1, '=' among them, so padding in a
  // wrong place is refused like any other foreign byte.
  static const auto kTable = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  // Input without its padding is refused here. Empty input passes and decodes to an empty string,
  // which BasicDriver then denies for want of a colon.
  if (in.size() % 4 != 0) return false;
  // When the result is false, out may hold the groups decoded so far and is not to be used.
  out->clear();
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = in[i + j];
      // Padding counts only as the third or fourth character of the last group.
      if (c == '=' && i + 4 == in.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      // After a '=' only another may follow: "YQ=a" ends here.
      if (pad > 0) return false;
      v[j] = kTable[static_cast<unsigned char>(c)];
      if (v[j] < 0) return false;
    }
    // Four values of 6 bits make 24 bits, or three bytes: "YTpi" is 24, 19, 41, 34 and gives
    // "a:b".
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out->push_back(static_cast<char>(n >> 16));
    // Each '=' takes one byte off the group: "YQ==" has two and gives the single byte "a".
    if (pad < 2) out->push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out->push_back(static_cast<char>(n & 0xff));
  }
  return true;
}

// The credentials after "<scheme> " in the first "authorization" value.
kx::Result<std::string> AuthFromMD(const kxctx::Context& ctx, std::string_view scheme, std::string_view description) {
  const Metadata* md = IncomingMetadata(ctx);
  std::string value;
  if (md) {
    if (auto it = md->find(std::string(kAuthKey)); it != md->end() && !it->second.empty()) value = it->second.front();
  }
  // Missing metadata, a missing key and an empty first value all end here. The status is
  // UNAUTHENTICATED, as for the refusals below, so that the next source may try.
  if (value.empty()) {
    return kx::Err(Statusf(grpc::StatusCode::UNAUTHENTICATED, "no {} metadata in request", kxfmt::Quote(kAuthKey)));
  }
  // Splits at the first blank: in "Basic YTpi" it is at 5, and the credentials start at 6. Later
  // blanks stay part of the credentials.
  size_t blank = value.find(' ');
  if (blank == std::string::npos) {
    return kx::Err(
        Statusf(grpc::StatusCode::UNAUTHENTICATED, "bad authorization string in {} metadata", kxfmt::Quote(kAuthKey)));
  }
  // This is what lets sources of different schemes stand side by side: a Bearer value is turned
  // down by a Basic source and goes on to the next. The description serves the message only.
  if (!EqualFold(std::string_view(value).substr(0, blank), scheme)) {
    return kx::Err(Statusf(grpc::StatusCode::UNAUTHENTICATED, "not {} authentication", kxfmt::Quote(description)));
  }
  return value.substr(blank + 1);
}

// Turns a check function's answer into a driver's. An error passes unchanged, so its kind decides
// in Begin whether the next source is asked; a plain no becomes a denial, and a yes gives the
// context to go on with.
kx::Result<kxctx::Context> Decide(kx::Result<CheckResult> r, std::string_view denial) {
  if (!r) return kx::Err(r.error());
  if (!r->accepted) return kx::Err(Denial(denial));
  return r->ctx;
}

class BasicDriver : public AuthDriver {
 public:
  BasicDriver(BasicAuthCheckFn check, bool remote) : check_user_(std::move(check)), remote_(remote) {}
  // True keeps the driver out of localAnswers, so that its check runs only in Begin.
  bool Remote() const override { return remote_; }
  kx::Result<kxctx::Context> Authenticate(const kxctx::Context& ctx, const AuthRequest& req) override {
    auto creds = AuthFromMD(ctx, "Basic", "user:password");
    if (!creds) return kx::Err(creds.error());
    std::string decoded;
    if (!DecodeBase64(*creds, &decoded)) return kx::Err(Denial("basic auth value is not base64-encoded"));
    // The first colon divides, so a password may hold colons: "a:b:c" is user "a" with password
    // "b:c". An empty user or password is left to the check function.
    size_t colon = decoded.find(':');
    if (colon == std::string::npos) return kx::Err(Denial("basic auth value should have format <user>:<password>"));
    return Decide(check_user_(ctx, decoded.substr(0, colon), decoded.substr(colon + 1), req),
                  "invalid user:password pair");
  }

 private:
  BasicAuthCheckFn check_user_;
  const bool remote_;
};

// Hands the token to its check function undecoded. It does not override Remote and so takes the
// base class's answer.
class TokenDriver : public AuthDriver {
 public:
  explicit TokenDriver(TokenAuthCheckFn check) : check_token_(std::move(check)) {}
  kx::Result<kxctx::Context> Authenticate(const kxctx::Context& ctx, const AuthRequest&) override {
    auto token = AuthFromMD(ctx, "Bearer", "token");
    if (!token) return kx::Err(token.error());
    return Decide(check_token_(ctx, *token), "invalid authentication token");
  }

 private:
  TokenAuthCheckFn check_token_;
};

// Whether a source's error lets the next source try: a denial, or a status
// of Unauthenticated or OK.
bool Continues(const kxerr::Error& err) {
  // Must agree with what Begin's settle passes over: localAnswers stops asking where this is
  // false, and Begin skips the local sources left without an answer.
  if (kxerr::Is(err, ErrNotAuthenticated)) return true;
  const StatusError* st = StatusOf(err);
  return st && (st->Code() == grpc::StatusCode::OK || st->Code() == grpc::StatusCode::UNAUTHENTICATED);
}

}  // namespace

// What the local sources answered for one call, kept in its slots from
// BeginWaits on the queue's thread to Begin on the pool.
struct Authenticator::LocalAnswers {
  // By source: the answer of each local source asked, in order up to the
  // first that did not let the next one try; nothing for the remote ones.
  std::vector<std::optional<kx::Result<kxctx::Context>>> answers;
  // An index into sources_. There is one at most, since the asking stops at the first acceptance.
  std::optional<size_t> accepted;  // the local source that accepted
};

std::string AuthRequest::ServiceName() const { return FullServiceName(full_method_); }
// The qualifier is needed: inside the class the bare name finds this member and not the free
// function.
std::string AuthRequest::MethodName() const { return kxgrpc::MethodName(full_method_); }

// Missing metadata is an error, so a successful result is never null. The pointer comes straight
// from IncomingMetadata, where Peer returns a copy.
kx::Result<const Metadata*> AuthRequest::MD() const {
  const Metadata* md = IncomingMetadata(ctx_);
  if (!md) return kx::Err(ErrNoMetadata);
  return md;
}

kx::Result<std::string> AuthRequest::Peer() const {
  const std::string* p = PeerAddress(ctx_);
  if (!p) return kx::Err(ErrNoPeerInfo);
  return *p;
}

std::shared_ptr<AuthDriver> NewBasicAuthDriver(BasicAuthCheckFn check, bool remote) {
  return std::make_shared<BasicDriver>(std::move(check), remote);
}
std::shared_ptr<AuthDriver> NewTokenAuthDriver(TokenAuthCheckFn check) {
  return std::make_shared<TokenDriver>(std::move(check));
}

std::shared_ptr<Authenticator> NewAuthenticator(kxlog::Logger logger) {
  return std::make_shared<Authenticator>(std::move(logger));
}

// Sources are tried in the order they are added. Not to be called while calls are served: each
// call's answers are sized from sources_ once and indexed by it later.
void Authenticator::AddSource(std::string name, std::shared_ptr<AuthDriver> driver) {
  any_remote_ = any_remote_ || driver->Remote();
  sources_.push_back(AuthSource{std::move(name), std::move(driver)});
}

Authenticator::LocalAnswers& Authenticator::localAnswers(ServerCall& call, const AuthRequest& req,
                                                         bool debug) {
  // Whichever of BeginWaits and Begin comes first does the asking and the other finds the slot, so
  // a local check runs at most once a call. The key is this, which keeps two authenticators on one
  // call apart.
  if (auto it = call.slots.find(this); it != call.slots.end())
    return *std::any_cast<std::shared_ptr<LocalAnswers>&>(it->second);
  auto local = std::make_shared<LocalAnswers>();
  local->answers.resize(sources_.size());
  for (size_t i = 0; i < sources_.size(); ++i) {
    if (sources_[i].Driver->Remote()) continue;
    if (debug) logger_.Debug("authenticating request", kxlog::String("method", call.full_method),
                             kxlog::String("source", sources_[i].Name));
    auto& answer = local->answers[i].emplace(sources_[i].Driver->Authenticate(call.ctx, req));
    if (answer) local->accepted = i;
    // Say source 0 is local and denies, 1 is remote, 2 is local and accepts, 3 is local: answers
    // holds a denial, nothing, a context and nothing, and accepted is 2.
    if (answer || !Continues(answer.error())) break;
  }
  // The slot shares ownership, so the reference returned stays good for as long as the slot is
  // kept.
  call.slots[this] = local;
  return *local;
}

// Tells whether Begin will have to ask a remote source. The local sources are asked here and now,
// on the caller's thread, unless no source is remote or the method is whitelisted.
bool Authenticator::BeginWaits(ServerCall& call) {
  if (!any_remote_ || ShouldSkip(call.full_method)) return false;
  AuthRequest req(call.ctx, call.full_method, nullptr, call.IsUnary(), call.is_server_stream, call.is_client_stream);
  const LocalAnswers& local = localAnswers(call, req, logger_.Enabled(kxlog::Level::kDebug));
  // A local acceptance settles the call even when a remote source stands before it.
  if (local.accepted) return false;
  // In order, as Begin goes: a remote source is reached unless a local one
  // before it ends the authentication.
  for (size_t i = 0; i < sources_.size(); ++i) {
    // A local denial followed by a remote source gives true; a local internal error followed by
    // one gives false, as Begin ends at the error.
    if (sources_[i].Driver->Remote()) return true;
    if (!local.answers[i] || !Continues(local.answers[i]->error())) return false;
  }
  return false;
}

void Authenticator::SkipForMethod(const std::string& serviceName, const std::string& methodName) {
  whitelists_[serviceName].insert(methodName);
}

// ShouldSkip takes the entry "*" for every method of the service; names added by SkipForMethod may
// stand beside it.
void Authenticator::SkipForService(const std::string& serviceName) { whitelists_[serviceName].insert("*"); }

bool Authenticator::ShouldSkip(std::string_view fullMethod) const {
  auto parts = SplitFullMethod(fullMethod);
  // A name that cannot be split is not skipped, so such a call has to authenticate.
  if (!parts) return false;
  auto it = whitelists_.find(std::string(parts->first));
  if (it == whitelists_.end()) return false;
  return it->second.count(std::string(parts->second)) > 0 || it->second.count("*") > 0;
}

// Lets one record a second through and counts the rest. Refusals at 0, 0.3, 0.9 and 1.2 seconds:
// the first is logged, the next two are counted, and the fourth is logged with unlogged at 2.
bool Authenticator::logRefusal(uint64_t* unlogged) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard l(refusals_mu_);
  if (refusal_seen_ && now - refusal_logged_ < std::chrono::seconds(1)) {
    ++refusals_unlogged_;
    return false;
  }
  refusal_seen_ = true;
  refusal_logged_ = now;
  *unlogged = std::exchange(refusals_unlogged_, 0);
  return true;
}

grpc::Status Authenticator::Begin(ServerCall& call) {
  // With no source added, every call is let through unchanged.
  if (sources_.empty()) return grpc::Status::OK;
  // The call's identifier and loggers are made when a record or an error
  // first needs them: an accepted call whose records the level drops would
  // otherwise pay for a draw under the random source's lock and for two
  // derived loggers, on every stream.
  std::string auth_id;
  std::optional<kxlog::Logger> call_log;
  auto log = [&]() -> const kxlog::Logger& {
    if (!call_log) {
      static constexpr std::string_view kIDAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
      auth_id = kxrand::RandomStr(kxrand::GlobalRand(), kIDAlphabet, 16);
      call_log = logger_.With(kxlog::String("method", call.full_method),
                              kxlog::String("methodType", call.IsUnary() ? "unary" : "stream"),
                              kxlog::String("authID", auth_id));
    }
    return *call_log;
  };
  const bool debug = logger_.Enabled(kxlog::Level::kDebug);
  if (ShouldSkip(call.full_method)) {
    if (debug) log().Debug("requested method is in 'no-auth' whitelist. Authorization skipped");
    return grpc::Status::OK;
  }
  if (debug) log().Debug("new request to be authenticated");
  AuthRequest req(call.ctx, call.full_method, nullptr, call.IsUnary(), call.is_server_stream, call.is_client_stream);
  // Finds the answers BeginWaits left, or asks the local sources now if it left none, as when no
  // source is remote.
  LocalAnswers& local = localAnswers(call, req, debug);
  std::vector<kxerr::Error> lines;
  // One source's answer: the end of the authentication, or nothing to let
  // the next source try.
  auto settle = [&](const AuthSource& src, kx::Result<kxctx::Context>& r) -> std::optional<grpc::Status> {
    std::optional<kxlog::Logger> source_log;
    auto slog = [&]() -> const kxlog::Logger& {
      if (!source_log) source_log = log().With(kxlog::String("source", src.Name));
      return *source_log;
    };
    if (r) {
      if (debug) slog().Debug("request was authenticated");
      // Only here does the call's context change, so every source is asked with the context the
      // call came with.
      call.ctx = *r;
      return grpc::Status::OK;
    }
    const kxerr::Error& err = r.error();
    if (kxerr::Is(err, ErrNotAuthenticated)) {
      if (debug) slog().Debug("request was denied by source", kxlog::String("source", src.Name), kxlog::Err(err));
      lines.push_back(kxerr::WithMessage(err, fmt::format("{}: {}", src.Name, err.Text())));
      return std::nullopt;
    }
    const StatusError* st = StatusOf(err);
    if (!st) {
      // The record must come first: slog() is what draws auth_id, which the answer below quotes so
      // that the client's error can be matched to the log. The error's own text stays in the log.
      slog().Error("internal error in authentication service", kxlog::Err(err));
      return grpc::Status(grpc::StatusCode::INTERNAL,
                          fmt::format("internal error in authentication service. See server logs for more info "
                                      "(authID: {})",
                                      kxfmt::Quote(auth_id)));
    }
    // An error that carries OK is not an acceptance: the next source tries, and no line about it
    // is kept for the final message.
    if (st->Code() == grpc::StatusCode::OK) return std::nullopt;
    if (st->Code() == grpc::StatusCode::UNAUTHENTICATED) {
      if (debug) slog().Debug("request was denied by source", kxlog::Err(err));
      lines.push_back(kxerr::WithMessage(err, fmt::format("{}: {}", src.Name, st->Message())));
      return std::nullopt;
    }
    slog().Error("internal error in authentication service", kxlog::Err(err));
    // A status of any other code, UNAVAILABLE for instance, reaches the client with its code and
    // message.
    return grpc::Status(st->Code(), st->Message());
  };
  // A local source that accepted wins over the remote ones before it, which
  // are then never asked.
  if (local.accepted) return *settle(sources_[*local.accepted], *local.answers[*local.accepted]);
  // Goes in the order of the sources, so a remote one ahead of a local one that failed with an
  // internal error is asked first and may still accept the call.
  for (size_t i = 0; i < sources_.size(); ++i) {
    const AuthSource& src = sources_[i];
    if (!src.Driver->Remote() && !local.answers[i]) continue;  // past a local end: not reached
    std::optional<kx::Result<kxctx::Context>> asked;
    if (src.Driver->Remote()) {
      if (debug) log().Debug("authenticating request", kxlog::String("source", src.Name));
      asked.emplace(src.Driver->Authenticate(call.ctx, req));
    }
    if (auto end = settle(src, asked ? *asked : *local.answers[i])) return *end;
  }
  kxerr::Error joined = kxerr::JoinList(lines);
  // Only the record is rationed: each refused call gets the status below, with the lines of the
  // sources that denied it.
  if (uint64_t unlogged = 0; logRefusal(&unlogged)) {
    log().Warn("request authentication failed for all available sources", kxlog::Err(joined),
               unlogged > 0 ? kxlog::Uint64("repeated", unlogged) : kxlog::Skip());
  }
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                      fmt::format("failed to authenticate request using any of available methods:\n{}", joined.Text()));
}

}  // namespace orvane::kxgrpc
