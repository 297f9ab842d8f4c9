/*
 * Sends records through a Logger into hiding, filtering and tee cores and compares what arrives at
 * the far end. The first tests end in a Capture, whose records Keys reduces to field names; the
 * tee test ends in two text buffers. The filter used there accepts a record by its level or by a
 * marker as its last field, so it has to sit outside the core that removes that marker. The last
 * test puts several threads on one sink and reads the file back to check that lines stay whole.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "util/kxlog/capture.h"
#include "util/kxlog/core.h"

namespace orvane::kxlog {
namespace {

// The keys of each record that reached the capture, in order.
std::vector<std::vector<std::string>> Keys(const Capture& c) {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : c.Records()) {
    std::vector<std::string> keys;
    for (const auto& f : r.fields) keys.push_back(f.key);
    out.push_back(keys);
  }
  return out;
}

TEST(HideFieldsTest, RemovesOnlyAMatchNearTheEnd) {
  struct Case {
    std::string name;
    std::vector<Field> hide;
    std::vector<Field> fields;
    std::vector<std::string> want;
  };
  const Field marker = LogToCLI;
  const Field other_kind = Int("__logToCLI", 1);  // same key, other type
  // The number of hidden fields sets how far from the end a match may lie. With two hidden fields
  // and a, marker, b, the last two are marker and b, so the marker goes and b takes its place.
  // With marker, a, b the marker is third from the end and stays.
  const std::vector<Case> cases = {
      {"marker last", {marker}, {String("a", "1"), marker}, {"a"}},
      {"marker not last stays", {marker}, {marker, String("a", "1")}, {"__logToCLI", "a"}},
      {"value not compared", {marker}, {String("a", "1"), String("__logToCLI", "0")}, {"a"}},
      {"type compared", {marker}, {String("a", "1"), other_kind}, {"a", "__logToCLI"}},
      {"within h of the end, last moves in",
       {marker, String("x", "")},
       {String("a", "1"), marker, String("b", "2")},
       {"a", "b"}},
      {"further than h stays", {marker, String("x", "")}, {marker, String("a", "1"), String("b", "2")},
       {"__logToCLI", "a", "b"}},
      {"only the match nearest the end", {marker, String("x", "")}, {String("a", "1"), marker, marker},
       {"a", "__logToCLI"}},
      {"no fields", {marker}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = std::make_shared<Capture>();
    // The hide core acts only below a core that calls its write step.
    Logger log(Filtered(HideFields(NewCaptureCore(capture), c.hide), [](const Entry&, auto) { return true; }));
    log.Log(Level::kInfo, "m", c.fields);
    auto keys = Keys(*capture);
    // Stops the test here when nothing arrived, since the next line indexes the first record.
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0], c.want);
  }
  // Registered directly, the hide core hands the record to the wrapped core.
  auto capture = std::make_shared<Capture>();
  Logger(HideFields(NewCaptureCore(capture), {LogToCLI})).Info("m", LogToCLI);
  EXPECT_EQ(Keys(*capture)[0], std::vector<std::string>{"__logToCLI"});
}

TEST(FilteredTest, PredicateDecidesAndDerivedCoresKeepIt) {
  auto capture = std::make_shared<Capture>();
  // The server's console branch: panic grades, and records ending in the marker.
  auto pred = [](const Entry& e, std::span<const Field> fields) {
    // The empty check must come first, as back() on an empty span is undefined. Levels above error
    // pass without a marker.
    return e.level > Level::kError || (!fields.empty() && fields.back().SameKind(LogToCLI));
  };
  LoggerOptions opts;
  // Throwing an int gives the test a way out of Fatal that it can catch.
  opts.on_fatal = [](std::string_view) { throw 1; };
  // Filtered is outermost so that the predicate still sees the marker; HideFields then removes it
  // on the way to the capture.
  Logger log(Filtered(HideFields(NewCaptureCore(capture, Level::kInfo), {LogToCLI}), pred), opts);
  Logger child = log.With(String("ctx", "c")).Named("svc");
  // The context field ctx does not count for the predicate, which gets only the call's fields;
  // here there are none, so the record is dropped.
  child.Info("plain");
  child.Info("marked", String("a", "1"), LogToCLI);
  child.Info("marker first", LogToCLI, String("a", "1"));
  // The predicate would accept this one for its marker, but the capture core starts at info.
  child.Debug("below level", LogToCLI);
  child.DPanic("dpanic");
  EXPECT_THROW(child.Fatal("fatal"), int);
  auto recs = capture->Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].message, "marked");
  EXPECT_EQ(Keys(*capture)[0], (std::vector<std::string>{"ctx", "a"}));
  EXPECT_EQ(recs[1].message, "dpanic");
  EXPECT_EQ(recs[2].message, "fatal");
}

TEST(FilteredTest, ConsoleBranchBesideTheFileBranch) {
  auto file = std::make_shared<BufferSink>();
  auto console = std::make_shared<BufferSink>();
  EncoderConfig cc = ConsoleConfig();
  cc.time_key.clear();  // keeps the expected text free of the clock
  auto pred = [](const Entry& e, std::span<const Field> fields) {
    return e.level > Level::kError || (!fields.empty() && fields.back().SameKind(LogToCLI));
  };
  Logger log(NewTee({NewCore(NewJSONEncoder(ServiceJSONConfig()), file, Level::kInfo),
                     Filtered(HideFields(NewCore(NewConsoleEncoder(cc), console, Level::kInfo), {LogToCLI}), pred)}));
  log.Error("disk checked", String("path", "/data"), LogToCLI);
  // At info and without a marker, this reaches only the file branch: two file lines, one console
  // record.
  log.Info("quiet");
  auto lines = file->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("path":"/data","__logToCLI":"1"})"), std::string::npos) << lines[0];
  EXPECT_EQ(console->Text(), "\x1b[31mERROR\x1b[0m\tdisk checked\n" + std::string(17, ' ') + "path: /data\n");
}

TEST(LoggerTest, ConcurrentWritersNeverTearLines) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kxlog-stress-XXXXXX").string();
  // mkstemp writes the name it chose over the X's, so tmpl names the real file from here on.
  int fd = mkstemp(tmpl.data());
  ASSERT_GE(fd, 0);
  auto sink = FuncWriteSyncer([fd](std::string_view d) {
    // One write per record, as a file sink makes it; the lock is the sink's.
    return ::write(fd, d.data(), d.size()) == static_cast<ssize_t>(d.size()) ? kxerr::Error()
                                                                             : kxerr::New("short write");
  });
  Logger log(NewCore(NewJSONEncoder(ServiceJSONConfig()), sink, Level::kInfo));
  constexpr int kThreads = 4;
  constexpr int kRecords = 500;
  {
    // A jthread joins when destroyed, so leaving this block waits for the writers before the
    // descriptor is closed and the file read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Logger mine = log.Named("w" + std::to_string(t)).With(Int("t", t));
        for (int i = 0; i < kRecords; ++i) {
          // The padding runs from 0 to 299 characters, so neighbouring lines differ in length and
          // a mixed-up write would break the checks below.
          mine.Info("record", Int("i", i), String("pad", std::string(static_cast<size_t>(i % 300), 'x')));
        }
      });
    }
  }
  ::close(fd);
  std::ifstream in(tmpl);
  std::vector<int> next(kThreads, 0);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    ASSERT_EQ(line.rfind("{\"level\":\"info\",", 0), 0u) << line;
    ASSERT_EQ(line.back(), '}') << line;
    // The searched text is 11 characters long, so the offset lands on the thread's digit; one
    // digit is enough for four threads.
    int t = line[line.find("\"logger\":\"w") + 11] - '0';
    size_t at = line.find(",\"i\":");
    ASSERT_NE(at, std::string::npos);
    // Each writer's records arrive whole and in its own order.
    ASSERT_EQ(std::stoi(line.substr(at + 5)), next[static_cast<size_t>(t)]++);
  }
  std::filesystem::remove(tmpl);
  EXPECT_EQ(lines, kThreads * kRecords);
}

}  // namespace
}  // namespace orvane::kxlog
