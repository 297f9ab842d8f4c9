/*
 * Compiles small scripts and compares the outcome, as hex bytes, constants, source positions or
 * error texts, with expected values; the bytecode is never run. CompileSource takes a script
 * through parser and compiler and keeps everything the checks need in one Result, whose streams
 * Main and Code print with one hex group per instruction. The expected strings hold absolute jump
 * targets and constant indexes, so a change to an instruction's size or to the order of constants
 * shows in many of them at once. The import tests serve modules from a ModuleMap or from temporary
 * directories.
 */
#include "virla/compiler.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>

#include "util/kxfs/kxfs_testing.h"
#include "virla/containers.h"
#include "virla/instructions.h"
#include "virla/parser/parser.h"
#include "virla/values.h"

namespace orvane::virla {
namespace {

using namespace parser;  // NOLINT(google-build-using-namespace): nodes and opcodes

// The defaults give a compiler without modules or file imports and with a symbol table of its own.
// A test passes a table to define host names beforehand or to count the globals afterwards.
struct Options {
  const ModuleGetter* modules = nullptr;
  bool file_import = false;
  std::string import_dir;
  std::shared_ptr<SymbolTable> table;
};

// Owns the file set and the main tree, so nodes and positions of the main source stay valid after
// the compiler is gone. After a failure bytecode is left default-constructed, so err has to be
// checked before the streams are read.
struct Result {
  std::shared_ptr<SourceFileSet> set;
  std::unique_ptr<File> tree;
  kxerr::Error err;
  virla::Bytecode bytecode;

  // The error's text, or "" after a successful compilation.
  std::string Error() const { return err.String(); }
  // The index is that of the constant list, where a function comes after the constants of its own
  // body. A wrong index or type throws, which fails the test instead of crashing it.
  const CompiledFunction& Fn(size_t constant) const {
    auto* fn = As<CompiledFunction>(bytecode.Constants.at(constant));
    if (!fn) throw std::runtime_error("constant is no compiled function");
    return *fn;
  }
};

Result CompileSource(const std::string& src, const Options& opts = {}) {
  Result r;
  r.set = NewFileSet();
  SourceFile* file = r.set->AddFile("(main)", -1, static_cast<int>(src.size()));
  Parser p(file, src);
  auto tree = p.ParseFile();
  if (!tree) {
    r.err = tree.error();
    return r;
  }
  r.tree = std::move(*tree);
  auto c = NewCompiler(file, opts.table, {}, opts.modules);
  c->EnableFileImport(opts.file_import);
  c->SetImportDir(opts.import_dir);
  r.err = c->Compile(r.tree.get());
  // Bytecode requires a successful Compile, and the compiler is of no further use after an error.
  if (!r.err) r.bytecode = c->Bytecode();
  return r;
}

// The bytes of a stream in hex, one group per instruction.
std::string Code(std::string_view stream) {
  std::string out;
  iterateInstructions(stream, [&](int pos, Opcode op, std::span<const int64_t>) {
    // One byte for the opcode plus the widths of its operands: a jump with one four-byte operand
    // prints as ten digits, such as 0c00000000.
    size_t len = 1;
    for (int w : OpcodeOperands[op]) len += w;
    if (!out.empty()) out += ' ';
    for (size_t i = 0; i < len; ++i) out += fmt::format("{:02x}", static_cast<uint8_t>(stream[pos + i]));
    return true;
  });
  return out;
}

// A failed compilation yields its error text, so a comparison with expected code fails with the
// reason in view instead of reading a missing main function.
std::string Main(const Result& r) { return r.err ? "error: " + r.Error() : Code(r.bytecode.MainFunction->Instructions); }

// Operands are printed high byte first. The counting loop shows how jumps are laid out: the
// condition starts at 6 and its falsy jump leaves for 40 (0x28), continue goes to the post
// statement at 24 (0x18), and the jump behind that returns to 6. In the map literal the operand is
// 4, not 2, because keys and values are counted separately. A missing slice bound is pushed with
// 0d, the same byte undefined gives.
TEST(CompilerTest, MainStreamsOfSmallPrograms) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"a := 1", "000000 170000 29"},
      {"x := 0; x++", "000000 170000 160000 000001 280b 170000 29"},
      {"x := 0; x--", "000000 170000 160000 000001 280c 170000 29"},
      {"x := 0; x += 2", "000000 170000 160000 000001 280b 170000 29"},
      {"x := 0; x &^= 2", "000000 170000 160000 000001 2815 170000 29"},
      {"({a: 1, b: 2})", "000000 000001 000002 000003 0f0004 02 29"},
      {"f := 0; xs := 0; f(xs...)", "000000 170000 000001 170001 160000 160001 140101 02 29"},
      {"f := 0; f()", "000000 170000 160000 140000 02 29"},
      {"x := 0; x[1:]", "000000 170000 160000 000001 0d 13 02 29"},
      {"a := 0; a < a; a > a", "000000 170000 160000 160000 2826 02 160000 160000 2827 02 29"},
      {"-1; !true; ^1; +1", "000000 07 02 03 08 02 000001 01 02 000002 02 29"},
      {"true && false || undefined", "03 0a00000007 04 0b0000000d 0d 02 29"},
      {"true ? 1 : 2", "03 090000000e 000000 0c00000011 000001 02 29"},
      {"len", "2200 02 29"},
      {"for {}", "0c00000000 29"},
      {"for { break }", "0c0000000a 0c00000000 29"},
      {"for i := 0; i < 1; i++ { continue }",
       "000000 170000 160000 000001 2826 0900000028 0c00000018 160000 000002 280b 170000 0c00000006 29"},
      {"export 1", "29"},
      {"if true {}", "03 0900000006 29"},
      {"if true {} else if false {} else { 1 }",
       "03 090000000b 0c0000001a 04 0900000016 0c0000001a 000000 02 29"},
      {"a := [1, 2]", "000000 000001 0e0002 170000 29"},
      {"error(1); immutable(2)", "000000 10 02 000001 11 02 29"},
  };
  for (const auto& c : cases) EXPECT_EQ(Main(CompileSource(c.src)), c.want) << c.src;
}

TEST(CompilerTest, ConstantsAndSourceMap) {
  Result r = CompileSource("a := 1\nx := 0\nx++");
  ASSERT_EQ(r.Error(), "");
  ASSERT_EQ(r.bytecode.Constants.size(), 3u);
  EXPECT_EQ(r.bytecode.Constants[0]->String(), "1");
  EXPECT_EQ(r.bytecode.Constants[2]->String(), "1") << "constants are not merged while compiling";
  const auto& map = r.bytecode.MainFunction->SourceMap;
  // The literal 1 stands five characters into the first line, so this is its own position and not
  // that of the assignment.
  EXPECT_EQ(map.at(0), r.set->Files[0]->Base + 5) << "the constant carries the literal's position";
  // Offset 15 follows five three-byte instructions: two constants, two stores and the load of x.
  // There the added 1 is pushed.
  EXPECT_EQ(map.at(15), token::kNoPos) << "the implicit 1 of x++ has no position";
  EXPECT_EQ(r.bytecode.FileSet, r.set);
  // Names at the top level are globals and take no local slots.
  EXPECT_EQ(r.bytecode.MainFunction->NumLocals, 0);
}

// Each loop takes a slot for its hidden iterator, one for k and one for v. The second loop reuses
// the names but not the slots, hence 6; blocks inside a function do share theirs.
TEST(CompilerTest, ForInAtTheGlobalLevelTakesThreeFreshGlobals) {
  auto table = NewSymbolTable();
  Result r = CompileSource("for k, v in [] {}\nfor k, v in [] {}", {.table = table});
  ASSERT_EQ(r.Error(), "");
  EXPECT_EQ(table->NumGlobals(), 6);
  // Sixteen characters cover the first three instructions: the empty array, the making of the
  // iterator and its store in global 0, ahead of k and v.
  EXPECT_EQ(Main(r).substr(0, 16), "0e0000 24 170000");
}

// Shows the streams after dead code is removed. Removal leaves the constants alone: in the body
// with return 1 and a dead 2, the 2 still takes index 1, so the function is constant 2. For a.b[c]
// = v the value is pushed first, then the selectors from last to first. In the three nested
// functions the middle one never uses a itself, yet captures it to hand it on to the innermost.
TEST(CompilerTest, FunctionLiterals) {
  struct Case {
    const char* src;
    size_t constant;  // the function to show
    const char* want;
  } cases[] = {
      {"f := func() {}", 0, "1500"},
      {"f := func() { return 1\n 2 }", 2, "000000 1501"},
      // The skip to the old end now lands on an appended return.
      {"f := func(a) { if a { return 1 } }", 1, "1900 090000000c 000000 1501 1500"},
      // The jump after the first return is dead and dropped; no return added.
      {"f := func(a) { if a { return 1 } else { return 2 } }", 2,
       "1900 090000000c 000000 1501 000001 1501"},
      {"f := func(a, c, v) { a.b[c] = v }", 1, "1902 1901 000000 1c0002 1500"},
      {"f := func() { len := 1; return len }", 1, "000000 1b00 1900 1501"},
      // A function literal sees its own name: the cell exists before the
      // closure captures it.
      {"g := func() { f := func() { return f } }", 1, "0d 1b00 2000 23000001 1a00 1500"},
      {"g := func() { f := func() { return f } }", 0, "1e00 1501"},
      {"f := func() { return f }", 0, "160000 1501"},
      {"f := func() { a := 1; return func() { return func() { return a } } }", 3,
       "000000 1b00 2000 23000201 1501"},
      {"f := func() { a := 1; return func() { return func() { return a } } }", 2, "1d00 23000101 1501"},
  };
  for (const auto& c : cases) {
    Result r = CompileSource(c.src);
    ASSERT_EQ(r.Error(), "") << c.src;
    EXPECT_EQ(Code(r.Fn(c.constant).Instructions), c.want) << c.src;
  }
  // The four numbers take constants 0 to 3, so the function is constant 4. Its slots are 0 to 2
  // for the parameters, 3 for x, 4 for y and later z, and 5 for w, which makes six.
  Result r = CompileSource("f := func(a, b, ...c) { x := 1; if a { y := 2 }; if b { z := 3; if c { w := 4 } } }");
  ASSERT_EQ(r.Error(), "");
  const CompiledFunction& fn = r.Fn(4);
  EXPECT_EQ(fn.NumParameters, 3);
  EXPECT_TRUE(fn.VarArgs);
  EXPECT_EQ(fn.NumLocals, 6) << "sibling blocks share slots";
}

// Positions are line and column counted from 1, and they name the innermost offending node: the
// break inside the function literal is reported at column 16, not at the loop. That case also
// shows that a loop outside a function does not count inside it.
TEST(CompilerTest, EveryErrorWithItsPosition) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"x", "unresolved reference 'x'\n\tat (main):1:1"},
      {"a := 1\n  y = 1", "unresolved reference 'y'\n\tat (main):2:3"},
      {"a, b := 1, 2", "tuple assignment not allowed\n\tat (main):1:1"},
      {"a := {}\na.b := 1", "operator ':=' not allowed with selector\n\tat (main):2:1"},
      {"a := 1\na := 2", "'a' redeclared in this block\n\tat (main):2:1"},
      {"len = 1", "invalid assignment variable scope: BUILTIN\n\tat (main):1:1"},
      {"len := 1", "'len' redeclared in this block\n\tat (main):1:1"},
      {"break", "break not allowed outside loop\n\tat (main):1:1"},
      {"continue", "continue not allowed outside loop\n\tat (main):1:1"},
      {"for { func() { break } }", "break not allowed outside loop\n\tat (main):1:16"},
      {"return 1", "return not allowed outside function\n\tat (main):1:1"},
      {"if true { return }", "return not allowed outside function\n\tat (main):1:11"},
      {"func() { export 1 }", "export not allowed inside function\n\tat (main):1:10"},
      {"import(\"\")", "empty module name\n\tat (main):1:1"},
      {"import(\"nope\")", "module 'nope' not found\n\tat (main):1:1"},
  };
  for (const auto& c : cases) {
    Result r = CompileSource(c.src);
    EXPECT_EQ(r.Error(), std::string("Compile Error: ") + c.want) << c.src;
    if (r.err) {
      // Checks the type as well as the text, since callers find the failing node through
      // CompilerError.
      EXPECT_NE(kxerr::As<CompilerError>(r.err), nullptr) << c.src;
    }
  }
  // The same names are accepted when the second definition sits in an inner block, a function or
  // the header of an if, where it shadows the outer one.
  for (const char* fine : {"a := 1\nif true { a := 2 }", "f := func() { len := 1 }", "a := 1\nif a := 2; a { }"}) {
    EXPECT_EQ(CompileSource(fine).Error(), "") << fine;
  }
}

// The trees are built by hand because no source text leads to these operators. Only the literals
// are given a position, 2, and both messages report it as column 2.
TEST(CompilerTest, OperatorsTheParserNeverMakesAreRefused) {
  auto set = NewFileSet();
  SourceFile* file = set->AddFile("(main)", -1, 3);
  auto lit = [] {
    auto n = std::make_unique<IntLit>();
    n->ValuePos = 2;
    return n;
  };
  UnaryExpr unary;
  unary.Expr = lit();
  unary.Token = token::Token::Mul;
  EXPECT_EQ(NewCompiler(file)->Compile(&unary).String(),
            "Compile Error: invalid unary operator: *\n\tat (main):1:2");
  BinaryExpr binary;
  binary.LHS = lit();
  binary.RHS = lit();
  binary.Token = token::Token::Assign;
  EXPECT_EQ(NewCompiler(file)->Compile(&binary).String(),
            "Compile Error: invalid binary operator: =\n\tat (main):1:2");
}

// Joins n copies of part with sep between them. Each copy goes through fmt with its index, so v{}
// becomes v0, v1 and so on, while a part without a field is repeated as it is. Literal braces
// would be read as fields, so callers add those outside.
std::string Repeat(const std::string& part, int n, const std::string& sep = "") {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? sep : "") + fmt::format(fmt::runtime(part), i);
  return out;
}

// Pairs each limit with the first program beyond it. A two-byte index reaches 65536 constants, but
// a two-byte count stops at 65535 array elements; map entries count twice, so 32767 give 65534 and
// fit while 32768 give 65536. One byte allows 256 local slots, yet only 255 arguments, selectors
// or captured variables.
TEST(CompilerTest, ProgramsWhoseOperandsDoNotFitAreRefused) {
  struct Case {
    std::string src;
    std::string want;  // "" for a program that still fits
  } cases[] = {
      {Repeat("1\n", 65536), ""},
      {Repeat("1\n", 65537), "too many constants\n\tat (main):65537:1"},
      {"x := 0\n[" + Repeat("x", 65535, ",") + "]", ""},
      {"x := 0\n[" + Repeat("x", 65536, ",") + "]", "too many elements in array literal\n\tat (main):2:1"},
      {"x := 0\n({" + Repeat("k{}: x", 32767, ",") + "})", ""},
      {"x := 0\n({" + Repeat("k{}: x", 32768, ",") + "})", "too many entries in map literal\n\tat (main):2:2"},
      {"func() {\n" + Repeat("v{} := 0\n", 256) + "}", ""},
      {"func() {\n" + Repeat("v{} := 0\n", 257) + "}", "too many local variables\n\tat (main):258:1"},
      {"f := 0\nf(" + Repeat("f", 255, ",") + ")", ""},
      {"f := 0\nf(" + Repeat("f", 256, ",") + ")", "too many arguments in call\n\tat (main):2:1"},
      {"a := 0\na" + Repeat("[0]", 255) + " = 1", ""},
      {"a := 0\na" + Repeat("[a]", 256) + " = 1", "too many selectors in assignment\n\tat (main):2:1"},
      {"func() {\n" + Repeat("v{} := 0\n", 255) + "func() {" + Repeat("v{}", 255, ";") + "} }", ""},
      {"func() {\n" + Repeat("v{} := 0\n", 256) + "func() {" + Repeat("v{}", 256, ";") + "} }",
       "too many captured variables\n\tat (main):258:1"},
  };
  for (const auto& c : cases) {
    Result r = CompileSource(c.src);
    // Some sources run to hundreds of kilobytes, so a failure prints only their start.
    EXPECT_EQ(r.Error(), c.want.empty() ? "" : "Compile Error: " + c.want) << c.src.substr(0, 40);
  }
}

TEST(CompilerTest, NoMoreThan1023GlobalNames) {
  EXPECT_EQ(CompileSource(Repeat("v{} := 0\n", 1023)).Error(), "");
  EXPECT_EQ(CompileSource(Repeat("v{} := 0\n", 1024)).Error(),
            "Compile Error: too many global names (at most 1023)\n\tat (main):1024:1");
  // Host variables and the hidden iterator of a loop count too.
  auto table = NewSymbolTable();
  // 1021 host names plus the iterator, k and v make 1024, one too many; the 1020 further down make
  // exactly 1023.
  for (int i = 0; i < 1021; ++i) table->Define("h" + std::to_string(i));
  EXPECT_EQ(CompileSource("for k, v in [] {}", {.table = table}).Error(),
            "Compile Error: too many global names (at most 1023)\n\tat (main):1:1");
  auto fits = NewSymbolTable();
  for (int i = 0; i < 1020; ++i) fits->Define("h" + std::to_string(i));
  EXPECT_EQ(CompileSource("for k, v in [] {}", {.table = fits}).Error(), "");
}

TEST(CompilerTest, TheDeepestTreesTheParserAcceptsCompile) {
  // Plain repetition without fmt, because these parts contain braces that Repeat would take for
  // format fields.
  auto times = [](const std::string& part, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += part;
    return out;
  };
  const std::string sources[] = {
      times("(", 990) + "1" + times(")", 990),
      "a := 0\na" + times("[0]", 990),
      times("func() {", 300) + times("}", 300),
      "x := 0\nif x {}" + times(" else if x {}", 20000) + " else { x = 1 }",
  };
  // A tree too deep for the stack would end the whole test program here rather than fail a single
  // check.
  for (const auto& src : sources) EXPECT_EQ(CompileSource(src).Error(), "") << src.substr(0, 20);
}

std::shared_ptr<std::string> Text(std::string s) { return std::make_shared<std::string>(std::move(s)); }

// Hands out one shared error object, so the test can tell that the importer gets that very error
// back, with nothing wrapped around it.
class FailingModule final : public Importable {
 public:
  kx::Result<ImportValue> Import(std::string_view) const override { return kx::Err(kErr); }
  inline static const kxerr::Error kErr = kxerr::New("cannot load");
};

// Modules add their constants to the importing program's list, which is why the code of plain
// refers to constant 3. Each import expression adds a constant of its own, even when the function
// comes from the cache.
TEST(CompilerTest, SourceAndBuiltinModules) {
  ModuleMap modules;
  modules.AddSourceModule("exp", Text("x := 1\nexport x"));
  modules.AddSourceModule("plain", Text("x := 1"));
  modules.AddBuiltinModule("os", MakeRef<ObjectMap>(ObjectMap::Entries{{"n", NewInt(1)}}));
  modules.AddSourceModule("bad", Text("x :="));
  modules.AddSourceModule("inner", Text("y"));
  modules.Add("failing", std::make_shared<FailingModule>());

  Result r = CompileSource("a := import(\"exp\")\nb := import(\"exp\")\nc := import(\"plain\")\nd := import(\"os\")",
                           {.modules = &modules});
  ASSERT_EQ(r.Error(), "");
  // exp: constant 1 and its function; twice the same function; plain: 1 and
  // its function; the map of os.
  ASSERT_EQ(r.bytecode.Constants.size(), 6u);
  EXPECT_EQ(Main(r), "000001 140000 170000 000002 140000 170001 000004 140000 170002 000005 170003 29");
  EXPECT_EQ(r.bytecode.Constants[1], r.bytecode.Constants[2]) << "compiled once";
  // An exported value is made immutable (11) before it is returned; a module without an export,
  // such as plain below, returns with operand 0.
  EXPECT_EQ(Code(r.Fn(1).Instructions), "000000 1b00 1900 11 1501 29");
  EXPECT_EQ(r.Fn(1).NumLocals, 1);
  EXPECT_EQ(Code(r.Fn(4).Instructions), "000003 1b00 1500 29");
  // The builtin module went in as a plain map and arrives as an immutable one that also carries
  // its module name.
  auto* os = As<ImmutableMap>(r.bytecode.Constants[5]);
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->Value().at("__module_name__")->String(), "\"os\"");
  // The main source, exp and plain. The second import of exp adds no file, and os has no source.
  ASSERT_EQ(r.set->Files.size(), 3u) << "module files join the file set";
  EXPECT_EQ(r.set->Files[1]->Name, "exp");

  // Errors inside a module come back as they are, positioned in its file.
  Result inner = CompileSource("import(\"inner\")", {.modules = &modules});
  EXPECT_EQ(inner.Error(), "Compile Error: unresolved reference 'y'\n\tat inner:1:1");
  Result bad = CompileSource("import(\"bad\")", {.modules = &modules});
  EXPECT_NE(kxerr::As<ErrorList>(bad.err), nullptr) << bad.Error();
  Result failing = CompileSource("import(\"failing\")", {.modules = &modules});
  EXPECT_EQ(failing.err, FailingModule::kErr);
  // A module's names are its own: the importer's globals are out of reach.
  modules.AddSourceModule("peek", Text("export g"));
  EXPECT_EQ(CompileSource("g := 1\nimport(\"peek\")", {.modules = &modules}).Error(),
            "Compile Error: unresolved reference 'g'\n\tat peek:1:8");
}

TEST(CompilerTest, CyclicImportsAreRefusedWhereTheCycleCloses) {
  ModuleMap modules;
  modules.AddSourceModule("a", Text("export import(\"b\")"));
  modules.AddSourceModule("b", Text("\n  x := import(\"a\")"));
  modules.AddSourceModule("self", Text("import(\"self\")"));
  EXPECT_EQ(CompileSource("import(\"a\")", {.modules = &modules}).Error(),
            "Compile Error: cyclic module import: a\n\tat b:2:8");
  EXPECT_EQ(CompileSource("import(\"self\")", {.modules = &modules}).Error(),
            "Compile Error: cyclic module import: self\n\tat self:1:1");
}

// helper exists only in lib: lib/util finds it because its own directory becomes the import
// directory, while the same import from the main source looks in the top directory and fails. A
// folder with a fitting name passes the lookup and fails on reading, so its message differs from
// that of a missing file.
TEST(CompilerTest, FileImportsResolveBesideTheImportingFile) {
  kxfs::testing::TempDir dir;
  ::mkdir((dir / "lib").c_str(), 0755);
  kxfs::testing::WriteFile(dir / "lib/util.virla", "export import(\"helper\") + 1");
  kxfs::testing::WriteFile(dir / "lib/helper.virla", "export 41");
  kxfs::testing::WriteFile(dir / "util.virla", "export 2");
  kxfs::testing::WriteFile(dir / "unreadable.virla", "export 3", 0000);
  ::mkdir((dir / "folder.virla").c_str(), 0755);
  const Options opts{.file_import = true, .import_dir = dir.Path()};

  Result r = CompileSource("import(\"lib/util\")", opts);
  ASSERT_EQ(r.Error(), "");
  ASSERT_EQ(r.set->Files.size(), 3u);
  EXPECT_EQ(r.set->Files[1]->Name, dir / "lib/util.virla");
  EXPECT_EQ(r.set->Files[2]->Name, dir / "lib/helper.virla");

  Result once = CompileSource("import(\"util.virla\")", opts);
  ASSERT_EQ(once.Error(), "");
  EXPECT_EQ(once.set->Files[1]->Name, dir / "util.virla") << "no second extension";

  EXPECT_EQ(CompileSource("import(\"helper\")", opts).Error(),
            "Compile Error: module file path error: module 'helper' not found at: " + (dir / "helper.virla") +
                "\n\tat (main):1:1");
  EXPECT_EQ(CompileSource("import(\"folder\")", opts).Error(),
            "Compile Error: module file read error: read " + (dir / "folder.virla") +
                ": is a directory\n\tat (main):1:1");
  // Root may read a file whatever its mode, so the open would succeed and the expected error would
  // not come.
  if (::geteuid() != 0) {
    EXPECT_EQ(CompileSource("import(\"unreadable\")", opts).Error(),
              "Compile Error: module file read error: open " + (dir / "unreadable.virla") +
                  ": permission denied\n\tat (main):1:1");
  }
  // The module getter is asked first and shadows the file.
  ModuleMap modules;
  modules.AddSourceModule("util.virla", Text("export 7"));
  Options shadowed = opts;
  shadowed.modules = &modules;
  Result getter = CompileSource("import(\"util.virla\")", shadowed);
  ASSERT_EQ(getter.Error(), "");
  // The bare module name, not an absolute path, shows that the source came from the getter.
  EXPECT_EQ(getter.set->Files[1]->Name, "util.virla");
  // File imports off: nothing is read from disk.
  EXPECT_EQ(CompileSource("import(\"util\")", {.import_dir = dir.Path()}).Error(),
            "Compile Error: module 'util' not found\n\tat (main):1:1");
}

TEST(CompilerTest, AnEmptyImportDirectoryMeansTheWorkingDirectory) {
  kxfs::testing::TempDir dir;
  ::mkdir((dir / "lib").c_str(), 0755);
  kxfs::testing::WriteFile(dir / "lib/outer.virla", "export import(\"lib/inner\")");
  kxfs::testing::WriteFile(dir / "lib/inner.virla", "export 1");
  const std::string previous = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  // Nested modules keep resolving against the working directory.
  Result r = CompileSource("import(\"lib/outer\")", {.file_import = true});
  // The working directory belongs to the whole process, so it is restored before the result is
  // checked; a failed check returns at once and would leave later tests in the temporary
  // directory.
  ASSERT_EQ(::chdir(previous.c_str()), 0);
  ASSERT_EQ(r.Error(), "");
  // The system reports the working directory with symbolic links resolved, so the expected path
  // has to be resolved as well.
  const std::string real = std::filesystem::canonical(dir.Path()).string();
  EXPECT_EQ(r.set->Files[2]->Name, real + "/lib/inner.virla");
}

}  // namespace
}  // namespace orvane::virla
