#include "util/kxcrypto/kxcrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "util/kxerr/kxerr.h"

namespace orvane::kxcrypto {

Signature SignSimple(std::span<const uint8_t> data, std::span<const uint8_t> secret) {
  Signature out{};
  unsigned int n = 0;
  // Fails only when memory runs out; a zero signature must never stand in
  // for a real one, since it would then verify a forged zero signature.
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), data.data(), data.size(),
            out.data(), &n) ||
      n != out.size()) {
    kxerr::Raise(kxerr::New("kxcrypto: HMAC-SHA256 failed"));
  }
  return out;
}

bool VerifySimple(std::span<const uint8_t> data, std::span<const uint8_t> secret,
                  std::span<const uint8_t> signature) {
  const Signature want = SignSimple(data, secret);
  if (signature.size() != want.size()) return false;
  return CRYPTO_memcmp(want.data(), signature.data(), want.size()) == 0;
}

}  // namespace orvane::kxcrypto
