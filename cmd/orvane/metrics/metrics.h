// The metrics dumper: a service that reads the server's own "/metrics" page
// at a fixed interval and keeps the readings on disk, so that a deployment
// without a metrics collector still has the numbers afterwards. Readings of
// one time window share a directory; a finished window is packed into one
// ".tgz" archive, and windows older than the retention period are removed.
//
// Thread safety: NewService, Init and Start on one thread; Stop and Wait
// from any thread. The step functions below are for this package and its
// tests, and are safe to call from one thread at a time per directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"
#include "util/service/service.h"

namespace orvane::kxnet {
class Dialer;
}
namespace orvane::kxafero {
class Fs;
}
namespace orvane::kxsync {
class TaskGroup;
}

namespace orvane::server::metrics {

// The field names are the ones the server's configuration code uses.
// NOLINTBEGIN(readability-identifier-naming)
struct Config {
  // Where the dumper logs. Default: a logger that discards everything.
  std::optional<kxlog::Logger> Logger;
  // Opens every connection to the monitoring server, whatever host a
  // request names; no proxy is ever used. Required.
  std::shared_ptr<kxnet::Dialer> Dialer;
  // Path of the metrics page. Default "metrics".
  std::string HandlerPath;
  // Directory of the dumps; made with its parents when missing. Required.
  std::string StoragePath;
  // How long dumps stay on disk; whole seconds, at least 10 intervals.
  std::chrono::nanoseconds RetentionPeriod{0};
  // Time between two readings; whole seconds, at least one.
  std::chrono::nanoseconds ScrapeInterval{0};
  // Default false: a failed reading, packing or clean-up is logged and the
  // dumper goes on (a window that was not packed is packed again at the
  // next reading). When set, each ends the dumper with its error.
  bool handleScrapeErrors = false;

  // Every problem, one per line.
  [[nodiscard]] kxerr::Error Validate() const;
  // The absolute form of StoragePath.
  kx::Result<std::string> GetStoragePath() const;
};
// NOLINTEND(readability-identifier-naming)

// The window length: the smaller of half the retention and 300 intervals,
// in whole seconds.
int64_t groupingInterval(std::chrono::nanoseconds retention, std::chrono::nanoseconds interval);
// The directory of a reading at Unix second t: the window's start.
std::string scrapeTargetDir(int64_t groupSeconds, int64_t t);
// The dump file of a reading at Unix second t, inside its directory.
std::string scrapeTargetFile(int64_t groupSeconds, int64_t t);

// The most decompressed bytes a dump file may hold to be packed.
inline constexpr int64_t kMaxDumpFileSize = 10485760;

// Packs the dump files of dir (relative to fs) into archive: a tar stream,
// gzip at the best level, the directory entry first, then each file by name
// with its ".gz" dropped and its content decompressed.
[[nodiscard]] kxerr::Error repackDirectory(const kxctx::Context& ctx, kxafero::Fs& fs,
                                           const std::string& dir, const std::string& archive,
                                           int64_t limit = kMaxDumpFileSize + 1);

// Removes every window directory and archive of fs's root whose window
// starts no later than the window of cutoff.
[[nodiscard]] kxerr::Error cleanupDirectory(const kxctx::Context& ctx, kxafero::Fs& fs,
                                            const std::string& cutoffDir);

class Service final : public service::Service {
 public:
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::string Name() const override { return "MetricsDumper"; }
  // Reads the page once, in full, as a test of the settings.
  [[nodiscard]] kxerr::Error Init(const kxctx::Context& ctx) override;
  // Starts the scrape loop; returns at once.
  [[nodiscard]] kxerr::Error Start() override;
  void Stop(kxerr::Error cause) override;
  [[nodiscard]] kxerr::Error Wait(const kxctx::Context& ctx) override;
  bool WhenStopped(std::function<void(kxerr::Error)> done) override;

  // One reading at Unix second t; its window directory, also on failure.
  std::pair<std::string, kxerr::Error> scrapeToFile(const kxctx::Context& ctx, int64_t t);
  // Packs window dir, removes it and cleans up old windows.
  [[nodiscard]] kxerr::Error runRepack(const kxctx::Context& ctx, const std::string& dir);
  [[nodiscard]] kxerr::Error cleanupOldDumps(const kxctx::Context& ctx);

  struct Impl;

 private:
  // Packs window as a task of group unless it is being packed already; a
  // failure is logged and leaves the window to be packed again (it ends the
  // dumper only with handleScrapeErrors).
  void pack(const std::shared_ptr<kxsync::TaskGroup>& group, const std::string& window);

  friend kx::Result<std::shared_ptr<Service>> NewService(Config cfg);
  explicit Service(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "invalid metrics dumper config", "failed to get storage path" or "failed
// to create storage directory", each around its cause.
kx::Result<std::shared_ptr<Service>> NewService(Config cfg);

}  // namespace orvane::server::metrics
