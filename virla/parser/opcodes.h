// The instruction set of compiled Virla: opcode numbers, their listing names
// and operand widths, and the operand decoder. The numbers and widths are the
// compiled form itself (the compiler writes them, the bytecode rewrites them,
// the virtual machine reads them), so they must never change. Pure data and
// pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::virla::parser {

using Opcode = uint8_t;

inline constexpr Opcode OpConstant = 0;
inline constexpr Opcode OpBComplement = 1;
inline constexpr Opcode OpPop = 2;
inline constexpr Opcode OpTrue = 3;
inline constexpr Opcode OpFalse = 4;
inline constexpr Opcode OpEqual = 5;
inline constexpr Opcode OpNotEqual = 6;
inline constexpr Opcode OpMinus = 7;
inline constexpr Opcode OpLNot = 8;
inline constexpr Opcode OpJumpFalsy = 9;
inline constexpr Opcode OpAndJump = 10;
inline constexpr Opcode OpOrJump = 11;
inline constexpr Opcode OpJump = 12;
inline constexpr Opcode OpNull = 13;
inline constexpr Opcode OpArray = 14;
inline constexpr Opcode OpMap = 15;
inline constexpr Opcode OpError = 16;
inline constexpr Opcode OpImmutable = 17;
inline constexpr Opcode OpIndex = 18;
inline constexpr Opcode OpSliceIndex = 19;
inline constexpr Opcode OpCall = 20;
inline constexpr Opcode OpReturn = 21;
inline constexpr Opcode OpGetGlobal = 22;
inline constexpr Opcode OpSetGlobal = 23;
inline constexpr Opcode OpSetSelGlobal = 24;
inline constexpr Opcode OpGetLocal = 25;
inline constexpr Opcode OpSetLocal = 26;
inline constexpr Opcode OpDefineLocal = 27;
inline constexpr Opcode OpSetSelLocal = 28;
inline constexpr Opcode OpGetFreePtr = 29;
inline constexpr Opcode OpGetFree = 30;
inline constexpr Opcode OpSetFree = 31;
inline constexpr Opcode OpGetLocalPtr = 32;
inline constexpr Opcode OpSetSelFree = 33;
inline constexpr Opcode OpGetBuiltin = 34;
inline constexpr Opcode OpClosure = 35;
inline constexpr Opcode OpIteratorInit = 36;
inline constexpr Opcode OpIteratorNext = 37;
inline constexpr Opcode OpIteratorKey = 38;
inline constexpr Opcode OpIteratorValue = 39;
inline constexpr Opcode OpBinaryOp = 40;
inline constexpr Opcode OpSuspend = 41;

inline constexpr int kNumOpcodes = 42;

// The mnemonic of each opcode in instruction listings. 1 and 7 share "NEG".
extern const std::array<std::string_view, kNumOpcodes> OpcodeNames;

// The byte width (1, 2 or 4) of each operand of each opcode, in order.
extern const std::array<std::vector<int>, kNumOpcodes> OpcodeOperands;

// ReadOperands decodes one big-endian unsigned operand per width from the
// start of bytes and returns them with the number of bytes read.
// REQUIRES: bytes holds at least the sum of the widths (else a kxerr::Fault).
std::pair<std::vector<int64_t>, int> ReadOperands(std::span<const int> widths,
                                                  std::span<const uint8_t> bytes);

}  // namespace orvane::virla::parser
