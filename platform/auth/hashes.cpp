#include "platform/auth/hashes.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <memory>

#include "platform/auth/auth.h"
#include "util/kxerr/kxerr.h"

namespace orvane::auth::detail {
namespace {

// One MD5 computation fed bit by bit.
class MD5 {
 public:
  MD5() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    kxerr::Assert(ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) == 1,
                  "MD5 is not available");
  }
  MD5& Add(std::string_view s) {
    EVP_DigestUpdate(ctx_.get(), s.data(), s.size());
    return *this;
  }
  std::string Sum() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

constexpr std::string_view kCryptAlphabet =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

void To64(std::string& out, uint32_t v, int n) {
  while (n-- > 0) {
    out.push_back(kCryptAlphabet[v & 0x3f]);
    v >>= 6;
  }
}

}  // namespace

std::array<unsigned char, 32> HmacSha256(std::span<const unsigned char> key, std::string_view data) {
  std::array<unsigned char, 32> out{};
  unsigned int n = 0;
  kxerr::Assert(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                     reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &n) != nullptr &&
                    n == out.size(),
                "HMAC-SHA256 failed");
  return out;
}

std::string APR1(std::string_view password, std::string_view salt) {
  constexpr std::string_view kMagic = "$apr1$";
  salt = salt.substr(0, std::min(salt.find('$'), size_t{8}));
  std::string alt = MD5().Add(password).Add(salt).Add(password).Sum();
  MD5 ctx;
  ctx.Add(password).Add(kMagic).Add(salt);
  for (size_t left = password.size(); left > 0; left -= std::min(left, size_t{16})) {
    ctx.Add(std::string_view(alt).substr(0, std::min(left, size_t{16})));
  }
  for (size_t i = password.size(); i != 0; i >>= 1) {
    ctx.Add((i & 1) ? std::string_view("\0", 1) : password.substr(0, 1));
  }
  std::string fin = ctx.Sum();
  for (int i = 0; i < 1000; ++i) {
    MD5 round;
    if (i & 1)
      round.Add(password);
    else
      round.Add(fin);
    if (i % 3) round.Add(salt);
    if (i % 7) round.Add(password);
    if (i & 1)
      round.Add(fin);
    else
      round.Add(password);
    fin = round.Sum();
  }
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(fin[i])); };
  std::string out(kMagic);
  out.append(salt).push_back('$');
  To64(out, (b(0) << 16) | (b(6) << 8) | b(12), 4);
  To64(out, (b(1) << 16) | (b(7) << 8) | b(13), 4);
  To64(out, (b(2) << 16) | (b(8) << 8) | b(14), 4);
  To64(out, (b(3) << 16) | (b(9) << 8) | b(15), 4);
  To64(out, (b(4) << 16) | (b(10) << 8) | b(5), 4);
  To64(out, b(11), 2);
  return out;
}

SHA1Digest SHA1(std::string_view data) {
  static_assert(sizeof(SHA1Digest) == SHA_DIGEST_LENGTH);
  SHA1Digest out;
  ::SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

bool DigestEqual(const SHA1Digest& a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool DecodeBase64(std::string_view text, std::string* out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  std::string buf(3 * text.size() / 4 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t pad = (text.back() == '=') + (text.size() > 1 && text[text.size() - 2] == '=');
  buf.resize(static_cast<size_t>(n) - pad);
  *out = std::move(buf);
  return true;
}

bool CryptMatches(std::string_view password, const std::string& hash) {
  // crypt_data is some 32 KiB: one per thread, reused.
  thread_local std::unique_ptr<crypt_data> data = std::make_unique<crypt_data>();
  // crypt_r stops at a NUL: a password holding one would be checked cut short.
  if (password.find('\0') != std::string_view::npos) return false;
  data->initialized = 0;
  std::string pw(password);
  const char* out = crypt_r(pw.c_str(), hash.c_str(), data.get());
  // A refused setting gives null or a failure token starting with "*".
  if (!out || out[0] == '*') return false;
  return ConstantTimeEqual(out, hash);
}

}  // namespace orvane::auth::detail
