/*
 * Pins down, byte for byte, what the JSON and console encoders write, and how a Logger hands
 * names, context fields, levels and stack traces down to them. The RecordsTest cases call an
 * encoder directly, most of them through Render with a fixed time, so the expected text can be
 * spelled out. The LoggerTest cases go through a Logger and a core into a BufferSink, or through a
 * capture logger whose records are read back by key. Where two loggers are compared, the time key
 * is cleared first.
 */
#include "util/kxlog/core.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "util/kxlog/capture.h"

namespace orvane::kxlog {
namespace {

using namespace std::chrono_literals;

// 2024-03-01 10:20:30.123456789 UTC
const auto kTime = std::chrono::system_clock::time_point(
    std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(1709288430123456789LL)));

// Console times are expected in UTC whatever the machine's zone. The final 1 makes setenv replace
// a TZ that is already set, and tzset makes the C library take up the new value.
class UTCZone : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new UTCZone);

struct KV final : ObjectMarshaler {
  kxerr::Error MarshalLogObject(ObjectEncoder& enc) const override {
    enc.AddString("a", "x");
    enc.AddInt64("b", 2);
    return {};
  }
};

// A value that fails must not spoil its record: under the key "bad" no value is written, and the
// error's text appears as "badError" instead.
struct FailingJSON final : ReflectedValue {
  kxerr::Error EncodeJSON(std::string&) const override { return kxerr::New("cannot marshal"); }
};

// Encodes one record at kTime into a string of its own, so the result is what a single EncodeEntry
// call appended, its line end included.
std::string Render(const Encoder& enc, Level level, std::string_view name, std::string_view msg,
                   std::vector<Field> fields, std::string_view stack = "") {
  Entry e;
  e.level = level;
  e.time = kTime;
  e.logger_name = name;
  e.message = msg;
  e.stack = stack;
  std::string out;
  enc.EncodeEntry(e, fields, out);
  return out;
}

const std::string kInfo = "\x1b[34mINFO\x1b[0m";
// Indent of the fields under an INFO or WARN head. That head has 19 bytes of time, a tab, 5 + 4 +
// 4 bytes of coloured level and a tab, 34 in all, and fields stand two further in. DEBUG and ERROR
// are a letter longer and give 37, DPANIC gives 38. The second line of a message stands at 34
// itself.
const std::string kM36(36, ' ');

// One record and its two expected texts, held without the final newline, which the test adds when
// it compares.
struct RecordCase {
  std::string name;
  Level level;
  std::string logger;
  std::string msg;
  std::vector<Field> fields;
  std::string json;
  std::string console;
};

// The two encoders treat the same field differently. A Duration of 1500ms is 1.5 in JSON, in
// seconds, but 1500000000 on the console, in nanoseconds. JSON escapes quotes, control bytes and
// broken UTF-8, while the console writes string bytes as they are. NaN and the infinities are
// quoted text in both, as JSON has no numbers for them.
TEST(RecordsTest, JSONAndConsoleLinesByteForByte) {
  const kxerr::Error a = kxerr::New("a failed");
  const kxerr::Error b = kxerr::New("b failed");
  const std::string head = "2024-03-01 10:20:30\t";
  // The seven decimals of ts come from the double that holds it: near 1.7e9 neighbouring doubles
  // lie about 2.4e-7 apart, so 1709288430.1234567 already names the value and the last two digits
  // of kTime are lost. The texts of 64 and 65 letters put keys and values on both sides of a
  // length boundary.
  const std::vector<RecordCase> cases = {
      {"no fields",
       Level::kInfo,
       "",
       "hello",
       {},
       R"({"level":"info","ts":1709288430.1234567,"msg":"hello"})",
       head + kInfo + "\thello"},
      {"named logger",
       Level::kWarn,
       "core.tx",
       "slow",
       {Duration("took", 1500ms)},
       R"({"level":"warn","ts":1709288430.1234567,"logger":"core.tx","msg":"slow","took":1.5})",
       head + "\x1b[33mWARN\x1b[0m\tslow\n" + kM36 + "took: 1500000000"},
      {"scalar kinds",
       Level::kDebug,
       "",
       "m",
       {String("s", "a \"q\"\n"), Bool("b", true), Int("i", -3),
        Uint64("u", 18446744073709551615ULL), Float64("f", 1.5), Float32("f32", 0.1f),
        Float64("nan", std::nan("")), Float64("inf", -std::numeric_limits<double>::infinity()),
        Complex128("c", {1, -2}), Binary("bin", "\x01\x02\x03\x04"), ByteString("bs", "raw")},
       R"({"level":"debug","ts":1709288430.1234567,"msg":"m","s":"a \"q\"\n","b":true,"i":-3,)"
       R"("u":18446744073709551615,"f":1.5,"f32":0.1,"nan":"NaN","inf":"-Inf","c":"1-2i","bin":"AQIDBA==","bs":"raw"})",
       head + "\x1b[35mDEBUG\x1b[0m\tm\n" + std::string(37, ' ') + "s: a \"q\"\n\n" +
           std::string(37, ' ') + "b: true\n" + std::string(37, ' ') + "i: -3\n" +
           std::string(37, ' ') + "u: 18446744073709551615\n" + std::string(37, ' ') + "f: 1.5\n" +
           std::string(37, ' ') + "f32: 0.1\n" + std::string(37, ' ') + "nan: \"NaN\"\n" +
           std::string(37, ' ') + "inf: \"-Inf\"\n" + std::string(37, ' ') + "c: \"1-2i\"\n" +
           std::string(37, ' ') + "bin: AQIDBA==\n" + std::string(37, ' ') + "bs: raw"},
      {"error with a cause",
       Level::kError,
       "",
       "failed",
       {Err(kxerr::Wrap(a, "open"))},
       R"({"level":"error","ts":1709288430.1234567,"msg":"failed","error":"open: a failed"})",
       head + "\x1b[31mERROR\x1b[0m\tfailed\n" + std::string(37, ' ') + "error: open: a failed"},
      {"joined errors list their causes",
       Level::kError,
       "",
       "failed",
       {Err(kxerr::Join(a, b))},
       R"({"level":"error","ts":1709288430.1234567,"msg":"failed","error":"a failed\nb failed",)"
       R"("errorCauses":[{"error":"a failed"},{"error":"b failed"}]})",
       head + "\x1b[31mERROR\x1b[0m\tfailed\n" + std::string(37, ' ') +
           "error: a failed\nb failed\n" + std::string(37, ' ') + "errorCauses: []\n" +
           std::string(37, ' ') + "  error: a failed\n" + std::string(37, ' ') +
           "  error: b failed"},
      {"multi-line message",
       Level::kInfo,
       "",
       "a\nb\n",
       {String("k", "v")},
       R"({"level":"info","ts":1709288430.1234567,"msg":"a\nb\n","k":"v"})",
       head + kInfo + "\ta\n" + std::string(34, ' ') + "b\n\n" + kM36 + "k: v"},
      {"arrays and objects",
       Level::kInfo,
       "",
       "m",
       {Strings("list", {"a", "b"}), Strings("none", {}), Object("obj", std::make_shared<KV>()),
        ArrayFunc("objs", [](ArrayEncoder& enc) { return enc.AppendObject(KV()); })},
       R"({"level":"info","ts":1709288430.1234567,"msg":"m","list":["a","b"],"none":[],"obj":{"a":"x","b":2},)"
       R"("objs":[{"a":"x","b":2}]})",
       head + kInfo + "\tm\n" + kM36 + "list: [a, b]\n" + kM36 + "none: []\n" + kM36 + "obj: \n" +
           kM36 + "  a: x\n" + kM36 + "  b: 2\n" + kM36 + "objs: []\n" + kM36 + "  a: x\n" + kM36 +
           "  b: 2"},
      {"reflected values",
       Level::kInfo,
       "",
       "m",
       {RawJSON("j", "{\"x\":[1,2]}\n"), Reflect("missing", nullptr),
        Reflect("bad", std::make_shared<FailingJSON>())},
       R"({"level":"info","ts":1709288430.1234567,"msg":"m","j":{"x":[1,2]},"missing":null,"badError":"cannot marshal"})",
       head + kInfo + "\tm\n" + kM36 + "j: {\"x\":[1,2]}\n" + kM36 + "missing: null\n" + kM36 +
           "badError: cannot marshal"},
      {"namespace",
       Level::kInfo,
       "",
       "m",
       {Namespace("ns"), Int("n", 1)},
       R"({"level":"info","ts":1709288430.1234567,"msg":"m","ns":{"n":1}})",
       head + kInfo + "\tm\n" + kM36 + "ns: \n" + kM36 + "  n: 1"},
      {"marker and invalid utf-8",
       Level::kInfo,
       "",
       "m",
       {String("t", "\x01\xff<>&"), LogToCLI},
       R"({"level":"info","ts":1709288430.1234567,"msg":"m","t":"\u0001\ufffd<>&","__logToCLI":"1"})",
       head + kInfo + "\tm\n" + kM36 + "t: \x01\xff<>&\n" + kM36 + "__logToCLI: 1"},
      {"escapes after plain text",
       Level::kInfo,
       "",
       "m",
       {String("t", "ab\"c\\d\te")},
       R"({"level":"info","ts":1709288430.1234567,"msg":"m","t":"ab\"c\\d\te"})",
       head + kInfo + "\tm\n" + kM36 + "t: ab\"c\\d\te"},
      {"texts about the length written in one piece",
       Level::kInfo,
       "",
       "m",
       {String(std::string(64, 'k'), std::string(65, 'v')),
        String(std::string(65, 'k'), std::string(64, 'v')),
        String("e", std::string(64, 'v') + "\n"),
        String("q", std::string(9, 'v') + "\"" + std::string(9, 'v')),
        String("u", std::string(9, 'v') + "\xc3\xa9")},
       R"({"level":"info","ts":1709288430.1234567,"msg":"m",")" + std::string(64, 'k') + R"(":")" +
           std::string(65, 'v') + R"(",")" + std::string(65, 'k') + R"(":")" +
           std::string(64, 'v') + R"(","e":")" + std::string(64, 'v') + R"(\n","q":")" +
           std::string(9, 'v') + R"(\")" + std::string(9, 'v') + R"(","u":")" +
           std::string(9, 'v') + "\xc3\xa9\"}",
       head + kInfo + "\tm\n" + kM36 + std::string(64, 'k') + ": " + std::string(65, 'v') + "\n" +
           kM36 + std::string(65, 'k') + ": " + std::string(64, 'v') + "\n" + kM36 +
           "e: " + std::string(64, 'v') + "\n\n" + kM36 + "q: " + std::string(9, 'v') + "\"" +
           std::string(9, 'v') + "\n" + kM36 + "u: " + std::string(9, 'v') + "\xc3\xa9"},
      {"dpanic margin",
       Level::kDPanic,
       "",
       "m",
       {Int("n", 1)},
       R"({"level":"dpanic","ts":1709288430.1234567,"msg":"m","n":1})",
       head + "\x1b[31mDPANIC\x1b[0m\tm\n" + std::string(38, ' ') + "n: 1"},
  };
  // One encoder of each kind serves all cases, which also shows that nothing carries over: after
  // the "namespace" case the next record has its fields at the top level again.
  auto json = NewJSONEncoder(ServiceJSONConfig());
  auto console = NewConsoleEncoder(ConsoleConfig());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render(*json, c.level, c.logger, c.msg, c.fields), c.json + "\n");
    EXPECT_EQ(Render(*console, c.level, c.logger, c.msg, c.fields), c.console + "\n");
  }
}

// A JSON record's head as its encoders write it, the standard ones and
// others, at the known levels and beyond them, with keys that need escapes.
TEST(RecordsTest, JSONHeadsByTheirEncoders) {
  struct Case {
    std::string name;
    std::function<void(EncoderConfig&)> change;
    Level level;
    std::string json;
  };
  // The second case needs the delimiter j on its raw string, because the bracket and quote after
  // Level(9 would end a plain one. Where the level and time encoders write nothing, the level
  // still appears in lower case and the time as whole nanoseconds, so neither key is left without
  // a value.
  const std::vector<Case> cases = {
      {"standard", [](EncoderConfig&) {}, Level::kFatal,
       R"({"level":"fatal","ts":1709288430.1234567,"logger":"n","msg":"m"})"},
      {"a level beyond the known ones", [](EncoderConfig&) {}, static_cast<Level>(9),
       R"j({"level":"Level(9)","ts":1709288430.1234567,"logger":"n","msg":"m"})j"},
      {"other encoders",
       [](EncoderConfig& c) {
    c.level_encoder = CapitalLevelEncoder;
    c.time_encoder = [](std::chrono::system_clock::time_point, ArrayEncoder& enc) {
      enc.AppendString("then");
    };
    c.name_encoder = [](std::string_view name, ArrayEncoder& enc) {
      enc.AppendString(std::string(name) + "!");
    };
       },
       Level::kDebug, R"({"level":"DEBUG","ts":"then","logger":"n!","msg":"m"})"},
      {"encoders that write nothing",
       [](EncoderConfig& c) {
    c.level_encoder = [](Level, ArrayEncoder&) {};
    // The fallback number shows all nine decimals, which needs a system_clock that counts
    // nanoseconds: kTime was cast to the clock's own unit, and a coarser one would have cut off
    // its end.
    c.time_encoder = [](std::chrono::system_clock::time_point, ArrayEncoder&) {};
    c.name_encoder = nullptr;
       },
       Level::kWarn, R"({"level":"warn","ts":1709288430123456789,"logger":"n","msg":"m"})"},
      {"keys that need escapes",
       [](EncoderConfig& c) {
    c.level_key = "l\"";
    c.time_key = "t\n";
    c.name_key = "\x01";
    c.message_key = "m\\";
       },
       Level::kInfo, R"({"l\"":"info","t\n":1709288430.1234567,"\u0001":"n","m\\":"m"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderConfig cfg = ServiceJSONConfig();
    c.change(cfg);
    EXPECT_EQ(Render(*NewJSONEncoder(cfg), c.level, "n", "m", {}), c.json + "\n");
  }
}

// In JSON the stack comes after the call's fields, its newline and tab escaped so that the record
// stays on one line. The console encoder gets the same stack and must leave it out.
TEST(RecordsTest, StackTraceOnlyInJSON) {
  auto json = NewJSONEncoder(ServiceJSONConfig());
  auto console = NewConsoleEncoder(ConsoleConfig());
  EXPECT_EQ(
      Render(*json, Level::kError, "", "m", {Int("n", 1)}, "f\n\tfile:1"),
      R"({"level":"error","ts":1709288430.1234567,"msg":"m","n":1,"stacktrace":"f\n\tfile:1"})"
      "\n");
  EXPECT_EQ(Render(*console, Level::kError, "", "m", {}, "f\n\tfile:1"),
            "2024-03-01 10:20:30\t\x1b[31mERROR\x1b[0m\tm\n");
}

// An Entry whose time was left unset gets neither a time column nor the tab after it. Render is
// bypassed here because it fills in kTime.
TEST(RecordsTest, ZeroTimeStartsWithLevel) {
  auto console = NewConsoleEncoder(ConsoleConfig());
  Entry e;
  e.level = Level::kInfo;
  e.message = "m";
  std::string out;
  console->EncodeEntry(e, {}, out);
  EXPECT_EQ(out, kInfo + "\tm\n");
}

// Fields put on the encoder itself come before those of the call, and a namespace left open there
// takes in the later ones: b lands inside ctx beside a, and the brace is closed at the end of the
// record.
TEST(RecordsTest, ContextFieldsPrecedeCallFields) {
  auto json = NewJSONEncoder(ServiceJSONConfig());
  auto console = NewConsoleEncoder(ConsoleConfig());
  for (Encoder* enc : {json.get(), console.get()}) {
    enc->OpenNamespace("ctx");
    enc->AddString("a", "1");
  }
  EXPECT_EQ(Render(*json, Level::kInfo, "", "m", {String("b", "2")}),
            R"({"level":"info","ts":1709288430.1234567,"msg":"m","ctx":{"a":"1","b":"2"}})"
            "\n");
  // A namespace among the context fields indents every later field.
  EXPECT_EQ(Render(*console, Level::kInfo, "", "m", {String("b", "2")}),
            "2024-03-01 10:20:30\t" + kInfo + "\tm\n" + kM36 + "ctx: \n" + kM36 + "  a: 1\n" +
                kM36 + "  b: 2\n");
}

// Named and With return new loggers and leave the one they are called on alone. So child has the
// joined name a.b and the field k, while root, used afterwards, is still unnamed and writes no
// logger key.
TEST(LoggerTest, NamedWithAndLevels) {
  auto sink = std::make_shared<BufferSink>();
  Logger root(NewCore(NewJSONEncoder(ServiceJSONConfig()), sink, Level::kInfo));
  Logger child = root.Named("a").Named("b").With(String("k", "v"));
  child.Debug("dropped");
  child.Info("kept", Int("n", 1));
  root.Warn("root");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("logger":"a.b","msg":"kept","k":"v","n":1})"), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1].find("logger"), std::string::npos) << lines[1];
  EXPECT_EQ(child.Name(), "a.b");
}

// Counts how often it is encoded: a core derived with it as a context field
// encodes it once, when derived.
struct Counted final : ObjectMarshaler {
  // Mutable because MarshalLogObject is const but still has to count its calls.
  mutable int encoded = 0;
  kxerr::Error MarshalLogObject(ObjectEncoder& enc) const override {
    ++encoded;
    enc.AddInt64("n", 1);
    return {};
  }
};

// Runs each case on a child made by With and on one made by WithDeferred, and wants the same lines
// from both. The deferred pass also counts encodings: none while records are dropped, and one in
// total for the two records of the second case.
TEST(LoggerTest, DeferredFieldsWriteWhatWithWritesAndAreEncodedOnlyForARecord) {
  struct Case {
    std::string name;
    std::function<void(const Logger&)> use;
    int encoded;  // times the deferred field was encoded
  };
  // From the third case on, the record is written by a logger made from the deferred one, which
  // must carry the pending fields along in order and still encode them once.
  const std::vector<Case> cases = {
      {"nothing written", [](const Logger& l) { l.Debug("dropped"); }, 0},
      {"records",
       [](const Logger& l) {
         l.Debug("dropped");
         l.Info("a", Int("n", 1));
         l.Warn("b");
       },
       1},
      {"a named child", [](const Logger& l) { l.Named("c").Info("a"); }, 1},
      {"a child with fields",
       [](const Logger& l) { l.With(String("w", "x")).Info("a", Int("n", 1)); }, 1},
      {"a deferred child", [](const Logger& l) { l.WithDeferred(String("w", "x")).Info("a"); }, 1},
      {"a stricter child", [](const Logger& l) { l.IncreaseLevel(Level::kWarn).Warn("a"); }, 1},
  };
  EncoderConfig config = ServiceJSONConfig();
  config.time_key.clear();  // records of two loggers compared byte for byte
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines[2];
    for (bool deferred : {false, true}) {
      // Sink and counter are new for each pass, or the second would see the lines and count of the
      // first.
      auto sink = std::make_shared<BufferSink>();
      Logger root = Logger(NewCore(NewJSONEncoder(config), sink, Level::kInfo))
                        .Named("a")
                        .With(String("k", "v"));
      auto counted = std::make_shared<Counted>();
      const std::vector<Field> fields = {String("stage", "s"), Object("o", counted)};
      const std::span<const Field> list(fields);
      Logger child = deferred ? root.WithDeferred(list) : root.With(list);
      // Asking about a level must not encode anything: the first case still expects a count of 0
      // after these two calls.
      EXPECT_TRUE(child.Enabled(Level::kInfo));
      EXPECT_FALSE(child.Enabled(Level::kDebug));
      c.use(child);
      lines[deferred] = sink->Lines();
      if (deferred) {
        EXPECT_EQ(counted->encoded, c.encoded);
      }
    }
    EXPECT_EQ(lines[true], lines[false]);
  }
}

// The records of children whose cores were never derived, beside those of
// cores derived with the same fields: byte for byte, through every kind of
// core, so that writing without deriving shows nowhere.
TEST(LoggerTest, UnderivedChildrenWriteWhatDerivedCoresWrite) {
  struct Case {
    std::string name;
    std::vector<std::vector<Field>> generations;  // each a child of the one before
    std::vector<Field> call;
  };
  // The chains cover what could differ when fields are written late: order across generations, a
  // parent's namespace that must enclose the call's fields, a joined error that expands to two
  // keys, a skipped field that must leave no trace, the console marker, and ten generations, g0 to
  // g9.
  const std::vector<Case> cases = {
      {"one child", {{String("txID", "1A"), String("spanPath", "grpc.Tx")}}, {String("x", "y")}},
      {"a chain",
       {{String("a", "1")}, {Int("b", 2), Bool("c", true)}, {String("txStage", "commit")}},
       {String("x", "y")}},
      {"a namespace opened by a parent",
       {{Namespace("ns"), String("a", "1")}, {String("b", "2")}},
       {String("x", "y"), Namespace("inner"), Int("z", 3)}},
      {"an error and a skipped field",
       {{Err(kxerr::Join(kxerr::New("e1"), kxerr::New("e2"))), Skip()}, {Duration("d", 1500ms)}},
       {}},
      {"a console record", {{String("a", "1")}, {String("b", "2")}}, {String("x", "y"), LogToCLI}},
      {"deeper than the groups held in place",
       {{Int("g0", 0)}, {Int("g1", 1)}, {Int("g2", 2)}, {Int("g3", 3)}, {Int("g4", 4)}, {Int("g5", 5)},
        {Int("g6", 6)}, {Int("g7", 7)}, {Int("g8", 8)}, {Int("g9", 9)}},
       {String("x", "y")}},
  };
  EncoderConfig json = ServiceJSONConfig(), console = ConsoleConfig();
  json.time_key.clear();
  console.time_key.clear();
  struct Sinks {
    std::shared_ptr<BufferSink> json = std::make_shared<BufferSink>(), console = std::make_shared<BufferSink>();
    std::shared_ptr<Core> core;
  };
  auto make = [&] {
    Sinks s;
    // The console half passes on records whose last field is the LogToCLI marker. Hiding sits
    // inside the filter because the filter must still see the marker. An empty list is tested
    // first, as back() on an empty span is undefined. Cases without the marker leave the console
    // text empty on both sides.
    auto toConsole = Filtered(HideFields(NewCore(NewConsoleEncoder(console), s.console, Level::kDebug), {LogToCLI}),
                              [](const Entry&, std::span<const Field> f) {
                                return !f.empty() && f.back().SameKind(LogToCLI);
                              });
    s.core = NewTee({NewCore(NewJSONEncoder(json), s.json, Level::kInfo), toConsole});
    return s;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sinks underived = make(), derived = make();
    Logger child = Logger(underived.core).Named("n");
    std::shared_ptr<Core> core = derived.core;
    // Both sides grow by the same group at each step, but core->With derives a new core right
    // away, which makes that side the reference the deferred one must match.
    for (const auto& g : c.generations) {
      child = child.WithDeferred(std::span<const Field>(g));
      core = core->With(g);
    }
    const Logger reference = Logger(core).Named("n");
    // Pointers, so that the child itself does the logging and not a copy of it.
    for (const Logger* l : std::initializer_list<const Logger*>{&child, &reference}) {
      l->Log(Level::kDebug, "dropped", c.call);
      l->Log(Level::kInfo, "first", c.call);
      l->Log(Level::kWarn, "second", c.call);
    }
    EXPECT_EQ(underived.json->Text(), derived.json->Text());
    EXPECT_EQ(underived.console->Text(), derived.console->Text());
    // Equal texts would also pass if both were empty, so the count makes sure that the info and
    // warn records arrived and the debug one did not.
    EXPECT_EQ(derived.json->Lines().size(), 2u);
    // A child derives its core on demand and writes the same after it.
    (void)child.GetCore();
    child.Info("third", String("x", "y"));
    reference.Info("third", String("x", "y"));
    EXPECT_EQ(underived.json->Text(), derived.json->Text());
  }
}

// Reads a value that may change after the child is made.
struct Current final : ObjectMarshaler {
  const int* value;
  explicit Current(const int* v) : value(v) {}
  kxerr::Error MarshalLogObject(ObjectEncoder& enc) const override {
    enc.AddInt64("n", *value);
    return {};
  }
};

// value is 1 when marshalled is made and 2 when it writes, yet the record must show n as 1, so
// With has to encode a marshaller at once. chained is built from temporaries that are gone at the
// end of their statement, so it must itself hold on to x, y and the joined name.
TEST(LoggerTest, ChildFieldsWriteTheValuesTheyHadWhenTheChildWasMade) {
  EncoderConfig config = ServiceJSONConfig();
  config.time_key.clear();
  auto sink = std::make_shared<BufferSink>();
  Logger root(NewCore(NewJSONEncoder(config), sink, Level::kInfo));
  int value = 1;
  // A marshaller is encoded when the child is made; a value held by the
  // field encodes alike whenever it is.
  Logger marshalled = root.With(String("s", "v"), Object("o", std::make_shared<Current>(&value)));
  // The parents of a chain of children may be gone before it writes.
  Logger chained = root.Named("a").WithDeferred(String("x", "1")).With(Int("y", 2)).Named("b");
  value = 2;
  marshalled.Info("m");
  chained.Info("c", Int("z", 3));
  EXPECT_EQ(sink->Lines(), (std::vector<std::string>{
                               R"({"level":"info","msg":"m","s":"v","o":{"n":1}})",
                               R"({"level":"info","logger":"a.b","msg":"c","x":"1","y":2,"z":3})",
                           }));
}

// Panic and Fatal must throw a Fault here, with their records already stored. DPanic stands
// outside EXPECT_THROW, so a throw from it would fail the test. The records lie in call order,
// panic at 0 and fatal at 2.
TEST(LoggerTest, PanicRaisesAfterWritingAndFatalCallsTheHook) {
  auto [log, capture] = NewCaptureLogger();
  EXPECT_THROW(log.Panic("boom", Int("n", 1)), kxerr::Fault);
  log.DPanic("only logged");
  EXPECT_THROW(log.Fatal("end"), kxerr::Fault);
  auto recs = capture->Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].level, Level::kPanic);
  EXPECT_EQ(recs[0].Text("n"), "1");
  EXPECT_EQ(recs[2].level, Level::kFatal);
}

// The limit is error, so the warning carries no trace. The search for the other one ends at the
// opening quote of the value, because the frames depend on the build.
TEST(LoggerTest, StackTraceFromLevel) {
  auto sink = std::make_shared<BufferSink>();
  LoggerOptions opts;
  opts.stacktrace_level = Level::kError;
  Logger log(NewCore(NewJSONEncoder(ServiceJSONConfig()), sink, Level::kDebug), opts);
  log.Warn("w");
  log.Error("e");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].find("stacktrace"), std::string::npos);
  EXPECT_NE(lines[1].find(",\"stacktrace\":\""), std::string::npos);
}

// Fields from With and from the call are found alike by key. Text gives 2s as "2", in seconds, and
// an empty optional for a key the record does not have.
TEST(CaptureTest, RecordsContextAndCallFields) {
  auto [log, capture] = NewCaptureLogger(Level::kInfo);
  log.Named("svc")
      .With(String("spanPath", "a/b"))
      .Info("done", Duration("took", 2s), Err(kxerr::New("x")));
  log.Debug("dropped");
  auto recs = capture->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].logger, "svc");
  EXPECT_EQ(recs[0].Text("spanPath"), "a/b");
  EXPECT_EQ(recs[0].Text("took"), "2");
  EXPECT_EQ(recs[0].Text("error"), "x");
  EXPECT_FALSE(recs[0].Text("nothing"));
}

// The logger starts at info and the stricter of the two limits wins: asking for warn drops the
// info record, while asking for debug leaves the limit at info.
TEST(LoggerTest, IncreaseLevelOnlyEverMakesTheLoggerStricter) {
  struct Case {
    Level raise;
    std::vector<std::string> written;  // of debug, info, warn records
  };
  const std::vector<Case> cases = {
      {Level::kWarn, {"warn"}},
      {Level::kInfo, {"info", "warn"}},
      {Level::kDebug, {"info", "warn"}},  // refused: below the logger's info
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(LevelText(c.raise));
    auto [log, capture] = NewCaptureLogger(Level::kInfo);
    // The raise stands between Named and With to show that it keeps the earlier name and still
    // holds in a child made after it.
    Logger raised = log.Named("svc").IncreaseLevel(c.raise).With(String("k", "v"));
    raised.Debug("debug");
    raised.Info("info");
    raised.Warn("warn");
    std::vector<std::string> written;
    for (const auto& r : capture->Records()) {
      written.push_back(r.message);
      EXPECT_EQ(r.logger, "svc");
      EXPECT_EQ(r.Text("k"), std::optional<std::string>("v"));
    }
    EXPECT_EQ(written, c.written);
  }
}

}  // namespace
}  // namespace orvane::kxlog
