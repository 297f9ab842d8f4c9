/*
 * Builds the loggers from the configured destinations. openLogWriter turns each destination into a
 * writer and collects the reopeners of the files without rotation settings; createLoggerFromConfig
 * puts a JSON core on the joined writer and, unless a destination is already a standard stream or
 * quiet is set, tees selected records to the standard error. configureLogging then ties the
 * reopeners to SIGUSR1. The console logger must exist first, since problems met during the setup
 * are reported through it.
 */
#include "cmd/orvane/logging.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "util/kxfs/kxfs.h"
#include "util/kxlog/core.h"
#include "util/kxlog/encoder.h"
#include "util/kxlog/rotating.h"
#include "util/kxsignal/kxsignal.h"

namespace orvane::server {

namespace {

using FileReopener = kxio::WriteSyncReopener<std::shared_ptr<kxio::OsFile>>;

// The reopenable file as a log sink.
class ReopenableSink : public kxlog::WriteSyncer {
 public:
  // The sink shares ownership of the reopener, so a reopen through the other pointer changes the
  // file that later writes here go to.
  explicit ReopenableSink(std::shared_ptr<FileReopener> w) : w_(std::move(w)) {}
  kxerr::Error Write(std::string_view data) override { return w_->Write(data).err; }
  kxerr::Error Sync() override { return w_->Sync(); }

 private:
  std::shared_ptr<FileReopener> w_;
};

// The lowest level the logger writes.
kxlog::Level LowestLevel(const kxlog::Logger& l) {
  // The levels are tried from the lowest up, so the first one enabled is the answer.
  for (auto lv : {kxlog::Level::kDebug, kxlog::Level::kInfo, kxlog::Level::kWarn, kxlog::Level::kError}) {
    if (l.Enabled(lv)) return lv;
  }
  // None of the four is enabled, so the logger writes nothing below this level.
  return kxlog::Level::kDPanic;
}

bool HasRotation(const cfg::RotationSetting& r) { return r.record.has_value(); }

}  // namespace

kxlog::Logger newConsoleLogger(kxlog::Level level) {
  return kxlog::Logger(kxlog::NewCore(kxlog::NewConsoleEncoder(kxlog::ConsoleConfig()), kxlog::Stderr(), level));
}

bool cliLogFilter(const kxlog::Entry& entry, std::span<const kxlog::Field> fields) {
  // Levels above error need no marker; an error record itself does.
  if (entry.level > kxlog::Level::kError) return true;
  // Only the last field counts, so a marker followed by another field does not copy the record.
  // The empty test must come first, as back() on an empty span is undefined.
  return !fields.empty() && fields.back().SameKind(kxlog::LogToCLI);
}

std::pair<std::shared_ptr<kxlog::WriteSyncer>, std::shared_ptr<kxio::Reopener>> openLogFileReopenable(
    const kxlog::Logger& cliLogger, const std::string& path) {
  // A bare file name such as "orvane.log" has an empty parent path, and then there is no directory
  // to make.
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // Records may hold resource data: the directories made here and the file
  // are the owner's alone. A directory that exists keeps its mode (it may be
  // a shared one such as /var/log).
  if (!dir.empty()) {
    if (kxerr::Error err = kxfs::MkdirAll(dir, 0700)) {
      cliLogger.Panic("failed to create log file directory", kxlog::String("path", dir), kxlog::Err(err));
    }
  }
  // The callback is the way the file is opened at each reopen as well as now. O_CREAT makes a new
  // file when a rotation tool has moved the old one away, and O_APPEND keeps the records of a file
  // that is still there.
  auto [w, err] = kxio::NewWriteSyncReopener<std::shared_ptr<kxio::OsFile>>(path, [](const std::string& name) {
    return kxio::OsFile::Open(name, O_WRONLY | O_APPEND | O_CREAT, 0600);
  });
  if (err) cliLogger.Panic("failed to open log file", kxlog::String("path", path), kxlog::Err(err));
  // Both results are the same object: one face writes to it, the other reopens it.
  return {std::make_shared<ReopenableSink>(w), w};
}

std::shared_ptr<kxlog::WriteSyncer> openLogFileRotation(const std::string& path, const cfg::LogRotation& rotation) {
  kxlog::RotationOptions o;
  o.filename = path;
  // The division drops a part of a mebibyte and the floor keeps small sizes from becoming 0: 1.5
  // MiB gives 1, 20 MiB gives 20, and 512000 bytes give 0, raised to 1.
  o.max_size_mib = std::max<int64_t>(1, rotation.maxSize.Int64() / (1024 * 1024));
  o.max_backups = rotation.maxBackups;
  o.max_age_days = rotation.maxAge;
  o.compress = rotation.compress.value_or(false);
  return std::make_shared<kxlog::RotatingFileWriter>(o);
}

LogWriter openLogWriter(const kxlog::Logger& cliLogger, kxlog::Level /*level*/,
                        const std::vector<cfg::LogDestination>& destinations) {
  std::vector<std::shared_ptr<kxlog::WriteSyncer>> writers;
  std::vector<std::shared_ptr<kxio::Reopener>> reopeners;
  bool console = false;
  // A log file whose disk refuses a record costs that record, reported on
  // the standard error, never the server.
  auto file = [&](const std::string& path, const cfg::RotationSetting& rotation) {
    if (HasRotation(rotation)) {
      // A file with rotation settings adds no reopener, so SIGUSR1 leaves it alone.
      writers.push_back(kxlog::ReportLosses(openLogFileRotation(path, *rotation.record)));
      return;
    }
    // The destination order is kept in writers, while reopeners holds just the files opened here.
    auto [w, r] = openLogFileReopenable(cliLogger, path);
    writers.push_back(kxlog::ReportLosses(w));
    reopeners.push_back(r);
  };
  for (const auto& d : destinations) {
    if (d.type == "file") {
      if (d.file.IsStdOut()) {
        // Standard output counts as the console too; without the flag createLoggerFromConfig would
        // add a second copy of marked records on the standard error.
        writers.push_back(kxlog::Stdout()), console = true;
      } else if (d.file.IsStdErr()) {
        writers.push_back(kxlog::Stderr()), console = true;
      } else {
        file(d.file.path, d.file.rotation);
      }
    } else if (d.type == "dir") {
      // A directory destination is a file of a fixed name inside that directory, with the same
      // choice between rotation and reopening.
      file((std::filesystem::path(d.dir.path) / cfg::kLogDirFileName).string(), d.dir.rotation);
    } else if (d.type == "stream") {
      if (d.stream.name == "stdout") {
        writers.push_back(kxlog::Stdout());
      } else if (d.stream.name == "stderr") {
        writers.push_back(kxlog::Stderr());
      } else {
        cliLogger.Panic("unsupported stream name", kxlog::String("streamName", d.stream.name));
      }
      console = true;
    } else {
      cliLogger.Panic("cannot open unsupported log destination", kxlog::String("dstType", d.type),
                      kxlog::String("dstID", d.ID()));
    }
  }
  LogWriter out;
  out.console = console;
  if (writers.empty()) {
    out.writer = kxlog::Discard();
  } else if (writers.size() == 1) {
    // A single destination is used directly, without the fan-out writer.
    out.writer = writers.front();
  } else {
    out.writer = kxlog::MultiWriteSyncer(std::move(writers));
  }
  out.reopener = kxio::NewMultiReopener(std::move(reopeners));
  return out;
}

std::pair<kxlog::Logger, std::shared_ptr<kxio::Reopener>> createLoggerFromConfig(
    const kxlog::Logger& cliLogger, kxlog::Level level, const std::vector<cfg::LogDestination>& destinations,
    bool quiet) {
  if (destinations.empty()) {
    cliLogger.Warn("No logging destinations are specified. Logging is completely disabled!");
    // The null reopener tells configureLogging that there is nothing to tie to a signal.
    return {kxlog::Nop(), nullptr};
  }
  LogWriter w = openLogWriter(cliLogger, level, destinations);
  std::shared_ptr<kxlog::Core> core =
      kxlog::NewCore(kxlog::NewJSONEncoder(kxlog::ServiceJSONConfig()), w.writer, level);
  if (!w.console && !quiet) {
    // The copy follows the console logger's own level but is never stricter than error. With the
    // console at warn, a marked info record is not copied; with the console above error, a marked
    // error record still is.
    const kxlog::Level consoleLevel = std::min(LowestLevel(cliLogger), kxlog::Level::kError);
    auto console = kxlog::NewCore(kxlog::NewConsoleEncoder(kxlog::ConsoleConfig()), kxlog::Stderr(), consoleLevel);
    // The filter wraps the field hiding, so it can still see the marker that is then left out of
    // the console line.
    auto filtered = kxlog::Filtered(kxlog::HideFields(console, {kxlog::LogToCLI}), cliLogFilter);
    core = kxlog::NewTee(std::vector<std::shared_ptr<kxlog::Core>>{core, filtered});
  }
  kxlog::LoggerOptions opts;
  opts.stacktrace_level = kxlog::Level::kError;
  return {kxlog::Logger(core, opts), w.reopener};
}

void reopenOnSignal(const kxlog::Logger& logger, const std::string& name, std::shared_ptr<kxio::Reopener> reopener,
                    const std::vector<int>& signals) {
  // The handler holds its own copies of the logger, the name and the shared reopener, so they
  // outlive this call.
  kxsignal::Subscribe(signals, [logger, name, reopener](int sig) {
    const std::string text = kxsignal::Name(sig);
    // Logged before the reopen, so this line still goes to the file that was open until now.
    logger.Info(fmt::format("{} reopening because of {} signal", name, kxio::QuoteName(text)));
    if (kxerr::Error err = reopener->Reopen()) {
      err = kxerr::Wrapf(err, "{} reopen failed (tiggered by signal {})", name, kxio::QuoteName(text));
      // Written straight to the standard error, because the log files are what has just failed.
      // _Exit then ends the process without running destructors or atexit handlers.
      std::cerr << err.Text() << std::endl;
      std::_Exit(2);
    }
  });
}

kxlog::Logger configureLogging(const kxlog::Logger& cliLogger, kxlog::Level level,
                               const std::vector<cfg::LogDestination>& destinations, bool quiet) {
  auto [logger, reopener] = createLoggerFromConfig(cliLogger, level, destinations, quiet);
  if (reopener) reopenOnSignal(logger, "logs", reopener, {SIGUSR1});
  return logger;
}

}  // namespace orvane::server
