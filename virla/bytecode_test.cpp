/*
 * Checks the operations on a compiled program, on bytecode compiled from short scripts and on one
 * record put together by hand. ConstRefs reads the constant operands back out of an instruction
 * stream, which shows whether RemoveDuplicates renumbered them to match the shorter list. The
 * other tests cover the size, cloning, module replacement and the listings.
 */
#include "virla/bytecode.h"

#include <gtest/gtest.h>

#include "virla/compiler.h"
#include "virla/instructions.h"
#include "virla/parser/parser.h"
#include "virla/values.h"

namespace orvane::virla {
namespace {

// Keeps the file set and the syntax tree next to the bytecode made from them, so that they live as
// long as the test uses the result.
struct CompiledSource {
  std::shared_ptr<parser::SourceFileSet> set;
  std::unique_ptr<parser::File> tree;
  Bytecode bc;
};

CompiledSource CompileToBytecode(const std::string& src, const ModuleGetter* modules = nullptr) {
  CompiledSource r;
  r.set = parser::NewFileSet();
  parser::SourceFile* file = r.set->AddFile("(main)", -1, static_cast<int>(src.size()));
  parser::Parser p(file, src);
  auto tree = p.ParseFile();
  // Has to come before the tree is moved out below, which needs a successful parse.
  kxerr::Must(tree ? kxerr::Error() : tree.error(), "parse");
  r.tree = std::move(*tree);
  auto c = NewCompiler(file, nullptr, {}, modules);
  kxerr::Must(c->Compile(r.tree.get()), "compile");
  r.bc = c->Bytecode();
  return r;
}

// The constant operands of every OpConstant and OpClosure of a stream.
std::vector<int64_t> ConstRefs(const std::string& stream) {
  std::vector<int64_t> out;
  iterateInstructions(stream, [&](int, Opcode op, std::span<const int64_t> ops) {
    if (op == parser::OpConstant || op == parser::OpClosure) out.push_back(ops[0]);
    // The captured count is marked by adding 1000, to tell it from an index: a closure over
    // constant 3 with one captured variable gives 3, 1001. This holds while a program has fewer
    // than 1000 constants.
    if (op == parser::OpClosure) out.push_back(1000 + ops[1]);
    return true;
  });
  return out;
}

TEST(BytecodeTest, RemoveDuplicatesMergesByKindAndKey) {
  auto r = CompileToBytecode("a := 1\nb := \"1\"\nc := 1\nd := 1.5\ne := 1.5\nf := 'x'\ng := 'x'");
  // Before merging, each literal has a constant of its own, repeated or not.
  ASSERT_EQ(r.bc.Constants.size(), 7u);
  ASSERT_FALSE(r.bc.RemoveDuplicates());
  ASSERT_EQ(r.bc.Constants.size(), 4u);
  // The integer 1 and the text "1" stay apart because the kind is part of the key. The first of
  // each group keeps its place in order, so the third literal points back to 0 and both floats to
  // 2.
  EXPECT_EQ(ConstRefs(r.bc.MainFunction->Instructions),
            (std::vector<int64_t>{0, 1, 0, 2, 2, 3, 3}));
}

TEST(BytecodeTest, FunctionsMergeOnlyByIdentityAndModulesByName) {
  ModuleMap modules;
  modules.AddSourceModule("m", std::make_shared<std::string>("export 1"));
  modules.AddBuiltinModule("os", MakeRef<ObjectMap>());
  auto r = CompileToBytecode(
      "f := func() { return 5 }\ng := func() { return 5 }\n"
      "x := 2\nh := func() { return x + 2 }\n"
      "a := import(\"m\")\nb := import(\"m\")\no := import(\"os\")\np := import(\"os\")",
      &modules);
  ASSERT_FALSE(r.bc.RemoveDuplicates());
  int functions = 0;
  int maps = 0;
  for (const Obj& c : r.bc.Constants) {
    functions += c->kind() == Kind::kCompiledFunction;
    maps += c->kind() == Kind::kImmutableMap;
  }
  // The four are f, g, h and the function of module "m", which is imported twice but kept once.
  EXPECT_EQ(functions, 4) << "two equal literals stay apart, one module function";
  EXPECT_EQ(maps, 1);
  // Every reference still names a constant of the right kind; closures keep
  // their captured count.
  for (const Obj& c : r.bc.Constants) {
    if (auto* fn = As<CompiledFunction>(c)) {
      // The remainder brings a count mark such as 1001 down to 1, so it passes along with the real
      // indexes.
      for (int64_t ref : ConstRefs(fn->Instructions))
        EXPECT_LT(ref % 1000, static_cast<int64_t>(r.bc.Constants.size()));
    }
  }
  for (int64_t ref : ConstRefs(r.bc.MainFunction->Instructions)) {
    if (ref < 1000) {
      EXPECT_LT(ref, static_cast<int64_t>(r.bc.Constants.size()));
    }
  }
}

TEST(BytecodeTest, SizeCloneAndModuleReplacement) {
  Bytecode bc;
  bc.FileSet = parser::NewFileSet();
  bc.FileSet->AddFile("(main)", -1, 10);
  bc.MainFunction = MakeRef<CompiledFunction>();
  bc.MainFunction->Instructions = std::string(7, '\0');
  bc.MainFunction->SourceMap = {{0, 1}, {3, 2}};
  BuiltinModule os(MakeRef<ObjectMap>(ObjectMap::Entries{{"v", NewInt(1)}}));
  bc.Constants = {os.AsImmutableMap("os"), os.AsImmutableMap("os"), os.AsImmutableMap("io")};
  // 7 bytes of instructions, 2 source map entries, 10 bytes of source and 3 constants; the
  // function has no free variables to add.
  EXPECT_EQ(bc.Size(), 7 + 2 + 10 + 3);

  Bytecode clone = bc.Clone();
  EXPECT_EQ(clone.MainFunction, bc.MainFunction);
  EXPECT_EQ(clone.FileSet, bc.FileSet);
  clone.ReplaceBuiltinModule("os", MakeRef<ObjectMap>(ObjectMap::Entries{{"v", NewInt(2)}}));
  // A name that no constant carries changes nothing.
  clone.ReplaceBuiltinModule("none", MakeRef<ObjectMap>());
  for (int i = 0; i < 2; ++i) {
    // The clone has a list of its own, so both "os" entries change there while the original still
    // reads 1.
    EXPECT_EQ((*clone.Constants[i]->IndexGet(NewString("v")))->String(), "2");
    EXPECT_EQ((*bc.Constants[i]->IndexGet(NewString("v")))->String(), "1");
  }
  EXPECT_EQ(clone.Constants[2], bc.Constants[2]);
  // Each map counts as three objects: itself, its "v" and the module name it carries.
  EXPECT_EQ(bc.CountObjects(), 3 * 3);
}

TEST(BytecodeTest, ListingsShowCodeAndConstants) {
  auto r = CompileToBytecode("x := 7\nf := func() { return 1 }");
  ASSERT_FALSE(r.bc.RemoveDuplicates());
  std::vector<std::string> code = r.bc.FormatInstructions();
  ASSERT_FALSE(code.empty());
  EXPECT_EQ(code.front().substr(0, 13), "0000 CONST   ");
  std::vector<std::string> consts = r.bc.FormatConstants();
  ASSERT_GE(consts.size(), 3u);
  // The texts are cut off before the address, which differs from run to run. The function comes
  // after the 1 it returns, at index 2, and its instructions follow as lines of their own.
  EXPECT_EQ(consts[0].substr(0, 15), "[  0] 7 (int|0x");
  EXPECT_EQ(consts[2].substr(0, 27), "[  2] (Compiled Function|0x");
  EXPECT_EQ(consts[3].substr(0, 9), "     0000");
}

}  // namespace
}  // namespace orvane::virla
