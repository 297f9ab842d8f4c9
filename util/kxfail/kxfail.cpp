/*
 * Keeps one shared entry per failpoint name in a process-wide registry and carries out the terms
 * set on it. Enable parses a term, stores it in the entry and copies the on or off state into the
 * flag of each registered point; Disable clears both. A point whose flag is set goes on to
 * EvalEnabled, which looks at the term again under the entry's mutex, since it may have changed in
 * between. Init feeds the entries of KX_FAILPOINTS through the same Enable.
 */
#include "util/kxfail/kxfail.h"

#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "util/kxfmt/kxfmt.h"
#include "util/kxrand/kxrand.h"
#include "util/kxtime/kxtime.h"

namespace orvane::kxfail {
namespace detail {

enum class Action { kOff, kReturn, kSleep, kPause, kPanic, kBreak, kPrint };

// A parsed term is not changed once Enable has stored it; the running count lives in
// Entry::remaining, so evaluations can share the term and Status can return its text as given.
struct Term {
  std::string text;
  double percent = 100;  // chance of acting, in percent
  int64_t count = -1;    // actions left to take; -1 for no limit
  Action action = Action::kOff;
  Value value;           // kReturn
  int64_t sleep_ms = 0;  // kSleep
  std::string arg;       // kPanic, kPrint
};

// The points' flags mirror term != nullptr, so that a disabled point is one
// load.
struct Entry {
  explicit Entry(std::string n) : name(std::move(n)) {}

  const std::string name;
  std::mutex mu;
  std::condition_variable changed;   // every change of term, for paused threads
  std::shared_ptr<const Term> term;  // guarded by mu
  // Starts at the term's count and drops by one per action. 0 means used up, while -1 never
  // changes and so stands for no limit.
  int64_t remaining = -1;            // guarded by mu
  // Goes up with every Enable and Disable. A paused thread compares it with the number it saw on
  // entry, which shows a change even when the new term equals the old one.
  uint64_t generation = 0;           // guarded by mu
  std::vector<std::atomic<bool>*> points;  // guarded by mu: the flags of the points of this name

  // Sets every point's flag; REQUIRES: mu held.
  void Mirror() {
    for (std::atomic<bool>* p : points) p->store(term != nullptr, std::memory_order_release);
  }
};

namespace {

// Entries are added but never erased, so the pointers given out by Lookup stay valid after the
// registry's mutex is released. That mutex covers the map alone; each entry has its own.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries;  // guarded by mu
};

Registry& Reg() {
  static Registry* r = new Registry;  // never destroyed: points outlive static destruction
  return *r;
}

// Creates the entry on first use, whoever comes first: a Point, Enable, or just a Status query.
// This is why a name can be enabled before any point of that name exists.
Entry* Lookup(std::string_view name) {
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  auto it = r.entries.find(name);
  if (it == r.entries.end()) {
    it = r.entries.emplace(std::string(name), std::make_unique<Entry>(std::string(name))).first;
  }
  return it->second.get();
}

bool Draw(double percent) {
  // At 100 or more the action is certain and no random number is drawn. At 0 the strict comparison
  // below cannot hold, so the term never fires.
  if (percent >= 100) return true;
  static kxrand::Rand r = kxrand::New();
  return r.Float64() * 100 < percent;
}

kxerr::Error Bad(std::string_view term, std::string_view why) {
  return kxerr::Newf("invalid failpoint term {}: {}", kxfmt::Quote(term), why);
}

bool ParseInt(std::string_view s, int64_t& out) {
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be consumed, so "12x" is refused although from_chars would read the 12.
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

bool ParseValue(std::string_view s, Value& out) {
  if (s.empty()) {
    out = std::monostate{};
  } else if (s == "true" || s == "false") {
    out = s == "true";
  } else if (int64_t n; ParseInt(s, n)) {
    out = n;
  } else if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    std::string text;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
      if (s[i] == '\\') {
        // The character after a backslash must come before the closing quote. In "a\" the
        // backslash would take the closing quote itself, so the text is refused.
        if (i + 2 >= s.size()) return false;
        ++i;
      } else if (s[i] == '"') {
        return false;
      }
      // An escaped character is taken as it is: \" gives a quote, and \n gives the letter n, not a
      // line break.
      text.push_back(s[i]);
    }
    out = std::move(text);
  } else {
    return false;
  }
  return true;
}

kx::Result<Term> Parse(std::string_view text) {
  Term t;
  t.text = std::string(text);
  std::string_view s = text;
  const size_t paren = s.find('(');
  // Prefixes are looked for only before the first bracket, so the percent sign in print(50%)
  // belongs to the argument. Without a bracket, paren is npos and head is the whole text.
  const std::string_view head = s.substr(0, paren);

  if (const size_t pct = head.find('%'); pct != std::string_view::npos) {
    const std::string p(s.substr(0, pct));
    char* end = nullptr;
    t.percent = std::strtod(p.c_str(), &end);
    // The range test is written as a negation so that NaN, which strtod accepts as a number, fails
    // it too.
    if (p.empty() || end != p.c_str() + p.size() || !(t.percent >= 0 && t.percent <= 100)) {
      return kx::Err(Bad(text, "the probability must be a number from 0 to 100"));
    }
    s.remove_prefix(pct + 1);
  }
  // The percent prefix is already cut off here, so the order is fixed: 50%5*return(1) reads as 50
  // percent, then a count of 5. The search stops at the bracket again, which leaves the star in
  // 3*print(x*y) alone.
  if (const size_t star = s.substr(0, s.find('(')).find('*'); star != std::string_view::npos) {
    if (!ParseInt(s.substr(0, star), t.count) || t.count < 1) {
      return kx::Err(Bad(text, "the count must be a positive integer"));
    }
    s.remove_prefix(star + 1);
  }

  std::string_view name = s, arg;
  bool has_arg = false;
  if (const size_t open = s.find('('); open != std::string_view::npos) {
    if (s.back() != ')') return kx::Err(Bad(text, "missing \")\""));
    name = s.substr(0, open);
    // For sleep(10) the bracket is at 5 and the size is 9, so this takes 2 characters from 6 on:
    // "10".
    arg = s.substr(open + 1, s.size() - open - 2);
    has_arg = true;
  }
  static const std::map<std::string_view, Action> kActions = {
      {"off", Action::kOff},     {"return", Action::kReturn}, {"sleep", Action::kSleep},
      {"pause", Action::kPause}, {"panic", Action::kPanic},   {"break", Action::kBreak},
      {"print", Action::kPrint},
  };
  const auto it = kActions.find(name);
  if (it == kActions.end())
    return kx::Err(Bad(text, fmt::format("unknown action {}", kxfmt::Quote(name))));
  t.action = it->second;

  switch (t.action) {
    case Action::kReturn:
      // A bare return has an empty arg, just like return(), and both give the empty value.
      if (!ParseValue(arg, t.value)) {
        return kx::Err(Bad(text, "the value must be true, false, an integer or a quoted text"));
      }
      break;
    case Action::kSleep:
      if (!ParseInt(arg, t.sleep_ms) || t.sleep_ms < 0) {
        return kx::Err(Bad(text, "sleep takes a number of milliseconds"));
      }
      break;
    case Action::kPanic:
    case Action::kPrint:
      t.arg = std::string(arg);
      break;
    case Action::kOff:
    case Action::kPause:
    case Action::kBreak:
      if (has_arg && !arg.empty())
        return kx::Err(Bad(text, fmt::format("{} takes no argument", name)));
      break;
  }
  return t;
}

}  // namespace

std::optional<Value> EvalEnabled(Entry* e) {
  std::unique_lock lock(e->mu);
  const std::shared_ptr<const Term> t = e->term;
  // The count is checked and the draw made before the decrement below, so a miss leaves the count
  // as it was.
  if (!t || e->remaining == 0 || !Draw(t->percent)) return std::nullopt;
  if (e->remaining > 0) --e->remaining;
  switch (t->action) {
    case Action::kOff:
      return std::nullopt;
    case Action::kReturn:
      return t->value;
    case Action::kSleep:
      // The mutex is released before sleeping, so other threads can evaluate or change the point
      // meanwhile. The local shared pointer keeps the term alive if it is replaced; a replacement
      // does not cut the sleep short.
      lock.unlock();
      kxtime::Sleep(std::chrono::milliseconds(t->sleep_ms));
      return std::nullopt;
    case Action::kPause: {
      const uint64_t gen = e->generation;
      // Waiting releases the mutex, which lets Enable and Disable in. The condition guards against
      // spurious wakeups, and a thread woken by a new pause term returns instead of pausing again.
      e->changed.wait(lock, [&] { return e->generation != gen; });
      return std::nullopt;
    }
    case Action::kPanic:
      lock.unlock();
      kxerr::Raise(kxerr::Newf("failpoint panic: {}", t->arg.empty() ? e->name : t->arg));
    case Action::kBreak:
      lock.unlock();
      // By default SIGTRAP ends the process, unless a debugger or a handler takes it.
      std::raise(SIGTRAP);
      return std::nullopt;
    case Action::kPrint:
      lock.unlock();
      std::fprintf(stderr, "failpoint print: %s\n", t->arg.c_str());
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace detail

Point::Point(std::string_view name) : entry_(detail::Lookup(name)) {
  // Registering the flag and setting its first value happen under one lock. A change of the term
  // comes either before, and is seen here, or after, and reaches the flag through Mirror.
  std::lock_guard lock(entry_->mu);
  entry_->points.push_back(&active_);
  active_.store(entry_->term != nullptr, std::memory_order_release);
}

Point::~Point() {
  // Mirror writes through the stored pointers under this mutex, so the flag must be off the list
  // before its memory goes away.
  std::lock_guard lock(entry_->mu);
  std::erase(entry_->points, &active_);
}

kxerr::Error Enable(std::string_view name, std::string_view term) {
  // Parsing comes before any change to the entry, which is how a rejected term leaves the earlier
  // one working.
  auto parsed = detail::Parse(term);
  if (!parsed) return parsed.error();
  detail::Entry* e = detail::Lookup(name);
  std::lock_guard lock(e->mu);
  e->remaining = parsed->count;
  e->term = std::make_shared<const detail::Term>(std::move(*parsed));
  ++e->generation;
  e->Mirror();
  e->changed.notify_all();
  return {};
}

kxerr::Error Disable(std::string_view name) {
  detail::Entry* e = detail::Lookup(name);
  std::lock_guard lock(e->mu);
  if (!e->term) return ErrNotEnabled;
  e->term.reset();
  ++e->generation;
  e->Mirror();
  e->changed.notify_all();
  return {};
}

kx::Result<std::string> Status(std::string_view name) {
  detail::Entry* e = detail::Lookup(name);
  std::lock_guard lock(e->mu);
  if (!e->term) return kx::Err(ErrNotEnabled);
  return e->term->text;
}

namespace {

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t at = s.find(sep, start);
    // When no separator is left, at is npos and substr cuts the length at the end of the text. An
    // empty text gives one empty part, never an empty list.
    parts.push_back(s.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

[[noreturn]] void BadEntry(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  // std::exit runs the atexit handlers, so a program can still report on the points enabled before
  // the bad entry.
  std::exit(1);
}

void EnableFromEnv() {
  const char* env = std::getenv("KX_FAILPOINTS");
  if (env == nullptr || *env == '\0') return;
  for (std::string_view entry : Split(env, ';')) {
    const auto parts = Split(entry, '=');
    // Exactly one equals sign is allowed per entry, so a term containing one cannot be given this
    // way. A trailing semicolon leaves an empty last entry, which is refused here as well.
    if (parts.size() != 2) BadEntry(fmt::format("bad failpoint {}\n", kxfmt::Quote(entry)));
    const std::string name = fmt::format("{}/{}", kPackagePath, parts[0]);
    if (kxerr::Error err = Enable(name, parts[1]))
      BadEntry(fmt::format("bad failpoint {}\n", err.Text()));
  }
}

}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, EnableFromEnv);
}

}  // namespace orvane::kxfail
