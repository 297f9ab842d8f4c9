/*
 * Tests the dumper from its pure functions up to a running service. The first tests check window
 * arithmetic, config messages, clean-up and packing directly on a temporary directory. The service
 * tests put a real HTTP server on loopback in front of a dumper and watch its log records or the
 * disk, since the scrape loop runs on its own after Start. Archives are checked with the system's
 * tar, so the packing is not judged by the project's own reader. Tests that call Start end with
 * Stop and then Wait before they look at the final state.
 */
#include "cmd/orvane/metrics/metrics.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "util/kxafero/fs.h"
#include "util/kxhttp/kxhttp.h"
#include "util/kxlog/capture.h"
#include "util/kxnet/kxnet.h"
#include "util/kxtesting/wait.h"

namespace orvane::server::metrics {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Owns a fresh directory and deletes the whole tree at the end of the scope. Tests that make a
// dumper declare it before the service, so the directory outlives its user.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "orvane-metrics-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl, hence the mutable string; the pointer it returns is
    // into tmpl and is copied into path_ before tmpl goes.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with ec reports a failed removal there instead of throwing out of a destructor.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Sub(const std::string& n) const { return path_ + "/" + n; }

 private:
  std::string path_;
};

// A failing ASSERT leaves only this helper, not the test that called it; a caller that must stop
// wraps the call in ASSERT_NO_FATAL_FAILURE.
void WriteGzip(const std::string& path, const std::string& content) {
  gzFile f = gzopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!content.empty()) {
    ASSERT_EQ(gzwrite(f, content.data(), static_cast<unsigned>(content.size())),
              int(content.size()));
  }
  ASSERT_EQ(gzclose(f), Z_OK);
}

// Returns standard output alone; the exit status is dropped, so a command that fails shows up as
// text that differs from what the test expects.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(DumperLayoutTest, WindowsAndFileNames) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds interval, retention;
    int64_t window;
  };
  // Half the retention against 300 intervals, in seconds: 86400 and 6000 give 6000; 50 and 3000
  // give 50; 5.5 and 300 give 5.
  const std::vector<Case> cases = {
      {"defaults: 300 intervals", seconds(20), std::chrono::hours(48), 6000},
      {"half the retention is smaller", seconds(10), seconds(100), 50},
      {"a fraction of a second is dropped", seconds(1), seconds(11), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(groupingInterval(c.retention, c.interval), c.window);
  }
  // 1700000123 lies 2123 s into the 6000 s window that starts at 1699998000; the file keeps the
  // exact second of the reading.
  EXPECT_EQ(scrapeTargetFile(6000, 1700000123), "1699998000/1700000123.gz");
  // 49 s in is the last second of a 50 s window, so the start is still 1700000000.
  EXPECT_EQ(scrapeTargetDir(50, 1700000049), "1700000000");
}

TEST(DumperConfigTest, ValidateReportsEveryProblemInOrder) {
  auto dialer = kxnet::TCPDialer("127.0.0.1:1");
  struct Case {
    std::string name;
    Config cfg;
    std::string want;  // empty: valid
  };
  using std::chrono::milliseconds;
  // The second case breaks two rules at once: 1.5 s is not a whole second, and ten times 1.5 s is
  // 15 s, more than the 10 s of retention. The third has 10.5 s against a minimum of 10 s, so only
  // its fraction is reported. The last sits exactly on the minimum of ten intervals and must pass.
  const std::vector<Case> cases = {
      {"nothing set", Config{},
       "dialer is required\nstorage path cannot be empty\nretention period cannot be zero\ndump "
       "interval cannot be "
       "less than a second"},
      {"fractional interval, short retention",
       Config{std::nullopt, dialer, "", "d", seconds(10), milliseconds(1500)},
       "dump interval should be multiple of a second\nretention period is too short for given "
       "scrape interval. Make "
       "it at least 10 times longer"},
      {"fractional retention",
       Config{std::nullopt, dialer, "", "d", milliseconds(10500), seconds(1)},
       "retention period should be multiple of a second"},
      {"exactly ten intervals", Config{std::nullopt, dialer, "", "d", seconds(100), seconds(10)},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kxerr::Error err = c.cfg.Validate();
    EXPECT_EQ(std::string(err ? err.Text() : ""), c.want);
  }
  auto bad = NewService(Config{});
  ASSERT_FALSE(bad.has_value());
  // rfind from position 0 can match only at the start, so 0 means that the text begins this way;
  // the rest of the message is left open.
  EXPECT_EQ(
      std::string(bad.error().Text()).rfind("invalid metrics dumper config: dialer is required", 0),
      0u);
}

TEST(DumperCleanupTest, RemovesWindowsUpToTheCutoffOnly) {
  TempDir dir;
  // Windows of 50 s: the cut-off's window, the one before, two after.
  for (const char* archive : {"1700000000.tgz", "1699999950.tgz", "123.tgz", "notes.txt"}) {
    std::ofstream(dir.Sub(archive)) << "x";
  }
  // The first two start after the cut-off and must stay; 1699999900 starts before it and must go,
  // as an unpacked directory just like an archive.
  for (const char* d : {"1700000050", "1700000100", "1699999900"}) fs::create_directory(dir.Sub(d));
  // As long as a window name but without digits; with "123.tgz" and "notes.txt" it shows that
  // entries not named like a window are left alone.
  fs::create_directory(dir.Sub("abcdefghij"));
  auto view = kxafero::NewBasePathFs(kxafero::NewOsFs(), dir.path());
  // An Error tests true when it is set, so ASSERT_FALSE here means success.
  ASSERT_FALSE(cleanupDirectory(kxctx::Context::Background(), *view, "1700000000"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  // A directory iterator gives no fixed order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"123.tgz", "1700000050", "1700000100", "abcdefghij",
                                            "notes.txt"}));

  // A root that does not exist must be reported, not taken for a directory with nothing to remove.
  auto missing = kxafero::NewBasePathFs(kxafero::NewOsFs(), dir.Sub("gone"));
  kxerr::Error err = cleanupDirectory(kxctx::Context::Background(), *missing, "1700000000");
  ASSERT_TRUE(err);
  EXPECT_EQ(std::string(err.Text()).rfind("read directory: ", 0), 0u) << err.Text();
}

TEST(DumperPackingTest, ArchivesDecompressedDumpsWithinTheLimit) {
  struct Case {
    std::string name;
    std::function<void(const std::string& groupDir)> fill;
    std::string want_err;  // prefix; empty: packs
  };
  const std::vector<Case> cases = {
      {"exactly the limit packs",
       [](const std::string& d) {
         // repackDirectory's default limit is kMaxDumpFileSize + 1, so 10485760 bytes stay below
         // it, while the 10485761 of the next case reach it.
         WriteGzip(d + "/1700000001.gz", std::string(kMaxDumpFileSize, 'a'));
         WriteGzip(d + "/1700000002.gz", "m 1\n");
         // The listing expected below has no entry for this subdirectory: only dump files go into
         // the archive.
         fs::create_directory(d + "/sub");
       },
       ""},
      {"one byte more fails",
       [](const std::string& d) {
         WriteGzip(d + "/1700000001.gz", std::string(kMaxDumpFileSize + 1, 'a'));
       },
       "file's content after decompression is too large: 1700000000/1700000001.gz"},
      {"not gzip fails",
       [](const std::string& d) { std::ofstream(d + "/1700000001.gz") << "plain text, not gzip"; },
       "open gzipped file: failed to init gzip reader: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so an archive or dump of one cannot affect the next.
    TempDir dir;
    fs::create_directory(dir.Sub("1700000000"));
    c.fill(dir.Sub("1700000000"));
    auto view = kxafero::NewBasePathFs(kxafero::NewOsFs(), dir.path());
    kxerr::Error err =
        repackDirectory(kxctx::Context::Background(), *view, "1700000000", "1700000000.tgz");
    if (!c.want_err.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(std::string(err.Text()).rfind(c.want_err, 0), 0u) << err.Text();
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    // The exact text checks several things together: the directory entry comes first, the files
    // follow by name, and ".gz" is gone from their names.
    EXPECT_EQ(Shell("tar -tzf " + dir.Sub("1700000000.tgz")),
              "1700000000/\n1700000000/1700000001\n1700000000/1700000002\n");
    EXPECT_EQ(Shell("tar -xzOf " + dir.Sub("1700000000.tgz") + " 1700000000/1700000002"), "m 1\n");
    // Counting the extracted bytes shows that the largest permitted file was stored whole.
    EXPECT_EQ(Shell("tar -xzOf " + dir.Sub("1700000000.tgz") + " 1700000000/1700000001 | wc -c"),
              "10485760\n");
  }
}

// A monitoring server stand-in on a free loopback port.
class PageServer {
 public:
  explicit PageServer(int status) {
    // Port 0 lets the system choose a free port; Addr tells which one after Start.
    kxhttp::HTTPServer config{"127.0.0.1:0", {}, {}};
    config.routes.push_back(
        {"GET", "/metrics", [status](const kxhttp::Request&, kxhttp::Response& res) {
           // The page is the same for any status, which is why the 503 test finds its text inside
           // the error message.
           res.status = status;
           res.set_content("# HELP up Whether it is up\n# TYPE up gauge\nup 1\n", "text/plain");
         }});
    server_ = kxhttp::NewServer("monitoring", kxlog::Nop(), std::move(config), seconds(1));
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_FALSE(server_->Start());
  }
  ~PageServer() {
    server_->Stop({});
    (void)server_->Wait(kxctx::Context::Background());
  }
  std::string Addr() const { return server_->Addr(); }

 private:
  std::shared_ptr<kxhttp::Server> server_;
};

// The fields are set by position, retention before interval. Ten seconds is the shortest retention
// valid for a one-second interval, and half of it gives windows of 5 s, short enough for a test to
// see one finish.
Config DumperConfig(const std::string& addr, const std::string& storage) {
  return Config{std::nullopt, kxnet::TCPDialer(addr), "/metrics", storage, seconds(10), seconds(1)};
}

// A dumper of page's readings into storage that logs into the capture;
// none when it cannot be made.
std::pair<std::shared_ptr<Service>, std::shared_ptr<kxlog::Capture>> LoggedDumper(const PageServer& page,
                                                                                 const std::string& storage) {
  auto [logger, capture] = kxlog::NewCaptureLogger();
  Config cfg = DumperConfig(page.Addr(), storage);
  cfg.Logger = logger;
  auto svc = NewService(cfg);
  // The text after << is evaluated only when the check fails, so error() is not called on a
  // service that was made.
  EXPECT_TRUE(svc.has_value()) << svc.error().Text();
  return {svc ? *svc : nullptr, capture};
}

// The steps of the service are called directly here, without Start, so each error can be compared
// without the loop running beside it.
TEST(DumperServiceTest, ReadingsFailOnAnErrorStatusAndInitOnNoServer) {
  TempDir dir;
  PageServer page(503);
  {
    auto svc = NewService(DumperConfig(page.Addr(), dir.path()));
    ASSERT_TRUE(svc.has_value()) << svc.error().Text();
    kxerr::Error initErr = (*svc)->Init(kxctx::Context::Background());
    ASSERT_TRUE(initErr);
    EXPECT_EQ(std::string(initErr.Text()),
              "failed to open metrics with current settings: failed to scrape metrics: status 503 "
              "Service "
              "Unavailable, body: # HELP up Whether it is up\n# TYPE up gauge\nup 1\n");
    // The window is 5 s, so 1700000003 belongs to 1700000000; the directory comes back even though
    // the reading failed.
    auto [d, err] = (*svc)->scrapeToFile(kxctx::Context::Background(), 1700000003);
    EXPECT_EQ(d, "1700000000");
    ASSERT_TRUE(err);
    EXPECT_EQ(
        std::string(err.Text())
            .rfind("failed to open metrics for scraping: failed to scrape metrics: status 503", 0),
        0u);
    // A failed packing keeps the window's directory and says why.
    fs::create_directory(dir.Sub("1699999950"));
    std::ofstream(dir.Sub("1699999950/1699999951.gz")) << "not gzip";
    kxerr::Error repack = (*svc)->runRepack(kxctx::Context::Background(), "1699999950");
    ASSERT_TRUE(repack);
    EXPECT_EQ(std::string(repack.Text())
                  .rfind("failed to repack metrics dump group directory: open gzipped file: ", 0),
              0u)
        << repack.Text();
    // The unreadable dump must still be there, or a later attempt would have nothing to pack.
    EXPECT_TRUE(fs::exists(dir.Sub("1699999950/1699999951.gz")));
  }
  // Nothing listens there.
  auto svc = NewService(DumperConfig("127.0.0.1:1", dir.path()));
  // Making the service succeeds with no server behind the address; Init is the step that finds
  // out.
  ASSERT_TRUE(svc.has_value());
  kxerr::Error err = (*svc)->Init(kxctx::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(
      std::string(err.Text())
          .rfind("failed to open metrics with current settings: failed to scrape metrics: ", 0),
      0u);
}

// A failed reading is logged with a counter that only grows, and the loop
// goes on to the next tick.
TEST(DumperServiceTest, FailedReadingsAreCountedAndTheLoopGoesOn) {
  PageServer page(503);
  TempDir dir;
  auto [svc, capture] = LoggedDumper(page, dir.path());
  ASSERT_TRUE(svc);
  // Init is left out, as it would fail on the 503 page.
  ASSERT_FALSE(svc->Start());
  // A count of 2 proves that the loop survived the first failure and read again.
  EXPECT_TRUE(capture->WaitFor(
      [](const kxlog::CapturedRecord& r) {
        return r.message == "failed to scrape metrics" &&
               r.Text("errCounter") == std::optional<std::string>("2");
      },
      std::chrono::seconds(20)));
  svc->Stop({});
  // No error from Wait: with handleScrapeErrors at its default, failed readings do not become the
  // dumper's result.
  EXPECT_FALSE(svc->Wait(kxctx::Context::Background()));
  const auto failed = capture->WithMessage("failed to scrape metrics");
  // At least two, because a further reading may fail between the wait above and Stop.
  ASSERT_GE(failed.size(), 2u);
  EXPECT_EQ(failed[0].Text("errCounter"), std::optional<std::string>("1"));
  EXPECT_EQ(capture->WithMessage("metrics dumper service stopped").size(), 1u);
}

// A window that cannot be packed (a dump file that is not gzip data, as a
// full disk would leave it) is logged, the dumper goes on reading, and the
// window is packed at a later reading once its files can be read.
TEST(DumperServiceTest, AFailedPackingIsLoggedAndTriedAgain) {
  PageServer page(200);
  TempDir dir;
  auto [svc, capture] = LoggedDumper(page, dir.path());
  ASSERT_TRUE(svc);
  ASSERT_FALSE(svc->Init(kxctx::Context::Background()));
  ASSERT_FALSE(svc->Start());
  // The window of the next reading at the latest, so that the loop writes
  // into it and packs it once it moves on.
  const Config cfg = DumperConfig(page.Addr(), dir.path());
  const int64_t g = groupingInterval(cfg.RetentionPeriod, cfg.ScrapeInterval);
  // The extra second covers a window about to end: at 1700000004 the reading still to come is at
  // 1700000005, which already opens the next 5 s window.
  const std::string window =
      scrapeTargetDir(g, std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 1);
  // Unlike create_directory in the other tests this makes parents too, and it accepts a directory
  // that the running loop has already made.
  fs::create_directories(dir.Sub(window));
  std::ofstream(dir.Sub(window + "/broken.gz")) << "not gzip";
  // The "dir" field ties the record to this window, so a failure elsewhere cannot satisfy the
  // wait.
  ASSERT_TRUE(capture->WaitFor(
      [&](const kxlog::CapturedRecord& r) {
        return r.message == "failed to repack metrics dump group directory" &&
               r.Text("dir") == std::optional<std::string>(window);
      },
      std::chrono::seconds(20)));
  // Replaced in one step, so that no packing reads half a file.
  ASSERT_NO_FATAL_FAILURE(WriteGzip(dir.Sub("mended"), "up 1\n"));
  // Both names are in the same storage directory, so the rename swaps the file without copying its
  // content.
  fs::rename(dir.Sub("mended"), dir.Sub(window + "/broken.gz"));
  EXPECT_TRUE(capture->WaitFor(
      [&](const kxlog::CapturedRecord& r) {
        return r.message == "metrics group archive created" &&
               r.Text("archive") == std::optional<std::string>(window + ".tgz");
      },
      std::chrono::seconds(20)));
  // The failed packing must have been logged without ending the dumper, or no later reading could
  // have packed the window.
  EXPECT_TRUE(capture->WithMessage("metrics dumper stopped because of an error").empty());
  svc->Stop({});
  EXPECT_FALSE(svc->Wait(kxctx::Context::Background()));
  EXPECT_TRUE(fs::exists(dir.Sub(window + ".tgz")));
  // The directory goes only once its archive exists; together with the check before it, this shows
  // the readings moved instead of being lost.
  EXPECT_FALSE(fs::exists(dir.Sub(window)));
}

// One second between readings and ten of retention give windows of five
// seconds: the first window is packed once a reading of the next is made.
// The proxy of the environment points at a closed port: a client that asked
// it would fail every reading.
TEST(DumperServiceTest, ShortRunPacksAFinishedWindow) {
  PageServer page(200);
  TempDir dir;
  // Set before the service is made, in both spellings, so that a client that looks at the
  // environment at any point would pick the closed port.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  // "dumps" does not exist yet, so this also covers the creation of the storage directory.
  auto svc = NewService(DumperConfig(page.Addr(), dir.Sub("dumps")));
  ASSERT_TRUE(svc.has_value()) << svc.error().Text();
  ASSERT_FALSE((*svc)->Init(kxctx::Context::Background()));
  ASSERT_FALSE((*svc)->Start());
  std::string archive;
  // Polling the disk: the dumper offers no event to wait on.
  EXPECT_TRUE(kxtesting::WaitUntil(
      "a packed window in the dumps",
      [&] {
        for (const auto& e : fs::directory_iterator(dir.Sub("dumps"))) {
          if (e.path().extension() == ".tgz") archive = e.path().string();
        }
        return !archive.empty();
      },
      seconds(30)));
  (*svc)->Stop({});
  // The dumper has ended before the environment is restored and the files are inspected, so
  // nothing changes under the checks below.
  EXPECT_FALSE((*svc)->Wait(kxctx::Context::Background()));
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  ASSERT_FALSE(archive.empty());
  // The archive is named after its window: "1700000000.tgz" has the stem "1700000000", which was
  // the directory's name.
  const std::string window = fs::path(archive).stem().string();
  EXPECT_FALSE(fs::exists(dir.Sub("dumps/" + window)));
  const std::string listing = Shell("tar -tzf " + archive);
  ASSERT_EQ(listing.rfind(window + "/\n", 0), 0u) << listing;
  std::istringstream lines(listing);
  std::string line, first;
  // Skips the directory entry, so that first becomes the earliest dump file of the window.
  std::getline(lines, line);
  ASSERT_TRUE(std::getline(lines, first)) << listing;
  // The served page also has HELP and TYPE lines; a dump keeps just the sample, so comment lines
  // are dropped on the way to disk.
  EXPECT_EQ(Shell("tar -xzOf " + archive + " " + first), "up 1\n");
}

}  // namespace
}  // namespace orvane::server::metrics
