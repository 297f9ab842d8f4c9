// Fuzz target over the Virla scanner, parser and compiler: any input must
// scan and parse to a tree or an error list without a crash, a fault or a
// hang, a tree's text form and positions must be computable, and every tree
// must compile to bytecode or a compile error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "virla/compiler.h"
#include "virla/instructions.h"
#include "virla/parser/parser.h"
#include "virla/parser/scanner.h"
#include "virla/parser/source_file.h"

namespace {

using orvane::virla::parser::NewFileSet;
using orvane::virla::parser::Parser;
using orvane::virla::parser::ScanComments;
using orvane::virla::parser::Scanner;
using orvane::virla::parser::SourceFilePos;
using orvane::virla::token::Token;

// Compiles a parsed tree; a compiled program's streams must walk cleanly.
void CompileTree(orvane::virla::parser::SourceFile* file, const orvane::virla::parser::File& tree) {
  auto compiler = orvane::virla::NewCompiler(file);
  if (auto err = compiler->Compile(&tree)) {
    (void)err.Text();
    return;
  }
  auto bytecode = compiler->Bytecode();
  (void)orvane::virla::FormatInstructions(bytecode.MainFunction->Instructions, 0);
  for (const auto& c : bytecode.Constants) {
    if (auto* fn = orvane::virla::As<orvane::virla::CompiledFunction>(c)) {
      (void)orvane::virla::FormatInstructions(fn->Instructions, 0);
    }
  }
}

void ScanAll(std::string_view src, unsigned mode) {
  auto set = NewFileSet();
  auto* file = set->AddFile("(fuzz)", -1, static_cast<int>(src.size()));
  Scanner scanner(
      file, src, [](const SourceFilePos& pos, const std::string&) { (void)pos.String(); }, mode);
  // Every call consumes input or ends it; the bound only guards the target.
  for (size_t n = 0; n <= 2 * src.size() + 2; ++n) {
    auto t = scanner.Scan();
    (void)set->Position(t.pos).String();
    if (t.tok == Token::Eof) return;
  }
  __builtin_trap();  // the scanner failed to make progress
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view src(reinterpret_cast<const char*>(data), size);
  ScanAll(src, 0);
  ScanAll(src, ScanComments);

  auto set = NewFileSet();
  auto* file = set->AddFile("(main)", -1, static_cast<int>(src.size()));
  Parser parser(file, src);
  auto result = parser.ParseFile();
  if (result) {
    const auto& tree = *result;
    (void)tree->String();
    for (const auto& stmt : tree->Stmts) {
      (void)set->Position(stmt->Pos());
      (void)set->Position(stmt->End());
    }
    CompileTree(file, *tree);
  } else {
    (void)result.error().Text();
  }
  return 0;
}
