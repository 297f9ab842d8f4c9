#include "qxapi/qxapiproto/resource_error.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "util/kxjson/canonical.h"

namespace orvane::qxapiproto {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kUnmarshalContext = "cannot unmarshal 'ResourceError' from JSON";

// Keeps the first n bytes and overwrites the last (up to three) of them with
// dots; may split a multi-byte character.
std::string Cut(std::string_view s, size_t n) {
  std::string out(s.substr(0, n));
  const size_t dots = std::min<size_t>(n, 3);
  std::fill(out.end() - static_cast<std::ptrdiff_t>(dots), out.end(), '.');
  return out;
}

std::string Encode(std::string_view s) {
  std::string out;
  kxjson::AppendString(out, s);
  return out;
}

std::string Object(std::string_view encodedMessage) {
  std::string out = "{\"message\":";
  out.append(encodedMessage);
  out.push_back('}');
  return out;
}

bool SameKey(std::string_view a, std::string_view b) {
  // Keys match without regard to ASCII case, as the system's JSON reader does.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

kxerr::Error TypeError(const Json& v, std::string_view what) {
  return kxerr::Newf("cannot unmarshal {} into {}", v.type_name(), what);
}

// A JSON null leaves the target unchanged.
kxerr::Error ReadString(const Json& v, std::string_view what, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, what);
  *out = v.get<std::string>();
  return {};
}

kxerr::Error ReadUint(const Json& v, std::string_view what, uint64_t* out) {
  if (v.is_null()) return {};
  if (!v.is_number_unsigned()) return TypeError(v, what);
  *out = v.get<uint64_t>();
  return {};
}

template <class Fn>
kxerr::Error ReadObject(const Json& v, std::string_view what, Fn&& member) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, what);
  for (const auto& [k, val] : v.items()) {
    if (auto err = member(k, val)) return err;
  }
  return {};
}

template <class T, class Fn>
kxerr::Error ReadArray(const Json& v, std::string_view what, std::vector<T>* out, Fn&& elem) {
  if (v.is_null()) {
    out->clear();
    return {};
  }
  if (!v.is_array()) return TypeError(v, what);
  out->assign(v.size(), T{});
  for (size_t i = 0; i < v.size(); ++i) {
    if (auto err = elem(v[i], &(*out)[i])) return err;
  }
  return {};
}

kxerr::Error ReadTrace(const Json& v, ErrorTrace* t) {
  return ReadObject(v, "ErrorTrace", [&](const std::string& k, const Json& val) -> kxerr::Error {
    if (SameKey(k, "n")) return ReadString(val, "ErrorTrace.n", &t->original_field_id);
    if (SameKey(k, "rt")) return ReadString(val, "ErrorTrace.rt", &t->original_resource_type);
    return {};
  });
}

kxerr::Error ReadErrorWithStack(const Json& v, ErrorWithStack* e) {
  return ReadObject(
      v, "ErrorWithStack", [&](const std::string& k, const Json& val) -> kxerr::Error {
        if (SameKey(k, "id")) return ReadUint(val, "ErrorWithStack.id", &e->resource_id);
        if (SameKey(k, "message")) return ReadString(val, "ErrorWithStack.message", &e->message);
        if (SameKey(k, "stacks")) {
          return ReadArray(val, "ErrorWithStack.stacks", &e->stacks,
                           [](const Json& s, std::vector<ErrorTrace>* out) {
                             return ReadArray(s, "ErrorWithStack.stacks", out, ReadTrace);
                           });
        }
        return {};
      });
}

kx::Result<Json> Parse(std::string_view data) {
  try {
    return Json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    return kx::Err(kxerr::Wrap(kxerr::New(e.what()), kUnmarshalContext));
  }
}

}  // namespace

kx::Result<std::string> ResourceError::Marshal() const {
  if (max_length <= 0) return Object(Encode(message));
  const auto max = static_cast<size_t>(max_length);
  std::string j = Encode(message.size() > max ? Cut(message, max) : message);
  if (j.size() > max + 2) {
    // Escapes made the encoded text grow: cut again, shorter by about the
    // growth. Never longer than the cap: escapes in the kept part would
    // otherwise let a message of a few bytes over the cap through whole.
    const auto excess = static_cast<int64_t>(j.size()) - max_length;
    int64_t n = std::max(max_length - excess + 5, max_length / 6 + 3);
    n = std::min(n, max_length);
    const auto cut = static_cast<size_t>(n);
    j = Encode(message.size() > cut ? Cut(message, cut) : message);
    if (j.size() > max + 2) {
      // The second cut is an estimate; the cap is a promise about the
      // encoded bytes. The longest cut that keeps it, among cuts that end on
      // a character boundary (a split character turns into replacement
      // escapes, longer than the whole one): over those the encoded length
      // grows with the cut, and a cut to at most the cap fits as dots alone.
      auto boundary = [&](size_t n) {
        while (n > 3 && (static_cast<unsigned char>(message[n - 3]) & 0xc0) == 0x80) --n;
        return n;
      };
      size_t lo = 0, hi = std::min(cut, message.size());
      while (lo < hi) {
        const size_t mid = (lo + hi + 1) / 2;
        if (Encode(Cut(message, boundary(mid))).size() <= max + 2) {
          lo = mid;
        } else {
          hi = mid - 1;
        }
      }
      lo = boundary(lo);
      j = Encode(Cut(message, lo));
    }
  }
  return Object(j);
}

kxerr::Error ResourceError::Unmarshal(std::string_view data) {
  auto j = Parse(data);
  if (!j) return j.error();
  auto err =
      ReadObject(*j, "ResourceError", [&](const std::string& k, const Json& val) -> kxerr::Error {
        if (SameKey(k, "message")) return ReadString(val, "ResourceError.message", &message);
        return {};
      });
  return kxerr::Wrap(err, kUnmarshalContext);
}

std::string ErrorWithStack::Error() const {
  std::string out;
  for (const auto& stack : stacks) {
    for (auto t = stack.rbegin(); t != stack.rend(); ++t) {
      if (t->original_field_id.empty()) continue;
      out.append(t->original_field_id).append(": has input errors:\n");
    }
  }
  out.append(message);
  return out;
}

std::string StackedError::Error() const {
  std::string out;
  for (const auto& e : errs) {
    if (!out.empty()) out.push_back('\n');
    out.append(e.Error());
  }
  return out;
}

kxerr::Error StackedError::Unmarshal(std::string_view data) {
  auto j = Parse(data);
  if (!j) return j.error();
  auto err =
      ReadObject(*j, "StackedError", [&](const std::string& k, const Json& val) -> kxerr::Error {
        if (SameKey(k, "errs"))
          return ReadArray(val, "StackedError.errs", &errs, ReadErrorWithStack);
        return {};
      });
  return kxerr::Wrap(err, kUnmarshalContext);
}

}  // namespace orvane::qxapiproto
