// The virtual machine beside Lua 5.4 running the same programs: each program
// is compiled once before timing, and each iteration runs it once (Virla
// through Compiled::Run on the calling thread, with no allocation limit and
// no byte budget, or for the Budget pairs the default one; Lua through
// lua_pcall of the loaded chunk).
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <memory>
#include <string>

#include "virla/script.h"

namespace {

using orvane::virla::Compiled;
using orvane::virla::NewScript;

struct Program {
  const char* virla;
  const char* lua;
};

// Every program leaves its result in the global "out".
const Program kLoop{
    "f := func() { s := 0; for i := 0; i < 10000000; i++ { s += i }; return s }\nout := f()",
    "local function f() local s = 0 for i = 0, 9999999 do s = s + i end return s end out = f()"};
const Program kCall{
    "add := func(a, b) { return a + b }\n"
    "f := func() { s := 0; for i := 0; i < 1000000; i++ { s = add(s, i) }; return s }\nout := f()",
    "local function add(a, b) return a + b end "
    "local function f() local s = 0 for i = 0, 999999 do s = add(s, i) end return s end out = f()"};
const Program kFib{
    "fib := func(n) { if n < 2 { return n }; return fib(n - 1) + fib(n - 2) }\nout := fib(30)",
    "local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end out = "
    "fib(30)"};
const Program kTail{
    "t := func(n, acc) { if n == 0 { return acc }; return t(n - 1, acc + n) }\nout := t(1000000, "
    "0)",
    "local function t(n, acc) if n == 0 then return acc end return t(n - 1, acc + n) end "
    "out = t(1000000, 0)"};
const Program kMap{
    "f := func() {\n"
    "  m := {}\n  for i := 0; i < 100000; i++ { m[\"k\" + string(i)] = i }\n"
    "  s := 0\n  for i := 0; i < 100000; i++ { s += m[\"k\" + string(i)] }\n"
    "  for k, v in m { s += v }\n  return s\n}\nout := f()",
    "local function f() local m = {} for i = 0, 99999 do m[\"k\" .. i] = i end "
    "local s = 0 for i = 0, 99999 do s = s + m[\"k\" .. i] end "
    "for k, v in pairs(m) do s = s + v end return s end out = f()"};
const Program kArray{
    "f := func() {\n"
    "  a := range(0, 1000000)\n  for i := 0; i < 1000000; i++ { a[i] = i * 2 }\n"
    "  s := 0\n  for _, v in a { s += v }\n  return s\n}\nout := f()",
    "local function f() local a = {} for i = 1, 1000000 do a[i] = i - 1 end "
    "for i = 1, 1000000 do a[i] = (i - 1) * 2 end "
    "local s = 0 for _, v in ipairs(a) do s = s + v end return s end out = f()"};
const Program kString{
    "f := func() { s := \"\"; for i := 0; i < 10000; i++ { s += \"x\" }; return len(s) }\nout := "
    "f()",
    "local function f() local s = \"\" for i = 1, 10000 do s = s .. \"x\" end return #s end out = "
    "f()"};
const Program kClosure{
    "mk := func() { n := 0; return func() { n++; return n } }\n"
    "f := func() { c := mk(); for i := 0; i < 1000000; i++ { c() }; return c() }\nout := f()",
    "local function mk() local n = 0 return function() n = n + 1 return n end end "
    "local function f() local c = mk() for i = 1, 1000000 do c() end return c() end out = f()"};

std::string LuaOut(lua_State* L) {
  lua_getglobal(L, "out");
  std::string s = lua_isinteger(L, -1) ? std::to_string(lua_tointeger(L, -1)) : "?";
  lua_pop(L, 1);
  return s;
}

void RunOurs(benchmark::State& state, const Program& p, int64_t max_bytes = -1) {
  auto script = NewScript(p.virla);
  script.SetMaxAllocs(-1);
  script.SetMaxBytes(max_bytes);
  auto compiled = script.Compile();
  if (!compiled) {
    state.SkipWithError(compiled.error().String().c_str());
    return;
  }
  std::shared_ptr<Compiled> c = *compiled;
  for (auto _ : state) {
    if (auto err = c->Run()) {
      state.SkipWithError(err.String().c_str());
      return;
    }
  }
  state.SetLabel(c->Get("out").String());
}

void RunFloor(benchmark::State& state, const Program& p) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  if (luaL_loadstring(L, p.lua) != LUA_OK) {
    state.SkipWithError(lua_tostring(L, -1));
    lua_close(L);
    return;
  }
  const int chunk = luaL_ref(L, LUA_REGISTRYINDEX);
  for (auto _ : state) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, chunk);
    if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
      state.SkipWithError(lua_tostring(L, -1));
      break;
    }
  }
  state.SetLabel(LuaOut(L));
  lua_close(L);
}

#define VIRLA_PAIR(What, program)                                               \
  void BM_##What##_Ours(benchmark::State& state) { RunOurs(state, program); }   \
  void BM_##What##_Floor(benchmark::State& state) { RunFloor(state, program); } \
  BENCHMARK(BM_##What##_Ours)->Unit(benchmark::kMillisecond);                   \
  BENCHMARK(BM_##What##_Floor)->Unit(benchmark::kMillisecond)

// The programs that allocate most, with the default byte budget counting
// what their values hold: beside the plain pair, the cost of the counting.
#define VIRLA_BUDGET_PAIR(What, program)                                              \
  void BM_##What##Budget_Ours(benchmark::State& state) {                              \
    RunOurs(state, program, orvane::virla::kDefaultMaxBytes);                         \
  }                                                                                   \
  void BM_##What##Budget_Floor(benchmark::State& state) { RunFloor(state, program); } \
  BENCHMARK(BM_##What##Budget_Ours)->Unit(benchmark::kMillisecond);                   \
  BENCHMARK(BM_##What##Budget_Floor)->Unit(benchmark::kMillisecond)

VIRLA_PAIR(Loop, kLoop);
VIRLA_PAIR(CallInLoop, kCall);
VIRLA_PAIR(Fib30, kFib);
VIRLA_PAIR(TailRecursion, kTail);
VIRLA_PAIR(Map100k, kMap);
VIRLA_PAIR(ArrayRange, kArray);
VIRLA_PAIR(StringBuild, kString);
VIRLA_PAIR(ClosureCounter, kClosure);
VIRLA_BUDGET_PAIR(Map100k, kMap);
VIRLA_BUDGET_PAIR(ArrayRange, kArray);
VIRLA_BUDGET_PAIR(StringBuild, kString);

}  // namespace
