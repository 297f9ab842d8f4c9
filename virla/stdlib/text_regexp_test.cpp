/*
 * Runs short scripts with the text module loaded and compares the rendering of what each leaves in
 * out, or the runtime error that stopped it, with an exact string. The tests hold tables of cases
 * and share one runner, which puts the flat helper in front of every script. A pattern that does
 * not compile gives the script an error value, read through .value, while a bad argument or a
 * group that took no part ends the script with "Runtime Error: ...". Messages are compared whole,
 * so rewording one in the module means changing its case here.
 */
#include <gtest/gtest.h>

#include <string>

#include "virla/stdlib/testing.h"

namespace orvane::virla::stdlib {
namespace {

// flat turns a find result into [text, begin, end] triples, since the
// records are maps whose display order is not fixed.
constexpr const char* kFlat =
    "flat := func(r) { if is_error(r) || r == undefined { return r }; o := []; "
    "for m in r { g := []; for x in m { g = append(g, [x.text, x.begin, x.end]) }; o = append(o, g) }; return o }\n";

// src is script text that has to assign out. In want, strings keep their quotes, so a result of
// -b-c- is written "-b-c-" with them.
struct Case {
  std::string src;
  std::string want;
};

void RunRegexpCases(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    // Every case fails at the same line below, so the trace is what tells which script it was.
    SCOPED_TRACE(c->src);
    // kFlat ends in a newline, so src starts as a statement of its own. EXPECT_EQ lets the
    // remaining cases run after a failure.
    EXPECT_EQ(RunWithModules({"text"}, kFlat + c->src), c->want);
  }
}

TEST(TextRegexpTest, MatchAndFind) {
  // Offsets count bytes: "é" takes two, so its empty matches lie at 0 and 2. For "a*" on "baaac",
  // the search finds 0-0, then 1-4, drops the empty match at 4 because the previous one ended
  // there, and accepts 5-5.
  const Case cases[] = {
      {R"(out := [text.re_match("^a", "ba"), text.re_match("a.c", "a\nc"), text.re_match("(?s)a.c", "a\nc")])",
       "[false, false, true]"},
      {R"(out := [text.re_match("[^a]", "\n"), text.re_match("(?i)ABC", "xabc"), text.re_match("x*", "")])",
       "[true, true, true]"},
      {R"(out := flat(text.re_find("a(b)c", "xabcx")))", R"([[["abc", 1, 4], ["b", 2, 3]]])"},
      {R"(out := [flat(text.re_find("a", "bab", -1)), flat(text.re_find("a", "aaa", 2))])",
       R"([[[["a", 1, 2]]], [[["a", 0, 1]], [["a", 1, 2]]]])"},
      {R"(out := [text.re_find("a", "aaa", 0), text.re_find("z", "aaa"), text.re_find("z", "aaa", -1)])",
       "[<undefined>, <undefined>, <undefined>]"},
      // Leftmost-first: the first alternative wins, not the longest.
      {R"(out := flat(text.re_find("a|ab", "ab")))", R"([[["a", 0, 1]]])"},
      // An empty match right after a match is passed over.
      {R"(out := flat(text.re_find("a*", "baaac", -1)))",
       R"([[["", 0, 0]], [["aaa", 1, 4]], [["", 5, 5]]])"},
      {R"(out := flat(text.re_find("", "é", -1)))", R"([[["", 0, 0]], [["", 2, 2]]])"},
      // "(?<name>...)" is a named group as "(?P<name>...)" is, but not in a
      // class or after a backslash.
      {R"~(out := [text.re_replace("(?<y>\\d+)-(?P<m>\\d+)", "2024-03", "${m}/${y}"), )~"
       R"~(text.re_match("[(?<x>)]", "<"), text.re_match("\\(?<x>", "<x>")])~",
       R"(["03/2024", true, true])"},
      {R"(out := text.re_find("(a)|b", "b"))",
       "Runtime Error: regexp group 1 took no part in the match"},
      // The pattern is compiled before the text is converted.
      {R"(r := text.re_find("(abc", undefined); out := [is_error(r), r.value])",
       R"([true, "error parsing regexp: missing closing ): `(abc`"])"},
      {R"(out := text.re_find("abc", undefined))",
       "Runtime Error: invalid type for argument 'second' in call to 'user-function:re_find': expected "
       "string(compatible), found undefined"},
      {R"(out := text.re_match(undefined, "(abc"))",
       "Runtime Error: invalid type for argument 'first' in call to 'user-function:re_match': expected "
       "string(compatible), found undefined"},
      {R"(out := text.re_find("a", "a", "x"))",
       "Runtime Error: invalid type for argument 'third' in call to 'user-function:re_find': expected "
       "int(compatible), found string"},
      {R"(out := text.re_match("a"))", "Runtime Error: wrong number of arguments in call to 'user-function:re_match'"},
  };
  RunRegexpCases(std::begin(cases), std::end(cases));
}

TEST(TextRegexpTest, CompileErrors) {
  // 1001 groups around one "a", one level past kMaxNesting, so Compile refuses the pattern before
  // building an RE2 and quotes it whole.
  std::string deep;
  for (int i = 0; i < 1001; ++i) deep += '(';
  deep += 'a';
  for (int i = 0; i < 1001; ++i) deep += ')';
  // Dropping one character at each end leaves 1000 balanced groups, which meets both the nesting
  // and the group limit exactly and must still match.
  std::string ok_depth = deep.substr(1, deep.size() - 2);
  const Case cases[] = {
      {R"(out := text.re_match("a{1001}", "a").value)",
       R"("error parsing regexp: invalid repeat count: `{1001}`")"},
      {R"(out := is_error(text.re_match("a{1000}", "a")))", "false"},
      {R"~(out := text.re_compile("abc)").value)~", R"~("error parsing regexp: unexpected ): `abc)`")~"},
      {R"(out := text.re_split("a**", "a").value)",
       R"("error parsing regexp: invalid nested repetition operator: `**`")"},
      {R"(out := text.re_replace("[a", "a", "").value)", R"("error parsing regexp: missing closing ]: `[a`")"},
      {R"(out := text.re_match("(?<=a)b", "ab").value)",
       R"("error parsing regexp: invalid or unsupported Perl syntax: `(?<`")"},
      {"out := text.re_match(\"" + deep + "\", \"a\").value",
       "\"error parsing regexp: expression nests too deeply: `" + deep + "`\""},
      {"out := text.re_match(\"" + ok_depth + "\", \"a\")", "true"},
  };
  RunRegexpCases(std::begin(cases), std::end(cases));
}

TEST(TextRegexpTest, ReplaceAndSplit) {
  // "$1W" reads the longest name, 1W, which is no group and expands to nothing; "${1}W" ends the
  // name at the brace. Splitting "abc" at "x*" skips the empty match at 0 and adds no piece after
  // the one at 3, whereas splitting at "c" keeps the empty tail.
  const Case cases[] = {
      {R"(out := [text.re_replace("a(x*)b", "-ab-axxb-", "${1}W"), text.re_replace("a(x*)b", "-ab-axxb-", "$1W"), )"
       R"(text.re_replace("a(x*)b", "-ab-axxb-", "$$")])",
       R"(["-W-xxW-", "---", "-$-$-"])"},
      {R"(out := text.re_replace("a*", "baaac", "-"))", R"("-b-c-")"},
      // An invalid name leaves the "$"; an absent group expands to nothing.
      {R"~(out := [text.re_replace("(a)", "a", "$"), text.re_replace("(a)", "a", "${x"), )~"
       R"~(text.re_replace("(a)", "a", "<$9>"), text.re_replace("(a)|b", "b", "<$1>"), text.re_replace("a", "xyz", "-")])~",
       R"(["$", "${x", "<>", "<>", "xyz"])"},
      {R"(out := [text.re_split(",", "a,b,c"), text.re_split(",", "a,b,c", 2), text.re_split(",", "a,b,c", 0)])",
       R"([["a", "b", "c"], ["a", "b,c"], []])"},
      {R"(out := [text.re_split(",", ""), text.re_split("", ""), text.re_split("x*", "abc"), text.re_split("c", "abc")])",
       R"([[""], [], ["a", "b", "c"], ["ab", ""]])"},
  };
  RunRegexpCases(std::begin(cases), std::end(cases));
}

TEST(TextRegexpTest, CompiledObject) {
  // Without the pattern argument, the text becomes 'first' and the replacement 'second' in
  // messages, and the functions' empty names leave nothing after "user-function:". The group at
  // 5-5 took part with empty text, so it is reported and is no error.
  const Case cases[] = {
      {R"(r := text.re_compile("a(x*)b"); )"
       R"(out := [r.match("zaxb"), r.match("ab-"), flat(r.find("axb ab")), flat(r.find("axb ab", -1)), )"
       R"(r.replace("-ab-axxb-", "${1}W"), r.split("1ab2axb3"), r.split("1ab2axb3", 2)])",
       R"([true, true, [[["axb", 0, 3], ["x", 1, 2]]], [[["axb", 0, 3], ["x", 1, 2]], [["ab", 4, 6], ["", 5, 5]]], )"
       R"("-W-xxW-", ["1", "2", "3"], ["1", "2axb3"]])"},
      {R"(r := text.re_compile("a"); out := [type_name(r.match), len(r)])", R"(["user-function:", 4])"},
      {R"(r := text.re_compile("a"); out := r.find("a", 1, 2))",
       "Runtime Error: wrong number of arguments in call to 'user-function:'"},
      {R"(r := text.re_compile("a"); out := r.replace("a", undefined))",
       "Runtime Error: invalid type for argument 'second' in call to 'user-function:': expected "
       "string(compatible), found undefined"},
      {R"(r := text.re_compile("(a"); out := [is_error(r), r.value])",
       R"([true, "error parsing regexp: missing closing ): `(a`"])"},
  };
  RunRegexpCases(std::begin(cases), std::end(cases));
}

}  // namespace
}  // namespace orvane::virla::stdlib
