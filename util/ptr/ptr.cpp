/*
 * Turns an address into a short log identity by hashing its printed text, so byte order plays no
 * part.
 */
#include "util/ptr/ptr.h"

#include <fmt/format.h>
#include <openssl/sha.h>

namespace orvane::ptr {

std::string ID(const void* p) {
  const std::string text = fmt::format("{}", p);
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", sum[0], sum[1], sum[2], sum[3]);
}

}  // namespace orvane::ptr
