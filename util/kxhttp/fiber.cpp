#include "util/kxhttp/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define KXHTTP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KXHTTP_ASAN 1
#endif
#endif

#ifdef KXHTTP_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

// Context switches are glibc's swapcontext: one signal-mask call a switch,
// which costs nothing beside the piece of a body, up to half a MiB, that each
// switch waits for. The address sanitizer is told of every switch, or it takes the
// other stack for an overflow of this one.

namespace orvane::kxhttp {
namespace {

thread_local Fiber* current = nullptr;

void StartSwitch([[maybe_unused]] void** fake, [[maybe_unused]] const void* bottom,
                 [[maybe_unused]] size_t size) {
#ifdef KXHTTP_ASAN
  __sanitizer_start_switch_fiber(fake, bottom, size);
#endif
}

void FinishSwitch([[maybe_unused]] void* fake, [[maybe_unused]] const void** bottom,
                  [[maybe_unused]] size_t* size) {
#ifdef KXHTTP_ASAN
  __sanitizer_finish_switch_fiber(fake, bottom, size);
#endif
}

}  // namespace

Fiber::Fiber(std::function<void()> fn, size_t stackSize) : fn_(std::move(fn)) {
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  usable_ = (stackSize + page - 1) / page * page;
  mapped_ = usable_ + page;
  // Reserved, not committed: a waiting handler holds only the pages its
  // frames touched. The lowest page stays unmapped to stop an overflow.
  stack_ = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (stack_ == MAP_FAILED) throw std::bad_alloc();
  if (::mprotect(stack_, page, PROT_NONE) != 0) {
    ::munmap(stack_, mapped_);
    throw std::bad_alloc();
  }
  if (::getcontext(&self_) != 0) {
    ::munmap(stack_, mapped_);
    throw std::bad_alloc();
  }
  self_.uc_stack.ss_sp = static_cast<char*>(stack_) + page;
  self_.uc_stack.ss_size = usable_;
  self_.uc_link = nullptr;
  const auto p = reinterpret_cast<uintptr_t>(this);
  makecontext(&self_, reinterpret_cast<void (*)()>(&Fiber::Entry), 2,
              static_cast<unsigned>(p & 0xffffffffu), static_cast<unsigned>(p >> 32));
}

Fiber::~Fiber() {
  // Its frames would have to be unwound from here to be undone; a fiber is
  // only dropped unfinished with its server, so the stack is left.
  if (ended_) ::munmap(stack_, mapped_);
}

Fiber* Fiber::Current() { return current; }

void Fiber::Entry(unsigned lo, unsigned hi) {
  auto* f = reinterpret_cast<Fiber*>(static_cast<uintptr_t>(lo) | static_cast<uintptr_t>(hi) << 32);
  FinishSwitch(nullptr, &f->caller_stack_, &f->caller_stack_size_);
  f->fn_();
  f->fn_ = nullptr;
  f->ended_ = true;
  // Gone for good: the sanitizer may drop what it kept of this stack.
  StartSwitch(nullptr, f->caller_stack_, f->caller_stack_size_);
  ::setcontext(&f->caller_);
}

bool Fiber::Resume() {
  Fiber* outer = current;
  current = this;
  SwitchIn();
  current = outer;
  // Once the action runs, the fiber may already be running again elsewhere,
  // or ended and gone: nothing of it is read after.
  const bool ended = ended_;
  auto then = std::move(then_);
  then_ = nullptr;
  if (then) then();
  return ended;
}

void Fiber::Suspend(std::function<void()> then) {
  then_ = std::move(then);
  SwitchOut();
}

void Fiber::SwitchIn() {
  void* fake = nullptr;
  StartSwitch(&fake, self_.uc_stack.ss_sp, usable_);
  ::swapcontext(&caller_, &self_);
  FinishSwitch(fake, nullptr, nullptr);
}

void Fiber::SwitchOut() {
  StartSwitch(&fake_stack_, caller_stack_, caller_stack_size_);
  ::swapcontext(&self_, &caller_);
  FinishSwitch(fake_stack_, &caller_stack_, &caller_stack_size_);
}

}  // namespace orvane::kxhttp
