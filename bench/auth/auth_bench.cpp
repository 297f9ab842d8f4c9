// One credential check of each source kind as a request pays it, beside the
// bare primitive on the same input: an htpasswd bcrypt entry checked for the
// first time beside one crypt_r, the same entry once its password is
// remembered beside one HMAC-SHA256 of the password, an htpasswd {SHA} entry
// beside one SHA-1, and a JWT check (parse, signature, claims) beside one
// HMAC-SHA256 of the token's signing input.
#include <benchmark/benchmark.h>
#include <crypt.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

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

// An htpasswd file of 100 users, the benchmarked one among them, removed
// with this object.
class UsersFile {
 public:
  explicit UsersFile(const std::string& entry) {
    static int counter = 0;
    path_ = (std::filesystem::temp_directory_path() /
             ("bench_auth_" + std::to_string(::getpid()) + "_" + std::to_string(counter++)))
                .string();
    std::ofstream out(path_);
    for (int i = 0; i < 99; ++i) out << "user" << i << ":plain-" << i << "\n";
    out << "bench:" << entry << "\n";
  }
  ~UsersFile() { std::filesystem::remove(path_); }
  UsersFile(const UsersFile&) = delete;
  UsersFile& operator=(const UsersFile&) = delete;

  // A source loaded from the file.
  std::shared_ptr<auth::HTPasswd> Source() const {
    auto h = auth::NewHTPasswd("bench", cfg::AuthHTPasswdConfig{path_}, orvane::kxlog::Nop());
    if (!h) std::abort();
    return *h;
  }

 private:
  std::string path_;
};

// Every check after the first: the password passed once and is remembered.
void MatchEntry(benchmark::State& state, const std::string& entry) {
  auto h = UsersFile(entry).Source();
  if (!h->Match("bench", kPassword)) return state.SkipWithError("no match");
  for (auto _ : state) {
    bool ok = h->Match("bench", kPassword);
    if (!ok) state.SkipWithError("no match");
    benchmark::DoNotOptimize(ok);
  }
}

// The first check of the bcrypt entry in each iteration: the file is read
// again outside the timing, which starts a table that remembers nothing.
void BM_BasicBcryptFirst_Ours(benchmark::State& state) {
  const UsersFile file(kBcrypt);
  auto h = file.Source();
  for (auto _ : state) {
    state.PauseTiming();
    if (h->Reopen()) std::abort();
    const uint64_t before = h->SlowChecks();
    state.ResumeTiming();
    bool ok = h->Match("bench", kPassword);
    if (!ok || h->SlowChecks() != before + 1) state.SkipWithError("no match, or no bcrypt check made");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_BasicBcryptFirst_Ours);

void BM_BasicBcryptFirst_Floor(benchmark::State& state) {
  auto data = std::make_unique<crypt_data>();
  for (auto _ : state) {
    data->initialized = 0;
    const char* out = crypt_r(kPassword, kBcrypt, data.get());
    if (!out || strcmp(out, kBcrypt) != 0) state.SkipWithError("no match");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BasicBcryptFirst_Floor);

void BM_BasicBcryptRemembered_Ours(benchmark::State& state) { MatchEntry(state, kBcrypt); }
BENCHMARK(BM_BasicBcryptRemembered_Ours);

// What a remembered password costs at the least: its keyed digest under a
// key of the table's size.
void BM_BasicBcryptRemembered_Floor(benchmark::State& state) {
  const std::string key(32, 'k');
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(kPassword),
         strlen(kPassword), mac, &len);
    benchmark::DoNotOptimize(mac);
  }
}
BENCHMARK(BM_BasicBcryptRemembered_Floor);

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
