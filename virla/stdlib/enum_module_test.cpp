/*
 * Runs short scripts that import the enum module and compares the text of their result with the
 * expected one. Each script leaves its answer in the global "out", often as an array so that one
 * case covers several calls, and a run that fails is compared by its error text instead.
 */
#include <gtest/gtest.h>

#include <string>

#include "virla/stdlib/testing.h"

namespace orvane::virla::stdlib {
namespace {

TEST(EnumModuleTest, Members) {
  struct Case {
    std::string src;
    std::string want;
  };
  // The count of 11 covers the exported members alone, so a new export must change it. The any
  // case counts its callbacks: 0 is falsy and 1 is truthy, so it stops with n at 2. The each case
  // sums index times value, 0*1 + 1*2 + 2*3 = 8. Maps here have a single entry, which keeps the
  // results independent of iteration order. The last two cases pin the argument count: callbacks
  // are called with key and value, so a function of one parameter fails the run.
  const Case cases[] = {
      {"out := [is_immutable_map(enum), len(enum), type_name(enum.all), enum.__module_name__]",
       R"([true, 11, "compiled-function", <undefined>])"},
      {"out := enum.chunk([1, 2, 3, 4, 5], 2)", "[[1, 2], [3, 4], [5]]"},
      {"out := [enum.chunk([1, 2, 3, 4, 5], 5), enum.chunk([1, 2], 7)]", "[[[1, 2, 3, 4, 5]], [[1, 2]]]"},
      {"out := [enum.chunk([1, 2], 0), enum.chunk([], 2), enum.chunk({a: 1}, 1)]", "[<undefined>, [], <undefined>]"},
      {"out := enum.chunk([1, 2], -1)", "Runtime Error: invalid slice index: 0 > -1"},
      {"out := [enum.all([], func(k, v) { return false }), enum.any([], func(k, v) { return true })]",
       "[true, false]"},
      {"out := [enum.all([1, 2], func(k, v) { return v > 0 }), enum.all({a: 0}, enum.value), enum.all(3, enum.key)]",
       "[true, false, <undefined>]"},
      {"n := 0\nout := [enum.any([0, 1, 2], func(k, v) { n++; return v }), n]", "[true, 2]"},
      {"out := [enum.at([10, 20], -1), enum.at([10, 20], 1), enum.at([10, 20], \"0\"), enum.at({a: 1}, 0), "
       "enum.at({a: 1}, \"a\"), enum.at(immutable({b: 2}), \"b\")]",
       "[<undefined>, 20, <undefined>, <undefined>, 1, 2]"},
      {"s := 0\nr := enum.each([1, 2, 3], func(k, v) { s += k * v })\nout := [r, s]", "[<undefined>, 8]"},
      {"out := [enum.filter([1, 2, 3, 4], func(k, v) { return v % 2 == 0 }), enum.filter({a: 1}, enum.value)]",
       "[[2, 4], <undefined>]"},
      {"f := func(k, v) { return v > 1 }\nout := [enum.find([1, 2, 3], f), enum.find_key([1, 2, 3], f), "
       "enum.find([1], f)]",
       "[2, 1, <undefined>]"},
      {"out := [enum.map([1, 2], func(k, v) { return v * 10 }), enum.map({a: 1}, enum.key), "
       "enum.map({a: 1}, enum.value), enum.map(\"x\", enum.key)]",
       R"([[10, 20], ["a"], [1], <undefined>])"},
      {"out := enum.key(1)", "Runtime Error: wrong number of arguments: want=2, got=1"},
      {"out := enum.each([1], func(v) { return v })", "Runtime Error: wrong number of arguments: want=1, got=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(RunWithModules({"enum"}, c.src), c.want);
  }
}

}  // namespace
}  // namespace orvane::virla::stdlib
