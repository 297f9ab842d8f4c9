// The Virla virtual machine: runs the bytecode of one compiled script on an
// operand stack, under stack, frame and allocation limits, and reports a
// runtime error with the source positions of the failing instruction and of
// every active call. The script interface builds one machine per run.
// Thread safety: Run belongs to one thread; Abort may be called from any
// thread while Run is running.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/kxerr/kxerr.h"
#include "virla/bytecode.h"
#include "virla/callables.h"
#include "virla/errors.h"
#include "virla/object.h"
#include "virla/slot.h"
#include "virla/vm_code.h"

namespace orvane::virla {

// ErrOperandStackOverflow ends a run whose operand stack would grow past its
// StackSize slots; it carries no source positions.
inline const kxerr::Error ErrOperandStackOverflow = kxerr::New("operand stack overflow");

class VM {
 public:
  // globals: the run's global slots, shared with the caller (written in
  // place); null gives GlobalsSize empty slots of the machine's own.
  // REQUIRES: bytecode and *globals outlive the machine.
  VM(const Bytecode& bytecode, std::vector<Obj>* globals, int64_t max_allocs);
  VM(const VM&) = delete;
  VM& operator=(const VM&) = delete;

  // Run executes the main function up to its OpSuspend. It returns nothing,
  // the decorated runtime error, or ErrOperandStackOverflow. An abort ends it
  // without an error of its own; the abort flag is clear afterwards.
  [[nodiscard]] kxerr::Error Run();
  // Abort stops the run before its next instruction.
  void Abort() noexcept { aborting_.store(1, std::memory_order_relaxed); }
  // Whether the run on the calling thread has been asked to abort (false
  // outside a run). Host functions that may compute for long poll it and
  // return early: the machine then ends the run as an abort does.
  static bool RunAborting() noexcept;
  // AbortDue is RunAborting for the loop of a builtin whose work grows with
  // its input, looked at every 4096 steps; such a builtin then returns
  // ErrAborted, which the machine drops.
  static bool AbortDue(uint64_t step) noexcept { return (step & 4095) == 0 && RunAborting(); }

 private:
  struct Frame {
    CompiledFunction* fn = nullptr;
    Ref<ObjectPtr>* free_vars = nullptr;
    // The function's code, and the instruction running (a call, in a
    // calling frame).
    const VMIns* code = nullptr;
    const VMIns* pc = nullptr;
    int base_pointer = 0;
  };

  void run();
  kxerr::Error indexAssign(Obj dst, const Obj& src, std::span<Slot> selectors);
  // Lowers the allocation countdown; false (err_ set) at the limit.
  bool countAlloc();
  // Counts the stack's uncounted handles to o, a global's value about to be
  // replaced.
  void countBorrowed(const Object* o);
  bool call(int num_args, bool spread);
  bool selectorAssign(const Slot& target, int num_sel);
  bool callNative(Object* callee, int num_args);
  // The steps of run() that need none of its registers, one family each;
  // false, with err_ set, ends the run at the step. Containers: OpArray,
  // OpMap, OpError, OpImmutable, OpIndex beyond an array's own, OpSliceIndex.
  bool stepArray(int n);
  bool stepMap(int n);
  bool stepError();
  bool stepImmutable();
  bool stepIndexObject(Slot left, Slot index);
  bool stepSliceIndex();
  // Functions: OpClosure of k free variables over the template tmpl.
  bool stepClosure(int k, const Obj& tmpl);
  // Iteration: OpIteratorInit.
  bool stepIteratorInit();
  // Pushes v; false (the overflow fault set) on a full stack.
  bool push(Slot v);
  // How loopPasses left a loop: its test failed, the next pass runs as
  // plain steps, or the run was aborted.
  enum class LoopExit { kDone, kStep, kAborted };
  LoopExit loopPasses(const VMIns* head, Slot* bp);

  const std::vector<Obj>& constants_;
  // Plain numbers stay unboxed here; see Slot.
  std::array<Slot, StackSize> stack_;
  int sp_ = 0;
  std::vector<Obj>* globals_;
  std::shared_ptr<parser::SourceFileSet> file_set_;
  std::array<Frame, MaxFrames> frames_;
  int frames_index_ = 1;
  Frame* cur_frame_ = nullptr;
  // The instruction running in the current frame, where run() leaves it and
  // call() sets the next one.
  const VMIns* pc_ = nullptr;
  std::atomic<int64_t> aborting_{0};
  int64_t max_allocs_;
  int64_t allocs_ = 0;
  kxerr::Error err_;
  // Set with err_ when the failure is one of the machine's own rules, which
  // is reported without positions.
  bool fault_ = false;
  // Whether the stack may hold uncounted handles to globals' values.
  bool borrowed_globals_ = false;
  std::vector<Obj> own_globals_;
  Ref<CompiledFunction> main_;
};

// NewVM builds a machine ready to run (see VM's constructor).
std::unique_ptr<VM> NewVM(const Bytecode& bytecode, std::vector<Obj>* globals, int64_t max_allocs);

}  // namespace orvane::virla
