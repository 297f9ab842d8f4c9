/*
 * Fetches a metrics page at a fixed interval and stores each reading as a gzip file named by its
 * Unix second, in a directory named by the start of its time window. Start runs the readings on
 * one thread; once a reading falls in a new window, a group task packs the previous one into a
 * .tgz, removes its directory and clears expired windows. NewService checks the settings and makes
 * the storage directory before a Service exists, and Init tries the page once. Unless
 * handleScrapeErrors is set, failures are logged and the readings go on.
 */
#include <fcntl.h>
#include <pthread.h>
#include <zlib.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "cmd/orvane/metrics/gzip_file.h"
#include "cmd/orvane/metrics/http_get.h"
#include "cmd/orvane/metrics/metrics.h"
#include "util/kxafero/fs.h"
#include "util/kxfs/kxfs.h"
#include "util/kxio/lines.h"
#include "util/kxsync/task_group.h"
#include "util/service/state.h"

namespace orvane::server::metrics {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
}

// Passes on every line that is not a comment ("#" first: HELP and TYPE).
class DropComments final : public kxio::Writer {
 public:
  explicit DropComments(kxio::Writer& w) : w_(w) {}
  kxio::IOResult Write(std::string_view line) override {
    // A dropped line is reported as written in full, so that the copy does not take it for a short
    // write.
    if (!line.empty() && line.front() == '#') return {static_cast<int64_t>(line.size()), {}};
    return w_.Write(line);
  }

 private:
  kxio::Writer& w_;
};

}  // namespace

kxerr::Error Config::Validate() const {
  // All problems are gathered and returned together, so one run shows every setting that needs
  // changing.
  std::vector<kxerr::Error> errs;
  if (!Dialer) errs.push_back(kxerr::New("dialer is required"));
  if (StoragePath.empty()) errs.push_back(kxerr::New("storage path cannot be empty"));
  if (RetentionPeriod.count() == 0) errs.push_back(kxerr::New("retention period cannot be zero"));
  // Window and file names count whole seconds, so a fraction in either duration could not be kept.
  if (RetentionPeriod % seconds(1) != nanoseconds(0)) {
    errs.push_back(kxerr::New("retention period should be multiple of a second"));
  }
  if (ScrapeInterval < seconds(1))
    errs.push_back(kxerr::New("dump interval cannot be less than a second"));
  if (ScrapeInterval % seconds(1) != nanoseconds(0)) {
    errs.push_back(kxerr::New("dump interval should be multiple of a second"));
  }
  // Together with the one-second minimum interval this makes the retention at least 10 seconds,
  // which keeps groupingInterval well above zero.
  if (RetentionPeriod < 10 * ScrapeInterval) {
    errs.push_back(
        kxerr::New("retention period is too short for given scrape interval. Make it at least 10 "
                   "times longer"));
  }
  return kxerr::JoinList(errs);
}

kx::Result<std::string> Config::GetStoragePath() const {
  std::error_code ec;
  auto abs = std::filesystem::absolute(StoragePath, ec);
  if (ec) return tl::unexpected(kxerr::Newf("{}: {}", StoragePath, ec.message()));
  // The path is made absolute once, so a later change of the working directory does not move the
  // storage.
  return abs.lexically_normal().string();
}

int64_t groupingInterval(nanoseconds retention, nanoseconds interval) {
  // A window spans 300 readings, or half the retention if that is shorter. A day's retention at 15
  // seconds gives min(43200, 4500) = 4500; 600 seconds at 60 gives min(300, 18000) = 300.
  return std::chrono::duration_cast<seconds>(std::min(retention / 2, 300 * interval)).count();
}

// Rounds t down to a multiple of g, which must not be 0: for g 4500 and t 1700000000 the remainder
// is 3500 and the window is "1699996500".
std::string scrapeTargetDir(int64_t g, int64_t t) { return std::to_string(t - t % g); }

std::string scrapeTargetFile(int64_t g, int64_t t) {
  // Continuing that case, the reading is "1699996500/1700000000.gz".
  return scrapeTargetDir(g, t) + "/" + std::to_string(t) + ".gz";
}

struct Service::Impl {
  Config cfg;
  kxlog::Logger log = kxlog::Nop();
  service::State state;
  // Rooted at the storage directory, so the paths used by the readings, the packing and the
  // clean-up are relative to it.
  std::shared_ptr<kxafero::BasePathFs> fs;
  std::jthread waiter;

  // Windows whose packing failed, packed again at every later reading until
  // it succeeds or the clean-up has removed them, and the windows being
  // packed now, which no second packing may touch. Guarded by mu.
  std::mutex mu;
  // A window can be in both sets at once while it is being tried again.
  std::set<std::string> unpacked;
  std::set<std::string> packing;

  std::string Path() const {
    std::string p = cfg.HandlerPath;
    // The page path is joined after a "/"; a leading one of its own would
    // make an empty first segment that no router serves.
    while (p.starts_with('/')) p.erase(0, 1);
    return "/" + p;
  }

  // The page's body when it answered 200.
  kx::Result<HTTPResponse> openMetrics(const kxctx::Context& ctx) {
    auto res = httpGet(ctx, *cfg.Dialer, "localhost", Path());
    if (!res) return tl::unexpected(kxerr::Wrap(res.error(), "failed to scrape metrics"));
    if (res->status != 200) {
      return tl::unexpected(kxerr::Join(
          kxerr::Newf("failed to scrape metrics: status {}, body: {}", res->status_text, res->body),
          res->body_err));
    }
    // A 200 answer whose body broke off is still returned, with body_err set. Callers have to
    // check it: Init does so directly, scrapeToFile through saveMetricsToFile.
    return res;
  }

  kxerr::Error saveMetricsToFile(const HTTPResponse& page, const std::string& target) {
    auto file = fs->OpenFile(target, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!file) {
      return kxerr::Wrap(kxerr::Wrap(file.error(), "failed to open target file for scraping"),
                         "failed to open target file for scraping");
    }
    GzFileWriter gz(*file, Z_DEFAULT_COMPRESSION);
    DropComments filter(gz);
    kxio::StringReader src(page.body);
    auto copied = kxio::CopyLinesLen(filter, src, kxio::kMaxLineLen);
    // A copy error comes first; otherwise an incomplete body fails the reading even though the
    // lines that arrived were copied.
    kxerr::Error copyErr = copied.err ? copied.err : page.body_err;
    if (copyErr) return kxerr::Wrap(copyErr, "failed to write metrics to target file");
    // The compressed file is complete only after Finish, so its failure counts as a failed
    // reading.
    if (kxerr::Error err = gz.Finish()) return kxerr::Wrap(err, "failed to finalize gzip writer");
    return {};
  }
};

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Service::~Service() {
  impl_->state.Stop({});
  // The thread uses mu and both sets, which are declared after waiter and so destroyed before it.
  // Leaving the join to the jthread's own destructor would be too late. A service never started
  // has nothing to join.
  if (impl_->waiter.joinable()) impl_->waiter.join();
}

kx::Result<std::shared_ptr<Service>> NewService(Config cfg) {
  // The default is set before the settings are checked and later becomes the path "/metrics".
  if (cfg.HandlerPath.empty()) cfg.HandlerPath = "metrics";
  if (kxerr::Error err = cfg.Validate())
    return tl::unexpected(kxerr::Wrap(err, "invalid metrics dumper config"));
  auto path = cfg.GetStoragePath();
  if (!path) return tl::unexpected(kxerr::Wrap(path.error(), "failed to get storage path"));
  if (kxerr::Error err = kxfs::MkdirAll(*path, 0755)) {
    return tl::unexpected(kxerr::Wrap(err, "failed to create storage directory"));
  }
  auto impl = std::make_unique<Service::Impl>();
  // The logger is read before cfg is moved away on the next line.
  impl->log = cfg.Logger.value_or(kxlog::Nop());
  impl->cfg = std::move(cfg);
  impl->fs = kxafero::NewBasePathFs(kxafero::NewOsFs(), *path);
  return std::shared_ptr<Service>(new Service(std::move(impl)));
}

kxerr::Error Service::Init(const kxctx::Context&) {
  Impl& m = *impl_;
  // Fetches the page once and stores nothing, so that a wrong path or dialer shows before the
  // first interval has passed.
  auto page = m.openMetrics(m.state.Ctx());
  if (!page) {
    m.log.Error("failed to open metrics with current settings", kxlog::Err(page.error()));
    return kxerr::Wrap(page.error(), "failed to open metrics with current settings");
  }
  if (page->body_err) {
    m.log.Error("failed to read metrics using given dialer", kxlog::Err(page->body_err));
    return kxerr::Wrap(page->body_err, "failed to read metrics using given dialer");
  }
  return {};
}

std::pair<std::string, kxerr::Error> Service::scrapeToFile(const kxctx::Context& ctx, int64_t t) {
  Impl& m = *impl_;
  const int64_t g = groupingInterval(m.cfg.RetentionPeriod, m.cfg.ScrapeInterval);
  const std::string dir = scrapeTargetDir(g, t);
  // The window directory is made before the fetch, so it exists even if every reading in it fails.
  if (kxerr::Error err = m.fs->MkdirAll(dir, 0755)) {
    return {dir, kxerr::Wrap(err, "failed to create metrics dump group directory")};
  }
  auto page = m.openMetrics(ctx);
  if (!page) {
    m.log.Error("failed to open metrics for scraping", kxlog::Err(page.error()));
    // The window's name is returned with the error too, so the loop in Start still notices a new
    // window and packs the one before.
    return {dir, kxerr::Wrap(page.error(), "failed to open metrics for scraping")};
  }
  const std::string file = scrapeTargetFile(g, t);
  if (kxerr::Error err = m.saveMetricsToFile(*page, file)) {
    m.log.Error("failed to scrape metrics to file", kxlog::Err(err), kxlog::String("file", file));
    return {dir, kxerr::Wrap(err, "failed to scrape metrics to file")};
  }
  return {dir, {}};
}

kxerr::Error Service::cleanupOldDumps(const kxctx::Context& ctx) {
  Impl& m = *impl_;
  const int64_t g = groupingInterval(m.cfg.RetentionPeriod, m.cfg.ScrapeInterval);
  const auto cutoff =
      std::chrono::system_clock::now() -
      std::chrono::duration_cast<std::chrono::system_clock::duration>(m.cfg.RetentionPeriod) -
      std::chrono::nanoseconds(1);
  // The instant's second, rounded towards the past even for a fraction.
  const auto cutoffNs = std::chrono::duration_cast<nanoseconds>(cutoff.time_since_epoch()).count();
  int64_t cutoffSec = cutoffNs / 1000000000;
  // Division truncates towards zero, so a negative remainder needs one step down: -1500000000 ns
  // gives -1 with a remainder, corrected to -2.
  if (cutoffNs % 1000000000 < 0) --cutoffSec;
  // The cutoff is turned into a window name with the same g as the readings, so cleanupDirectory
  // can compare names alone, without file times.
  const std::string r = scrapeTargetDir(g, cutoffSec);
  m.log.Info("clearing old metric dump archives", kxlog::String("startFrom", r));
  kxerr::Error err = cleanupDirectory(ctx, *m.fs, r);
  if (err) {
    err = kxerr::Wrap(err, "cleanup directory");
    m.log.Error("failed to cleanup old metric dump archives", kxlog::Err(err));
  }
  return err;
}

kxerr::Error Service::runRepack(const kxctx::Context& ctx, const std::string& dir) {
  Impl& m = *impl_;
  const std::string archive = dir + ".tgz";
  kxerr::Error result;
  // The order matters: the directory is removed only after the archive is finished, so a failure
  // leaves the readings there for another try.
  if (kxerr::Error err = repackDirectory(ctx, *m.fs, dir, archive)) {
    m.log.Error("failed to repack metrics dump group directory", kxlog::Err(err),
                kxlog::String("dir", dir));
    result = kxerr::Wrap(err, "failed to repack metrics dump group directory");
  } else {
    m.log.Debug("metrics group archive created", kxlog::String("archive", archive));
    m.log.Debug("removing metric dump group directory", kxlog::String("dir", dir));
    // A failed removal is only logged, since the archive is already complete. The directory left
    // behind goes when the clean-up reaches its window.
    if (kxerr::Error rerr = m.fs->RemoveAll(dir)) {
      m.log.Error("failed to remove metric dump group directory after archiving", kxlog::Err(rerr),
                  kxlog::String("dir", dir));
    }
    kxerr::Error cerr = cleanupOldDumps(ctx);
    // Old windows that could not be cleared do not mark this one as unpacked unless errors are to
    // be handled.
    if (m.cfg.handleScrapeErrors) result = cerr;
  }
  // Being cancelled is part of an ordinary stop, so it does not count as a failure of the packing.
  if (result && (kxerr::Is(result, kxctx::Canceled) || kxerr::Is(result, kxctx::DeadlineExceeded)))
    return {};
  return result;
}

void Service::pack(const std::shared_ptr<kxsync::TaskGroup>& group, const std::string& window) {
  Impl& m = *impl_;
  {
    std::lock_guard lk(m.mu);
    // The insertion is test and claim in one step: if the window is already being packed, this
    // call does nothing. Two packings would truncate and write the same archive.
    if (!m.packing.insert(window).second) return;
  }
  // The window name is copied into the task, because the caller's string may change or go away
  // before the task runs.
  group->Go([this, window](const kxctx::Context& c) {
    pthread_setname_np(pthread_self(), "metrics-pack");
    Impl& m = *impl_;
    kxerr::Error err = runRepack(c, window);
    // Both sets change under one lock, so no thread can see the window released without its
    // outcome recorded.
    std::lock_guard lk(m.mu);
    m.packing.erase(window);
    if (err) {
      m.unpacked.insert(window);
    } else {
      m.unpacked.erase(window);
    }
    // An error returned here ends the group and with it the readings; otherwise the window just
    // waits in unpacked.
    return m.cfg.handleScrapeErrors ? err : kxerr::Error{};
  });
}

kxerr::Error Service::Start() {
  Impl& m = *impl_;
  if (kxerr::Error err = m.state.Start()) {
    m.log.Error("failed to start metrics dumper", kxlog::Err(err));
    return err;
  }
  // Shared, because the waiter thread goes on using the group after Start has returned.
  auto group = std::make_shared<kxsync::TaskGroup>(m.state.Ctx());
  // The readings run on the dumper's own thread, which then waits for the
  // packings they started in the group: no thread only waits for the
  // others. A failed reading ends the group as a failed task of it does.
  auto scrape = [this, group](const kxctx::Context& ctx) -> kxerr::Error {
    Impl& m = *impl_;
    const auto interval =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(m.cfg.ScrapeInterval);
    // The first reading comes one interval after the start. The schedule uses the steady clock, so
    // setting the system time does not disturb it. With an interval of 10 seconds, a reading due
    // at 10 that ends at 34 is followed by one at 40.
    auto next = std::chrono::steady_clock::now() + interval;
    std::string previous;
    int64_t errCounter = 0;
    while (!ctx.WaitUntil(next)) {
      auto [dir, err] = scrapeToFile(ctx, UnixSeconds(std::chrono::system_clock::now()));
      if (err) {
        ++errCounter;
        m.log.Error("failed to scrape metrics", kxlog::Err(err),
                    kxlog::Int64("errCounter", errCounter));
        if (m.cfg.handleScrapeErrors) return err;
      }
      // A window whose packing failed (a full disk, a file that cannot be
      // read) is tried again now: the dumper is a side job, and its failure
      // must not stop the server it watches.
      std::vector<std::string> again;
      {
        // The names are copied out because pack locks mu itself; calling it with the lock held
        // would deadlock.
        std::lock_guard lk(m.mu);
        again.assign(m.unpacked.begin(), m.unpacked.end());
      }
      for (const auto& window : again) {
        if (m.fs->Stat(window)) {
          pack(group, window);
        } else {
          std::lock_guard lk(m.mu);
          // The window's directory is gone, so nothing is left to pack and the retry is dropped.
          m.unpacked.erase(window);
        }
      }
      if (dir != previous) {
        // A window is packed only once a reading has landed in another one. On the first reading
        // previous is empty, so there is nothing to pack.
        if (!previous.empty()) pack(group, previous);
        previous = dir;
      }
      // A tick missed while the reading ran is not made up.
      const auto now = std::chrono::steady_clock::now();
      while (next <= now) next += interval;
    }
    return {};
  };
  m.waiter = std::jthread([this, group, scrape] {
    pthread_setname_np(pthread_self(), "metrics-scrape");
    Impl& m = *impl_;
    // The error of the readings is passed in as a failing task, so Wait below returns it like that
    // of a packing.
    if (kxerr::Error err = scrape(group->Ctx()))
      group->Go([err](const kxctx::Context&) { return err; });
    kxerr::Error err = group->Wait();
    if (err) {
      m.log.Error("metrics dumper stopped because of an error", kxlog::Err(err));
    } else {
      m.log.Info("metrics dumper service stopped");
    }
    // Reported after the group has been waited for, so no packing is still at work in the storage
    // when the service counts as stopped.
    m.state.Stopped(err);
  });
  return {};
}

// Passes on the request; Wait and WhenStopped tell when the thread has reported its end.
void Service::Stop(kxerr::Error cause) { impl_->state.Stop(std::move(cause)); }

kxerr::Error Service::Wait(const kxctx::Context& ctx) { return impl_->state.Wait(ctx); }
bool Service::WhenStopped(std::function<void(kxerr::Error)> done) {
  return impl_->state.WhenStopped(std::move(done));
}

}  // namespace orvane::server::metrics
