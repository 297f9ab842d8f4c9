// VMCode: the virtual machine's own form of a compiled function's stream,
// one entry per instruction with its operands decoded and its jumps resolved
// to entries. At the head of some short runs of instructions the entry holds
// a fused step that does the whole run at once where the values allow it,
// and the head alone, as written, where they do not; the run's other
// entries stay as they are, so a jump into the run or a fallback lands on
// plain instructions.
// Made on a function's first call and kept by the function; copies and
// closures of the function share it. It never changes once made, so runs on
// several threads read it at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace orvane::virla {

struct VMIns {
  uint8_t op = 0;      // an opcode, or one of the machine's fused steps
  uint8_t a = 0;       // the first one-byte operand
  uint16_t b = 0;      // a two-byte operand, or the second one-byte operand
  uint8_t c = 0;       // fused steps: the local the result is stored into
  uint8_t d = 0;       // fused steps: the operator token
  int32_t target = 0;  // a jump's entry; a call's 1 when its result is returned at once
  int32_t end = 0;     // the stream offset just past the instruction's operands
};

struct VMCode {
  std::atomic<int32_t> refs{1};
  std::vector<VMIns> ins;
};

inline void HoldVMCode(VMCode* c) noexcept {
  if (c) c->refs.fetch_add(1, std::memory_order_relaxed);
}
inline void DropVMCode(VMCode* c) noexcept {
  if (c && c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete c;
}

}  // namespace orvane::virla
