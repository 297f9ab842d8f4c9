#include "platform/auth/jwt.h"

#include <jwt.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>

#include "util/kxfmt/kxfmt.h"

namespace orvane::auth {
namespace {

// {"alg":"HS256","typ":"JWT"} in Base64url.
constexpr std::string_view kHS256Header = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    // Control characters and the HTML-sensitive ones as \u escapes, as the
    // claims have always been written; so are U+2028 and U+2029.
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
      continue;
    }
    if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
}

// The claims in their JSON order: the user, then the registered claims,
// each only when set.
std::string ClaimsJSON(const JWTInfo& info) {
  std::string out = "{\"user\":{\"login\":";
  AppendJSONString(out, info.User.Login);
  out += "}";
  auto text = [&](const char* key, const std::string& v) {
    if (v.empty()) return;
    out += fmt::format(",\"{}\":", key);
    AppendJSONString(out, v);
  };
  auto number = [&](const char* key, int64_t v) {
    if (v != 0) out += fmt::format(",\"{}\":{}", key, v);
  };
  text("aud", info.Audience);
  number("exp", info.ExpiresAt);
  text("jti", info.Id);
  number("iat", info.IssuedAt);
  text("iss", info.Issuer);
  number("nbf", info.NotBefore);
  text("sub", info.Subject);
  out += "}";
  return out;
}

std::string Base64URL(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

kxerr::Error ClaimsFromJSON(const std::string& text, JWTInfo& info) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return kxerr::New("token is malformed: claims are not a JSON object");
  for (auto& item : j.items()) {
    // Named, not bound: clang 14 cannot capture structured bindings in the lambdas below.
    const std::string& key = item.key();
    auto& v = item.value();
    auto str = [&](std::string& out) -> kxerr::Error {
      if (!v.is_string()) return kxerr::Newf("token is malformed: claim {} is not a text", kxfmt::Quote(key));
      out = v.get<std::string>();
      return {};
    };
    auto num = [&](int64_t& out) -> kxerr::Error {
      if (!v.is_number_integer()) {
        return kxerr::Newf("token is malformed: claim {} is not a whole number", kxfmt::Quote(key));
      }
      out = v.get<int64_t>();
      return {};
    };
    kxerr::Error err;
    if (key == "user") {
      if (!v.is_object()) return kxerr::New("token is malformed: claim \"user\" is not an object");
      if (auto l = v.find("login"); l != v.end()) {
        if (!l->is_string()) return kxerr::New("token is malformed: claim \"user\" has no text login");
        info.User.Login = l->get<std::string>();
      }
    } else if (key == "aud") {
      err = str(info.Audience);
    } else if (key == "exp") {
      err = num(info.ExpiresAt);
    } else if (key == "jti") {
      err = str(info.Id);
    } else if (key == "iat") {
      err = num(info.IssuedAt);
    } else if (key == "iss") {
      err = str(info.Issuer);
    } else if (key == "nbf") {
      err = num(info.NotBefore);
    } else if (key == "sub") {
      err = str(info.Subject);
    }
    if (err) return err;
  }
  return {};
}

struct JWTFree {
  void operator()(jwt_t* j) const { jwt_free(j); }
};
using JWTPtr = std::unique_ptr<jwt_t, JWTFree>;

// Why a token signed with alg is refused; nothing for the HMAC algorithms.
kxerr::Error RefusedAlgorithm(std::string_view alg) {
  if (alg == "HS256" || alg == "HS384" || alg == "HS512") return {};
  if (alg == "none") return kxerr::New("token is unverifiable: unsigned tokens are not accepted");
  return kxerr::Newf("signing method {} is invalid", alg);
}

std::string AlgorithmName(jwt_alg_t alg) {
  const char* name = jwt_alg_str(alg);
  return name ? name : "unknown";
}

// The "alg" of the token's header; nothing when there is no readable one.
std::optional<std::string> HeaderAlgorithm(const std::string& token) {
  size_t dot = token.find('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string b64(token.substr(0, dot));
  for (char& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (b64.size() % 4) b64.push_back('=');
  std::string json(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(json.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  json.resize(static_cast<size_t>(n));
  while (!json.empty() && json.back() == '\0') json.pop_back();
  auto h = nlohmann::json::parse(json, nullptr, false);
  if (h.is_discarded() || !h.is_object() || !h.contains("alg") || !h["alg"].is_string()) return std::nullopt;
  return h["alg"].get<std::string>();
}

// The system clock, as the API server reads it when it issues a token:
// time(2) reads the kernel's coarse clock, which can still be in the last
// second for a few milliseconds after the precise clock has left it, and a
// token issued in that window would be refused as "used before issued".
int64_t Now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

kx::Result<int64_t> ExpiresAt(const pkg::cfg::AuthJWTConfig& settings, int64_t issuedAt,
                              int64_t requestedExpiresAt) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // The clock counts nanoseconds in 64 bits: a lifetime it cannot hold
  // (the smallest protobuf Duration is some 10,000 years) is refused, not
  // wrapped into another.
  constexpr int64_t kClockSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  int64_t requestedSeconds = 0;
  if (requestedExpiresAt != 0 &&
      (__builtin_sub_overflow(requestedExpiresAt, issuedAt, &requestedSeconds) ||
       requestedSeconds > kClockSeconds || requestedSeconds < -kClockSeconds)) {
    return kx::Err(kxerr::Newf("token lifetime from {} to {} is outside the range of the clock",
                               issuedAt, requestedExpiresAt));
  }
  nanoseconds requested = seconds(requestedSeconds);
  nanoseconds lifetime = settings.defaultExpiration;
  if (settings.defaultExpiration.count() <= 0 || requested.count() != 0) lifetime = requested;
  if (settings.maxExpiration.count() > 0 && lifetime > settings.maxExpiration) lifetime = settings.maxExpiration;
  int64_t end = 0;
  if (__builtin_add_overflow(issuedAt, std::chrono::duration_cast<seconds>(lifetime).count(), &end))
    return kx::Err(kxerr::Newf("token lifetime from {} to {} is outside the range of the clock",
                               issuedAt, requestedExpiresAt));
  return end;
}

kxerr::Error CheckClaims(const JWTInfo& info, int64_t now) {
  if (info.ExpiresAt != 0 && now > info.ExpiresAt) return kxerr::New("token is expired");
  if (info.IssuedAt != 0 && now < info.IssuedAt) return kxerr::New("token used before issued");
  if (info.NotBefore != 0 && now < info.NotBefore) return kxerr::New("token is not valid yet");
  return {};
}

std::shared_ptr<kxgrpc::AuthDriver> JWT::Driver() {
  std::weak_ptr<JWT> self = weak_from_this();
  return kxgrpc::NewTokenAuthDriver(
      [self](const kxctx::Context& ctx, const std::string& token) -> kx::Result<kxgrpc::CheckResult> {
        auto src = self.lock();
        if (!src) return kx::Err(kxgrpc::ErrNotAuthenticated);
        auto info = src->ParseToken(token);
        kxerr::Error err = info ? CheckClaims(*info, Now()) : info.error();
        if (err) return kx::Err(kxerr::Mixin(err, kxgrpc::ErrNotAuthenticated));
        kxctx::Context out = CtxSetUserInfo(CtxSetJWTInfo(ctx, *info), UserInfo{info->User.Login});
        return kxgrpc::CheckResult{out, true};
      });
}

kx::Result<std::string> JWT::GenerateToken(const JWTInfo& info) const {
  auto refused = [&](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "failed to generate and sign JWT token for {}", kxfmt::Quote(info.User.Login)));
  };
  // The claims' JSON would carry it as "\u0000", which the token's reader
  // refuses: such a token would never be taken back.
  for (const std::string* text : {&info.User.Login, &info.Audience, &info.Id, &info.Issuer, &info.Subject}) {
    if (text->find('\0') != std::string::npos)
      return refused(kxerr::New("a login or claim holding a NUL character cannot be put in a token"));
  }
  JWTInfo claims = info;
  claims.IssuedAt = info.IssuedAt != 0 ? info.IssuedAt : Now();
  auto expires = ExpiresAt(settings_, claims.IssuedAt, info.ExpiresAt);
  if (!expires) return refused(expires.error());
  claims.ExpiresAt = *expires;
  std::string signing_input = std::string(kHS256Header) + "." + Base64URL(ClaimsJSON(claims));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha256(), settings_.key.data(), static_cast<int>(settings_.key.size()),
            reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac, &mac_len)) {
    return kx::Err(kxerr::Wrapf(kxerr::New("HMAC-SHA256 failed"), "failed to generate and sign JWT token for {}",
                                kxfmt::Quote(info.User.Login)));
  }
  return signing_input + "." + Base64URL(std::string_view(reinterpret_cast<char*>(mac), mac_len));
}

kx::Result<JWTInfo> JWT::ParseToken(const std::string& token) const {
  jwt_t* raw = nullptr;
  // The source's key verifies whatever algorithm the header names; only the
  // HMAC ones are then let through.
  int rc = jwt_decode(&raw, token.c_str(), reinterpret_cast<const unsigned char*>(settings_.key.data()),
                      static_cast<int>(settings_.key.size()));
  JWTPtr verified(raw);
  if (rc != 0 || !verified) {
    // Tell a malformed token, a refused algorithm and a bad signature apart;
    // the header is read only on this failure path.
    auto alg = HeaderAlgorithm(token);
    if (!alg) return kx::Err(kxerr::New("token is malformed"));
    if (auto err = RefusedAlgorithm(*alg)) return kx::Err(err);
    return kx::Err(kxerr::New("signature is invalid"));
  }
  std::string alg = AlgorithmName(jwt_get_alg(verified.get()));
  if (auto err = RefusedAlgorithm(alg)) return kx::Err(err);
  char* grants = jwt_get_grants_json(verified.get(), nullptr);
  if (!grants) {
    return kx::Err(kxerr::New("unexpected result of token verification procedure: empty error for invalid token"));
  }
  std::string grants_text(grants);
  free(grants);
  JWTInfo info;
  if (auto err = ClaimsFromJSON(grants_text, info)) return kx::Err(err);
  if (auto err = CheckClaims(info, Now())) return kx::Err(err);
  info.SetToken(std::make_shared<const ParsedToken>(ParsedToken{token, alg}));
  return info;
}

kx::Result<std::shared_ptr<JWT>> NewJWT(std::string name, const pkg::cfg::AuthJWTConfig& settings) {
  if (auto err = settings.Validate()) return kx::Err(err);
  return std::make_shared<JWT>(std::move(name), settings);
}

}  // namespace orvane::auth
