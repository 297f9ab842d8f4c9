// Building, walking and listing instruction streams (the opcode tables are in
// virla/parser/opcodes.h). Used by the compiler, its optimiser and the
// bytecode printers. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "virla/parser/opcodes.h"

namespace orvane::virla {

using parser::Opcode;

// MakeInstruction encodes op and its operands (big-endian, each in its
// width; missing operands are zero). An operand is cut to its width: the
// compiler refuses programs whose operands do not fit before it gets here.
// REQUIRES (else a kxerr::Fault): op < 42 and no more operands than widths.
std::string MakeInstruction(Opcode op, std::span<const int64_t> operands);
inline std::string MakeInstruction(Opcode op, std::initializer_list<int64_t> operands = {}) {
  return MakeInstruction(op, std::span<const int64_t>(operands.begin(), operands.size()));
}

// InstructionVisitor gets an instruction's position, opcode and operands and
// says whether the walk goes on.
using InstructionVisitor = std::function<bool(int pos, Opcode op, std::span<const int64_t> operands)>;

// iterateInstructions walks stream from position 0 until its end or until
// the visitor returns false. A truncated stream or a byte above 41 where an
// opcode belongs is a kxerr::Fault.
void iterateInstructions(std::string_view stream, const InstructionVisitor& visit);

// FormatInstructions lists stream one line per instruction: "%04d %-7s"
// and " %-5d" per operand, positions counted from offset.
std::vector<std::string> FormatInstructions(std::string_view stream, int offset);

}  // namespace orvane::virla
