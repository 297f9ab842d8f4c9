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

// AppendInstruction is MakeInstruction onto the end of stream.
void AppendInstruction(std::string& stream, Opcode op, std::span<const int64_t> operands);

// InstructionVisitor gets an instruction's position, opcode and operands and
// says whether the walk goes on.
using InstructionVisitor =
    std::function<bool(int pos, Opcode op, std::span<const int64_t> operands)>;

namespace detail {
// Decodes the operands of the instruction at pos into operands (room for
// two) and returns the position after it; faults as iterateInstructions.
size_t DecodeInstruction(std::string_view stream, size_t pos, int64_t* operands);
}  // namespace detail

// iterateInstructions walks stream from position 0 until its end or until
// visit (a callable like InstructionVisitor) returns false. A truncated
// stream or a byte above 41 where an opcode belongs is a kxerr::Fault. A
// template so the compiler's walks call their visitor directly.
template <class Visit>
void iterateInstructions(std::string_view stream, Visit&& visit) {
  int64_t operands[2];
  for (size_t i = 0; i < stream.size();) {
    const size_t next = detail::DecodeInstruction(stream, i, operands);
    const auto op = static_cast<Opcode>(stream[i]);
    const std::span<const int64_t> read(operands, parser::OpcodeOperands[op].size());
    if (!visit(static_cast<int>(i), op, read)) return;
    i = next;
  }
}

// FormatInstructions lists stream one line per instruction: "%04d %-7s"
// and " %-5d" per operand, positions counted from offset.
std::vector<std::string> FormatInstructions(std::string_view stream, int offset);

}  // namespace orvane::virla
