// Fault-injection points: named places in the code that test runs can make
// fail, switched on at run time by name with a term. A term is an optional
// probability prefix ("25%"), an optional count prefix ("3*") and an action:
//   off            the point does nothing
//   return(value)  Eval gives the value: a bool, an integer, a "quoted"
//                  text, or nothing for return()
//   sleep(ms)      the evaluating thread waits ms milliseconds
//   pause          the evaluating thread waits until the point is changed
//   panic          the evaluating thread raises a fault
//   break          the process gets a breakpoint trap
//   print(text)    the text is written to standard error
// A count prefix limits how often the action happens; after that the point
// does nothing. A probability miss does not use up the count.
//
// Thread safety: every function may be called from any thread. A disabled
// point costs one atomic load.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/kxerr/kxerr.h"

namespace orvane::kxfail {

// The value a return term hands to its point.
using Value = std::variant<std::monostate, bool, int64_t, std::string>;

// Disable or Status of a point that has no term.
inline const kxerr::Error ErrNotEnabled = kxerr::New("failpoint is not enabled");

// Points switched on from KX_FAILPOINTS are named under this path: the entry
// "name=term" enables the point kPackagePath + "/" + name.
inline constexpr std::string_view kPackagePath = "util/kxfail";

namespace detail {
// The shared state of the points of one name.
struct Entry;
std::optional<Value> EvalEnabled(Entry* e);
}  // namespace detail

// A point in the code. Points of the same name share one state; a point may
// be declared before or after its name is enabled. A point stays where it
// was made: its state knows it.
class Point {
 public:
  explicit Point(std::string_view name);
  ~Point();
  Point(const Point&) = delete;
  Point& operator=(const Point&) = delete;

  // Nothing while the point is disabled or its term does not fire; the value
  // of a firing return term; nothing after the other actions have acted.
  std::optional<Value> Eval() const {
    if (!active_.load(std::memory_order_acquire)) return std::nullopt;
    return detail::EvalEnabled(entry_);
  }

 private:
  // Whether the name has a term, kept in the point itself by every change
  // of the term, so that a disabled point is one load of its own memory and
  // not a load through the shared state.
  std::atomic<bool> active_{false};
  detail::Entry* entry_;  // lives as long as the process
};

// Sets the term of the named point (replacing any earlier one and waking
// evaluations paused on it). A term that does not parse is an error naming
// it, and the point is left as it was.
kxerr::Error Enable(std::string_view name, std::string_view term);

// Removes the term; paused evaluations go on. ErrNotEnabled without one.
kxerr::Error Disable(std::string_view name);

// The term as it was given; ErrNotEnabled without one.
kx::Result<std::string> Status(std::string_view name);

// Enables the points listed in KX_FAILPOINTS ("name=term;name=term"), in
// order. The first bad entry prints "bad failpoint ..." on standard output
// and ends the process with status 1, after the earlier ones were enabled.
// Runs once; the program calls it first thing in main.
void Init();

}  // namespace orvane::kxfail
