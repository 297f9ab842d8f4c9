// Scripts written to hold the host: long builtin calls that must end at the
// run's deadline, and allocations that must stay within the byte budget.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "util/kxctx/kxctx.h"
#include "virla/errors.h"
#include "virla/script.h"
#include "virla/stdlib/modules.h"

namespace orvane::virla::stdlib {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers keep freed memory in quarantine and shadow what is live:
// the process's size says nothing about the budget then.
constexpr bool kMeasureMemory = false;
// An unoptimised, instrumented build frees what a stopped call built several
// times more slowly.
constexpr std::chrono::milliseconds kLoadMargin(2000);
#else
constexpr bool kMeasureMemory = true;
// A loaded machine frees the hundreds of megabytes a stopped call built
// slowly too: the margin keeps a call that ran on (seconds) apart from that.
constexpr std::chrono::milliseconds kLoadMargin(1000);
#endif

const std::vector<std::string> kModules = {"text", "math", "json", "rand", "fmt"};

std::shared_ptr<Compiled> MustCompile(const std::string& body, int64_t max_bytes) {
  std::string src;
  for (const auto& name : kModules) src += name + " := import(\"" + name + "\")\n";
  Script s = NewScript(src + body);
  s.SetImports(std::shared_ptr<const ModuleGetter>(GetModuleMap(kModules)));
  s.SetMaxBytes(max_bytes);
  auto c = s.Compile();
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return c ? *c : nullptr;
}

// The process's resident size (or, for "VmHWM", its peak) in bytes.
int64_t StatusBytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

// Starts a new peak: the kernel resets VmHWM to the current size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct DeadlineCase {
  const char* name;
  std::string src;
  std::chrono::milliseconds deadline;
};

// Each of these calls grows with its input far past any deadline; each must
// give the run back within the deadline and a small bound, 100 ms, here
// measured with room for a loaded machine.
TEST(HostileScriptTest, LongBuiltinCallsEndAtTheDeadline) {
  using std::chrono::milliseconds;
  const DeadlineCase cases[] = {
      {"regexp find-all of three hundred groups",
       "out := text.re_find(text.repeat(\"(a)\", 300), text.repeat(\"a\", 1000000), -1)",
       milliseconds(500)},
      {"regexp replace of a long text",
       "s := text.repeat(\"a\", 100000000)\nout := text.re_replace(\"a\", s, \"bb\")",
       milliseconds(500)},
      {"regexp split of a long text",
       "s := text.repeat(\"ab\", 50000000)\nout := text.re_split(\"a\", s)", milliseconds(500)},
      {"split into single characters", "out := text.split(text.repeat(\"a\", 100000000), \"\")",
       milliseconds(300)},
      // Sixty million boxed numbers still fit the default budget.
      {"range of sixty million", "out := range(0, 60000000)", milliseconds(300)},
      {"bessel function of a large order", "out := math.jn(2147483647, 3e9)", milliseconds(500)},
      {"bessel function of the second kind", "out := math.yn(2147483647, 3e9)", milliseconds(500)},
      {"json of a value shared at every level",
       "x := [1]\nfor i := 0; i < 50; i++ { x = [x, x] }\nout := json.encode(x)",
       milliseconds(500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto compiled = MustCompile(c.src, kDefaultMaxBytes);
    ASSERT_TRUE(compiled);
    auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), c.deadline);
    const auto start = std::chrono::steady_clock::now();
    kxerr::Error err = compiled->RunContext(ctx);
    const auto took = std::chrono::steady_clock::now() - start;
    cancel();
    EXPECT_EQ(err, kxctx::DeadlineExceeded) << err.String();
    EXPECT_LT(took, c.deadline + milliseconds(100) + kLoadMargin)
        << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
  }
}

TEST(HostileScriptTest, TooManyRegexpGroupsAreRefusedBeforeTheyRun) {
  auto compiled =
      MustCompile("out := text.re_find(text.repeat(\"(a)\", 2000), text.repeat(\"a\", 2000))",
                  kDefaultMaxBytes);
  ASSERT_TRUE(compiled);
  ASSERT_FALSE(compiled->Run());
  EXPECT_EQ(compiled->Get("out").Object()->String().rfind(
                "error: \"error parsing regexp: expression too large: ", 0),
            0u)
      << compiled->Get("out").Object()->String();
}

struct MemoryCase {
  const char* name;
  std::string src;
};

// Each of these builds without end, or far past the budget in one call; each
// must be refused with the memory limit while the process stays within the
// budget and a fixed overhead.
TEST(HostileScriptTest, AllocationsStayWithinTheByteBudget) {
  constexpr int64_t kBudget = int64_t{128} << 20;
  constexpr int64_t kOverhead = int64_t{96} << 20;
  const MemoryCase cases[] = {
      {"doubling a text", "a := \"ab\"\nfor { a = a + a }"},
      {"doubling bytes", "a := bytes(\"ab\")\nfor { a = a + a }"},
      {"doubling an array", "a := [1]\nfor { a = a + a }"},
      {"appending ranges", "k := []\nfor { k = append(k, range(0, 10000)) }"},
      {"keeping slices", "s := text.repeat(\"a\", 1000000)\nk := []\nfor { k = append(k, s[1:]) }"},
      {"keeping repeats", "k := []\nfor { k = append(k, text.repeat(\"a\", 1000000)) }"},
      {"growing a map", "m := {}\nfor i := 0; true; i++ { m[string(i)] = i }"},
      {"splitting into single characters", "out := text.split(text.repeat(\"a\", 10000000), \"\")"},
      {"empty regexp matches", "out := text.re_find(\"\", text.repeat(\"a\", 2000000), -1)"},
      {"a large range", "out := range(0, 100000000)"},
      {"keeping permutations",
       "k := []\nfor i := 0; i < 40; i++ { k = append(k, rand.perm(16777216)) }"},
      {"decoding a long json array",
       "out := json.decode(\"[\" + text.repeat(\"0,\", 5000000) + \"0]\")"},
      {"formatting past the budget",
       "s := text.repeat(\"a\", 50000000)\nout := format(\"%s%s\", s, s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto compiled = MustCompile(c.src, kBudget);
    ASSERT_TRUE(compiled);
    const int64_t base = StatusBytes("VmRSS");
    ResetPeak();
    kxerr::Error err = compiled->Run();
    const int64_t peak = StatusBytes("VmHWM");
    EXPECT_TRUE(kxerr::Is(err, ErrMemoryLimit)) << err.String();
    if (kMeasureMemory) {
      EXPECT_LT(peak - base, kBudget + kOverhead)
          << "peak " << (peak >> 20) << " MiB over " << (base >> 20);
    }
  }
}

// The budget bounds what a run holds: a text built a character at a time
// makes 20 GB of texts in all, but holds 200 KB at most.
TEST(HostileScriptTest, ABudgetCountsWhatARunHoldsNotWhatItEverMade) {
  auto compiled = MustCompile(
      "s := \"\"\nfor i := 0; i < 200000; i++ { s += \"x\" }\nout := len(s)", kDefaultMaxBytes);
  ASSERT_TRUE(compiled);
  kxerr::Error err = compiled->Run();
  ASSERT_FALSE(err) << err.String();
  EXPECT_EQ(compiled->Get("out").Object()->String(), "200000");
}

}  // namespace
}  // namespace orvane::virla::stdlib
