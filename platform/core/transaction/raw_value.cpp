/*
 * Copies a stored value out of the storage callback and writes bytes as hexadecimal text.
 */
#include "platform/core/transaction/raw_value.h"

namespace orvane::core::transaction {

kx::Result<std::optional<db::Bytes>> readRawValue(db::LLTx& t, const db::Key& key) {
  std::optional<db::Bytes> stored;
  auto found = t.GetValueIfExists(key, [&](db::ByteView v) {
    // Runs only for a key that exists, so an empty stored value gives zero bytes and not nullopt.
    stored.emplace(v.begin(), v.end());
    return kxerr::Error();
  });
  if (!found) return kx::Err(found.error());
  return stored;
}

std::string LowerHex(const db::Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) s += {kDigits[c >> 4], kDigits[c & 15]};
  return s;
}

}  // namespace orvane::core::transaction
