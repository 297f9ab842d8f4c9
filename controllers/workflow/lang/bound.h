// How the runtime modules bind their functions to a runtime. Internal to
// this package.
#pragma once

#include <memory>
#include <span>

#include "controllers/workflow/lang/runtime.h"
#include "util/kxerr/kxerr.h"
#include "virla/callables.h"
#include "virla/object.h"
#include "virla/script.h"

namespace orvane::workflow::lang {

// Module functions hold the runtime weakly: a script may keep one in the
// runtime's own contexts, and a strong hold would then keep the runtime alive
// forever.
template <class F>
virla::NativeFunction Bound(const std::shared_ptr<RuntimeV1>& rt, F f) {
  std::weak_ptr<RuntimeV1> weak = rt;
  return [weak, f](std::span<const virla::Obj> args) -> virla::ObjResult {
    auto self = weak.lock();
    kxerr::Assert(self != nullptr, "template runtime used after its evaluation ended");
    return f(*self, args);
  };
}

// The runtime bound to the program that runs on this thread: the modules
// every runtime shares hold none of their own.
inline RuntimeV1& RunningRuntime() {
  auto* rt = static_cast<RuntimeV1*>(virla::RunningHost());
  kxerr::Assert(rt != nullptr, "template module function called outside a template run");
  return *rt;
}

// Binder makes a module's functions: bound to one runtime (the runtime's own
// fresh modules), or acting on the running one (the shared modules).
class Binder {
 public:
  static Binder To(const std::shared_ptr<RuntimeV1>& rt) { return Binder(rt); }
  static Binder ToRunning() { return Binder(nullptr); }

  template <class F>
  virla::NativeFunction operator()(F f) const {
    if (rt_) return Bound(rt_, std::move(f));
    return [f](std::span<const virla::Obj> args) -> virla::ObjResult {
      return f(RunningRuntime(), args);
    };
  }

 private:
  explicit Binder(std::shared_ptr<RuntimeV1> rt) : rt_(std::move(rt)) {}
  std::shared_ptr<RuntimeV1> rt_;
};

}  // namespace orvane::workflow::lang
