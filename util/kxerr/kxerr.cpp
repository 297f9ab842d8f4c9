#include "util/kxerr/kxerr.h"

namespace orvane::kxerr {
namespace {

class PlainNode final : public ErrorNode {
 public:
  explicit PlainNode(std::string text) : text_(std::move(text)) {}
  std::string_view Text() const noexcept override { return text_; }

 private:
  std::string text_;
};

// Formatted, wrapped, joined and withMessage errors: a text and the errors
// wrapped, in order.
class WrapNode final : public ErrorNode {
 public:
  WrapNode(std::string text, std::vector<Error> wrapped)
      : text_(std::move(text)), wrapped_(std::move(wrapped)) {}
  std::string_view Text() const noexcept override { return text_; }
  std::span<const Error> Unwrap() const noexcept override { return wrapped_; }

 private:
  std::string text_;
  std::vector<Error> wrapped_;
};

class MixinNode final : public ErrorNode {
 public:
  MixinNode(Error main, std::vector<Error> all) : main_(std::move(main)), all_(std::move(all)) {}
  std::string_view Text() const noexcept override { return main_.Text(); }
  std::span<const Error> Unwrap() const noexcept override { return all_; }
  void Append(std::span<const Error> more) const { all_.insert(all_.end(), more.begin(), more.end()); }

 private:
  Error main_;
  // Appended to by Mixin in place; not synchronised (see the header).
  mutable std::vector<Error> all_;
};

bool IsImpl(const Error& err, const Error& target) noexcept {
  if (err == target) return true;
  if (err.Node()->Matches(target)) return true;
  for (const Error& w : err.Unwrap()) {
    if (w && IsImpl(w, target)) return true;
  }
  return false;
}

}  // namespace

bool Is(const Error& err, const Error& target) noexcept {
  if (!err || !target) return err == target;
  return IsImpl(err, target);
}

Error New(std::string message) { return Error(std::make_shared<PlainNode>(std::move(message))); }

namespace detail {
Error MakeWrapped(std::string text, std::vector<Error> wrapped) {
  if (wrapped.empty()) return New(std::move(text));
  return Error(std::make_shared<WrapNode>(std::move(text), std::move(wrapped)));
}
std::string Prefix(std::string_view message, std::string_view cause) {
  std::string s;
  s.reserve(message.size() + 2 + cause.size());
  s.append(message).append(": ").append(cause);
  return s;
}
}  // namespace detail

Error Wrap(const Error& err, std::string_view message) {
  if (!err) return {};
  return detail::MakeWrapped(detail::Prefix(message, err.Text()), {err});
}

void WrapRef(Error* ref, std::string_view message) {
  if (ref && *ref) *ref = Wrap(*ref, message);
}

Error RWrap(const Error& err, std::string_view message) {
  if (!err) return {};
  return detail::MakeWrapped(detail::Prefix(err.Text(), message), {err});
}

Error WrapE(const Error& mainErr, const Error& addErr) {
  if (!mainErr || !addErr) return mainErr;
  return detail::MakeWrapped(detail::Prefix(addErr.Text(), mainErr.Text()), {addErr, mainErr});
}

Error WithMessage(const Error& err, std::string message) {
  std::vector<Error> wrapped;
  if (err) wrapped.push_back(err);
  return Error(std::make_shared<WrapNode>(std::move(message), std::move(wrapped)));
}

Error MixinList(const Error& mainErr, std::span<const Error> hidden) {
  if (!mainErr) return {};
  std::vector<Error> kept;
  for (const Error& h : hidden) {
    if (h) kept.push_back(h);
  }
  if (kept.empty()) return mainErr;
  if (auto* m = dynamic_cast<const MixinNode*>(mainErr.Node())) {
    m->Append(kept);
    return mainErr;
  }
  kept.insert(kept.begin(), mainErr);
  return Error(std::make_shared<MixinNode>(mainErr, std::move(kept)));
}

Error JoinList(std::span<const Error> errs) {
  std::vector<Error> kept;
  std::string text;
  for (const Error& e : errs) {
    if (!e) continue;
    if (!kept.empty()) text.push_back('\n');
    text.append(e.Text());
    kept.push_back(e);
  }
  if (kept.empty()) return {};
  return Error(std::make_shared<WrapNode>(std::move(text), std::move(kept)));
}

const char* Fault::what() const noexcept {
  if (text_.empty()) {
    try {
      text_ = err_.String();
    } catch (...) {
      return "fault";
    }
  }
  return text_.c_str();
}

void Raise(Error err) { throw Fault(std::move(err)); }

void Must(const Error& err, std::string_view message) {
  if (err) Raise(Wrap(err, message));
}

void Assert(bool cond, std::string_view msg) {
  if (!cond) Raise(New("assertion error: " + std::string(msg)));
}

void Closer::Add(std::string name, CloseFunc fn) {
  to_close_.push_back(Item{std::move(name), std::move(fn)});
}

Error Closer::Close() {
  std::vector<Error> failures;
  for (auto it = to_close_.rbegin(); it != to_close_.rend(); ++it) {
    if (Error e = it->fn()) failures.push_back(Wrapf(e, "{} failed", it->name));
  }
  return JoinList(failures);
}

void Closer::OnError(Error* ref) {
  if (!ref || !*ref) return;
  if (Error closeErr = Close()) {
    *ref = Newf("multi-step cleanup failed\nMain error:\n{}\nCleanup errors:\n{}", *ref, closeErr);
  }
}

}  // namespace orvane::kxerr
