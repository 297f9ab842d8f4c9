/*
 * Checks how tokens are issued and verified, the rule that sets their lifetime, and the exact
 * texts of refusals. Tokens come from GenerateToken, from the JWT library for the longer HMACs,
 * and from Forge, which signs whatever header and payload a test writes so that mislabelled or
 * malformed tokens reach ParseToken. The fixture builds a fresh source per test with the key
 * "the-key", a 24-hour default and a 168-hour maximum; a hand-made token needs that key to get
 * past the signature check. The lifetime tests call ExpiresAt directly with a fixed issued-at and
 * so do not depend on the clock.
 */
#include "platform/auth/jwt.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <jwt.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <ctime>
#include <limits>

namespace orvane::auth {
namespace {

// Encodes with OpenSSL's standard base64, then turns the result into the URL form that tokens use:
// padding dropped, '+' and '/' replaced by '-' and '_'.
std::string B64URL(std::string_view data) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
  // hence the extra byte: 4 input bytes need 8 + 1 = 9. The resize to its return value drops the
  // NUL again.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                 reinterpret_cast<const unsigned char*>(data.data()),
                                                 static_cast<int>(data.size()))));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Reverses B64URL for text only. EVP_DecodeBlock wants whole groups of four and counts padding as
// zero bytes, so "e30" becomes "e30=", decodes to "{}" plus one NUL, and the trailing NULs are
// then stripped. Binary data that ends in zero bytes would lose them.
std::string FromB64URL(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s.push_back('=');
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

// A token with any header, signed with HMAC-SHA256 under key.
std::string Forge(const std::string& header, const std::string& payload, const std::string& key) {
  // The signature covers the encoded header and payload with the dot between them, not the decoded
  // JSON.
  std::string input = B64URL(header) + "." + B64URL(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  // Only the len bytes that HMAC filled in (32 for SHA-256) are encoded; the buffer is sized for
  // the largest digest.
  return input + "." + B64URL(std::string_view(reinterpret_cast<char*>(mac), len));
}

// A token made by the JWT library itself with one of its algorithms.
std::string LibraryToken(jwt_alg_t alg, const std::string& claims, const std::string& key) {
  jwt_t* j = nullptr;
  jwt_new(&j);
  jwt_add_grants_json(j, claims.c_str());
  jwt_set_alg(j, alg, reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()));
  // The string is allocated by the library and freed here after the copy. A null result becomes an
  // empty token, which the caller's ParseToken assertion then reports.
  char* s = jwt_encode_str(j);
  std::string out = s ? s : "";
  free(s);
  jwt_free(j);
  return out;
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// An expiresAt of 0 asks for no particular lifetime, so GenerateToken falls back to the source's
// default.
JWTInfo Claims(std::string login, int64_t expiresAt = 0) {
  JWTInfo info;
  info.User.Login = std::move(login);
  info.ExpiresAt = expiresAt;
  return info;
}

class JWTTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pkg::cfg::AuthJWTConfig s{"the-key", std::chrono::hours(24), std::chrono::hours(168)};
    // The result is dereferenced unchecked; NewJWT refuses an empty key, so the settings here must
    // keep a non-empty one.
    src_ = *NewJWT("jwt", s);
  }
  std::shared_ptr<JWT> src_;
};

// Looks at the raw header and payload as well as the parsed claims, so a change in field order or
// escaping shows up even when the token still reads back correctly.
TEST_F(JWTTest, IssuedTokensVerifyAndCarryTheClaims) {
  JWTInfo info;
  info.User.Login = "alice<&>";
  info.Subject = "s";
  auto token = src_->GenerateToken(info);
  ASSERT_TRUE(token) << token.error().Text();
  std::string header = token->substr(0, token->find('.'));
  EXPECT_EQ(FromB64URL(header), R"({"alg":"HS256","typ":"JWT"})");
  // The payload lies between the first and the last dot. In "aa.bbb.cc" the header size is 2 and
  // the last dot is at 6, so this takes 6 - 2 - 1 = 3 characters from position 3.
  std::string payload = FromB64URL(token->substr(header.size() + 1, token->rfind('.') - header.size() - 1));
  int64_t iat = Now();
  EXPECT_TRUE(payload.starts_with(R"({"user":{"login":"alice\u003c\u0026\u003e"},"exp":)")) << payload;
  EXPECT_NE(payload.find(R"(,"sub":"s"})"), std::string::npos) << payload;

  auto back = src_->ParseToken(*token);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->User.Login, "alice<&>");
  EXPECT_EQ(back->Subject, "s");
  // The clock was read after the token was made, so a second may have begun in between; a
  // difference of one is accepted.
  EXPECT_LE(std::abs(back->IssuedAt - iat), 1);
  EXPECT_EQ(back->ExpiresAt - back->IssuedAt, 24 * 3600);
  ASSERT_NE(back->Token(), nullptr);
  EXPECT_EQ(back->Token()->raw, *token);
  EXPECT_EQ(back->Token()->alg, "HS256");

  // These tokens carry no "exp", "iat" or "nbf", so they also show that absent time claims do not
  // cause a refusal.
  for (jwt_alg_t alg : {JWT_ALG_HS384, JWT_ALG_HS512}) {
    auto other = src_->ParseToken(LibraryToken(alg, R"({"user":{"login":"bob"}})", "the-key"));
    ASSERT_TRUE(other) << other.error().Text();
    EXPECT_EQ(other->User.Login, "bob");
  }

  EXPECT_EQ(NewJWT("jwt", pkg::cfg::AuthJWTConfig{}).error().Text(),
            "'key' is empty. JWT token authorization will not work without key. Disable JWT "
            "support in config or "
            "provide a key");
}

// The API server stamps a token with the system clock; the check must read
// the same clock, or a token issued just after a second begins is refused
// until the coarse clock catches up.
TEST_F(JWTTest, ATokenIssuedAsASecondBeginsChecksAtOnce) {
  using std::chrono::system_clock;
  auto second = [] { return std::chrono::floor<std::chrono::seconds>(system_clock::now().time_since_epoch()); };
  for (int boundary = 0; boundary < 3; ++boundary) {
    // Spins until the second changes, so that the token is issued within the first moments of a
    // new one. Three rounds make a lucky pass less likely and take about three seconds at most.
    const auto last = second();
    while (second() == last) {
    }
    JWTInfo info = Claims("alice");
    info.IssuedAt = second().count();
    info.ExpiresAt = info.IssuedAt + 3600;
    auto token = src_->GenerateToken(info);
    ASSERT_TRUE(token) << token.error().Text();
    auto back = src_->ParseToken(*token);
    ASSERT_TRUE(back) << "second " << boundary << ": " << back.error().Text();
  }
}

// Each row gives the default, the maximum and the requested end, and the lifetime that must
// result. For the request above the maximum, 200 hours are cut to 168, so the expected end is
// 1'000'000 + 604'800 = 1'604'800.
TEST(JWTLifetimeTest, RequestedDefaultAndMaximum) {
  using std::chrono::hours;
  using std::chrono::nanoseconds;
  const int64_t iat = 1'000'000;
  struct Case {
    std::string name;
    nanoseconds def, max;
    int64_t requested;  // ExpiresAt asked for; 0: none
    int64_t lifetime;   // seconds
  };
  const Case cases[] = {
      {"default when none asked", hours(24), hours(168), 0, 24 * 3600},
      {"asked for, within the maximum", hours(24), hours(168), iat + 3600, 3600},
      {"asked for, above the maximum", hours(24), hours(168), iat + 200 * 3600, 168 * 3600},
      {"no default: as asked", nanoseconds(0), hours(168), iat + 60, 60},
      {"no default, none asked", nanoseconds(0), hours(168), 0, 0},
      {"default above the maximum", hours(200), hours(168), 0, 168 * 3600},
      {"no maximum", hours(24), nanoseconds(0), iat + 1000 * 3600, 1000 * 3600},
      {"negative maximum is none", hours(24), -hours(1), iat + 1000 * 3600, 1000 * 3600},
      {"fractions of the default dropped", std::chrono::milliseconds(1500), nanoseconds(0), 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ExpiresAt(pkg::cfg::AuthJWTConfig{"k", c.def, c.max}, iat, c.requested);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, iat + c.lifetime);
  }
}

// A lifetime the nanosecond clock cannot hold, as a client may ask for one
// (the smallest and largest protobuf Durations), is refused, not wrapped
// into another lifetime; the edge of the clock is still a lifetime.
TEST(JWTLifetimeTest, LifetimesTheClockCannotHoldAreRefused) {
  const int64_t iat = 1'797'502'830;
  const pkg::cfg::AuthJWTConfig settings{"k", std::chrono::hours(24), std::chrono::nanoseconds(0)};
  // The largest whole number of seconds that fits in 64-bit nanoseconds: 9'223'372'036.
  constexpr int64_t kEdge = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  // Besides the two extreme Durations, the list has the first lifetime past the negative edge and
  // the two ends of int64_t, where computing the lifetime or its nanoseconds would overflow if
  // done unchecked.
  for (int64_t requested : {iat - 315'576'000'000, iat + 315'576'000'000, iat - kEdge - 1,
                            std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(requested);
    auto got = ExpiresAt(settings, iat, requested);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().Text(), fmt::format("token lifetime from {} to {} is outside the range of the clock",
                                              iat, requested));
  }
  // Exactly kEdge seconds back still fits, and a negative lifetime is kept as asked: the rule
  // refuses what the clock cannot hold, not what has already expired.
  auto edge = ExpiresAt(settings, iat, iat - kEdge);
  ASSERT_TRUE(edge) << edge.error().Text();
  EXPECT_EQ(*edge, iat - kEdge);
}

// A login holding a NUL would be written into the claims as "\u0000",
// which the reader of tokens refuses: the server's own token would never
// log in. It is refused before a token is made, in words of its own.
TEST_F(JWTTest, ALoginHoldingANulIsRefusedBeforeATokenIsMade) {
  // The length is passed explicitly because construction from a plain C string would stop at the
  // NUL and leave just "al".
  auto token = src_->GenerateToken(Claims(std::string("al\0ice", 6)));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Text(),
            "failed to generate and sign JWT token for \"al\\x00ice\": a login or claim holding a NUL "
            "character cannot be put in a token");
  JWTInfo info = Claims("alice");
  info.Subject = std::string("s\0", 2);
  EXPECT_FALSE(src_->GenerateToken(info));
  // Any other control character still makes a token that is taken back.
  auto tab = src_->GenerateToken(Claims("al\x01ice"));
  ASSERT_TRUE(tab);
  auto back = src_->ParseToken(*tab);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->User.Login, "al\x01ice");
}

TEST_F(JWTTest, BadTokensAreDenials) {
  int64_t now = Now();
  auto signed_claims = [&](const std::string& claims) {
    return Forge(R"({"alg":"HS256","typ":"JWT"})", claims, "the-key");
  };
  // Issued two hours ago to last one hour, so it is within the maximum when generated and has been
  // expired for an hour when parsed.
  JWTInfo old;
  old.User.Login = "a";
  old.IssuedAt = now - 7200;
  old.ExpiresAt = now - 3600;
  std::string good = *src_->GenerateToken(Claims("a"));
  // Header and signature of a genuine token around another payload. The last substr starts at the
  // dot, so no separator is added before the signature.
  std::string tampered =
      good.substr(0, good.find('.')) + "." + B64URL(R"({"user":{"login":"root"}})") + good.substr(good.rfind('.'));
  struct Case {
    std::string name, token, err;
  };
  // Apart from "another key", the forged rows are correctly signed with the source's key, so it is
  // the algorithm or the claim that gets them refused and not the signature.
  const Case cases[] = {
      {"expired after its hour", *src_->GenerateToken(old), "token is expired"},
      {"issued in the future", signed_claims(fmt::format(R"({{"user":{{"login":"a"}},"iat":{}}})", now + 60)),
       "token used before issued"},
      {"not yet valid", signed_claims(fmt::format(R"({{"user":{{"login":"a"}},"nbf":{}}})", now + 60)),
       "token is not valid yet"},
      {"another key", Forge(R"({"alg":"HS256","typ":"JWT"})", R"({"user":{"login":"a"}})", "other-key"),
       "signature is invalid"},
      {"unsigned", B64URL(R"({"alg":"none","typ":"JWT"})") + "." + B64URL(R"({"user":{"login":"a"}})") + ".",
       "token is unverifiable: unsigned tokens are not accepted"},
      {"RSA header", Forge(R"({"alg":"RS256","typ":"JWT"})", R"({"user":{"login":"a"}})", "the-key"),
       "signing method RS256 is invalid"},
      {"unknown algorithm", Forge(R"({"alg":"XY1"})", R"({"user":{"login":"a"}})", "the-key"),
       "signing method XY1 is invalid"},
      {"tampered", tampered, "signature is invalid"},
      {"not a token", "abc", "token is malformed"},
      {"float time", signed_claims(R"({"user":{"login":"a"},"exp":1.5})"),
       "token is malformed: claim \"exp\" is not a whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = src_->ParseToken(c.token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err);
  }
  // Expiry is to the second: a token whose "exp" is this second still holds.
  EXPECT_TRUE(src_->ParseToken(signed_claims(fmt::format(R"({{"user":{{"login":"a"}},"exp":{}}})", now + 1))));
  // CheckClaims takes the second as an argument, so the exact boundary can be tested without a
  // race: "exp" equal to now gives no error, one second earlier gives one.
  EXPECT_FALSE(CheckClaims(Claims("a", now), now));
  EXPECT_TRUE(CheckClaims(Claims("a", now - 1), now));
}

}  // namespace
}  // namespace orvane::auth
