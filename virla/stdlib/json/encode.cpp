#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <span>
#include <vector>

#include "util/kxjson/canonical.h"
#include "virla/callables.h"
#include "virla/containers.h"
#include "virla/stdlib/encoding/encoding.h"
#include "virla/stdlib/json/json.h"
#include "virla/values.h"
#include "virla/vm.h"

namespace orvane::virla::stdlib::json {
namespace {

const kxerr::Error ErrYearRange = kxerr::New("year outside of range [0,9999]");
const kxerr::Error ErrZoneHourRange = kxerr::New("timezone hour outside of range [0,23]");

constexpr char kHex[] = "0123456789abcdef";

// safeSet: the ASCII bytes that stand unescaped in a JSON string.
constexpr auto kSafeSet = [] {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

bool NeedsEscape(unsigned char c) { return c < 0x80 && !kSafeSet[c]; }

void encodeString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!NeedsEscape(c)) continue;
    out.append(s.substr(start, i - start));
    out.push_back('\\');
    switch (c) {
      case '"': case '\\': out.push_back(static_cast<char>(c)); break;
      case '\n': out.push_back('n'); break;
      case '\r': out.push_back('r'); break;
      case '\t': out.push_back('t'); break;
      default:
        out += "u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    start = i + 1;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 bytes hold any int64
  out.append(buf, end);
}

void AppendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(static_cast<size_t>(std::max<int64_t>(0, width - (end - buf))), '0');
  out.append(buf, end);
}

kxerr::Error AppendTime(std::string& out, const TimeValue& t) {
  const auto& zone = t.zone ? t.zone : Zone::UTC();
  const int offset = zone->Lookup(t.sec).offset;
  // Seconds of 0000-01-01 and of 10000-01-01 from the epoch.
  constexpr int64_t kYear0 = -62167219200;
  constexpr int64_t kYear10000 = 253402300800;
  const __int128 local = static_cast<__int128>(t.sec) + offset;
  if (local < kYear0 || local >= kYear10000) return ErrYearRange;
  if (offset <= -86400 || offset >= 86400) return ErrZoneHourRange;
  const auto secs = static_cast<int64_t>(local);
  const int64_t days = (secs >= 0 ? secs : secs - 86399) / 86400;
  const int64_t rem = secs - days * 86400;
  const CivilDate date = CivilFromDays(days);
  const int64_t year = date.year;
  const int month = static_cast<int>(date.month);
  const int day = static_cast<int>(date.day);
  out.push_back('"');
  AppendDigits(out, year, 4);
  out.push_back('-');
  AppendDigits(out, month, 2);
  out.push_back('-');
  AppendDigits(out, day, 2);
  out.push_back('T');
  AppendDigits(out, rem / 3600, 2);
  out.push_back(':');
  AppendDigits(out, rem / 60 % 60, 2);
  out.push_back(':');
  AppendDigits(out, rem % 60, 2);
  if (t.nsec != 0) {
    std::string frac;
    AppendDigits(frac, t.nsec, 9);
    while (frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  if (offset == 0) {
    out.push_back('Z');
  } else {
    const int abs = offset < 0 ? -offset : offset;
    out.push_back(offset < 0 ? '-' : '+');
    AppendDigits(out, abs / 3600, 2);
    out.push_back(':');
    AppendDigits(out, abs / 60 % 60, 2);
  }
  out.push_back('"');
  return kxerr::Error();
}

// Encoder keeps the arrays and maps being written on a stack of its own, so
// the depth of a value costs no call stack; past kMaxNestingDepth it fails,
// which also ends a container that holds itself.
class Encoder {
 public:
  kxerr::Error Encode(const Obj& root) {
    if (auto err = Write(root, false)) return err;
    // A value that holds one container in many places is written once for
    // each, so the text can grow far beyond the value (exponentially with
    // the depth of such sharing): every 4096 steps the text so far is held
    // against the size limit and the run's budget, and the abort is looked
    // at.
    for (uint64_t step = 1; !open_.empty(); ++step) {
      if ((step & 4095) == 0) {
        if (VM::RunAborting()) return ErrAborted;
        if (static_cast<int64_t>(out_.size()) > MaxBytesLen) return ErrBytesLimit;
        if (auto err = CheckBytes(static_cast<int64_t>(out_.capacity()))) return err;
      }
      Open& top = open_.back();
      const Obj* next = nullptr;
      if (top.map == nullptr) {
        if (top.index == top.items.size()) {
          out_.push_back(']');
          open_.pop_back();
          continue;
        }
        if (top.index > 0) out_.push_back(',');
        next = &top.items[top.index++];
      } else {
        if (top.it == top.map->end()) {
          out_.push_back('}');
          open_.pop_back();
          continue;
        }
        if (top.it != top.map->begin()) out_.push_back(',');
        encodeString(out_, top.it->first);
        out_.push_back(':');
        next = &top.it->second;
        ++top.it;
      }
      // Write may open another container: top is not used after it.
      if (auto err = Write(*next, true)) return err;
    }
    return {};
  }

  std::string& Out() { return out_; }

 private:
  // An array or map being written and the position in it.
  struct Open {
    std::span<const Obj> items;
    size_t index = 0;
    const ObjectMap::Entries* map = nullptr;
    ObjectMap::Entries::const_iterator it;
  };

  // Write writes a scalar, or opens a container; nested: v is an element of
  // an array or map.
  kxerr::Error Write(const Obj& v, bool nested) {
    switch (v ? v->kind() : Kind::kOther) {
      case Kind::kInt: AppendInt(out_, As<Int>(v)->Value()); return {};
      case Kind::kChar: AppendInt(out_, As<Char>(v)->Value()); return {};
      case Kind::kFloat: {
        const double f = As<Float>(v)->Value();
        if (!std::isfinite(f)) return ErrUnsupportedFloat;
        kxjson::AppendNumber(out_, f);
        return {};
      }
      case Kind::kString: encodeString(out_, As<Str>(v)->Value()); return {};
      case Kind::kBool: out_ += As<Bool>(v)->Value() ? "true" : "false"; return {};
      case Kind::kUndefined: out_ += "null"; return {};
      case Kind::kBytes:
        out_.push_back('"');
        encoding::kStdEncoding.Append(out_, As<Bytes>(v)->Value());
        out_.push_back('"');
        return {};
      case Kind::kTime: return AppendTime(out_, As<Time>(v)->Value());
      case Kind::kArray:
      case Kind::kImmutableArray: {
        if (open_.size() >= static_cast<size_t>(kMaxNestingDepth)) return ErrMaxDepth;
        out_.push_back('[');
        Open& o = open_.emplace_back();
        o.items = static_cast<const ArrayBase*>(v.get())->Value();
        return {};
      }
      case Kind::kMap:
      case Kind::kImmutableMap: {
        if (open_.size() >= static_cast<size_t>(kMaxNestingDepth)) return ErrMaxDepth;
        out_.push_back('{');
        Open& o = open_.emplace_back();
        o.map = &static_cast<const MapBase*>(v.get())->Value();
        o.it = o.map->begin();
        return {};
      }
      default:
        // No JSON form: null inside a container, so the text stays JSON. At
        // the top level there would be no text at all, which a caller could
        // take for an empty document: the value's type is the error.
        if (nested) {
          out_ += "null";
          return {};
        }
        return kxerr::Newf("unsupported type: {}", v ? v->TypeName() : std::string("none"));
    }
  }

  std::string out_;
  std::vector<Open> open_;
};

}  // namespace

kx::Result<std::string> Encode(const Obj& value) {
  Encoder e;
  if (auto err = e.Encode(value)) return kx::Err(err);
  return std::move(e.Out());
}

}  // namespace orvane::virla::stdlib::json
