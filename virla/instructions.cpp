#include "virla/instructions.h"

#include <fmt/format.h>

#include "util/kxerr/kxerr.h"

namespace orvane::virla {

std::string MakeInstruction(Opcode op, std::span<const int64_t> operands) {
  std::string out;
  AppendInstruction(out, op, operands);
  return out;
}

void AppendInstruction(std::string& stream, Opcode op, std::span<const int64_t> operands) {
  // Checked before the assertions are called, as in DecodeInstruction.
  if (op >= parser::kNumOpcodes) [[unlikely]] {
    kxerr::Assertf(false, "invalid opcode {}", op);
  }
  const auto& widths = parser::OpcodeOperands[op];
  if (operands.size() > widths.size()) [[unlikely]] {
    kxerr::Assertf(false, "too many operands for opcode {}", op);
  }
  // Put together here and appended at once: a push per byte was most of
  // the cost of emitting an instruction.
  char bytes[1 + 2 * 8];
  size_t n = 0;
  bytes[n++] = static_cast<char>(op);
  for (size_t i = 0; i < widths.size(); ++i) {
    const int w = widths[i];
    if (n + static_cast<size_t>(w) > sizeof bytes) [[unlikely]] {
      kxerr::Assertf(false, "opcode {} is too wide", op);
    }
    const auto v = i < operands.size() ? static_cast<uint64_t>(operands[i]) : 0;
    for (int b = 0; b < w; ++b) bytes[n++] = static_cast<char>(v >> (8 * (w - 1 - b)));
  }
  stream.append(bytes, n);
}

namespace detail {

size_t DecodeInstruction(std::string_view stream, size_t pos, int64_t* operands) {
  // Decoded in place: the compiler walks every function's stream several
  // times, and a vector of operands per instruction was most of that cost.
  // The checks are tested before the assertions are called: a call with
  // its arguments per check was most of a decode.
  const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
  const Opcode op = bytes[pos];
  if (op >= parser::kNumOpcodes) [[unlikely]] {
    kxerr::Assertf(false, "invalid opcode {} at {}", op, pos);
  }
  const auto& widths = parser::OpcodeOperands[op];
  if (widths.size() > 2) [[unlikely]] {
    kxerr::Assertf(false, "opcode {} has too many operands", op);
  }
  size_t offset = pos + 1;
  for (size_t k = 0; k < widths.size(); ++k) {
    const auto width = static_cast<size_t>(widths[k]);
    if (offset + width > stream.size()) [[unlikely]] {
      kxerr::Assertf(false, "instruction cut short at operand byte {}", offset - pos - 1);
    }
    uint64_t v = 0;
    for (size_t b = 0; b < width; ++b) v = (v << 8) | bytes[offset + b];
    operands[k] = static_cast<int64_t>(v);
    offset += width;
  }
  return offset;
}

}  // namespace detail

std::vector<std::string> FormatInstructions(std::string_view stream, int offset) {
  std::vector<std::string> lines;
  iterateInstructions(stream, [&](int pos, Opcode op, std::span<const int64_t> operands) {
    std::string line = fmt::format("{:04d} {:<7}", offset + pos, parser::OpcodeNames[op]);
    for (int64_t v : operands) line += fmt::format(" {:<5d}", v);
    lines.push_back(std::move(line));
    return true;
  });
  return lines;
}

}  // namespace orvane::virla
