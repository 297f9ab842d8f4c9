/*
 * Converts a content hash between its hexadecimal text, its bytes, Base64 and JSON. Reading JSON
 * checks the text before the Hash takes it over, and ValueBytes checks again, because a Hash built
 * in code skips the first check. ValueBase64 goes through ValueBytes and so faults on the same
 * input.
 */
#include "qxapi/kinds/hash.h"

#include <cctype>

#include "qxapi/kinds/helpers.h"
#include "qxapi/qxapi/json_record.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxjson/values.h"

namespace orvane::kinds {
namespace {

// The JSON form of Hash; the keys are fixed by every stored record that
// carries a hash.
struct hashContents {
  std::string alg;
  std::string value;
};

qxapi::JsonFieldList<hashContents> JsonFields(const hashContents*) {
  return qxapi::JsonFieldsOf<hashContents>(qxapi::JsonField(&hashContents::alg, "alg"),
                                           qxapi::JsonField(&hashContents::value, "value"));
}

// The value of one hexadecimal digit, for example 'f' gives 15. The caller must have checked the
// digit: anything outside 0-9 and a-f is computed as if it were upper case.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The hexadecimal reader's own message for text that is no hexadecimal.
kxerr::Error checkHex(std::string_view text) {
  kxjson::Hex h;
  auto err = h.UnmarshalText(text);
  if (!err) return {};
  // The first cause is preferred to the outer error, so callers can put their own wording in front
  // of it.
  auto causes = err.Unwrap();
  return causes.empty() ? err : causes.front();
}

}  // namespace

std::string HashAlgorithm::ToOrigin() const {
  std::string origin = "Content/";
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (char c : name_)
    origin.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return origin;
}

std::vector<uint8_t> Hash::ValueBytes() const {
  // Must come before the loop, as nibble does not reject bad digits.
  kxerr::Mustf(checkHex(value_), "cannot decode hash value {} from hex", kxfmt::Quote(value_));
  std::vector<uint8_t> out;
  out.reserve(value_.size() / 2);
  for (size_t i = 0; i + 1 < value_.size(); i += 2) {
    // The first digit is the high half: "ff" gives 15 << 4 | 15 = 255.
    out.push_back(static_cast<uint8_t>(nibble(value_[i]) << 4 | nibble(value_[i + 1])));
  }
  return out;
}

std::string Hash::ValueBase64() const {
  auto bytes = ValueBytes();
  std::string out;
  qxapi::detail::appendBase64(out, bytes.data(), bytes.size());
  return out;
}

std::string Hash::String() const {
  return "hash:" + kxfmt::Quote(alg_.String()) + "|" + kxfmt::Quote(value_);
}

kx::Result<std::string> Hash::MarshalJSON() const {
  return marshalJSON(hashContents{alg_.String(), value_});
}

kxerr::Error Hash::UnmarshalJSON(std::string_view data) {
  // Decoding and both checks work on a local copy, so an early return leaves the members as they
  // were.
  hashContents c;
  if (auto err = unmarshalJSON(data, c)) return err;
  if (auto err = checkHex(c.value))
    return kxerr::Wrap(err, "JSON value of Hash.Value is incorrect");
  if (!c.value.empty() && c.alg.empty())
    return kxerr::New("hash 'alg' cannot be empty when 'value' is set");
  alg_ = HashAlgorithm(std::move(c.alg));
  value_ = std::move(c.value);
  return {};
}

Hash NewHash(HashAlgorithm alg, std::span<const uint8_t> bytes) {
  return Hash(std::move(alg), kxjson::NewHex(bytes).String());
}

}  // namespace orvane::kinds
