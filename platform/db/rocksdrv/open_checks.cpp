#include "platform/db/rocksdrv/open_checks.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <vector>

#include <fmt/format.h>

#include "platform/db/rocksdrv/rocksdrv.h"
#include "util/kxos/kxos.h"

namespace orvane::db::rocksdrv {
namespace {

// What RocksDB reports as the next sequence when the cut log gave it none
// (its largest sequence number, 2^56 - 1).
constexpr uint64_t kNoSequence = (uint64_t{1} << 56) - 1;

// A log file as the directory held it before the open.
struct LogFile {
  std::string name;
  int64_t size = 0;
};

// RocksDB names its files <number>.sst, <number>.log, MANIFEST-<number>.
// The info log is "LOG" and "LOG.old.*", which no suffix test below takes.
std::optional<uint64_t> LogNumber(const std::string& name) {
  if (!name.ends_with(".log") || name.size() == 4) return std::nullopt;
  uint64_t n = 0;
  for (char c : std::string_view(name).substr(0, name.size() - 4)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

std::string Plural(size_t n, std::string_view what) {
  return fmt::format("{} {} file{}", n, what, n == 1 ? "" : "s");
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The names in dir; a missing directory has none.
kx::Result<std::vector<std::string>> Names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return names;
    return kx::Err(kxerr::Wrap(kxos::LastError(), fmt::format("open {}", dir)));
  }
  while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

}  // namespace

kxerr::Error CheckDatabaseFiles(const std::string& path) {
  auto names = Names(path);
  if (!names) return names.error();
  size_t sst = 0, logs = 0, manifests = 0;
  for (const std::string& name : *names) {
    if (name == "CURRENT") return {};
    if (name.ends_with(".sst") || name.ends_with(".ldb")) ++sst;
    if (LogNumber(name)) ++logs;
    if (name.starts_with("MANIFEST-")) ++manifests;
  }
  if (sst + logs + manifests == 0) return {};
  return kxerr::Wrap(ErrNoCurrentFile,
                     fmt::format("database directory {} holds {}, {} and {} (left untouched; put its CURRENT file "
                                 "back to open it)",
                                 path, Plural(sst, "SST"), Plural(logs, "log"), Plural(manifests, "MANIFEST")));
}

// The log RocksDB writes through during and after an open. Every record goes
// on to RocksDB's own log unchanged; while the watch lasts, the reports of a
// damaged log record are noted too. RocksDB 7.8 says what its recovery
// dropped only in these records ("<file>: dropping <n> bytes; <status>" from
// its log reader's reporter, then "Point in time recovered to log #<n> seq
// #<next sequence>"): its open succeeds and no listener or status carries it. Their form
// belongs to the installed library; the driver's test of a damaged log holds
// it to them.
class RecoveryWatch final : public rocksdb::Logger {
 public:
  struct Cut {
    std::string file;
    int64_t dropped = 0;
    std::string reason;
  };

  RecoveryWatch(std::shared_ptr<rocksdb::Logger> inner, std::map<uint64_t, LogFile> logs)
      : rocksdb::Logger(inner->GetInfoLogLevel()), inner_(std::move(inner)), logs_(std::move(logs)) {}

  void Logv(const char* format, va_list ap) override { inner_->Logv(format, ap); }
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override {
    if (watching_.load(std::memory_order_acquire)) {
      va_list copy;
      va_copy(copy, ap);
      char buf[2048];
      const int n = std::vsnprintf(buf, sizeof buf, format, copy);
      va_end(copy);
      if (n > 0) Note(std::string_view(buf, std::min(static_cast<size_t>(n), sizeof buf - 1)));
    }
    inner_->Logv(level, format, ap);
  }
  void LogHeader(const char* format, va_list ap) override { inner_->LogHeader(format, ap); }
  size_t GetLogFileSize() const override { return inner_->GetLogFileSize(); }
  void Flush() override { inner_->Flush(); }
  void SetInfoLogLevel(const rocksdb::InfoLogLevel level) override {
    rocksdb::Logger::SetInfoLogLevel(level);
    inner_->SetInfoLogLevel(level);
  }

  void End(const kxlog::Logger& logger) {
    watching_.store(false, std::memory_order_release);
    std::lock_guard lock(mu_);
    for (const Cut& cut : cuts_) {
      const std::string name = BaseName(cut.file);
      const std::optional<uint64_t> number = LogNumber(name);
      int64_t size = -1, laterBytes = 0;
      size_t later = 0;
      if (number) {
        if (auto it = logs_.find(*number); it != logs_.end()) size = it->second.size;
        for (auto it = logs_.upper_bound(*number); it != logs_.end(); ++it) {
          ++later;
          laterBytes += it->second.size;
        }
      }
      logger.Error("database log cut at a damaged record: the commits after it were not recovered",
                   kxlog::String("file", cut.file), kxlog::Int64("droppedBytes", cut.dropped),
                   kxlog::String("reason", cut.reason), kxlog::Int64("fileBytes", size),
                   kxlog::Uint64("laterLogFiles", later), kxlog::Int64("laterLogBytes", laterBytes),
                   next_seq_ && *next_seq_ > 0 && *next_seq_ < kNoSequence
                       ? kxlog::Uint64("lastRecoveredSequence", *next_seq_ - 1)
                       : kxlog::Skip());
    }
  }

 protected:
  rocksdb::Status CloseImpl() override { return inner_->Close(); }

 private:
  void Note(std::string_view text) {
    static const std::regex kDropped(R"(^\[[^\]]*\] (?:\(ignoring error\) )?(\S+): dropping (\d+) bytes(?:; (.*))?$)");
    static const std::regex kRecovered(R"(^\[[^\]]*\] Point in time recovered to log #(\d+) seq #(\d+))");
    const bool dropped = text.find(": dropping ") != std::string_view::npos;
    const bool recovered = text.find("Point in time recovered") != std::string_view::npos;
    if (!dropped && !recovered) return;
    std::match_results<std::string_view::const_iterator> m;
    std::lock_guard lock(mu_);
    if (dropped && std::regex_search(text.begin(), text.end(), m, kDropped)) {
      cuts_.push_back({m[1].str(), std::stoll(m[2].str()), m[3].matched ? m[3].str() : std::string()});
    } else if (recovered && std::regex_search(text.begin(), text.end(), m, kRecovered)) {
      next_seq_ = std::stoull(m[2].str());
    }
  }

  std::shared_ptr<rocksdb::Logger> inner_;
  const std::map<uint64_t, LogFile> logs_;  // by number, as found before the open
  std::atomic<bool> watching_{true};
  std::mutex mu_;
  std::vector<Cut> cuts_;                   // guarded by mu_
  // The sequence number the recovery goes on from, as RocksDB reports it.
  std::optional<uint64_t> next_seq_;  // guarded by mu_
};

kx::Result<std::shared_ptr<RecoveryWatch>> WatchRecovery(const std::string& path, BindingDBOptions& options) {
  const std::string walDir = options.c().wal_dir.empty() ? path : options.c().wal_dir;
  auto names = Names(walDir);
  if (!names) return kx::Err(names.error());
  std::map<uint64_t, LogFile> logs;
  for (const std::string& name : *names) {
    const std::optional<uint64_t> number = LogNumber(name);
    if (!number) continue;
    struct stat st {};
    if (::stat((walDir + "/" + name).c_str(), &st) != 0) continue;  // gone: nothing to tell of it
    logs[*number] = {name, static_cast<int64_t>(st.st_size)};
  }

  std::shared_ptr<rocksdb::Logger> inner = options.c().info_log;
  if (!inner) {
    // The log RocksDB would have made itself: the LOG file of the directory.
    rocksdb::Status s = rocksdb::CreateLoggerFromOptions(path, options.c(), &inner);
    if (!s.ok()) return kx::Err(kxerr::New(s.ToString()));
  }
  auto watch = std::make_shared<RecoveryWatch>(std::move(inner), std::move(logs));
  options.c().info_log = watch;
  // Replay ends at the first damaged record rather than skipping it: what
  // follows a lost commit may depend on it.
  options.c().wal_recovery_mode = rocksdb::WALRecoveryMode::kPointInTimeRecovery;
  return watch;
}

void EndRecoveryWatch(RecoveryWatch& watch, const kxlog::Logger& logger) { watch.End(logger); }

}  // namespace orvane::db::rocksdrv
