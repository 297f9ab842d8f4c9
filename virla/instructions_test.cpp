/*
 * Checks the encoding, decoding, walking and listing of instruction streams against hand-written
 * bytes and positions. The encoder's output feeds the other tests, so the exact bytes are fixed
 * first and later streams are built by joining encoded instructions. Bad opcodes, surplus operands
 * and cut streams must throw kxerr::Fault.
 */
#include "virla/instructions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/kxerr/kxerr.h"

namespace orvane::virla {
namespace {

using namespace parser;  // NOLINT(google-build-using-namespace): the opcodes

// Takes numbers because a string literal would end at the first zero byte, and most encodings here
// contain one.
std::string ByteString(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// 258 is 0x0102, so its two-byte operand is written as 01 02, high byte first.
TEST(InstructionsTest, EncodesBigEndianInTheOpcodesWidths) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {MakeInstruction(OpConstant, {258}), ByteString({0x00, 0x01, 0x02})},
      {MakeInstruction(OpJump, {5}), ByteString({0x0C, 0x00, 0x00, 0x00, 0x05})},
      {MakeInstruction(OpCall, {2, 1}), ByteString({0x14, 0x02, 0x01})},
      {MakeInstruction(OpPop), ByteString({0x02})},
      {MakeInstruction(OpReturn), ByteString({0x15, 0x00})},  // a missing operand is zero
      {MakeInstruction(OpClosure, {65535, 255}), ByteString({0x23, 0xFF, 0xFF, 0xFF})},
      {MakeInstruction(OpJumpFalsy, {0x01020304}), ByteString({0x09, 0x01, 0x02, 0x03, 0x04})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // OpPop takes no operands, so one is already too many. Opcodes run from 0 to 41, which makes 42
  // the first invalid number.
  EXPECT_THROW(MakeInstruction(OpPop, {1}), kxerr::Fault);
  EXPECT_THROW(MakeInstruction(42), kxerr::Fault);
}

TEST(InstructionsTest, TablesHoldEveryOpcodeWithItsNumberNameAndWidths) {
  // Two opcodes share the name "NEG", so a name in a listing does not identify its opcode.
  EXPECT_EQ(OpcodeNames[OpBComplement], "NEG");
  EXPECT_EQ(OpcodeNames[OpMinus], "NEG");
  EXPECT_EQ(OpcodeNames[OpSuspend], "SUSPEND");
  EXPECT_EQ(OpcodeNames[OpBinaryOp], "BINARYOP");
  EXPECT_EQ(OpSuspend, 41);
  EXPECT_EQ(OpcodeOperands[OpSetSelGlobal], (std::vector<int>{2, 1}));
  EXPECT_EQ(OpcodeOperands[OpGetBuiltin], (std::vector<int>{1}));
  // Every instruction round-trips through the decoder with its own length.
  for (int op = 0; op < kNumOpcodes; ++op) {
    std::vector<int64_t> operands;
    // The operands are 7 and then 8: small enough for a one-byte width, and different, so a
    // swapped order would show.
    for (size_t i = 0; i < OpcodeOperands[op].size(); ++i) operands.push_back(static_cast<int64_t>(i + 7));
    const std::string code = MakeInstruction(static_cast<Opcode>(op), operands);
    // ReadOperands starts after the opcode byte, and its length n leaves that byte out; hence the
    // + 1 in the size check.
    auto [read, n] = ReadOperands(OpcodeOperands[op], std::span(reinterpret_cast<const uint8_t*>(code.data()) + 1, code.size() - 1));
    EXPECT_EQ(read, operands) << OpcodeNames[op];
    EXPECT_EQ(static_cast<size_t>(n) + 1, code.size()) << OpcodeNames[op];
  }
}

TEST(InstructionsTest, FormatsPositionsFromTheOffset) {
  const std::string code = MakeInstruction(OpConstant, {1}) + MakeInstruction(OpPop) +
                           MakeInstruction(OpCall, {2, 1});
  // CONST takes 1 + 2 bytes and POP takes 1, which puts CALL at 4. Names are padded to seven
  // columns and operands to five, so the trailing spaces belong to the expected text.
  EXPECT_EQ(FormatInstructions(code, 0),
            (std::vector<std::string>{"0000 CONST   1    ", "0003 POP    ", "0004 CALL    2     1    "}));
  EXPECT_EQ(FormatInstructions(code, 100)[1], "0103 POP    ");
  EXPECT_TRUE(FormatInstructions("", 0).empty());
}

TEST(InstructionsTest, WalkStopsWhenTheVisitorSaysSo) {
  // The instructions take 1, 5 and 1 bytes and so start at 0, 1 and 6. Cut to three bytes, the
  // stream ends after the first of the jump's four operand bytes.
  const std::string code = MakeInstruction(OpTrue) + MakeInstruction(OpJump, {0}) + MakeInstruction(OpPop);
  std::vector<int> seen;
  iterateInstructions(code, [&](int pos, Opcode, std::span<const int64_t>) {
    seen.push_back(pos);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 6}));
  int calls = 0;
  // The comma expression counts the call and then returns false, which ends the walk after one
  // instruction.
  iterateInstructions(code, [&](int, Opcode, std::span<const int64_t>) { return ++calls, false; });
  EXPECT_EQ(calls, 1);
  // An empty stream never reaches the visitor, so the count stays at 1.
  iterateInstructions("", [&](int, Opcode, std::span<const int64_t>) { return ++calls, true; });
  EXPECT_EQ(calls, 1);
  // A cut stream and an unknown opcode are internal faults, never a misread.
  EXPECT_THROW(iterateInstructions(code.substr(0, 3), [](int, Opcode, std::span<const int64_t>) { return true; }), kxerr::Fault);
  EXPECT_THROW(iterateInstructions(ByteString({42}), [](int, Opcode, std::span<const int64_t>) { return true; }), kxerr::Fault);
}

}  // namespace
}  // namespace orvane::virla
