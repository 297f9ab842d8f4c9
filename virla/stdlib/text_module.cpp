// The text module: comparing, searching, splitting, joining, trimming, case
// mapping, padding, repetition and replacement (here), number and boolean
// conversions and quoting (text_numbers.cpp), regular expressions
// (text_regexp.cpp). Texts are bytes; where a member works on characters it
// reads UTF-8 and counts a byte that is not part of a valid sequence as one
// character U+FFFD. Classes and case mappings are ICU's Unicode data. The
// members keep no state; any number of runs on any threads may call them.
#include <unicode/uchar.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "virla/containers.h"
#include "virla/stdlib/adapters.h"
#include "virla/stdlib/member_args.h"
#include "virla/stdlib/members.h"
#include "virla/utf8.h"
#include "virla/values.h"
#include "virla/vm.h"

namespace orvane::virla::stdlib {
namespace {

// A character of a text: where it begins, its length in bytes and its code
// point (U+FFFD for an invalid byte).
struct Rune {
  size_t pos;
  size_t size;
  char32_t r;
};

std::vector<Rune> Runes(std::string_view s) {
  std::vector<Rune> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t size = 1;
    const char32_t r = utf8::Decode(s, i, &size);
    out.push_back({i, size, r});
    i += size;
  }
  return out;
}

// The characters of a set such as a cutset, decoded once per call.
std::u32string CharSet(std::string_view chars) {
  std::u32string set;
  for (const Rune& c : Runes(chars)) set.push_back(c.r);
  return set;
}

bool IsSpace(char32_t r) { return u_isUWhiteSpace(static_cast<UChar32>(r)) != 0; }

// Every character mapped by fn; invalid bytes come out as U+FFFD.
template <class Fn>
std::string MapRunes(std::string_view s, Fn&& fn) {
  std::string out;
  out.reserve(s.size());
  for (const Rune& c : Runes(s)) utf8::Append(out, static_cast<char32_t>(fn(c.r)));
  return out;
}

std::string MapCase(std::string_view s, UChar32 (*fn)(UChar32)) {
  return MapRunes(s, [fn](char32_t r) { return fn(static_cast<UChar32>(r)); });
}

// A word begins after white space or an ASCII character that is neither a
// letter, a digit nor "_".
bool IsWordSeparator(char32_t r) {
  if (r < 0x80) return !(std::isalnum(static_cast<int>(r)) || r == '_');
  return IsSpace(r);
}

std::string Title(std::string_view s) {
  char32_t prev = ' ';
  return MapRunes(s, [&prev](char32_t r) -> char32_t {
    const bool begins = IsWordSeparator(prev);
    prev = r;
    return begins ? static_cast<char32_t>(u_totitle(static_cast<UChar32>(r))) : r;
  });
}

bool EqualFold(std::string_view a, std::string_view b) {
  const auto ra = Runes(a);
  const auto rb = Runes(b);
  if (ra.size() != rb.size()) return false;
  for (size_t i = 0; i < ra.size(); ++i) {
    if (ra[i].r == rb[i].r) continue;
    if (u_foldCase(static_cast<UChar32>(ra[i].r), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(rb[i].r), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  return true;
}

int64_t Count(std::string_view s, std::string_view sub) {
  if (sub.empty()) return static_cast<int64_t>(utf8::Count(s)) + 1;
  int64_t n = 0;
  for (size_t i = s.find(sub); i != std::string_view::npos; i = s.find(sub, i + sub.size())) ++n;
  return n;
}

int64_t IndexAny(std::string_view s, std::string_view chars, bool last) {
  if (chars.empty()) return -1;
  const std::u32string set = CharSet(chars);
  int64_t found = -1;
  for (const Rune& c : Runes(s)) {
    if (set.find(c.r) == std::u32string::npos) continue;
    found = static_cast<int64_t>(c.pos);
    if (!last) break;
  }
  return found;
}

// Pieces collects the texts a split makes. Every 4096 pieces it asks the
// budget for all of them (each text is held twice on the way: here and in
// its string, which with its array slot follows) and looks at the run's
// abort, so that a split of a huge text neither outgrows the budget nor
// outlives the deadline.
class Pieces {
 public:
  kxerr::Error Add(std::string_view piece) {
    if ((out_.size() & 4095) == 0) {
      if (VM::RunAborting()) return ErrAborted;
      constexpr auto kPiece =
          static_cast<int64_t>(sizeof(std::string) + sizeof(Str)) + kElementBytes;
      if (auto err = CheckBytes(static_cast<int64_t>(out_.size() + 4096) * kPiece + 2 * text_)) {
        return err;
      }
    }
    text_ += TextBytes(piece.size());
    out_.emplace_back(piece);
    return {};
  }
  Strings Take() { return std::move(out_); }

 private:
  Strings out_;
  int64_t text_ = 0;
};

// The pieces of s between occurrences of sep, each keeping sep_save bytes of
// its separator; at most n pieces when n > 0, none when n is 0.
kx::Result<Strings> Split(std::string_view s, std::string_view sep, size_t sep_save, int64_t n) {
  Pieces out;
  if (n == 0) return out.Take();
  size_t made = 0;
  if (sep.empty()) {
    const size_t runes = utf8::Count(s);
    const size_t count = n < 0 ? runes : std::min(runes, static_cast<size_t>(n));
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
      size_t size = 1;
      utf8::Decode(s, at, &size);
      const size_t end = i + 1 == count ? s.size() : at + size;
      if (auto err = out.Add(s.substr(at, end - at))) return kx::Err(err);
      at = end;
    }
    return out.Take();
  }
  size_t start = 0;
  while (n < 0 || static_cast<int64_t>(made) < n - 1) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    if (auto err = out.Add(s.substr(start, at - start + sep_save))) return kx::Err(err);
    ++made;
    start = at + sep.size();
  }
  if (auto err = out.Add(s.substr(start))) return kx::Err(err);
  return out.Take();
}

kx::Result<Strings> Fields(std::string_view s) {
  Pieces out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t size = 1;
    const char32_t r = utf8::Decode(s, i, &size);
    if (IsSpace(r)) {
      if (start != std::string_view::npos) {
        if (auto err = out.Add(s.substr(start, i - start))) return kx::Err(err);
      }
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += size;
  }
  if (start != std::string_view::npos) {
    if (auto err = out.Add(s.substr(start))) return kx::Err(err);
  }
  return out.Take();
}

// s without the leading (left) and trailing (right) characters that cut
// returns true for.
template <class Cut>
std::string TrimFunc(std::string_view s, bool left, bool right, Cut&& cut) {
  const auto runes = Runes(s);
  size_t lo = 0;
  size_t hi = runes.size();
  if (left) {
    while (lo < hi && cut(runes[lo].r)) ++lo;
  }
  if (right) {
    while (hi > lo && cut(runes[hi - 1].r)) --hi;
  }
  if (lo == hi) return "";
  return std::string(
      s.substr(runes[lo].pos, runes[hi - 1].pos + runes[hi - 1].size - runes[lo].pos));
}

std::string Trim(std::string_view s, std::string_view cutset, bool left, bool right) {
  if (s.empty() || cutset.empty()) return std::string(s);
  const std::u32string set = CharSet(cutset);
  return TrimFunc(s, left, right,
                  [&set](char32_t r) { return set.find(r) != std::u32string::npos; });
}

kx::Result<std::string> Replace(std::string_view s, std::string_view old_text,
                                std::string_view new_text, size_t r) {
  std::string out;
  size_t start = 0;
  for (size_t i = 0; i < r; ++i) {
    if (VM::AbortDue(i)) return kx::Err(ErrAborted);
    size_t at;
    if (old_text.empty()) {
      // Before the first character, then after each one.
      at = start;
      if (i > 0 && start < s.size()) {
        size_t size = 1;
        utf8::Decode(s, start, &size);
        at = start + size;
      }
    } else {
      at = s.find(old_text, start);
    }
    out.append(s.substr(start, at - start));
    out.append(new_text);
    start = at + old_text.size();
  }
  out.append(s.substr(std::min(start, s.size())));
  return out;
}

ObjResult ReplaceMember(Args args) {
  if (args.size() != 4) return kx::Err(ErrWrongNumArguments);
  std::string texts[3];
  for (size_t i = 0; i < 3; ++i) {
    auto t = StringArg(args, i);
    if (!t) return kx::Err(t.error());
    texts[i] = std::move(*t);
  }
  auto n = IntArg(args, 3);
  if (!n) return kx::Err(n.error());
  const auto& [s, old_text, new_text] = texts;
  if (old_text == new_text || *n == 0) return NewString(s);
  const int64_t count = Count(s, old_text);
  if (count == 0) return NewString(s);
  const int64_t r = *n > 0 && *n < count ? *n : count;
  const int64_t len = static_cast<int64_t>(s.size()) + r * (static_cast<int64_t>(new_text.size()) -
                                                            static_cast<int64_t>(old_text.size()));
  if (len > MaxStringLen) return kx::Err(ErrStringLimit);
  if (auto err = CheckBytes(TextBytes(static_cast<size_t>(len)))) return kx::Err(err);
  auto out = Replace(s, old_text, new_text, static_cast<size_t>(r));
  if (!out) return kx::Err(out.error());
  return NewString(std::move(*out));
}

ObjResult Substr(Args args) {
  if (args.size() != 2 && args.size() != 3) return kx::Err(ErrWrongNumArguments);
  auto s = StringArg(args, 0);
  if (!s) return kx::Err(s.error());
  auto lo = IntArg(args, 1);
  if (!lo) return kx::Err(lo.error());
  const int64_t len = static_cast<int64_t>(s->size());
  int64_t hi = len;
  if (args.size() == 3) {
    auto h = IntArg(args, 2);
    if (!h) return kx::Err(h.error());
    hi = *h;
  }
  if (*lo > hi) return kx::Err(ErrInvalidIndexType);
  const int64_t from = std::clamp<int64_t>(*lo, 0, len);
  const int64_t to = std::clamp<int64_t>(hi, 0, len);
  if (auto err = CheckBytes(TextBytes(static_cast<size_t>(to - from)))) return kx::Err(err);
  return NewString(s->substr(from, to - from));
}

ObjResult Pad(Args args, bool left) {
  if (args.size() != 2 && args.size() != 3) return kx::Err(ErrWrongNumArguments);
  auto s = StringArg(args, 0);
  if (!s) return kx::Err(s.error());
  auto n = IntArg(args, 1);
  if (!n) return kx::Err(n.error());
  if (*n > MaxStringLen) return kx::Err(ErrStringLimit);
  if (static_cast<int64_t>(s->size()) >= *n) return NewString(std::move(*s));
  std::string pad = " ";
  if (args.size() == 3) {
    auto p = StringArg(args, 2);
    if (!p) return kx::Err(p.error());
    pad = std::move(*p);
  }
  if (pad.empty()) return NewString(std::move(*s));
  const size_t need = static_cast<size_t>(*n) - s->size();
  if (auto err = CheckBytes(TextBytes(static_cast<size_t>(*n)))) return kx::Err(err);
  std::string out;
  out.reserve(static_cast<size_t>(*n));
  if (left) {
    // The repetition ends with a whole pad text: it starts inside one.
    for (size_t i = 0; i < need; ++i)
      out.push_back(pad[(pad.size() - need % pad.size() + i) % pad.size()]);
    out += *s;
  } else {
    out = std::move(*s);
    for (size_t i = 0; i < need; ++i) out.push_back(pad[i % pad.size()]);
  }
  return NewString(std::move(out));
}

ObjResult Repeat(Args args) {
  if (args.size() != 2) return kx::Err(ErrWrongNumArguments);
  auto s = StringArg(args, 0);
  if (!s) return kx::Err(s.error());
  auto n = IntArg(args, 1);
  if (!n) return kx::Err(n.error());
  if (*n > 0 && !s->empty() && static_cast<int64_t>(s->size()) > MaxStringLen / *n) {
    return kx::Err(ErrStringLimit);
  }
  if (*n < 0) return kx::Err(kxerr::New("repeat: negative count"));
  if (auto err = CheckBytes(TextBytes(s->size() * static_cast<size_t>(*n)))) return kx::Err(err);
  std::string out;
  out.reserve(s->size() * static_cast<size_t>(*n));
  // A long text is copied at memory speed; the abort is looked at every
  // 4096 copies, or at each copy of a text that is long itself.
  const bool each = s->size() >= 4096;
  for (int64_t i = 0; i < *n; ++i) {
    if ((each || (i & 4095) == 0) && VM::RunAborting()) return kx::Err(ErrAborted);
    out += *s;
  }
  return NewString(std::move(out));
}

ObjResult Join(Args args) {
  if (args.size() != 2) return kx::Err(ErrWrongNumArguments);
  std::span<Obj> items;
  if (const auto* a = As<Array>(args[0])) {
    items = a->Value();
  } else if (const auto* ia = As<ImmutableArray>(args[0])) {
    items = ia->Value();
  } else {
    return kx::Err(ArgTypeError(args, 0, "array"));
  }
  std::vector<std::string> texts;
  texts.reserve(items.size());
  int64_t total = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (VM::AbortDue(i)) return kx::Err(ErrAborted);
    auto t = ToString(items[i]);
    if (!t) {
      return kx::Err(ErrInvalidArgumentType::Make(fmt::format("first[{}]", i), "string(compatible)",
                                                  items[i]->TypeName()));
    }
    total += static_cast<int64_t>(t->size());
    if ((i & 4095) == 0) {
      // The texts so far, then the joined text they will make.
      if (auto err = CheckBytes(2 * total + static_cast<int64_t>(i) * 32)) return kx::Err(err);
    }
    texts.push_back(std::move(*t));
  }
  auto sep = StringArg(args, 1);
  if (!sep) return kx::Err(sep.error());
  if (!texts.empty())
    total += static_cast<int64_t>(sep->size()) * static_cast<int64_t>(texts.size() - 1);
  if (total > MaxStringLen) return kx::Err(ErrStringLimit);
  if (auto err = CheckBytes(TextBytes(static_cast<size_t>(total)))) return kx::Err(err);
  std::string out;
  out.reserve(static_cast<size_t>(total));
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += *sep;
    out += texts[i];
  }
  return NewString(std::move(out));
}

Obj TextMember(const char* name, NativeFunction fn) { return NewMember(name, std::move(fn)); }

}  // namespace

const Ref<ObjectMap>& textModule() {
  static const Ref<ObjectMap>& members = *new Ref<ObjectMap>([] {
    ObjectMap::Entries entries{
        {"compare", TextMember("compare", FuncASSRI([](Text a, Text b) -> int64_t {
                                 return a < b ? -1 : a > b ? 1 : 0;
                               }))},
        {"contains", TextMember("contains", FuncASSRB([](Text s, Text sub) {
                                  return s.find(sub) != std::string::npos;
                                }))},
        {"contains_any", TextMember("contains_any", FuncASSRB([](Text s, Text chars) {
                                      return IndexAny(s, chars, false) >= 0;
                                    }))},
        {"count", TextMember("count", FuncASSRI([](Text s, Text sub) { return Count(s, sub); }))},
        {"equal_fold",
         TextMember("equal_fold", FuncASSRB([](Text a, Text b) { return EqualFold(a, b); }))},
        {"fields", TextMember("fields", FuncASRSsL([](Text s) { return Fields(s); }))},
        {"has_prefix",
         TextMember("has_prefix", FuncASSRB([](Text s, Text p) { return s.starts_with(p); }))},
        {"has_suffix",
         TextMember("has_suffix", FuncASSRB([](Text s, Text p) { return s.ends_with(p); }))},
        {"index", TextMember("index", FuncASSRI([](Text s, Text sub) -> int64_t {
                               const size_t at = s.find(sub);
                               return at == std::string::npos ? -1 : static_cast<int64_t>(at);
                             }))},
        {"index_any", TextMember("index_any", FuncASSRI([](Text s, Text chars) {
                                   return IndexAny(s, chars, false);
                                 }))},
        {"last_index", TextMember("last_index", FuncASSRI([](Text s, Text sub) -> int64_t {
                                    const size_t at = s.rfind(sub);
                                    return at == std::string::npos ? -1 : static_cast<int64_t>(at);
                                  }))},
        {"last_index_any", TextMember("last_index_any", FuncASSRI([](Text s, Text chars) {
                                        return IndexAny(s, chars, true);
                                      }))},
        {"split",
         TextMember("split", FuncASSRSsL([](Text s, Text sep) { return Split(s, sep, 0, -1); }))},
        {"split_after", TextMember("split_after", FuncASSRSsL([](Text s, Text sep) {
                                     return Split(s, sep, sep.size(), -1);
                                   }))},
        {"split_after_n", TextMember("split_after_n", FuncASSIRSsL([](Text s, Text sep, int64_t n) {
                                       return Split(s, sep, sep.size(), n);
                                     }))},
        {"split_n", TextMember("split_n", FuncASSIRSsL([](Text s, Text sep, int64_t n) {
                                 return Split(s, sep, 0, n);
                               }))},
        {"title", TextMember("title", FuncASRS([](Text s) { return Title(s); }))},
        {"to_lower",
         TextMember("to_lower", FuncASRS([](Text s) { return MapCase(s, u_tolower); }))},
        {"to_title",
         TextMember("to_title", FuncASRS([](Text s) { return MapCase(s, u_totitle); }))},
        {"to_upper",
         TextMember("to_upper", FuncASRS([](Text s) { return MapCase(s, u_toupper); }))},
        {"trim", TextMember("trim", FuncASSRS([](Text s, Text cutset) {
                              return Trim(s, cutset, true, true);
                            }))},
        {"trim_left", TextMember("trim_left", FuncASSRS([](Text s, Text cutset) {
                                   return Trim(s, cutset, true, false);
                                 }))},
        {"trim_prefix", TextMember("trim_prefix", FuncASSRS([](Text s, Text p) {
                                     return s.starts_with(p) ? s.substr(p.size()) : s;
                                   }))},
        {"trim_right", TextMember("trim_right", FuncASSRS([](Text s, Text cutset) {
                                    return Trim(s, cutset, false, true);
                                  }))},
        {"trim_space", TextMember("trim_space", FuncASRS([](Text s) {
                                    return TrimFunc(s, true, true, IsSpace);
                                  }))},
        {"trim_suffix", TextMember("trim_suffix", FuncASSRS([](Text s, Text p) {
                                     return s.ends_with(p) ? s.substr(0, s.size() - p.size()) : s;
                                   }))},
        {"replace", TextMember("replace", ReplaceMember)},
        {"substr", TextMember("substr", Substr)},
        {"pad_left", TextMember("pad_left", [](Args args) { return Pad(args, true); })},
        {"pad_right", TextMember("pad_right", [](Args args) { return Pad(args, false); })},
        {"repeat", TextMember("repeat", Repeat)},
        {"join", TextMember("join", Join)},
    };
    entries.merge(textNumberMembers());
    entries.merge(textRegexpMembers());
    return MakeRef<ObjectMap>(std::move(entries));
  }());
  return members;
}

}  // namespace orvane::virla::stdlib
