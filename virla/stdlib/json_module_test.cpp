/*
 * Runs short scripts through the json module and compares the printed value of `out` with an exact
 * text. Faults in the JSON or in the value to encode come back as Error values, whose text the
 * scripts read through `.value`; a wrong argument count or type ends the run, and its "Runtime
 * Error: ..." text is compared instead. A table covers the four members, and a second test feeds
 * decode and indent nesting beyond the scanner's limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "virla/stdlib/testing.h"

namespace orvane::virla::stdlib {
namespace {

TEST(JsonModuleTest, Members) {
  struct Case {
    std::string src;
    // Strings appear here quoted and escaped, so the three bytes of an encoded "x" are expected as
    // "\"x\"".
    std::string want;
  };
  // A float 2.0 prints as 2, so the first row needs is_int and is_float to tell the types apart.
  // The indent rows that pass 1 as data fix the order of the argument checks: prefix, then indent,
  // then data.
  const Case cases[] = {
      // decode
      {R"(v := json.decode("[1, 2.0]"); out := [v, is_int(v[0]), is_float(v[1])])", "[[1, 2], true, true]"},
      {R"(out := json.decode(bytes("{\"a\": null}")))", "{a: <undefined>}"},
      {R"(r := json.decode(""); out := [is_error(r), r.value])", R"([true, "unexpected end of JSON input"])"},
      {R"(out := json.decode("   ").value)", R"("unexpected end of JSON input")"},
      {R"(out := json.decode("[1,]").value)", R"("invalid character ']' looking for beginning of value")"},
      {"out := json.decode(1)",
       "Runtime Error: invalid type for argument 'first' in call to 'user-function:decode': expected "
       "bytes/string, found int"},
      {"out := json.decode()", "Runtime Error: wrong number of arguments in call to 'user-function:decode'"},
      // encode
      {R"(e := json.encode("x"); out := [is_bytes(e), len(e), string(e)])", R"([true, 3, "\"x\""])"},
      {"out := string(json.encode(1.0))", R"("1")"},
      {"out := json.decode(json.encode(1.0))", "1"},
      {"out := string(json.encode([1, 'a', undefined, {}]))", R"("[1,97,null,{}]")"},
      {"out := json.encode([1.0 / 0.0]).value", R"("unsupported float value")"},
      {"r := json.encode(error(\"x\")); out := [is_error(r), r.value]", R"([true, "unsupported type: error"])"},
      {"f := func() {}; out := json.encode(f).value", R"("unsupported type: compiled-function")"},
      {"out := string(json.encode([len]))", R"("[null]")"},
      {"a := [1]; a[0] = a; out := json.encode(a).value", R"("exceeded max depth")"},
      {"out := json.encode(1, 2)", "Runtime Error: wrong number of arguments in call to 'user-function:encode'"},
      // indent
      {R"(out := string(json.indent("{\"a\":[1,2],\"b\":{}}", "", "  ")))",
       R"("{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}")"},
      {R"(out := string(json.indent(bytes(" [] \n"), ">", 7)))", R"("[] \n")"},
      {R"(out := json.indent("[1", "", "").value)", R"("unexpected end of JSON input")"},
      {R"(out := json.indent(1, undefined, ""))",
       "Runtime Error: invalid type for argument 'prefix' in call to 'user-function:indent': expected "
       "string(compatible), found undefined"},
      {R"(out := json.indent(1, "", undefined))",
       "Runtime Error: invalid type for argument 'indent' in call to 'user-function:indent': expected "
       "string(compatible), found undefined"},
      {R"(out := json.indent(1, "", ""))",
       "Runtime Error: invalid type for argument 'first' in call to 'user-function:indent': expected "
       "bytes/string, found int"},
      {R"(out := json.indent("[]", ""))", "Runtime Error: wrong number of arguments in call to 'user-function:indent'"},
      // html_escape
      {R"(e := json.html_escape("a<b"); out := [is_bytes(e), string(e)])", R"([true, "a\\u003cb"])"},
      {R"(out := string(json.html_escape("{&}")))", R"("{\\u0026}")"},
      {"out := json.html_escape([])",
       "Runtime Error: invalid type for argument 'first' in call to 'user-function:html_escape': expected "
       "bytes/string, found array"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace tells which script failed.
    SCOPED_TRACE(c.src);
    EXPECT_EQ(RunWithModules({"json"}, c.src), c.want);
  }
}

TEST(JsonModuleTest, DeepInputEndsAsAnErrorValue) {
  // The brackets balance, so depth is the only fault: with a limit of 10000, the 10001st '[' is
  // refused.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Brackets need no escaping inside the script's string literal.
  EXPECT_EQ(RunWithModules({"json"}, "out := json.decode(\"" + deep + "\").value"), R"("invalid character '[' exceeded max depth")");
  EXPECT_EQ(RunWithModules({"json"}, "out := json.indent(\"" + deep + "\", \"\", \"\").value"),
            R"("invalid character '[' exceeded max depth")");
}

}  // namespace
}  // namespace orvane::virla::stdlib
