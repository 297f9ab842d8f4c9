// The error vocabulary of the whole system: immutable, shareable error values
// that wrap their causes, well-known errors matched with Is/As through the whole
// tree of causes, joins and mixins, programming-error faults, and the Closer
// clean-up list.
//
// Thread safety: an Error is immutable once made and may be shared freely,
// except that Mixin() appends to an existing mixin in place (see there).
// A Closer belongs to one thread at a time.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace orvane::kxerr {

class ErrorNode;

// Error is a cheap handle to an immutable error node; the empty handle is
// "no error". Copying is a reference-count increment; an empty error holds no
// allocation.
class [[nodiscard]] Error {
 public:
  Error() noexcept = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) noexcept : node_(std::move(node)) {}

  // True when this holds an error.
  explicit operator bool() const noexcept { return node_ != nullptr; }
  // The error's text; empty for no error.
  std::string_view Text() const noexcept;
  std::string String() const { return std::string(Text()); }
  // The errors this one wraps directly, in order.
  std::span<const Error> Unwrap() const noexcept;

  const ErrorNode* Node() const noexcept { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& NodePtr() const noexcept { return node_; }

  // Identity: two handles are equal when they hold the same node.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// ErrorNode is the base of every error kind. Modules that need an error type of
// their own (one found with As) derive from it.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string_view Text() const noexcept = 0;
  virtual std::span<const Error> Unwrap() const noexcept { return {}; }
  // A node may declare itself equal to a target that is not the same object.
  virtual bool Matches(const Error& /*target*/) const noexcept { return false; }
};

inline std::string_view Error::Text() const noexcept {
  return node_ ? node_->Text() : std::string_view();
}
inline std::span<const Error> Error::Unwrap() const noexcept {
  return node_ ? node_->Unwrap() : std::span<const Error>();
}

// Is reports whether err or any error of its tree (depth first, each node
// before its wrapped errors) is target or declares itself equal to it.
// Is(err, Error()) is true only for an empty err.
bool Is(const Error& err, const Error& target) noexcept;

// As returns the first node of kind T in err's tree, or nullptr. The pointer
// lives as long as err.
template <class T>
const T* As(const Error& err) noexcept {
  if (!err) return nullptr;
  if (auto* t = dynamic_cast<const T*>(err.Node())) return t;
  for (const Error& w : err.Unwrap()) {
    if (auto* t = As<T>(w)) return t;
  }
  return nullptr;
}
template <class T>
bool As(const Error& err, const T*& target) noexcept {
  const T* found = As<T>(err);
  if (found) target = found;
  return found != nullptr;
}

// New makes a plain error.
Error New(std::string message);

namespace detail {
Error MakeWrapped(std::string text, std::vector<Error> wrapped);
std::string Prefix(std::string_view message, std::string_view cause);

template <class T>
void Collect(std::vector<Error>& out, const T& arg) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (arg) out.push_back(arg);
  }
}
}  // namespace detail

}  // namespace orvane::kxerr

// An Error formats as its text ("<nil>" for no error). Passed to Newf, Wrapf
// and their kin, an Error argument is also wrapped by the new error, the way a
// "%w" operand is; pass err.Text() to print a cause without wrapping it.
template <>
struct fmt::formatter<orvane::kxerr::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const orvane::kxerr::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? e.Text() : std::string_view("<nil>"),
                                                    ctx);
  }
};

namespace orvane::kxerr {

// Newf formats the message once; every Error argument is wrapped, in order.
template <class... Args>
Error Newf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> wrapped;
  (detail::Collect(wrapped, args), ...);
  return detail::MakeWrapped(fmt::format(format, std::forward<Args>(args)...), std::move(wrapped));
}

// Wrap: nil for nil; otherwise "message: cause", wrapping err.
Error Wrap(const Error& err, std::string_view message);

// Wrapf: nil for nil (the format is not evaluated); otherwise the formatted
// message, ": " and the cause. Error arguments are wrapped before err.
template <class... Args>
Error Wrapf(const Error& err, fmt::format_string<Args...> format, Args&&... args) {
  if (!err) return {};
  std::vector<Error> wrapped;
  (detail::Collect(wrapped, args), ...);
  wrapped.push_back(err);
  return detail::MakeWrapped(detail::Prefix(fmt::format(format, std::forward<Args>(args)...),
                                            err.Text()),
                             std::move(wrapped));
}

// WrapRef replaces *ref by Wrap(*ref, message) when ref holds an error; a null
// ref or an empty error is left alone.
void WrapRef(Error* ref, std::string_view message);
template <class... Args>
void WrapReff(Error* ref, fmt::format_string<Args...> format, Args&&... args) {
  if (ref && *ref) *ref = Wrapf(*ref, format, std::forward<Args>(args)...);
}

// RWrap puts the cause first: "cause: message". Nil for nil.
Error RWrap(const Error& err, std::string_view message);
template <class... Args>
Error RWrapf(const Error& err, fmt::format_string<Args...> format, Args&&... args) {
  if (!err) return {};
  std::vector<Error> wrapped{err};
  (detail::Collect(wrapped, args), ...);
  return detail::MakeWrapped(detail::Prefix(err.Text(), fmt::format(format, std::forward<Args>(args)...)),
                             std::move(wrapped));
}

// WrapE: when either is nil, mainErr itself; otherwise "add: main", wrapping
// addErr and then mainErr.
Error WrapE(const Error& mainErr, const Error& addErr);

// WithMessage: an error that reads as message only and wraps err (nothing
// when err is nil; the result is an error either way).
Error WithMessage(const Error& err, std::string message);
template <class... Args>
Error WithMessagef(const Error& err, fmt::format_string<Args...> format, Args&&... args) {
  return WithMessage(err, fmt::format(format, std::forward<Args>(args)...));
}

// Mixin returns an error that reads like mainErr and also matches each hidden
// error. Nil entries are dropped; with none left, mainErr itself is returned.
// When mainErr is itself a mixin, the hidden errors are appended to it in
// place and it is returned: every holder sees the new tags.
// REQUIRES: no other thread reads a mixin mainErr during the call.
Error MixinList(const Error& mainErr, std::span<const Error> hidden);
template <class... E>
Error Mixin(const Error& mainErr, const E&... hidden) {
  const Error list[] = {Error(), hidden...};
  return MixinList(mainErr, std::span<const Error>(list).subspan(1));
}

// Join: nil when every error is nil; otherwise the non-nil errors, their texts
// separated by line feeds.
Error JoinList(std::span<const Error> errs);
template <class... E>
Error Join(const E&... errs) {
  const Error list[] = {Error(), errs...};
  return JoinList(std::span<const Error>(list).subspan(1));
}

// Fault is a programming error: the thread that raises one does not go on,
// and the process stops with its text unless a boundary catches it.
class Fault : public std::exception {
 public:
  explicit Fault(Error err) : err_(std::move(err)) {}
  const char* what() const noexcept override;
  const Error& error() const noexcept { return err_; }

 private:
  Error err_;
  mutable std::string text_;
};

[[noreturn]] void Raise(Error err);

// Must raises a fault "message: cause" for a non-nil err.
void Must(const Error& err, std::string_view message);
template <class... Args>
void Mustf(const Error& err, fmt::format_string<Args...> format, Args&&... args) {
  if (err) Raise(Wrapf(err, format, std::forward<Args>(args)...));
}

// Assert raises a fault "assertion error: msg" when cond is false.
void Assert(bool cond, std::string_view msg);
template <class... Args>
void Assertf(bool cond, fmt::format_string<Args...> format, Args&&... args) {
  if (cond) return;
  std::vector<Error> wrapped;
  (detail::Collect(wrapped, args), ...);
  Raise(detail::MakeWrapped("assertion error: " + fmt::format(format, std::forward<Args>(args)...),
                            std::move(wrapped)));
}

// Closer is an ordered list of named clean-up steps, run backwards.
class Closer {
 public:
  using CloseFunc = std::function<Error()>;

  void Add(std::string name, CloseFunc fn);
  // Runs every step from the last added to the first; a failing step is
  // recorded as "<name> failed: cause" and the walk goes on. Returns the join of
  // the failures in the order they happened. The list is kept.
  Error Close();
  // When *ref holds an error, runs Close and, if it failed, replaces *ref by
  // "multi-step cleanup failed\nMain error:\n<err>\nCleanup errors:\n<close>",
  // which wraps both.
  void OnError(Error* ref);

 private:
  struct Item {
    std::string name;
    CloseFunc fn;
  };
  std::vector<Item> to_close_;
};

}  // namespace orvane::kxerr

namespace orvane::kx {

// Result of an operation that returns a value or fails.
template <class T>
using Result = tl::expected<T, kxerr::Error>;

inline tl::unexpected<kxerr::Error> Err(kxerr::Error e) { return tl::unexpected<kxerr::Error>(std::move(e)); }

}  // namespace orvane::kx

namespace orvane::kxerr {

// MustV returns the value of r, or raises a fault carrying its error unchanged.
template <class T>
T MustV(kx::Result<T> r) {
  if (!r) Raise(std::move(r.error()));
  return std::move(*r);
}
template <class T>
T MustV(T value, const Error& err) {
  if (err) Raise(err);
  return value;
}

}  // namespace orvane::kxerr
