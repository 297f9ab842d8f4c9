#include "cmd/qx-db-cli/command/shared/output.h"

#include <array>

#include <fmt/format.h>

namespace orvane::qxdbcli::command::shared {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> DecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kDecode = DecodeTable();

kxerr::Error Illegal(size_t at) { return kxerr::Newf("illegal base64 data at input byte {}", at); }

}  // namespace

std::string Json(db::ByteView bytes) {
  const auto* begin = reinterpret_cast<const char*>(bytes.data());
  const std::string_view text(begin, bytes.size());
  if (!text.empty() && kxjson::Json::accept(text)) return std::string(text);
  return Json(kxjson::Json(EncodeBase64(text)));
}

std::string Json(const kxjson::Json& j) { return kxjson::Encode(j); }

std::string EncodeBase64(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) |
                       static_cast<uint8_t>(data[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

kxerr::Error DecodeBase64(std::string_view text, std::string& out) {
  // Written in place: a restore decodes two texts a record.
  out.resize(text.size() / 4 * 3 + 3);
  char* o = out.data();
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    int vals[4] = {0, 0, 0, 0};  // only the first got are read; zeros keep -O3 from guessing
    int got = 0;
    size_t pad_at = n;
    for (; got < 4; ++got) {
      const size_t at = i + static_cast<size_t>(got);
      if (at >= n) {
        // A quantum cut short is reported at its start.
        out.clear();
        return Illegal(i);
      }
      const char c = text[at];
      if (c == '=') {
        pad_at = at;
        break;
      }
      const int8_t v = kDecode[static_cast<uint8_t>(c)];
      if (v < 0) {
        out.clear();
        return Illegal(at);
      }
      vals[got] = v;
    }
    if (pad_at != n) {
      // Padding: two or three data bytes, then "=" (and one more "=" after
      // two), and nothing after.
      size_t end = pad_at + 1;
      kxerr::Error err;
      if (got < 2) {
        err = Illegal(pad_at);
      } else if (got == 2 && end >= n) {
        err = Illegal(n);
      } else if (got == 2 && text[end] != '=') {
        err = Illegal(pad_at);
      } else {
        if (got == 2) ++end;
        if (end != n) err = Illegal(end);
      }
      if (err) {
        out.clear();
        return err;
      }
      *o++ = static_cast<char>((vals[0] << 2) | (vals[1] >> 4));
      if (got == 3) *o++ = static_cast<char>(((vals[1] & 15) << 4) | (vals[2] >> 2));
      break;
    }
    *o++ = static_cast<char>((vals[0] << 2) | (vals[1] >> 4));
    *o++ = static_cast<char>(((vals[1] & 15) << 4) | (vals[2] >> 2));
    *o++ = static_cast<char>(((vals[2] & 3) << 6) | vals[3]);
    i += 4;
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return {};
}

}  // namespace orvane::qxdbcli::command::shared
