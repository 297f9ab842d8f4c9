/*
 * Checks two rules of the logging setup: how a configured rotation size becomes the byte limit of
 * the rotating writer, and which service records are copied to the console. Both tests run tables
 * of cases and name the failing one through SCOPED_TRACE.
 */
#include "cmd/orvane/logging.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "util/kxlog/rotating.h"

namespace orvane::server {
namespace {

TEST(LogRotationTest, MaximumSizeInWholeMebibytesAtLeastOne) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / ("orvane-rotation-" + std::to_string(getpid()));
  struct Case {
    const char* size;
    int64_t bytes;
    int64_t want;
  };
  // The sizes cover a value below one mebibyte, raised to 1048576 bytes, an exact multiple, kept,
  // and 1572864 bytes, cut down to 1048576.
  for (const Case& tc : {Case{"512KB", 512000, 1 << 20}, Case{"20MiB", 20 << 20, 20 << 20},
                         Case{"1.5MiB", 3 << 19, 1 << 20}}) {
    SCOPED_TRACE(tc.size);
    cfg::LogRotation r;
    r.maxSize = kxjson::SizeUnit(tc.bytes);
    r.LoadDefaults();
    auto w = openLogFileRotation((dir / "orvane.log").string(), r);
    auto* rot = dynamic_cast<kxlog::RotatingFileWriter*>(w.get());
    ASSERT_NE(rot, nullptr);
    EXPECT_EQ(rot->MaxBytes(), tc.want);
  }
  std::filesystem::remove_all(dir);
}

TEST(CliLogFilterTest, ConsoleCopyRules) {
  const kxlog::Field other = kxlog::String("k", "v");
  // Shares a key with no string or marker type behind it: an integer field must not count as the
  // marker.
  const kxlog::Field fakeMarker = kxlog::Int("__logToCLI", 1);
  struct Case {
    const char* name;
    kxlog::Level level;
    std::vector<kxlog::Field> fields;
    bool want;
  };
  const std::vector<Case> cases = {
      {"marker last", kxlog::Level::kInfo, {other, kxlog::LogToCLI}, true},
      {"marker first", kxlog::Level::kError, {kxlog::LogToCLI, other}, false},
      {"a marker key of another kind", kxlog::Level::kError, {fakeMarker}, false},
      {"no fields", kxlog::Level::kError, {}, false},
      {"above error", kxlog::Level::kDPanic, {}, true},
      {"fatal", kxlog::Level::kFatal, {other}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    kxlog::Entry e;
    e.level = tc.level;
    EXPECT_EQ(cliLogFilter(e, tc.fields), tc.want);
  }
}

}  // namespace
}  // namespace orvane::server
