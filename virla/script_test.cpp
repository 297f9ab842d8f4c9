#include "virla/script.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <new>
#include <thread>

#include "virla/callables.h"
#include "virla/containers.h"
#include "virla/conversions.h"
#include "virla/errors.h"
#include "virla/run_threads.h"
#include "virla/values.h"

namespace orvane::virla {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers keep freed memory in quarantine: the process's size says
// nothing about what the values hold then.
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif

std::shared_ptr<Compiled> MustCompile(Script& s) {
  auto c = s.Compile();
  if (!c) throw std::runtime_error(c.error().String());
  return *c;
}

TEST(ScriptTest, CompileChecksItsLimits) {
  Script s = NewScript("a := [1, 2, 3]\nb := \"x\"");
  s.SetMaxConstObjects(3);
  auto c = s.Compile();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().String(), "exceeding constant objects limit: 4");
  s.SetMaxConstObjects(4);
  EXPECT_TRUE(s.Compile());
  s.SetMaxConstObjects(-1);
  EXPECT_TRUE(s.Compile());

  Script many = NewScript("x := 1");
  for (int i = 0; i < 1024; ++i) ASSERT_FALSE(many.Add("v" + std::to_string(i), int64_t{i}));
  EXPECT_FALSE(many.Compile());
  EXPECT_TRUE(many.Remove("v0"));
  EXPECT_FALSE(many.Remove("v0"));
  auto fit = many.Compile();
  EXPECT_FALSE(fit) << "1023 host variables and x are one name too many";
}

TEST(ScriptTest, GlobalsAcrossRunsAndClones) {
  Script s = NewScript("n = n + 1\nout := n * 10");
  ASSERT_FALSE(s.Add("n", int64_t{1}));
  auto c = MustCompile(s);
  EXPECT_TRUE(c->Get("out").IsUndefined()) << "defined by the script, not run yet";
  EXPECT_TRUE(c->Get("nope").IsUndefined());
  EXPECT_FALSE(c->IsDefined("out"));
  EXPECT_EQ(c->Set("nope", int64_t{1}).String(), "'nope' is not defined");

  ASSERT_FALSE(c->Run());
  ASSERT_FALSE(c->Run());
  EXPECT_EQ(c->Get("out").Int(), 30) << "the second run continues from the first";
  EXPECT_TRUE(c->IsDefined("out"));

  auto a = c->Clone();
  auto b = c->Clone();
  ASSERT_FALSE(a->Run());
  ASSERT_FALSE(a->Run());
  ASSERT_FALSE(b->Run());
  EXPECT_EQ(a->Get("n").Int64(), 5);
  EXPECT_EQ(b->Get("n").Int64(), 4);
  EXPECT_EQ(c->Get("n").Int64(), 3);
  ASSERT_FALSE(c->Set("n", int64_t{100}));
  ASSERT_FALSE(c->Run());
  EXPECT_EQ(c->Get("out").Int(), 1010);
  EXPECT_EQ(c->GetAll().size(), 2u);
}

TEST(ScriptTest, ABuiltinHidesTheHostVariableOfItsName) {
  Script s = NewScript("out := len([1, 2])");
  ASSERT_FALSE(s.Add("len", int64_t{7}));
  auto c = MustCompile(s);
  ASSERT_FALSE(c->Run());
  EXPECT_EQ(c->Get("out").Int(), 2);
  EXPECT_EQ(c->Set("len", int64_t{1}).String(), "'len' is not defined");
}

TEST(ScriptTest, SizeCountsCodeFilesConstantsAndGlobals) {
  Script s = NewScript("x := 1");
  auto c = MustCompile(s);
  // OpConstant (3) OpSetGlobal (3) OpSuspend (1) with a source map entry
  // each, 6 bytes of source, 1 constant, 1 named global, 2 slots.
  EXPECT_EQ(c->Size(), 7 + 3 + 6 + 1 + 1 + 2);
}

TEST(ScriptTest, ModuleReplacementIsCopyOnWrite) {
  auto modules = std::make_shared<ModuleMap>();
  modules->AddBuiltinModule("cfg", MakeRef<ObjectMap>(ObjectMap::Entries{{"v", NewInt(1)}}));
  Script s = NewScript("out := import(\"cfg\").v");
  s.SetImports(modules);
  auto fresh = MustCompile(s);
  auto a = fresh->Clone();
  auto b = fresh->Clone();
  a->ReplaceBuiltinModule("cfg", MakeRef<ObjectMap>(ObjectMap::Entries{{"v", NewInt(2)}}));
  for (auto& c : {fresh, a, b}) ASSERT_FALSE(c->Run());
  EXPECT_EQ(a->Get("out").Int(), 2);
  EXPECT_EQ(b->Get("out").Int(), 1);
  EXPECT_EQ(fresh->Get("out").Int(), 1);

  // On the freshly compiled script the list is changed in place: clones
  // taken before see it too, the one that made its own copy does not.
  fresh->ReplaceBuiltinModule("cfg", MakeRef<ObjectMap>(ObjectMap::Entries{{"v", NewInt(3)}}));
  for (auto& c : {fresh, a, b}) ASSERT_FALSE(c->Run());
  EXPECT_EQ(fresh->Get("out").Int(), 3);
  EXPECT_EQ(b->Get("out").Int(), 3);
  EXPECT_EQ(a->Get("out").Int(), 2);

  // A module map the host made once goes in as it is, not copied; one of a
  // name the script does not import changes nothing.
  auto made =
      BuiltinModule(MakeRef<ObjectMap>(ObjectMap::Entries{{"v", NewInt(4)}})).AsImmutableMap("cfg");
  MarkShared(made);
  const uint32_t refs = made->RefCount();
  auto d = fresh->Clone();
  d->ReplaceBuiltinModule("cfg", made);
  EXPECT_EQ(made->RefCount(), refs + 1) << "the clone's constant is the map itself";
  b->ReplaceBuiltinModule("other", made);
  for (auto& c : {d, b}) ASSERT_FALSE(c->Run());
  EXPECT_EQ(d->Get("out").Int(), 4);
  EXPECT_EQ(b->Get("out").Int(), 3);
}

TEST(ScriptTest, HostFunctionsSeeTheHostOfTheProgramTheyRunIn) {
  // The host function runs the inner program inside the outer's run, on the
  // same thread: each sees its own host, the outer's again afterwards.
  std::vector<void*> seen;
  std::shared_ptr<Compiled> inner;
  auto modules = std::make_shared<ModuleMap>();
  modules->AddBuiltinModule(
      "h", MakeRef<ObjectMap>(ObjectMap::Entries{
               {"host", MakeRef<UserFunction>("host",
                                              [&](std::span<const Obj>) -> ObjResult {
                                                seen.push_back(RunningHost());
                                                return UndefinedValue;
                                              })},
               {"inner", MakeRef<UserFunction>("inner", [&](std::span<const Obj>) -> ObjResult {
                  if (auto err = inner->Run()) return kx::Err(err);
                  return UndefinedValue;
                })}}));
  Script outer_src = NewScript("h := import(\"h\")\nh.host()\nh.inner()\nh.host()");
  outer_src.SetImports(modules);
  Script inner_src = NewScript("import(\"h\").host()");
  inner_src.SetImports(modules);
  auto outer = MustCompile(outer_src);
  inner = MustCompile(inner_src);
  auto outer_host = std::make_shared<int>(1);
  auto inner_host = std::make_shared<int>(2);
  outer->SetHost(outer_host);
  inner->SetHost(inner_host);

  const kxctx::Context ctx;
  struct Case {
    const char* name;
    std::function<kxerr::Error()> run;
    std::vector<void*> want;
  };
  auto clone = outer->Clone();
  auto rebound = outer->Clone();
  auto other_host = std::make_shared<int>(3);
  rebound->SetHost(other_host);
  const Case cases[] = {
      {"Run", [&] { return outer->Run(); }, {outer_host.get(), inner_host.get(), outer_host.get()}},
      {"RunContext on a run thread",
       [&] { return outer->RunContext(ctx); },
       {outer_host.get(), inner_host.get(), outer_host.get()}},
      {"a clone keeps its original's",
       [&] { return clone->Run(); },
       {outer_host.get(), inner_host.get(), outer_host.get()}},
      {"a clone given its own",
       [&] { return rebound->RunContext(ctx); },
       {other_host.get(), inner_host.get(), other_host.get()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    ASSERT_FALSE(c.run());
    EXPECT_EQ(seen, c.want);
  }
  EXPECT_EQ(RunningHost(), nullptr) << "none outside a run";
}

TEST(ScriptTest, RunContextEndsAnEndlessLoopPromptly) {
  // A loop over a global, and ones over locals whose steps the machine runs
  // fused with the statements around them.
  // The host function lives as long as the compiled scripts, which run
  // again below.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  auto run_cancelled = [&](const char* src) {
    {
      std::lock_guard lk(mu);
      started = false;
    }
    Script s = NewScript(src);
    EXPECT_FALSE(s.Add("started", NativeFunction([&](std::span<const Obj>) -> ObjResult {
                         std::lock_guard lk(mu);
                         started = true;
                         cv.notify_all();
                         return Obj();
                       })));
    auto c = MustCompile(s);
    auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
    std::chrono::steady_clock::time_point cancelled;
    std::jthread canceller([&, cancel = cancel] {
      std::unique_lock lk(mu);
      // The plain-instruction loop is running once the host function returned.
      cv.wait(lk, [&] { return started; });
      lk.unlock();
      cancelled = std::chrono::steady_clock::now();
      cancel();
    });
    kxerr::Error err = c->RunContext(ctx);
    auto took = std::chrono::steady_clock::now() - cancelled;
    canceller.join();
    EXPECT_EQ(err, kxctx::Canceled);
    EXPECT_LT(took, std::chrono::milliseconds(250));
    return c;
  };
  run_cancelled(
      "f := func() {\n  a := 0\n  b := 1\n  started()\n  for { a += 1; b = a + b; a = b - a "
      "}\n}\nf()");
  // A loop whose every pass the machine runs at once.
  run_cancelled(
      "f := func() {\n  s := 0\n  started()\n  for i := 0; i < 1; i += 0 { s += i }\n}\nf()");
  auto c = run_cancelled("x := 0\nstarted()\nfor { x++ }");

  auto [dctx, dcancel] =
      kxctx::WithTimeout(kxctx::Context::Background(), std::chrono::milliseconds(20));
  EXPECT_EQ(c->RunContext(dctx), kxctx::DeadlineExceeded);
  dcancel();
  EXPECT_GT(c->Get("x").Int64(), 0) << "the globals keep what the run wrote";
  // The machine is ready again: the abort flag does not outlive a run.
  Script ok = NewScript("out := 1");
  auto k = MustCompile(ok);
  EXPECT_FALSE(k->RunContext(kxctx::Context::Background()));
  EXPECT_EQ(k->Get("out").Int(), 1);
}

TEST(ScriptTest, RunContextTurnsFaultsIntoErrors) {
  const kxerr::Error mine = kxerr::New("host says no");
  Script s = NewScript("f(1)");
  ASSERT_FALSE(
      s.Add("f", NativeFunction([&](std::span<const Obj>) -> ObjResult { return kx::Err(mine); })));
  auto c = MustCompile(s);
  kxerr::Error err = c->RunContext(kxctx::Context::Background());
  EXPECT_EQ(err.String(), "Runtime Error: host says no\n\tat (main):1:1");
  EXPECT_TRUE(kxerr::Is(err, mine));

  Script div = NewScript("a := 0\nb := 1 / a");
  auto d = MustCompile(div);
  EXPECT_EQ(d->RunContext(kxctx::Context::Background()).String(),
            "runtime error: integer divide by zero");
  EXPECT_THROW((void)d->Run(), kxerr::Fault) << "Run leaves the fault to its caller";

  Script thrower = NewScript("g()");
  ASSERT_FALSE(
      thrower.Add("g", NativeFunction([](std::span<const Obj>) -> ObjResult { throw 42; })));
  EXPECT_EQ(MustCompile(thrower)->RunContext(kxctx::Context::Background()).String(),
            "unknown panic: <unknown>");
}

TEST(ScriptTest, ByteBudgetStopsARunThatBuildsTooMuch) {
  // The text reaches 10,000 bytes: past a budget of 5,000 even though
  // every shorter text before it is freed.
  Script s = NewScript("s := \"\"\nfor i := 0; i < 1000; i++ { s += \"0123456789\" }");
  s.SetMaxBytes(5000);
  auto c = MustCompile(s);
  kxerr::Error err = c->Run();
  EXPECT_TRUE(kxerr::Is(err, ErrMemoryLimit)) << err.String();
  Script arrays = NewScript("a := []\nfor i := 0; i < 1000; i++ { a = [a, a, a, a] }");
  arrays.SetMaxBytes(10000);
  EXPECT_TRUE(kxerr::Is(MustCompile(arrays)->Run(), ErrMemoryLimit));
  s.SetMaxBytes(-1);
  EXPECT_FALSE(MustCompile(s)->Run());
}

TEST(ScriptTest, ClonesRunOnSeveralThreadsAtOnce) {
  Script s = NewScript(
      "key := \"abcdef\"\nsum := 0\n"
      "for i := 0; i < 2000; i++ { sum += int(key[i % 6]) + seed }\n"
      "m := {}\nfor i := 0; i < 100; i++ { m[key + string(i)] = [i, key[1:3]] }\nout := sum + "
      "len(m)");
  ASSERT_FALSE(s.Add("seed", int64_t{0}));
  auto base = MustCompile(s);
  constexpr int kThreads = 4;
  std::vector<std::shared_ptr<Compiled>> clones;
  for (int t = 0; t < kThreads; ++t) {
    clones.push_back(base->Clone());
    ASSERT_FALSE(clones.back()->Set("seed", int64_t{t}));
  }
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 5; ++round) {
          EXPECT_FALSE(clones[static_cast<size_t>(t)]->RunContext(kxctx::Context::Background()));
        }
      });
    }
  }
  // 'a'..'f' are 97..102: per six steps 597.
  const int64_t chars = 2000 / 6 * 597 + (97 + 98);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(clones[static_cast<size_t>(t)]->Get("out").Int64(), chars + 2000 * t + 100);
  }
}

TEST(ScriptTest, CyclesAreFreedWithTheCompiledScript) {
  // The builtin table and other process-wide values are made on first use.
  ASSERT_FALSE(NewScript("x := append([], 1)").Run().second);
  const int64_t before = LiveObjects();
  {
    Script s = NewScript(
        "mk := func(i) {\n"
        "  a := [i]\n  a = append(a, a)\n  m := {}\n  m.self = m\n"
        "  f := func() { return f }\n  g := func() { return [a, m, f] }\n  return g\n}\n"
        "for i := 0; i < 100000; i++ { mk(i) }\nkeep := mk(0)");
    auto c = MustCompile(s);
    ASSERT_FALSE(c->Run());
    ASSERT_FALSE(c->RunContext(kxctx::Context::Background()));
  }
  EXPECT_EQ(LiveObjects(), before);
}

TEST(ScriptTest, VariablesConvertTheirValues) {
  Script s = NewScript(
      "ia := immutable([1, 2])\na := [1, \"x\"]\nm := {k: 2}\nstr := \"hi\"\nby := bytes(\"ab\")\n"
      "e := error(\"bad\")\nch := 'A'\nf := 2.5");
  auto c = MustCompile(s);
  ASSERT_FALSE(c->Run());
  EXPECT_FALSE(c->Get("ia").Array());
  ASSERT_TRUE(c->Get("a").Array());
  EXPECT_EQ(c->Get("a").Array()->size(), 2u);
  EXPECT_TRUE(c->Get("m").Map());
  EXPECT_EQ(c->Get("str").String(), "hi");
  SharedBytes copy = c->Get("str").Bytes();
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, "hi");
  Variable by = c->Get("by");
  EXPECT_EQ(by.Bytes(), As<Bytes>(by.Object())->Shared()) << "the same storage";
  EXPECT_EQ(c->Get("e").Error()->message, "error: \"bad\"");
  EXPECT_EQ(c->Get("ch").Char(), U'A');
  EXPECT_EQ(c->Get("f").Float(), 2.5);
  EXPECT_EQ(c->Get("f").ValueType(), "float");
  EXPECT_TRUE(c->Get("a").Bool());
}

// A closure kept in the globals of a script that has run holds its
// captured cells; clones run at once on other threads (the workflow
// controller's case), so each clone's closure needs cells of its own. Shared
// cells would be a data race (ThreadSanitizer names it) and would count both
// clones' calls in one counter.
TEST(ScriptTest, ClonesOfARunScriptKeepTheirOwnClosureCells) {
  Script s = NewScript(
      "if !ready {\n"
      "  make := func() { n := 0; return func() { n++; return n } }\n"
      "  next = make()\n  ready = true\n}\n"
      "total := 0\nfor i := 0; i < 20000; i++ { total = next() }");
  ASSERT_FALSE(s.Add("ready", false));
  ASSERT_FALSE(s.Add("next", HostValue()));
  auto c = MustCompile(s);
  ASSERT_FALSE(c->Run());
  ASSERT_EQ(c->Get("total").Object()->String(), "20000");
  auto a = c->Clone();
  auto b = c->Clone();
  kxerr::Error err_a, err_b;
  {
    std::jthread ta([&] { err_a = a->Run(); });
    std::jthread tb([&] { err_b = b->Run(); });
  }
  ASSERT_FALSE(err_a) << err_a.String();
  ASSERT_FALSE(err_b) << err_b.String();
  EXPECT_EQ(a->Get("total").Object()->String(), "40000");
  EXPECT_EQ(b->Get("total").Object()->String(), "40000");
  // Closures that shared a cell share the clone's one.
  Script pair = NewScript(
      "if !ready {\n"
      "  n := 0\n  inc = func() { n++ }\n  get = func() { return n }\n  ready = true\n}\n"
      "inc()\ninc()\nout := get()");
  ASSERT_FALSE(pair.Add("ready", false));
  ASSERT_FALSE(pair.Add("inc", HostValue()));
  ASSERT_FALSE(pair.Add("get", HostValue()));
  auto p = MustCompile(pair);
  ASSERT_FALSE(p->Run());
  auto q = p->Clone();
  ASSERT_FALSE(q->Run());
  EXPECT_EQ(q->Get("out").Object()->String(), "4");
  ASSERT_FALSE(p->Run());
  EXPECT_EQ(p->Get("out").Object()->String(), "4") << "the clone's calls are not the original's";
}

// The parser and the compiler recurse by the source's nesting; a host that
// compiles on a small stack gets the nesting error, as on any other.
TEST(ScriptTest, DeepSourcesCompileAsOnAnyStackOnASmallOne) {
  auto compile = [](int depth) {
    Script s = NewScript("x := " + std::string(depth, '[') + std::string(depth, ']'));
    auto c = s.Compile();
    return c ? std::string("ok") : c.error().String();
  };
  struct Job {
    std::function<void()> fn;
  };
  for (int depth : {999, 1001}) {
    SCOPED_TRACE(depth);
    const std::string here = compile(depth);
    EXPECT_EQ(here.find("nesting too deep") != std::string::npos, depth > 1000) << here;
    std::string small;
    Job job{[&] { small = compile(depth); }};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, size_t{512} << 10), 0);
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, &attr,
                  [](void* j) -> void* {
                    static_cast<Job*>(j)->fn();
                    return nullptr;
                  },
                  &job),
              0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(small, here);
  }
}

// Runs fn on a new thread with a stack of the given size; by default 512
// KiB, far less than a run or a compile needs. The sanitizers' frames are
// several times larger: there releasing the error of an endless recursion
// (a chain of a thousand frames) alone takes more than that.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kSmallStack = size_t{4} << 20;
#else
constexpr size_t kSmallStack = size_t{512} << 10;
#endif
void OnSmallStack(const std::function<void()>& fn, size_t stack = kSmallStack) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack), 0);
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* f) -> void* {
                  (*static_cast<const std::function<void()>*>(f))();
                  return nullptr;
                },
                const_cast<std::function<void()>*>(&fn)),
            0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// Takes about 4 KiB of the call stack a level; returns depth + 1.
[[gnu::noinline]] int64_t DeepOnTheStack(int depth) {
  volatile char frame[4096];
  frame[0] = 1;
  frame[sizeof(frame) - 1] = 1;
  if (depth == 0) return frame[0];
  return DeepOnTheStack(depth - 1) + frame[sizeof(frame) - 1];
}

// Run threads serve one run after another: each run, whatever the stack of
// its caller, has the whole deep stack, even right after a run that went
// deep (whose pages went back to the system), and a script that recurses
// without end gets its error, not a crash.
TEST(ScriptTest, EveryRunHasTheDeepStackWhateverItsCaller) {
  struct Case {
    const char* name;
    const char* source;
    std::string want;
  };
  // 16 MiB of host recursion, a quarter of the run thread's stack.
  const Case cases[] = {
      {"host recursion deep on the stack", "out := deep(4096)", "4097"},
      {"script recursion without end, out of frames", "f := func() { return f() + 1 }\nout := f()",
       "Runtime Error: stack overflow"},
      {"script recursion without end, out of slots",
       "f := func(n) { return f(n + 1) + 1 }\nout := f(0)", "operand stack overflow"},
      {"script recursion just within the frames",
       "f := func(n) { if n == 0 { return 0 }; "
       "return f(n - 1) + 1 }\nout := f(1000)",
       "1000"},
  };
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      std::string got;
      OnSmallStack([&] {
        Script s = NewScript(c.source);
        ASSERT_FALSE(s.Add("deep", NativeFunction([](std::span<const Obj> args) -> ObjResult {
                             return NewInt(
                                 DeepOnTheStack(static_cast<int>(ToInt64(args[0]).value_or(0))));
                           })));
        auto compiled = MustCompile(s);
        kxerr::Error err = compiled->RunContext(kxctx::Context::Background());
        // An error's first line: the positions of a thousand frames follow.
        got = err ? std::string(err.Text()).substr(0, std::string(err.Text()).find('\n'))
                  : compiled->Get("out").Object()->String();
      });
      EXPECT_EQ(got, c.want);
    }
  }
}

// More runs at once than run threads wait for work, each running another
// script from inside its host function: none waits for another's thread.
TEST(ScriptTest, RunsNestAndRunAtOnceBeyondTheWaitingRunThreads) {
  constexpr int kRuns = 2 * kMaxIdleRunThreads;
  // Every outer run is inside its host function before any goes on.
  std::latch all_inside(kRuns);
  Script inner = NewScript("out := seed * 2");
  ASSERT_FALSE(inner.Add("seed", int64_t{0}));
  auto inner_base = MustCompile(inner);
  std::vector<int64_t> outs(kRuns, -1);
  {
    std::vector<std::jthread> threads;
    for (int r = 0; r < kRuns; ++r) {
      threads.emplace_back([&, r] {
        Script outer = NewScript("out := nested(seed) + 1");
        ASSERT_FALSE(outer.Add("seed", int64_t{r}));
        ASSERT_FALSE(
            outer.Add("nested", NativeFunction([&](std::span<const Obj> args) -> ObjResult {
                        all_inside.arrive_and_wait();
                        auto c = inner_base->Clone();
                        if (auto err = c->Set("seed", ToInt64(args[0]).value_or(0)))
                          return kx::Err(err);
                        if (auto err = c->RunContext(kxctx::Context::Background()))
                          return kx::Err(err);
                        return NewInt(c->Get("out").Int64());
                      })));
        auto c = MustCompile(outer);
        ASSERT_FALSE(c->RunContext(kxctx::Context::Background()));
        outs[static_cast<size_t>(r)] = c->Get("out").Int64();
      });
    }
  }
  for (int r = 0; r < kRuns; ++r) EXPECT_EQ(outs[static_cast<size_t>(r)], 2 * r + 1) << r;
}

std::string Times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A compile from a caller with just enough stack runs there, one from a
// small stack on a run thread; the deepest shapes the parser accepts and a
// deep imported source module (which the caller's stack leaves to a run
// thread) compile alike on both and compute the same.
TEST(ScriptTest, DeepestSourcesCompileAlikeHereAndOnARunThread) {
  struct Case {
    const char* name;
    std::string source;
  };
  const Case cases[] = {
      {"arrays", "x := " + Times("[", 999) + Times("]", 999)},
      {"parentheses", "x := " + Times("(", 998) + "1" + Times(")", 998)},
      {"binary chain", "x := 1" + Times("+1", 998)},
      {"unary chain", "x := " + Times("!", 998) + "true"},
      {"closures", "x := " + Times("func() {", 333) + Times("}", 333)},
      {"closures returning", "x := " + Times("func() { return ", 332) + "1" + Times("}", 332)},
      {"blocks", "x := 0\n" + Times("if true {", 499) + "x = 1" + Times("}", 499)},
      {"loops", Times("for false {", 499) + Times("}", 499) + "\nx := 2"},
      {"maps", "x := " + Times("{a:", 499) + "1" + Times("}", 499)},
      {"conditionals", "x := " + Times("true ? 1 : ", 998) + "1"},
      {"source module", "m := import(\"deep\")\nx := m.v"},
  };
  auto modules = std::make_shared<ModuleMap>();
  modules->AddSourceModule("deep", std::make_shared<std::string>("export {v: " + Times("(", 990) +
                                                                 "7" + Times(")", 990) + "}"));
  auto compile = [&](const std::string& source) {
    Script s = NewScript(source);
    s.SetImports(modules);
    auto c = s.Compile();
    if (!c) return c.error().String();
    if (auto err = (*c)->Run()) return err.String();
    return (*c)->Get("x").ValueType() + " " + (*c)->Get("x").String();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string here;
    OnSmallStack([&] { here = compile(c.source); }, kCompileHereStack + (size_t{256} << 10));
    std::string on_run_thread;
    OnSmallStack([&] { on_run_thread = compile(c.source); });
    EXPECT_EQ(here, on_run_thread);
    EXPECT_EQ(here.find("rror"), std::string::npos) << here;
  }
}

// A host function that compiles while its run has a byte budget: the
// compile is no part of the run, on whichever thread it happens.
TEST(ScriptTest, ACompileFromARunIsNotCountedByItsBudget) {
  // The run goes on making texts while the compiled script, kept by the
  // host, holds its 100,000-byte constant.
  Script outer = NewScript("out := compile()\nt := \"\"\nfor i := 0; i < 100; i++ { t += \"ab\" }");
  outer.SetMaxBytes(4096);
  const std::string big = "s := \"" + std::string(100000, 'x') + "\"";
  std::shared_ptr<Compiled> kept;
  ASSERT_FALSE(outer.Add("compile", NativeFunction([&](std::span<const Obj>) -> ObjResult {
                           Script inner = NewScript(big);
                           auto c = inner.Compile();
                           if (!c) return kx::Err(c.error());
                           kept = *c;
                           return NewInt(static_cast<int64_t>(1));
                         })));
  auto c = MustCompile(outer);
  EXPECT_FALSE(c->RunContext(kxctx::Context::Background()));
  EXPECT_EQ(c->Get("out").Int(), 1);
}

// An allocation that fails anyway is the run's memory limit, not the host's
// failure.
TEST(ScriptTest, AFailedAllocationIsTheRunsMemoryLimit) {
  Script s = NewScript("out := grow()");
  ASSERT_FALSE(s.Add(
      "grow", NativeFunction([](std::span<const Obj>) -> ObjResult { throw std::bad_alloc(); })));
  auto c = MustCompile(s);
  EXPECT_TRUE(kxerr::Is(c->Run(), ErrMemoryLimit));
  EXPECT_TRUE(kxerr::Is(c->RunContext(kxctx::Context::Background()), ErrMemoryLimit));
}

// What a run's numbers took goes back once they are gone: a run that held a
// million of them leaves the threads at most the few empty chunks they keep,
// and the process's size where it was once the run has given the memory back
// (RunContext does after a large run) or the script is dropped.
TEST(ScriptTest, ARunsNumbersAreGivenBackWhenTheyAreGone) {
  auto statusBytes = [](const std::string& field) -> int64_t {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
    }
    return -1;
  };
  constexpr int64_t kMiB = int64_t{1} << 20;
  // The empty chunks a thread keeps (2 MiB) and the one it carves from.
  constexpr int64_t kKeptChunks = 2 * kMiB / (int64_t{64} << 10) + 1;
  struct Case {
    std::string name;
    std::function<kxerr::Error(Compiled&)> run;
    bool returns_memory;  // the run itself gives the allocator's free pages back
  };
  const Case cases[] = {
      {"Run", [](Compiled& c) { return c.Run(); }, false},
      {"RunContext", [](Compiled& c) { return c.RunContext(kxctx::Context::Background()); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t chunks = ScalarBlocks::Chunks();
    const int64_t base = statusBytes("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from here
    {
      Script s = NewScript(
          "f := func() { a := range(0, 1000000); s := 0; for _, v in a { s += v }; return s }\n"
          "out := f()");
      auto compiled = MustCompile(s);
      ASSERT_FALSE(c.run(*compiled));
      EXPECT_EQ(compiled->Get("out").Object()->String(), "499999500000");
      EXPECT_LE(ScalarBlocks::Chunks() - chunks, 2 * kKeptChunks);
      if (kMeasureMemory && c.returns_memory) {
        EXPECT_LT(statusBytes("VmRSS") - base, 16 * kMiB);
      }
    }
    if (kMeasureMemory) {
      EXPECT_GT(statusBytes("VmHWM") - base, 40 * kMiB);
      EXPECT_LT(statusBytes("VmRSS") - base, 16 * kMiB);
    }
  }
}

}  // namespace
}  // namespace orvane::virla
