#include "util/kxfs/kxfs_testing.h"
#include "util/kxlog/rotating.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "util/kxlog/core.h"
#include "util/kxos/kxos.h"

namespace orvane::kxlog {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kxlog-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string Gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

using kxfs::testing::ReadFile;

// orvane-YYYY-MM-DDThh-mm-ss.mmm.log.gz
bool IsBackupName(const std::string& name) {
  const std::string shape = "orvane-dddd-dd-ddTdd-dd-dd.ddd.log.gz";
  if (name.size() != shape.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(name[i])) : name[i] != shape[i]) return false;
  }
  return true;
}

const std::string kMiBChunk(1024 * 1024 - 10, 'a');

TEST(RotatingTest, BackupsAreNamedCompressedAndPruned) {
  TempDir dir;
  const std::string log = dir.Path() + "/logs/orvane.log";  // the directory is created
  RotationOptions o;
  o.filename = log;
  o.max_size_mib = 1;
  o.max_backups = 2;
  o.compress = true;
  RotatingFileWriter w(o);
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(w.Write(std::string(1, char('0' + i)) + kMiBChunk));
  }
  ASSERT_TRUE(w.WaitBackground(10s));
  auto names = Names(dir.Path() + "/logs");
  ASSERT_EQ(names.size(), 3u);  // two backups and the current file
  EXPECT_TRUE(IsBackupName(names[0])) << names[0];
  EXPECT_TRUE(IsBackupName(names[1])) << names[1];
  EXPECT_EQ(names[2], "orvane.log");
  // The newest backups survive, in order of their names.
  EXPECT_EQ(Gunzip(dir.Path() + "/logs/" + names[0]), "1" + kMiBChunk);
  EXPECT_EQ(Gunzip(dir.Path() + "/logs/" + names[1]), "2" + kMiBChunk);
  EXPECT_EQ(ReadFile(log), "3" + kMiBChunk);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // Records may hold resource data: the owner's alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.Path() + "/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u & ~umask(umask(0)));
}

TEST(RotatingTest, OversizedWriteFailsAndExistingFileIsAppended) {
  TempDir dir;
  const std::string log = dir.Path() + "/orvane.log";
  { std::ofstream(log) << "old\n"; }
  ::chmod(log.c_str(), 0600);
  RotationOptions o;
  o.filename = log;
  o.max_size_mib = 1;
  RotatingFileWriter w(o);
  kxerr::Error err = w.Write(std::string(1024 * 1024 + 1, 'x'));
  EXPECT_EQ(err.Text(), "write length 1048577 exceeds maximum file size 1048576");
  ASSERT_FALSE(w.Write("new\n"));
  EXPECT_EQ(ReadFile(log), "old\nnew\n");
  // A rotated file keeps the mode of the one it replaces.
  ASSERT_FALSE(w.Rotate());
  ASSERT_FALSE(w.Write("next\n"));
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(log), "next\n");
  EXPECT_EQ(Names(dir.Path()).size(), 2u);
}

// A file may grow to exactly the maximum, whether the write that reaches it
// is the first one after opening an existing file or a later one; one more
// byte rotates.
TEST(RotatingTest, FileReachesExactlyTheMaximumOnBothPaths) {
  constexpr int64_t kMax = 1024 * 1024;
  struct Case {
    std::string name;
    int64_t existing;  // bytes in the file before the writer opens it; -1: no file
    int64_t before;    // bytes written through the writer before the last write
  };
  const Case cases[] = {
      {"first write after opening an existing file", kMax - 100, 0},
      {"later write", -1, kMax - 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string log = dir.Path() + "/orvane.log";
    if (c.existing >= 0) {
      std::ofstream(log) << std::string(static_cast<size_t>(c.existing), 'o');
    }
    RotationOptions o;
    o.filename = log;
    o.max_size_mib = 1;
    RotatingFileWriter w(o);
    if (c.before > 0) {
      ASSERT_FALSE(w.Write(std::string(static_cast<size_t>(c.before), 'b')));
    }
    ASSERT_FALSE(w.Write(std::string(100, 'x')));
    EXPECT_EQ(fs::file_size(log), static_cast<uintmax_t>(kMax));
    EXPECT_EQ(Names(dir.Path()).size(), 1u) << "no rotation at exactly the maximum";
    ASSERT_FALSE(w.Write("y"));
    EXPECT_EQ(ReadFile(log), "y");
    EXPECT_EQ(Names(dir.Path()).size(), 2u);
  }
}

TEST(RotatingTest, QuickRotationsKeepEveryBackup) {
  TempDir dir;
  RotationOptions o;
  o.filename = dir.Path() + "/a.log";
  RotatingFileWriter w(o);
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(w.Write(std::to_string(i)));
    ASSERT_FALSE(w.Rotate());
  }
  EXPECT_EQ(Names(dir.Path()).size(), 6u);
}

TEST(RotatingTest, OldBackupsArePrunedByAge) {
  TempDir dir;
  const std::string old_backup = dir.Path() + "/orvane-2001-02-03T04-05-06.789.log";
  const std::string unrelated = dir.Path() + "/orvane-notatime.log";
  { std::ofstream(old_backup) << "old"; }
  { std::ofstream(unrelated) << "keep"; }
  RotationOptions o;
  o.filename = dir.Path() + "/orvane.log";
  o.max_age_days = 1;
  RotatingFileWriter w(o);
  ASSERT_FALSE(w.Write("a"));
  ASSERT_FALSE(w.Rotate());
  ASSERT_TRUE(w.WaitBackground(10s));
  auto names = Names(dir.Path());
  EXPECT_EQ(std::count(names.begin(), names.end(), "orvane-2001-02-03T04-05-06.789.log"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "orvane-notatime.log"), 1);
  EXPECT_EQ(names.size(), 3u);  // the fresh backup, the unrelated file, the current file
}

TEST(RotatingTest, LoggerRecordsSurviveRotation) {
  TempDir dir;
  RotationOptions o;
  o.filename = dir.Path() + "/orvane.log";
  o.max_size_mib = 1;
  auto w = NewRotatingFileWriter(o);
  Logger log(NewCore(NewJSONEncoder(ServiceJSONConfig()), w, Level::kInfo));
  const std::string pad(500, 'p');
  constexpr int kRecords = 5000;  // about 2.7 MiB: two rotations
  for (int i = 0; i < kRecords; ++i) log.Info("record", Int("i", i), String("pad", pad));
  ASSERT_FALSE(w->Close());
  int seen = 0;
  for (const auto& name : Names(dir.Path())) {
    std::ifstream in(dir.Path() + "/" + name);
    for (std::string line; std::getline(in, line);) {
      ASSERT_EQ(line.front(), '{');
      ASSERT_EQ(line.back(), '}');
      ++seen;
    }
  }
  EXPECT_EQ(seen, kRecords);
  EXPECT_EQ(Names(dir.Path()).size(), 3u);
}

// The log on a disk that fills up and gets room again: the server's records
// go on, the log file holds whole records only, and the standard error gets
// one line when the disk refuses and one with the count when it takes
// records again. The disk is a small tmpfs (it needs root; elsewhere the
// test is skipped).
TEST(RotatingTest, FullDiskLosesRecordsOnceReportedAndResumes) {
  TempDir dir;
  const std::string disk = dir.Path() + "/disk";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << kxos::ErrnoText(errno);
  }
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  RotationOptions o;
  o.filename = disk + "/orvane.log";
  auto report = std::make_shared<BufferSink>();
  Logger log(NewCore(NewJSONEncoder(ServiceJSONConfig()), ReportLosses(NewRotatingFileWriter(o), report),
                     Level::kInfo));
  log.Info("before");
  {
    // Leaves no room at all: the last block is filled byte by byte.
    int fd = ::open((disk + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << kxos::ErrnoText(errno);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, "f", 1) == 1) {
    }
    ::close(fd);
  }
  // Larger than a page: the first record lost is partly written.
  const std::string pad(5000, 'p');
  constexpr int kLost = 50;
  for (int i = 0; i < kLost; ++i) log.Info("lost", Int("i", i), String("pad", pad));
  const std::vector<std::string> whileFull = report->Lines();
  ASSERT_EQ(whileFull.size(), 2u) << report->Text();
  EXPECT_EQ(whileFull[0], "write error: write " + o.filename + ": no space left on device");
  EXPECT_NE(whileFull[1].find("\"lost\""), std::string::npos) << whileFull[1];

  fs::remove(disk + "/filler");
  log.Info("after");
  const std::vector<std::string> lines = report->Lines();
  ASSERT_EQ(lines.size(), 3u) << report->Text();
  EXPECT_EQ(lines[2], "log: " + std::to_string(kLost) + " records lost: write " + o.filename +
                          ": no space left on device");
  std::vector<std::string> kept;
  std::ifstream in(o.filename);
  for (std::string line; std::getline(in, line);) {
    ASSERT_EQ(line.front(), '{') << line;
    ASSERT_EQ(line.back(), '}') << line;
    kept.push_back(line);
  }
  // No part of a record the disk refused stays in front of the next one.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_THAT(kept[0], StartsWith("{\"level\":\"info\""));
  EXPECT_THAT(kept[0], HasSubstr("\"before\""));
  EXPECT_THAT(kept[1], StartsWith("{\"level\":\"info\""));
  EXPECT_THAT(kept[1], HasSubstr("\"after\""));
  EXPECT_THAT(kept[1], Not(HasSubstr("\"lost\"")));
}

// Records of many threads over a file that refuses and takes writes by
// turns, with a standard error slow to take the reports: each refusal is
// reported once, then the count of what it lost, in that order, however the
// threads interleave.
TEST(LossReportTest, ReportsOfManyThreadsComeInTheOrderTheyWereMade) {
  std::atomic<uint64_t> calls{0};
  auto file = FuncWriteSyncer([&](std::string_view) -> kxerr::Error {
    if ((calls++ / 5) % 2 == 0) return kxerr::New("no space left on device");
    return {};
  });
  auto report = std::make_shared<BufferSink>();
  auto slow = FuncWriteSyncer([&](std::string_view line) {
    std::this_thread::yield();
    return report->Write(line);
  });
  auto sink = ReportLosses(file, slow);
  constexpr int kThreads = 8, kWrites = 500;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kWrites; ++i) (void)sink->Write("r\n");
      });
    }
  }
  bool failing = false;
  uint64_t lost = 0;
  for (const std::string& line : report->Lines()) {
    if (line.starts_with("write error: ")) {
      ASSERT_FALSE(failing) << "a second report of the same refusal";
      failing = true;
    } else if (line.starts_with("log: ")) {
      ASSERT_TRUE(failing) << "a count before its refusal: " << line;
      failing = false;
      lost += std::stoull(line.substr(5));
    }
  }
  // What the last refusal lost is counted by the next record written.
  if (!failing) {
    EXPECT_GT(lost, 0u);
  }
}

}  // namespace
}  // namespace orvane::kxlog
