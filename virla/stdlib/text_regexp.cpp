// The regular-expression members of the text module and the compiled-
// expression object of re_compile, over RE2 in its Perl-like syntax with
// leftmost-first matching. A compiled expression is immutable once built and
// shared by the object's four functions; any number of calls on any threads
// may use it at once.
#include <re2/re2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uchar.h>

#include "virla/containers.h"
#include "virla/stdlib/adapters.h"
#include "virla/stdlib/member_args.h"
#include "virla/stdlib/members.h"
#include "virla/utf8.h"
#include "virla/values.h"
#include "virla/vm.h"

namespace orvane::virla::stdlib {
namespace {

// RE2 has no limit of its own on how deeply groups nest; deeper patterns
// are refused before they reach it, as a repetition count above 1000 is.
constexpr int kMaxNesting = 1000;
// What one match may cost is bounded before any text is seen: the compiled
// program by RE2's memory budget, and the submatch bookkeeping, which RE2
// copies at every step of a match that reports groups, by a cap on the
// groups. A longer search is many matches, and the abort is looked at
// between them.
constexpr int64_t kMaxProgramMemory = int64_t{8} << 20;
constexpr int kMaxGroups = kMaxNesting;
// The bytes a reported group holds: its immutable map of three entries, the
// map and its store, and its slot in the match's array.
constexpr int64_t kGroupBytes = 3 * kEntryBytes + 160 + kElementBytes;

// The pattern as RE2 takes it: "(?<name>" spelled "(?P<name>", which this
// RE2 does not know; and the deepest nesting of groups. Neither a class, an
// escaped character nor a \Q…\E literal holds a group.
struct Prepared {
  std::string pattern;
  int depth = 0;
};

Prepared Prepare(std::string_view src) {
  Prepared p;
  p.pattern.reserve(src.size());
  int depth = 0;
  size_t i = 0;
  auto copy = [&](size_t n) {
    p.pattern.append(src.substr(i, n));
    i += n;
  };
  while (i < src.size()) {
    const char c = src[i];
    if (c == '\\') {
      if (i + 1 < src.size() && src[i + 1] == 'Q') {
        const size_t end = src.find("\\E", i + 2);
        copy(end == std::string_view::npos ? src.size() - i : end + 2 - i);
        continue;
      }
      copy(i + 1 < src.size() ? 2 : 1);
      continue;
    }
    if (c == '[') {
      // A class runs to the first "]" that is not its first member and not
      // the end of an ASCII class such as [:alpha:].
      size_t j = i + 1;
      if (j < src.size() && src[j] == '^') ++j;
      if (j < src.size() && src[j] == ']') ++j;
      while (j < src.size() && src[j] != ']') {
        if (src[j] == '\\') {
          j += 2;
        } else if (src[j] == '[' && j + 1 < src.size() && src[j + 1] == ':') {
          const size_t end = src.find(":]", j + 2);
          j = end == std::string_view::npos ? j + 1 : end + 2;
        } else {
          ++j;
        }
      }
      copy(std::min(j + 1, src.size()) - i);
      continue;
    }
    if (c == '(') {
      if (++depth > p.depth) p.depth = depth;
      if (src.substr(i, 3) == "(?<" && i + 3 < src.size() && src[i + 3] != '=' &&
          src[i + 3] != '!') {
        p.pattern += "(?P<";
        i += 3;
        continue;
      }
    } else if (c == ')' && depth > 0) {
      --depth;
    }
    copy(1);
  }
  return p;
}

const char* FaultText(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case RE2::ErrorBadCharClass:
      return "invalid character class";
    case RE2::ErrorBadCharRange:
      return "invalid character class range";
    case RE2::ErrorMissingBracket:
      return "missing closing ]";
    case RE2::ErrorMissingParen:
      return "missing closing )";
    case RE2::ErrorUnexpectedParen:
      return "unexpected )";
    case RE2::ErrorTrailingBackslash:
      return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize:
      return "invalid repeat count";
    case RE2::ErrorRepeatOp:
      return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp:
      return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture:
      return "invalid named capture";
    case RE2::ErrorPatternTooLarge:
      return "expression too large";
    default:
      return "unexpected error";
  }
}

kxerr::Error CompileError(std::string_view fault, std::string_view part) {
  return kxerr::Newf("error parsing regexp: {}: `{}`", fault, part);
}

// Regexp is one compiled expression with the source text it came from.
struct Regexp {
  std::string source;
  std::unique_ptr<RE2> re;
  int groups = 0;  // capturing groups, group 0 not counted
};

kx::Result<std::shared_ptr<const Regexp>> Compile(const std::string& source) {
  Prepared p = Prepare(source);
  if (p.depth > kMaxNesting) return kx::Err(CompileError("expression nests too deeply", source));
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(kMaxProgramMemory);
  auto r = std::make_shared<Regexp>();
  r->source = source;
  r->re = std::make_unique<RE2>(p.pattern, opts);
  if (!r->re->ok()) {
    const std::string& arg = r->re->error_arg();
    return kx::Err(CompileError(FaultText(r->re->error_code()), arg.empty() ? source : arg));
  }
  r->groups = r->re->NumberOfCapturingGroups();
  if (r->groups > kMaxGroups)
    return kx::Err(CompileError(FaultText(RE2::ErrorPatternTooLarge), source));
  return std::shared_ptr<const Regexp>(std::move(r));
}

// A match: for each group, its begin and end, or -1 for both when the group
// took no part.
using Match = std::vector<std::pair<int64_t, int64_t>>;

std::optional<Match> MatchAt(const Regexp& r, std::string_view text, size_t pos) {
  std::vector<re2::StringPiece> sub(r.groups + 1);
  if (!r.re->Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED,
                   sub.data(), static_cast<int>(sub.size()))) {
    return std::nullopt;
  }
  Match m(sub.size(), {-1, -1});
  for (size_t g = 0; g < sub.size(); ++g) {
    if (sub[g].data() == nullptr) continue;
    const int64_t begin = sub[g].data() - text.data();
    m[g] = {begin, begin + static_cast<int64_t>(sub[g].size())};
  }
  return m;
}

// Successive matches from the start: at most n when n >= 0. An empty match
// moves the search one character on, and one that begins where the previous
// match ended is passed over.
// Every 4096 matches the budget is asked for them, as they are kept here and
// as the groups they will become; the abort is looked at before each match.
kx::Result<std::vector<Match>> AllMatches(const Regexp& r, std::string_view text, int64_t n) {
  std::vector<Match> out;
  int64_t prev_end = -1;
  size_t pos = 0;
  const auto per_match = static_cast<int64_t>(r.groups + 1) *
                         (static_cast<int64_t>(sizeof(Match::value_type)) + kGroupBytes);
  while ((n < 0 || static_cast<int64_t>(out.size()) < n) && pos <= text.size()) {
    if (VM::RunAborting()) return kx::Err(ErrAborted);
    if ((out.size() & 4095) == 0) {
      if (auto err = CheckBytes(static_cast<int64_t>(out.size() + 4096) * per_match))
        return kx::Err(err);
    }
    auto m = MatchAt(r, text, pos);
    if (!m) break;
    const auto [begin, end] = (*m)[0];
    bool accept = true;
    if (end == static_cast<int64_t>(pos)) {
      if (begin == prev_end) accept = false;
      size_t width = 1;
      if (pos < text.size()) utf8::Decode(text, pos, &width);
      pos += width;
    } else {
      pos = static_cast<size_t>(end);
    }
    prev_end = end;
    if (accept) out.push_back(std::move(*m));
  }
  return out;
}

ObjResult FindResult(const std::vector<Match>& matches, const std::string& text) {
  if (matches.empty()) return UndefinedValue;
  int64_t bytes = 0;
  for (const auto& m : matches) {
    for (const auto& [begin, end] : m) {
      bytes += kGroupBytes + (begin < 0 ? 0 : TextBytes(static_cast<size_t>(end - begin)));
    }
  }
  if (auto err = CheckBytes(bytes)) return kx::Err(err);
  std::vector<Obj> items;
  items.reserve(matches.size());
  for (const auto& m : matches) {
    // A match of many groups builds as many values: a result of thousands
    // of matches takes longer to build than to find.
    if (VM::RunAborting()) return kx::Err(ErrAborted);
    std::vector<Obj> groups;
    groups.reserve(m.size());
    for (size_t g = 0; g < m.size(); ++g) {
      const auto [begin, end] = m[g];
      if (begin < 0) return kx::Err(kxerr::Newf("regexp group {} took no part in the match", g));
      groups.push_back(Obj(MakeRef<ImmutableMap>(ObjectMap::Entries{
          {"text", NewString(text.substr(begin, end - begin))},
          {"begin", NewInt(begin)},
          {"end", NewInt(end)},
      })));
    }
    items.push_back(Obj(MakeRef<Array>(std::move(groups))));
  }
  return Obj(MakeRef<Array>(std::move(items)));
}

bool IsNameChar(char32_t r) {
  return r == '_' || u_isalpha(static_cast<UChar32>(r)) || u_isdigit(static_cast<UChar32>(r));
}

// Walks the replacement template, handing each literal stretch and each
// group's text to sink in order.
template <class Sink>
void Expand(const Regexp& r, std::string_view tmpl, std::string_view text, const Match& m,
            Sink&& sink) {
  auto group_text = [&](std::string_view name) -> std::string_view {
    int64_t g = -1;
    if (name.find_first_not_of("0123456789") == std::string_view::npos) {
      g = 0;
      for (char c : name) {
        g = g * 10 + (c - '0');
        if (g > r.groups) return {};
      }
    } else {
      const auto& named = r.re->NamedCapturingGroups();
      auto it = named.find(std::string(name));
      if (it == named.end()) return {};
      g = it->second;
    }
    if (g > r.groups || m[g].first < 0) return {};
    return text.substr(m[g].first, m[g].second - m[g].first);
  };
  while (!tmpl.empty()) {
    const size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) {
      sink(tmpl);
      return;
    }
    sink(tmpl.substr(0, dollar));
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      sink("$");
      tmpl.remove_prefix(1);
      continue;
    }
    const bool brace = !tmpl.empty() && tmpl[0] == '{';
    size_t i = brace ? 1 : 0;
    while (i < tmpl.size()) {
      size_t width = 1;
      if (!IsNameChar(utf8::Decode(tmpl, i, &width))) break;
      i += width;
    }
    const std::string_view name = tmpl.substr(brace ? 1 : 0, i - (brace ? 1 : 0));
    if (name.empty() || (brace && (i >= tmpl.size() || tmpl[i] != '}'))) {
      sink("$");  // no valid name: the "$" stands for itself
      continue;
    }
    sink(group_text(name));
    tmpl.remove_prefix(brace ? i + 1 : i);
  }
}

ObjResult ReplaceMatches(const Regexp& r, const std::string& text, const std::string& tmpl) {
  std::string out;
  size_t last = 0;
  auto append = [&](std::string_view piece, int64_t expansion) -> kxerr::Error {
    if (static_cast<int64_t>(out.size()) + static_cast<int64_t>(piece.size()) + expansion >
        MaxStringLen) {
      return ErrStringLimit;
    }
    out += piece;
    return {};
  };
  auto matches = AllMatches(r, text, -1);
  if (!matches) return kx::Err(matches.error());
  for (size_t i = 0; i < matches->size(); ++i) {
    const Match& m = (*matches)[i];
    if (VM::AbortDue(i)) return kx::Err(ErrAborted);
    if ((i & 4095) == 0) {
      if (auto err = CheckBytes(2 * TextBytes(out.size() + text.size()))) return kx::Err(err);
    }
    int64_t expansion = 0;
    Expand(r, tmpl, text, m,
           [&](std::string_view s) { expansion += static_cast<int64_t>(s.size()); });
    const auto [begin, end] = m[0];
    if (auto err = append(std::string_view(text).substr(last, begin - last), expansion))
      return kx::Err(err);
    Expand(r, tmpl, text, m, [&](std::string_view s) { out += s; });
    last = static_cast<size_t>(end);
  }
  if (auto err = append(std::string_view(text).substr(last), 0)) return kx::Err(err);
  if (auto err = CheckBytes(TextBytes(out.size()))) return kx::Err(err);
  return NewString(std::move(out));
}

ObjResult SplitAtMatches(const Regexp& r, const std::string& text, int64_t n) {
  std::vector<Obj> pieces;
  if (n == 0) return Obj(MakeRef<Array>());
  if (!r.source.empty() && text.empty())
    return Obj(MakeRef<Array>(std::vector<Obj>{NewString("")}));
  int64_t start = 0;
  int64_t last_begin = 0;
  auto matches = AllMatches(r, text, n);
  if (!matches) return kx::Err(matches.error());
  // The pieces together are no longer than the text.
  const auto slots = static_cast<int64_t>(matches->size() + 1);
  if (auto err = CheckBytes(slots * (kElementBytes + static_cast<int64_t>(sizeof(Str))) +
                            slots * 16 + TextBytes(text.size()))) {
    return kx::Err(err);
  }
  for (const auto& m : *matches) {
    if (n > 0 && static_cast<int64_t>(pieces.size()) == n - 1) break;
    last_begin = m[0].first;
    if (m[0].second != 0) pieces.push_back(NewString(text.substr(start, last_begin - start)));
    start = m[0].second;
  }
  if (last_begin != static_cast<int64_t>(text.size()))
    pieces.push_back(NewString(text.substr(start)));
  return Obj(MakeRef<Array>(std::move(pieces)));
}

// The operations shared by the module members and the object's functions.
ObjResult DoMatch(const Regexp& r, const std::string& text) {
  return BoolValue(MatchAt(r, text, 0).has_value());
}

// The text is args[text_pos], the optional count the argument after it.
ObjResult DoFind(const Regexp& r, Args args, size_t text_pos) {
  auto text = StringArg(args, text_pos);
  if (!text) return kx::Err(text.error());
  if (args.size() == text_pos + 1) {
    auto m = MatchAt(r, *text, 0);
    if (!m) return UndefinedValue;
    return FindResult({std::move(*m)}, *text);
  }
  auto n = IntArg(args, text_pos + 1);
  if (!n) return kx::Err(n.error());
  auto matches = AllMatches(r, *text, *n);
  if (!matches) return kx::Err(matches.error());
  return FindResult(*matches, *text);
}

ObjResult CompileThen(const std::string& pattern,
                      const std::function<ObjResult(const Regexp&)>& fn) {
  auto r = Compile(pattern);
  if (!r) return wrapError(r.error());
  return fn(**r);
}

// The strings of args in order, stopping at the first that does not convert.
kx::Result<std::vector<std::string>> StringArgs(Args args, size_t count) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    auto s = StringArg(args, i);
    if (!s) return kx::Err(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// The optional count of find and split: def when absent.
kx::Result<int64_t> CountArg(Args args, size_t i, int64_t def) {
  if (args.size() <= i) return def;
  return IntArg(args, i);
}

ObjResult ReMatch(Args args) {
  if (args.size() != 2) return kx::Err(ErrWrongNumArguments);
  auto s = StringArgs(args, 2);
  if (!s) return kx::Err(s.error());
  return CompileThen((*s)[0], [&](const Regexp& r) { return DoMatch(r, (*s)[1]); });
}

ObjResult ReFind(Args args) {
  if (args.size() != 2 && args.size() != 3) return kx::Err(ErrWrongNumArguments);
  auto pattern = StringArg(args, 0);
  if (!pattern) return kx::Err(pattern.error());
  return CompileThen(*pattern, [&](const Regexp& r) { return DoFind(r, args, 1); });
}

ObjResult ReReplace(Args args) {
  if (args.size() != 3) return kx::Err(ErrWrongNumArguments);
  auto s = StringArgs(args, 3);
  if (!s) return kx::Err(s.error());
  return CompileThen((*s)[0], [&](const Regexp& r) { return ReplaceMatches(r, (*s)[1], (*s)[2]); });
}

ObjResult ReSplit(Args args) {
  if (args.size() != 2 && args.size() != 3) return kx::Err(ErrWrongNumArguments);
  auto s = StringArgs(args, 2);
  if (!s) return kx::Err(s.error());
  auto n = CountArg(args, 2, -1);
  if (!n) return kx::Err(n.error());
  return CompileThen((*s)[0], [&](const Regexp& r) { return SplitAtMatches(r, (*s)[1], *n); });
}

Obj CompiledObject(std::shared_ptr<const Regexp> r) {
  auto fn = [](NativeFunction f) { return NewMember("", std::move(f)); };
  return Obj(MakeRef<ImmutableMap>(ObjectMap::Entries{
      {"match", fn([r](Args args) -> ObjResult {
         if (args.size() != 1) return kx::Err(ErrWrongNumArguments);
         auto text = StringArg(args, 0);
         if (!text) return kx::Err(text.error());
         return DoMatch(*r, *text);
       })},
      {"find", fn([r](Args args) -> ObjResult {
         if (args.size() != 1 && args.size() != 2) return kx::Err(ErrWrongNumArguments);
         return DoFind(*r, args, 0);
       })},
      {"replace", fn([r](Args args) -> ObjResult {
         if (args.size() != 2) return kx::Err(ErrWrongNumArguments);
         auto s = StringArgs(args, 2);
         if (!s) return kx::Err(s.error());
         return ReplaceMatches(*r, (*s)[0], (*s)[1]);
       })},
      {"split", fn([r](Args args) -> ObjResult {
         if (args.size() != 1 && args.size() != 2) return kx::Err(ErrWrongNumArguments);
         auto text = StringArg(args, 0);
         if (!text) return kx::Err(text.error());
         auto n = CountArg(args, 1, -1);
         if (!n) return kx::Err(n.error());
         return SplitAtMatches(*r, *text, *n);
       })},
  }));
}

ObjResult ReCompile(Args args) {
  if (args.size() != 1) return kx::Err(ErrWrongNumArguments);
  auto pattern = StringArg(args, 0);
  if (!pattern) return kx::Err(pattern.error());
  auto r = Compile(*pattern);
  if (!r) return wrapError(r.error());
  return CompiledObject(std::move(*r));
}

}  // namespace

ObjectMap::Entries textRegexpMembers() {
  return {
      {"re_match", NewMember("re_match", ReMatch)},
      {"re_find", NewMember("re_find", ReFind)},
      {"re_replace", NewMember("re_replace", ReReplace)},
      {"re_split", NewMember("re_split", ReSplit)},
      {"re_compile", NewMember("re_compile", ReCompile)},
  };
}

}  // namespace orvane::virla::stdlib
