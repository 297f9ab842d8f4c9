// How the runtime modules bind their functions to a runtime. Internal to
// this package.
#pragma once

#include <memory>
#include <span>

#include "controllers/workflow/lang/runtime.h"
#include "util/kxerr/kxerr.h"
#include "virla/callables.h"
#include "virla/object.h"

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

}  // namespace orvane::workflow::lang
