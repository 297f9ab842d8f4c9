#include "virla/parser/opcodes.h"

#include "util/kxerr/kxerr.h"

namespace orvane::virla::parser {

const std::array<std::string_view, kNumOpcodes> OpcodeNames = {
    "CONST",  "NEG",   "POP",   "TRUE",  "FALSE",   "EQL",   "NEQ",    "NEG",     "NOT",
    "JMPF",   "ANDJMP", "ORJMP", "JMP",  "NULL",    "ARR",   "MAP",    "ERROR",   "IMMUT",
    "INDEX",  "SLICE", "CALL",  "RET",   "GETG",    "SETG",  "SETSG",  "GETL",    "SETL",
    "DEFL",   "SETSL", "GETFP", "GETF",  "SETF",    "GETLP", "SETSF",  "BUILTIN", "CLOSURE",
    "ITER",   "ITNXT", "ITKEY", "ITVAL", "BINARYOP", "SUSPEND",
};

const std::array<std::vector<int>, kNumOpcodes> OpcodeOperands = {{
    {2},     // OpConstant
    {},      // OpBComplement
    {},      // OpPop
    {},      // OpTrue
    {},      // OpFalse
    {},      // OpEqual
    {},      // OpNotEqual
    {},      // OpMinus
    {},      // OpLNot
    {4},     // OpJumpFalsy
    {4},     // OpAndJump
    {4},     // OpOrJump
    {4},     // OpJump
    {},      // OpNull
    {2},     // OpArray
    {2},     // OpMap
    {},      // OpError
    {},      // OpImmutable
    {},      // OpIndex
    {},      // OpSliceIndex
    {1, 1},  // OpCall
    {1},     // OpReturn
    {2},     // OpGetGlobal
    {2},     // OpSetGlobal
    {2, 1},  // OpSetSelGlobal
    {1},     // OpGetLocal
    {1},     // OpSetLocal
    {1},     // OpDefineLocal
    {1, 1},  // OpSetSelLocal
    {1},     // OpGetFreePtr
    {1},     // OpGetFree
    {1},     // OpSetFree
    {1},     // OpGetLocalPtr
    {1, 1},  // OpSetSelFree
    {1},     // OpGetBuiltin
    {2, 1},  // OpClosure
    {},      // OpIteratorInit
    {},      // OpIteratorNext
    {},      // OpIteratorKey
    {},      // OpIteratorValue
    {1},     // OpBinaryOp
    {},      // OpSuspend
}};

std::pair<std::vector<int64_t>, int> ReadOperands(std::span<const int> widths,
                                                  std::span<const uint8_t> bytes) {
  std::vector<int64_t> operands;
  operands.reserve(widths.size());
  size_t offset = 0;
  for (int width : widths) {
    kxerr::Assertf(offset + width <= bytes.size(), "instruction cut short at operand byte {}",
                   offset);
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | bytes[offset + i];
    operands.push_back(static_cast<int64_t>(v));
    offset += width;
  }
  return {std::move(operands), static_cast<int>(offset)};
}

}  // namespace orvane::virla::parser
