#include "virla/instructions.h"

#include <fmt/format.h>

#include "util/kxerr/kxerr.h"

namespace orvane::virla {

std::string MakeInstruction(Opcode op, std::span<const int64_t> operands) {
  kxerr::Assertf(op < parser::kNumOpcodes, "invalid opcode {}", op);
  const auto& widths = parser::OpcodeOperands[op];
  kxerr::Assertf(operands.size() <= widths.size(), "too many operands for opcode {}", op);
  size_t len = 1;
  for (int w : widths) len += w;
  std::string out(len, '\0');
  out[0] = static_cast<char>(op);
  size_t offset = 1;
  for (size_t i = 0; i < widths.size(); ++i) {
    const int w = widths[i];
    if (i < operands.size()) {
      const auto v = static_cast<uint64_t>(operands[i]);
      for (int b = 0; b < w; ++b) out[offset + b] = static_cast<char>(v >> (8 * (w - 1 - b)));
    }
    offset += w;
  }
  return out;
}

void iterateInstructions(std::string_view stream, const InstructionVisitor& visit) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
  size_t i = 0;
  // Decoded in place: the compiler walks every function's stream several
  // times, and a vector of operands per instruction was most of that cost.
  int64_t operands[2];
  while (i < stream.size()) {
    const Opcode op = bytes[i];
    kxerr::Assertf(op < parser::kNumOpcodes, "invalid opcode {} at {}", op, i);
    const auto& widths = parser::OpcodeOperands[op];
    kxerr::Assertf(widths.size() <= std::size(operands), "opcode {} has too many operands", op);
    size_t offset = i + 1;
    for (size_t k = 0; k < widths.size(); ++k) {
      const auto width = static_cast<size_t>(widths[k]);
      kxerr::Assertf(offset + width <= stream.size(), "instruction cut short at operand byte {}",
                     offset - i - 1);
      uint64_t v = 0;
      for (size_t b = 0; b < width; ++b) v = (v << 8) | bytes[offset + b];
      operands[k] = static_cast<int64_t>(v);
      offset += width;
    }
    if (!visit(static_cast<int>(i), op, std::span<const int64_t>(operands, widths.size()))) return;
    i = offset;
  }
}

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
