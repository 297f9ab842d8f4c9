/*
 * Does the parts of JSON record coding that do not depend on the record's type: Base64, error
 * texts, key comparison and the choice between members of the same name. The encoding and decoding
 * templates call these functions for single values. The only state is in the decoder, whose member
 * path must be pushed and popped in pairs around each nested value, because TypeError prints
 * whatever the path holds at that moment.
 */
#include "qxapi/qxapi/json_record.h"

#include <fmt/format.h>

#include "util/kxfmt/kxfmt.h"

namespace orvane::qxapi::detail {

namespace {
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for '=' as well, so decodeBase64 has to deal with padding before it calls this.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

char foldASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

// Pushed names "a" and "b" are reported as "a.b". List elements push nothing, so a bad element is
// reported under the name of its list. The text goes through Fail and is dropped if an earlier
// error is already held.
void JsonDecoder::TypeError(std::string_view jsonType, std::string_view target) {
  std::string path;
  for (const auto& p : path_) {
    if (!path.empty()) path.push_back('.');
    path.append(p);
  }
  if (path.empty()) {
    Fail(kxerr::Newf("json: cannot unmarshal {} into a value of type {}", jsonType, target));
  } else {
    Fail(kxerr::Newf("json: cannot unmarshal {} into field {} of type {}", jsonType, kxfmt::Quote(path), target));
  }
}

std::string_view jsonTypeName(const kxjson::Json& j) {
  switch (j.type()) {
    case kxjson::Json::value_t::boolean: return "bool";
    case kxjson::Json::value_t::number_integer:
    case kxjson::Json::value_t::number_unsigned:
    case kxjson::Json::value_t::number_float: return "number";
    case kxjson::Json::value_t::string: return "string";
    case kxjson::Json::value_t::array: return "array";
    case kxjson::Json::value_t::object: return "object";
    default: return "null";
  }
}

// Each three bytes form a 24-bit number that is cut into four 6-bit digits: 1, 2, 3 give digits 0,
// 16, 8, 3, or "AQID".
void appendBase64(std::string& out, const uint8_t* data, size_t n) {
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out.push_back(kBase64Alphabet[v >> 18 & 63]);
    out.push_back(kBase64Alphabet[v >> 12 & 63]);
    out.push_back(kBase64Alphabet[v >> 6 & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  // A lone byte 1 gives "AQ==" and the bytes 1, 2 give "AQI=", so the output length is a multiple
  // of four.
  if (n - i == 1) {
    const uint32_t v = uint32_t{data[i]} << 16;
    out.push_back(kBase64Alphabet[v >> 18 & 63]);
    out.push_back(kBase64Alphabet[v >> 12 & 63]);
    out.append("==");
  } else if (n - i == 2) {
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8;
    out.push_back(kBase64Alphabet[v >> 18 & 63]);
    out.push_back(kBase64Alphabet[v >> 12 & 63]);
    out.push_back(kBase64Alphabet[v >> 6 & 63]);
    out.push_back('=');
  }
}

kx::Result<std::vector<uint8_t>> decodeBase64(std::string_view text) {
  // Line breaks are skipped, as the standard decoder of stored records has
  // always done; everything else must be padded standard Base64.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  auto illegal = [](size_t at) { return kx::Err(kxerr::Newf("illegal base64 data at input byte {}", at)); };
  // Points at the start of the incomplete group: 6 characters give 6 - 2 = 4. Offsets count the
  // text without its line breaks.
  if (clean.size() % 4 != 0) return illegal(clean.size() - clean.size() % 4);
  std::vector<uint8_t> out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = clean[i + k];
      const bool last = i + 4 == clean.size();
      // Padding is accepted in the last group only, as its fourth character or as its third and
      // fourth together.
      if (c == '=' && last && k >= 2 && (k == 3 || clean[i + 3] == '=')) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = base64Value(c);
      if (v[k] < 0 || pad > 0) return illegal(i + k);
    }
    // "AQI=" has digits 0, 16, 8, 0, so n is 0x010200; with one pad the bytes 1 and 2 are written
    // and the last is left out.
    const uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

kxerr::Error unsupportedFloat(double f) {
  // NaN has to be tested first, since f > 0 is false for it and it would be reported as -Inf.
  return kxerr::Newf("json: unsupported value: {}", std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf"));
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (foldASCII(a[i]) != foldASCII(b[i])) return false;
  }
  return true;
}

std::vector<size_t> dominantMembers(const std::vector<std::pair<std::string, int>>& namesAndDepths) {
  std::map<std::string, std::pair<int, int>> best;  // name -> (least depth, members at that depth)
  for (const auto& [name, depth] : namesAndDepths) {
    auto [it, inserted] = best.try_emplace(name, depth, 1);
    if (inserted) continue;
    // A shallower member restarts the count: depths 1, 1, 0 reach a count of 2, then become depth
    // 0 with count 1, so the third wins.
    if (depth < it->second.first) {
      it->second = {depth, 1};
    } else if (depth == it->second.first) {
      ++it->second.second;
    }
  }
  std::vector<size_t> kept;
  // Going through the input again keeps the indices in declaration order, which the map, sorted by
  // name, would lose.
  for (size_t i = 0; i < namesAndDepths.size(); ++i) {
    const auto& [name, depth] = namesAndDepths[i];
    const auto& [least, count] = best.at(name);
    if (depth == least && count == 1) kept.push_back(i);
  }
  return kept;
}

}  // namespace orvane::qxapi::detail
