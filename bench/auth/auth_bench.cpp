// One credential check of each source kind as a request pays it, beside the
// bare primitive on the same input: an htpasswd bcrypt entry beside one
// crypt_r, an htpasswd {SHA} entry beside one SHA-1, and a JWT check (parse,
// signature, claims) beside one HMAC-SHA256 of the token's signing input.
#include <benchmark/benchmark.h>
#include <crypt.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/auth/htpasswd.h"
#include "platform/auth/jwt.h"

namespace {

namespace auth = orvane::auth;
namespace cfg = orvane::pkg::cfg;

// bcrypt of "bench-password" at cost 5, the htpasswd tool's default.
constexpr const char* kBcrypt = "$2y$05$eL0.hOPl4AaFU7g2b8lhI.gufsMEcFYG0yxgUbwIGuAxlWz/XUdNC";
constexpr const char* kPassword = "bench-password";

std::string SHAEntry() {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(kPassword), strlen(kPassword), d);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, d, sizeof d);
  return "{SHA}" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

// An htpasswd source over a file of 100 users, the benchmarked one among them.
std::shared_ptr<auth::HTPasswd> Source(const std::string& entry) {
  static int counter = 0;
  std::string path = (std::filesystem::temp_directory_path() /
                      ("bench_auth_" + std::to_string(::getpid()) + "_" + std::to_string(counter++)))
                         .string();
  {
    std::ofstream out(path);
    for (int i = 0; i < 99; ++i) out << "user" << i << ":plain-" << i << "\n";
    out << "bench:" << entry << "\n";
  }
  auto h = auth::NewHTPasswd("bench", cfg::AuthHTPasswdConfig{path}, orvane::kxlog::Nop());
  std::filesystem::remove(path);
  if (!h) std::abort();
  return *h;
}

void MatchEntry(benchmark::State& state, const std::string& entry) {
  auto h = Source(entry);
  for (auto _ : state) {
    bool ok = h->Match("bench", kPassword);
    if (!ok) state.SkipWithError("no match");
    benchmark::DoNotOptimize(ok);
  }
}

void BM_BasicBcrypt_Ours(benchmark::State& state) { MatchEntry(state, kBcrypt); }
BENCHMARK(BM_BasicBcrypt_Ours);

void BM_BasicBcrypt_Floor(benchmark::State& state) {
  auto data = std::make_unique<crypt_data>();
  for (auto _ : state) {
    data->initialized = 0;
    const char* out = crypt_r(kPassword, kBcrypt, data.get());
    if (!out || strcmp(out, kBcrypt) != 0) state.SkipWithError("no match");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BasicBcrypt_Floor);

void BM_BasicSHA_Ours(benchmark::State& state) { MatchEntry(state, SHAEntry()); }
BENCHMARK(BM_BasicSHA_Ours);

void BM_BasicSHA_Floor(benchmark::State& state) {
  unsigned char d[SHA_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA1(reinterpret_cast<const unsigned char*>(kPassword), strlen(kPassword), d);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_BasicSHA_Floor);

const cfg::AuthJWTConfig kJWTSettings{"bench-key-bench-key-bench-key-32", std::chrono::hours(24),
                                      std::chrono::hours(168)};

std::string BenchToken() {
  auth::JWT src("jwt", kJWTSettings);
  auth::JWTInfo info;
  info.User.Login = "bench-user";
  return *src.GenerateToken(info);
}

void BM_BearerJWT_Ours(benchmark::State& state) {
  auth::JWT src("jwt", kJWTSettings);
  std::string token = BenchToken();
  for (auto _ : state) {
    auto info = src.ParseToken(token);
    if (!info) state.SkipWithError("token refused");
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_BearerJWT_Ours);

void BM_BearerJWT_Floor(benchmark::State& state) {
  std::string token = BenchToken();
  std::string input = token.substr(0, token.rfind('.'));
  const std::string& key = kJWTSettings.key;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &len);
    benchmark::DoNotOptimize(mac);
  }
}
BENCHMARK(BM_BearerJWT_Floor);

}  // namespace
