/*
 * Computes SHA-256 digests piecewise with OpenSSL and cuts them to 16-byte values that convert to
 * hex text and raw bytes. A caller takes a digest from NewHash, feeds it through MustWriteToHash
 * and reads it with CalculateHash, which leaves it open for more writes. A value of all zero bytes
 * stands for "not set". Some failures are raised and others returned, so check each function
 * before relying on its result.
 */
#include "util/kxhash/kxhash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace orvane::kxhash {

bool Hash128Value::IsSet() const noexcept {
  return std::any_of(b_.begin(), b_.end(), [](uint8_t b) { return b != 0; });
}

std::string Hash128Value::String() const {
  if (!IsSet()) return "NotSet";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * kSize, '0');
  for (size_t i = 0; i < kSize; ++i) {
    // The high half of the byte goes first: 0xA3 becomes "a3", and the 16 bytes give 32 digits.
    out[2 * i] = kDigits[b_[i] >> 4];
    out[2 * i + 1] = kDigits[b_[i] & 0xF];
  }
  return out;
}

// A buffer under 16 bytes raises before anything is written; in a longer one the bytes past the
// first 16 stay as they were.
size_t Hash128Value::MarshalTo(std::span<uint8_t> buffer) const {
  if (buffer.size() < kSize)
    kxerr::Raise(kxerr::New("can't serialize 'Hash128Value' type: small buffer"));
  std::copy(b_.begin(), b_.end(), buffer.begin());
  return kSize;
}

// Short data raises instead of coming back as an error. Bytes after the first 16 are ignored,
// unlike in NewHash128ValueFromBytes, which insists on the exact length.
kxerr::Error Hash128Value::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() < kSize)
    kxerr::Raise(kxerr::New("can't deserialize 'Hash128Value' type: small buffer"));
  std::copy_n(data.begin(), kSize, b_.begin());
  return {};
}

kx::Result<Hash128Value> NewHash128ValueFromBytes(std::span<const uint8_t> in) {
  // Empty input is a success with the empty value, while 15 or 17 bytes give an error.
  if (in.empty()) return EmptyHash128;
  if (in.size() != Hash128Value::kSize) {
    return kx::Err(kxerr::Newf("can't create new Hash128Value. Slice's len: {}, expected len: {}",
                               in.size(), Hash128Value::kSize));
  }
  std::array<uint8_t, Hash128Value::kSize> b;
  std::copy(in.begin(), in.end(), b.begin());
  return Hash128Value(b);
}

namespace {

// Owns its OpenSSL context. Copying is deleted because two objects would free the same context.
class Sha256 final : public QxHash {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) kxerr::Raise(kxerr::New("kxhash: cannot allocate a digest context"));
    Reset();
  }
  ~Sha256() override { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  int64_t BlockSize() const override { return EVP_MD_get_block_size(EVP_sha256()); }
  int64_t Size() const override { return EVP_MD_get_size(EVP_sha256()); }

  void Reset() override {
    if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
      kxerr::Raise(kxerr::New("kxhash: cannot start a SHA-256 digest"));
    }
  }

  // Returns the prefix followed by the 32 digest bytes, so a 4-byte prefix gives 36 bytes.
  std::vector<uint8_t> Sum(std::span<const uint8_t> prefix) const override {
    // Finishing a copy leaves this state open for more writes.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    const bool ok =
        copy && EVP_MD_CTX_copy_ex(copy, ctx_) == 1 && EVP_DigestFinal_ex(copy, digest, &n) == 1;
    // Freed before the check, so the raise does not leak the copy; OpenSSL accepts a null here.
    EVP_MD_CTX_free(copy);
    if (!ok) kxerr::Raise(kxerr::New("kxhash: cannot finish a SHA-256 digest"));
    std::vector<uint8_t> out(prefix.begin(), prefix.end());
    out.insert(out.end(), digest, digest + n);
    return out;
  }

  kx::Result<size_t> Write(std::span<const uint8_t> data) override {
    if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) {
      return kx::Err(kxerr::New("SHA-256 update failed"));
    }
    return data.size();
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

std::unique_ptr<QxHash> NewHash() { return std::make_unique<Sha256>(); }

// Keeps the first 16 of the digest's bytes; the assertion guards the copy against a QxHash with a
// shorter digest.
Hash128Value CalculateHash(const QxHash& hash) {
  const std::vector<uint8_t> sum = hash.Sum({});
  kxerr::Assert(sum.size() >= Hash128Value::kSize,
                "kxhash.CalculateHash: digest shorter than 16 bytes");
  std::array<uint8_t, Hash128Value::kSize> b;
  std::copy_n(sum.begin(), Hash128Value::kSize, b.begin());
  return Hash128Value(b);
}

// Returns the number of bytes written. A failed write is printed to stderr and then raised, so
// callers have no error to check.
size_t MustWriteToHash(QxHash& hash, std::span<const uint8_t> data) {
  auto n = hash.Write(data);
  if (n) return *n;
  const kxerr::Error err = kxerr::Wrap(n.error(), "failed to calculate hash");
  // The standard logger's form: local date and time, then the message.
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, std::string(err.Text()).c_str());
  kxerr::Raise(err);
}

}  // namespace orvane::kxhash
