/*
 * These tests push whole source strings through a fresh parser and compare what comes out: the
 * tree's text form, the positioned error messages, or the values and positions of single nodes.
 * Parse does the setup for them, and TreeText and Parsed::Messages turn its result into strings
 * that tables of cases can compare. Most tests loop over such a table and name the failing source
 * with SCOPED_TRACE. The last two tests build very large inputs to check the nesting limit and the
 * else-if chains that are exempt from it.
 */
#include "virla/parser/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::virla::parser {
namespace {

// The outcome of one parse: on success file is set and err and errors stay empty, on failure file
// is null and err holds the error. Members are destroyed in reverse order, so the error and the
// tree go before the set that handed out their SourceFile. errors is a plain pointer and owns
// nothing.
struct Parsed {
  std::shared_ptr<SourceFileSet> set;
  std::unique_ptr<File> file;
  kxerr::Error err;
  const ErrorList* errors = nullptr;  // inside err

  // "line:column: message" for every error, in the returned order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    // A successful parse gives an empty list here, so callers that must tell success from failure
    // also look at file or errors.
    if (errors == nullptr) return out;
    for (const auto& e : errors->Errors()) {
      out.push_back(std::to_string(e->Pos.Line) + ":" + std::to_string(e->Pos.Column) + ": " +
                    e->Msg);
    }
    return out;
  }
};

// Runs one complete parse. The parser is local and dies on return, so a returned tree depends on
// the arena being handed over by a successful ParseFile. Some callers pass a string literal, whose
// temporary std::string is gone before they read names and values from the tree, so nodes must not
// point into src.
Parsed Parse(const std::string& src) {
  Parsed p;
  p.set = NewFileSet();
  // The size has to equal src.size(), since the Parser constructor faults on a mismatch. As the
  // first file of a new set its first byte has position 1, which the position tests below count
  // from.
  SourceFile* f = p.set->AddFile("(main)", -1, static_cast<int>(src.size()));
  Parser parser(f, src);
  auto r = parser.ParseFile();
  if (r) {
    p.file = std::move(*r);
  } else {
    p.err = r.error();
    // Stays null if the error is not an ErrorList, which is why tests assert on errors before
    // using it.
    p.errors = kxerr::As<ErrorList>(p.err);
  }
  return p;
}

// The tree's text form, or the error text when parsing failed.
std::string TreeText(const std::string& src) {
  // Failures come back as text with an "ERROR: " prefix, so one table can hold both accepted and
  // rejected sources.
  Parsed p = Parse(src);
  if (!p.file) return "ERROR: " + std::string(p.err.Text());
  return p.file->String();
}

TEST(ParserTest, TreeTextForms) {
  struct Case {
    std::string src;
    std::string text;
  };
  // Parentheses in the expected text show how operators grouped: in "a &^ b | c << 2" both &^ and
  // << bind tighter than |, while == and < share a level and group from the left. A newline ends a
  // statement after "return" but not after a binary operator, so "return\n1" is two statements and
  // "a +\nb" is one. The text form is not always source again: the key "b c" prints without its
  // quotes.
  const Case cases[] = {
      {"", ""},
      {"a + b * c", "(a + (b * c))"},
      {"-x", "(-x)"},
      {"!a && b", "((!a) && b)"},
      {"- -x", "(-(-x))"},
      {"a - b - c", "((a - b) - c)"},
      {"a || b && c", "(a || (b && c))"},
      {"a == b < c", "((a == b) < c)"},
      {"a &^ b | c << 2", "((a &^ b) | (c << 2))"},
      {"a ? b : c ? d : e", "(a ? b : (c ? d : e))"},
      {"a || b ? 1 : 2", "((a || b) ? 1 : 2)"},
      {"f(a, b...)", "f(a, b...)"},
      {"f()", "f()"},
      {"f(1,\n2)", "f(1, 2)"},
      {"x[1:]", "x[1:]"},
      {"x[:]", "x[:]"},
      {"x[:b]", "x[:b]"},
      {"x[i]", "x[i]"},
      {"m.k", "m.k"},
      {"{a: 1, \"b c\": 2}", "{a: 1, b c: 2}"},
      {"[1, 2,\n3\n]", "[1, 2, 3]"},
      {"func(a, ...b) { return a }", "func(a, ...b) {return a}"},
      {"func() {}", "func() {}"},
      {"for x in xs { }", "for _, x in xs {}"},
      {"for k, v in m {}", "for k, v in m {}"},
      {"for i := 0; i < 3; i++ { }", "for i := 0 ; (i < 3)  ; i++{}"},
      {"for x { }", "for x {}"},
      {"for { }", "for {}"},
      {"for ;; {}", "for {}"},
      {"if a := f(); a { } else { }", "if a := f(); a {} else {}"},
      {"if a {} else if b {} else {}", "if a {} else if b {} else {}"},
      {"x := 1; y := 2", "x := 1; y := 2"},
      {"a, b = b, a", "a, b = b, a"},
      {"a, b := 1", "a, b := 1"},
      {"x += 2", "x += 2"},
      {"x++", "x++"},
      {"x--", "x--"},
      {"a +\nb", "(a + b)"},
      {"f(func() {\n return 1\n})", "f(func() {return 1})"},
      {"return\n1", "return; 1"},
      {"func() { return }", "func() {return}"},
      {"break foo", "break foo"},
      {"continue", "continue"},
      {"export x", "export x"},
      {"error(\"x\")", "error(\"x\")"},
      {"immutable([1])", "immutable([1])"},
      {"import(\"m\")", "import(\"m\")"},
      {"undefined", "undefined"},
      {"true; false", "true; false"},
      {"'a' 0x1F", "ERROR: Parse Error: expected ';', found 0x1F\n\tat (main):1:5"},
      {"x = 'a'; y = 0x1F; z = 1.5e3; w = `r`", "x = 'a'; y = 0x1F; z = 1.5e3; w = `r`"},
      {"a;;b", "a; ;; b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(TreeText(c.src), c.text);
  }
}

TEST(ParserTest, ErrorMessages) {
  struct Case {
    std::string src;
    std::vector<std::string> errors;
  };
  // Each row lists the full set of errors, so an extra follow-up error fails it too. Several
  // positions depend on how the scanner splits the text: "x.1" is x followed by the number .1,
  // hence column 2, and "0b12" is 0b1 followed by 2, hence column 4. 9223372036854775808 is one
  // more than the largest 64-bit signed integer.
  const Case cases[] = {
      {"a +", {"1:4: expected operand, found 'EOF'"}},
      {"f(1, 2,)", {"1:8: expected call argument, found ')'"}},
      {"f(a..., b)", {"1:9: expected ')', found b"}},
      {"x.1", {"1:2: expected ';', found .1"}},
      {"x.", {"1:3: expected selector, found 'EOF'"}},
      {"x.\n", {"1:4: expected selector, found 'EOF'"}},
      {"9223372036854775808", {"1:1: number out of range"}},
      {"0x8000000000000000", {"1:1: number out of range"}},
      {"1e400", {"1:1: number out of range"}},
      {"08", {"1:1: invalid integer"}},
      {"0x", {"1:1: invalid integer"}},
      {"1__0", {"1:1: invalid integer"}},
      {"1_", {"1:1: invalid integer"}},
      // Too many digits for the range, but a digit that is not octal: no number at all.
      {"0777777777777777777777777779", {"1:1: invalid integer"}},
      {"0b12", {"1:4: expected ';', found 2"}},
      {"1p5", {"1:1: invalid float"}},
      {"0x1.8", {"1:1: invalid float"}},
      {"1_.5", {"1:1: invalid float"}},
      {"{1: 2}", {"1:2: expected map key, found 1"}},
      {"func(...a, b) {}", {"1:10: expected ')', found ','"}},
      {"import(x)", {"1:8: expected module name, found x"}},
      {"[1, 2,]", {"1:7: expected array element, found ']'"}},
      {"[1, 2,\n]", {"2:1: expected array element, found ']'"}},
      {"a, b += 1", {"1:1: expected 1 expression"}},
      {"x++ + 1", {"1:5: expected ';', found '+'"}},
      {"for 1 in xs {}", {"1:5: expected identifier"}},
      {"for a, b, c in xs {}", {"1:11: too many variables in for-in statement (at most 2)"}},
      {"x in y", {"1:3: expected ';', found 'in'"}},
      {"for x = 1 {}", {"1:5: expected condition expression, found assignment"}},
      {"for x++ {}", {"1:5: expected condition expression, found simple statement"}},
      {"if {}", {"1:4: missing condition in if statement"}},
      {"if ; x {}", {"1:4: missing init in if statement"}},
      {"if x = 1 {}", {"1:4: expected boolean expression, found assignment"}},
      {"if x {} else y", {"1:14: expected if or {, found y"}},
      {"else", {"1:1: expected statement, found 'else'"}},
      {"{ x := 1 }", {"1:5: expected ':', found ':='"}},
      {"*x", {"1:1: expected operand, found '*'"}},
      {"x[]", {"1:3: expected operand, found ']'"}},
      {"a b", {"1:3: expected ';', found b"}},
      {"a,", {"1:3: expected operand, found 'EOF'"}},
      {"f(a,\n)", {"2:1: expected call argument, found ')'"}},
      {"''", {"1:1: illegal rune literal"}},  // the parser's own error shares the line
      {"--x", {"1:1: expected statement, found '--'"}},
      {"x = --y", {"1:5: expected operand, found '--'"}},
      {"f(x", {"1:4: expected ')', found 'EOF'"}},
      {"x := (1\n)", {"1:8: expected ')', found newline", "2:1: expected statement, found ')'"}},
      {"}", {"1:1: expected 'EOF', found '}'"}},
      {"#", {"1:1: illegal character U+0023 '#'"}},
      // Recorded out of order (the scanner reads line 2 before the parser
      // reports at line 1), returned sorted.
      {"a,\n\"\\q\" += 1", {"1:1: expected 1 expression", "2:3: unknown escape sequence"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    Parsed p = Parse(c.src);
    EXPECT_EQ(p.file, nullptr);
    ASSERT_NE(p.errors, nullptr);
    EXPECT_EQ(p.Messages(), c.errors);
  }
}

TEST(ParserTest, ErrorListText) {
  EXPECT_EQ(Parse("a +").err.Text(), "Parse Error: expected operand, found 'EOF'\n\tat (main):1:4");
  EXPECT_EQ(Parse("a +\n}\nreturn").err.Text(),
            "Parse Error: expected operand, found '}'\n\tat (main):2:1 (and 1 more errors)");
  const std::string three = "a +\n}\nreturn b b\nif x {} else y";
  Parsed p = Parse(three);
  ASSERT_EQ(p.errors->Len(), 3) << p.err.Text();
  EXPECT_TRUE(std::string(p.err.Text()).ends_with(" (and 2 more errors)"));

  // Without a file name or a line the position is left out.
  ErrorList list;
  EXPECT_EQ(list.Message(), "no errors");
  // An empty list converts to an error value that tests false, meaning no error.
  EXPECT_FALSE(list.Err());
  list.Add({}, "m");
  EXPECT_EQ(list.Message(), "Parse Error: m");
  // A line number alone is enough for the position to be printed, here as 2:3 with no file name in
  // front.
  list.Add({"", 0, 2, 3}, "n");
  EXPECT_EQ(list.Err().Text(), "Parse Error: m (and 1 more errors)");
  EXPECT_EQ(list.Errors()[1]->Text(), "Parse Error: n\n\tat 2:3");
}

TEST(ParserTest, OneParserErrorPerLine) {
  // The second error of line 1 is dropped; scanner errors are never dropped.
  // Line 1 holds two parser errors (the trailing comma, then "c").
  EXPECT_EQ(Parse("x := [1,] + b c\nreturn d e").Messages(),
            (std::vector<std::string>{"1:9: expected array element, found ']'",
                                      "2:10: expected ';', found e"}));
  // The parser's "expected ';'" at the first "#" is dropped; both scanner
  // errors stay.
  EXPECT_EQ(Parse("x # #").Messages(),
            (std::vector<std::string>{"1:3: illegal character U+0023 '#'",
                                      "1:5: illegal character U+0023 '#'"}));
}

TEST(ParserTest, StopsAfterElevenErrorsAndSortsThem) {
  // Fifteen bad lines: the twelfth error stops parsing unrecorded.
  std::string src;
  // Every bad line is separate, so the limit of one parser error per line drops none of them and
  // only the total count can stop the parse.
  for (int i = 0; i < 15; ++i) src += "return a b\n";
  Parsed p = Parse(src);
  const auto messages = p.Messages();
  // This must be an ASSERT, because the loop below indexes eleven entries.
  ASSERT_EQ(messages.size(), 11u);
  for (int i = 0; i < 11; ++i)
    EXPECT_EQ(messages[i], std::to_string(i + 1) + ":10: expected ';', found b");
  EXPECT_TRUE(std::string(p.err.Text()).ends_with(" (and 10 more errors)"));

  // Scanner errors are recorded without the check and come out sorted.
  Parsed q = Parse("x := 1\n# a b\n#\n#\n#\n#\n#\n#\n#\n#\n#\n#\n#");
  EXPECT_GT(q.errors->Len(), 11);
  // No entry may sort before its predecessor; equal neighbours would pass.
  for (int i = 1; i < q.errors->Len(); ++i) EXPECT_FALSE(q.errors->Less(i, i - 1));
}

TEST(ParserTest, NodeValuesAndPositions) {
  Parsed p = Parse(
      "-x\n'\\x41'\n'\\u00e9'\n9223372036854775807\n0x1p-2\n{a: 1, \"b\": 2}\nfor x in xs {}\n"
      "func(a, ...b) {}\n\"a\\x41\\u00e9\\101\"\n`\\n`\n0_7\n");
  ASSERT_NE(p.file, nullptr) << p.err.Text();
  const auto& st = p.file->Stmts;
  // One statement per source line; the fixed indexes used below rely on this count and order.
  ASSERT_EQ(st.size(), 11u);
  // The cast is not checked, so this is only for statements that are bare expressions. Index 6 is
  // the for loop and is cast on its own.
  auto expr = [&](size_t i) { return dynamic_cast<ExprStmt*>(st[i].get())->Expr.get(); };

  auto* neg = dynamic_cast<UnaryExpr*>(expr(0));
  ASSERT_NE(neg, nullptr);
  EXPECT_EQ(neg->Pos(), 2);  // the operand's position, not the operator's
  EXPECT_EQ(neg->TokenPos, 1);
  EXPECT_EQ(dynamic_cast<CharLit*>(expr(1))->Value, 65);
  // A character literal holds the code point, 0xe9 = 233, while the same escape in the string
  // literal further down becomes the two UTF-8 bytes c3 a9.
  EXPECT_EQ(dynamic_cast<CharLit*>(expr(2))->Value, 233);
  EXPECT_EQ(dynamic_cast<IntLit*>(expr(3))->Value, INT64_MAX);
  // 0x1p-2 is 1 times 2 to the power -2, which a double holds exactly, so plain equality works.
  EXPECT_EQ(dynamic_cast<FloatLit*>(expr(4))->Value, 0.25);

  auto* m = dynamic_cast<MapLit*>(expr(5));
  ASSERT_EQ(m->Elements.size(), 2u);
  // A bare name and a quoted string both end up as the plain key text.
  EXPECT_EQ(m->Elements[0]->Key, "a");
  EXPECT_EQ(m->Elements[1]->Key, "b");

  auto* loop = dynamic_cast<ForInStmt*>(st[6].get());
  ASSERT_NE(loop, nullptr);
  // With a single loop variable the parser makes up the key "_" and gives it the position of the
  // value.
  EXPECT_EQ(loop->Key->Name, "_");
  EXPECT_EQ(loop->Key->NamePos, loop->Value->NamePos);
  EXPECT_EQ(loop->Value->Name, "x");

  auto* fn = dynamic_cast<FuncLit*>(expr(7));
  EXPECT_TRUE(fn->Type->Params->VarArgs);
  EXPECT_EQ(fn->Type->Params->NumFields(), 2);
  EXPECT_EQ(NumFields(nullptr), 0);

  // The octal escape \101 is 65, the letter A. The expected text is split into two literals
  // because a hex escape takes every hex digit that follows, so an A directly after \xa9 would
  // become part of it.
  EXPECT_EQ(dynamic_cast<StringLit*>(expr(8))->Value,
            "aA\xc3\xa9"
            "A");
  // Backquoted strings keep escapes as written: a backslash and an n, not a newline.
  EXPECT_EQ(dynamic_cast<StringLit*>(expr(9))->Value, "\\n");
  EXPECT_EQ(dynamic_cast<IntLit*>(expr(10))->Value, 7);

  // Terminators: the written one is explicit, the inserted ones implicit.
  Parsed q = Parse("a;\n;");
  ASSERT_NE(q.file, nullptr);
  // The first semicolon ends the statement a; the second has nothing before it and becomes an
  // empty statement of its own.
  ASSERT_EQ(q.file->Stmts.size(), 2u);
  auto* empty = dynamic_cast<EmptyStmt*>(q.file->Stmts[1].get());
  ASSERT_NE(empty, nullptr);
  EXPECT_FALSE(empty->Implicit);
  EXPECT_EQ(q.file->Pos(), 1);
  // The source is four bytes at positions 1 to 4, so the end is 5.
  EXPECT_EQ(q.file->End(), 5);
}

TEST(ParserTest, NodeEnds) {
  struct Case {
    std::string src;
    Pos end;  // End of the first statement
  };
  // End is generally the position just past the last byte: "[1]" fills positions 1 to 3 and ends
  // at 4. The row for error(x) expects 8, the position of its closing parenthesis.
  const Case cases[] = {
      {"[1]", 4},
      {"f(x)", 5},
      {"x[1]", 5},
      {"x[1:2]", 7},
      {"m.k", 4},
      {"(x)", 4},
      {"undefined", 10},
      {"import(\"ab\")", 13},
      {"error(x)", 8},
      {"x++", 4},
      {"return", 7},
      {"return x", 9},
      {"break", 6},
      {"break l", 8},
      {"for {}", 7},
      {"if a {}", 8},
      {"if a {} else if b {} else {}", 29},
      {"a, b = 1, 22", 13},
      {"\"ab\"", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    Parsed p = Parse(c.src);
    ASSERT_NE(p.file, nullptr) << p.err.Text();
    EXPECT_EQ(p.file->Stmts[0]->End(), c.end);
  }
}

// Nesting far past the limit must end in the named error, not a crash of
// the parser, the text form or the destructors.
TEST(ParserTest, DeepNestingIsAnError) {
  // Built from the constant, so the expected message follows a change of the limit.
  const std::string too_deep =
      "nesting too deep (more than " + std::to_string(kMaxNestingDepth) + " levels)";
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    out.reserve(s.size() * n);
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const int n = 200000;
  struct Case {
    std::string name;
    std::string src;
  };
  // The sum, index, call and selector rows grow a deep tree from flat source, and the others nest
  // in the source itself. The unary row puts a space after each minus because "--" would be
  // scanned as a single token.
  const Case cases[] = {
      {"parentheses", repeat("(", n) + "1" + repeat(")", n)},
      {"unclosed parentheses", repeat("(", n)},
      {"unary operators", repeat("- ", n) + "1"},
      {"negations", repeat("!", n) + "x"},
      {"sum", "1" + repeat("+1", 1000000)},
      {"index chain", "a" + repeat("[0]", n)},
      {"call chain", "f" + repeat("()", n)},
      {"selector chain", "a" + repeat(".b", n)},
      {"arrays", repeat("[", n) + repeat("]", n)},
      {"maps", repeat("{a:", n) + "1" + repeat("}", n)},
      {"blocks", repeat("if x {\n", n) + repeat("}\n", n)},
      {"functions", repeat("func() {", n) + repeat("}", n)},
      {"conditionals", "x" + repeat(" ? 1 : x", n)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse(c.src);
    EXPECT_EQ(p.file, nullptr);
    ASSERT_NE(p.errors, nullptr);
    bool found = false;
    // Other errors may be recorded beside this one, so the whole list is searched instead of the
    // first entry.
    for (const auto& e : p.errors->Errors()) found = found || e->Msg == too_deep;
    EXPECT_TRUE(found) << p.err.Text();
  }

  // Just below the limit is accepted.
  for (const std::string& src :
       {"1" + repeat("+1", kMaxNestingDepth - 10),
        repeat("(", kMaxNestingDepth - 10) + "1" + repeat(")", kMaxNestingDepth - 10),
        "a" + repeat("[0]", kMaxNestingDepth - 10)}) {
    // With a limit of 1000 these sources have 990 levels, which leaves ten for whatever the
    // surrounding statement and operands add.
    Parsed ok = Parse(src);
    EXPECT_NE(ok.file, nullptr) << ok.err.Text();
  }
}

TEST(ParserTest, LongElseIfChainParses) {
  std::string src = "if x == 0 {\n  y = 0\n}";
  // A hundred times the nesting limit, so the parse succeeds only while else-if branches are left
  // out of the depth count.
  const int n = 100000;
  for (int i = 1; i < n; ++i)
    src += " else if x == " + std::to_string(i) + " {\n  y = " + std::to_string(i) + "\n}";
  src += " else {\n  y = -1\n}\n";
  Parsed p = Parse(src);
  ASSERT_NE(p.file, nullptr) << p.err.Text();
  ASSERT_EQ(p.file->Stmts.size(), 1u);
  int branches = 0;
  const Stmt* s = p.file->Stmts[0].get();
  // Follows the chain in a loop, not by recursion. The cast yields null at the final else block,
  // which ends the loop and leaves s pointing at that block.
  while (auto* branch = dynamic_cast<const IfStmt*>(s)) {
    ++branches;
    s = branch->Else.get();
  }
  EXPECT_EQ(branches, n);
  EXPECT_NE(dynamic_cast<const BlockStmt*>(s), nullptr);
  // The last brace is at position size - 1, as the newline takes the last one, so the position
  // after the brace equals the source size.
  EXPECT_EQ(p.file->Stmts[0]->End(), static_cast<Pos>(src.size()));  // before the final newline
  const std::string text = p.file->String();
  EXPECT_TRUE(text.starts_with("if (x == 0) {y = 0} else if (x == 1) {y = 1} else if"));
  // The -1 is a unary minus applied to 1, so it prints in parentheses.
  EXPECT_TRUE(text.ends_with(" else {y = (-1)}"));
}

}  // namespace
}  // namespace orvane::virla::parser
