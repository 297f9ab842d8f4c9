// JSON service-log records with five fields written to a file, beside
// formatting the same line with fmt and writing it to the same file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "util/kxlog/core.h"

namespace {

using namespace orvane;

// Times one structured log call against a hand-formatted line, both ending in WriteFd on a
// temporary file. Each benchmark declares its BenchFile first, so the file is closed and unlinked
// only after the sink and logger that hold its bare descriptor are gone. Trim runs after each
// record to bound the file's size.
class BenchFile {
 public:
  BenchFile() {
    path_ = (std::filesystem::temp_directory_path() / "bench-log-XXXXXX").string();
    // mkstemp writes the chosen name over the X's in path_, so the destructor unlinks the real
    // file.
    fd_ = ::mkstemp(path_.data());
  }
  ~BenchFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  // Both sides keep the file small the same way.
  void Trim(int64_t i) {
    // The callers count from 1, so the first cut comes after record 8192. Without the seek the
    // next write would land at the old offset and leave a hole before it.
    if (i % 8192 == 0) {
      (void)::ftruncate(fd_, 0);
      (void)::lseek(fd_, 0, SEEK_SET);
    }
  }

 private:
  std::string path_;
  int fd_;
};

// A partial count and the -1 of a failed call give the same error; nothing is retried.
kxerr::Error WriteFd(int fd, std::string_view d) {
  return ::write(fd, d.data(), d.size()) == static_cast<ssize_t>(d.size()) ? kxerr::Error() : kxerr::New("short write");
}

void BM_JsonRecord_Ours(benchmark::State& state) {
  BenchFile file;
  const int fd = file.fd();
  auto sink = kxlog::FuncWriteSyncer([fd](std::string_view d) { return WriteFd(fd, d); });
  kxlog::Logger log =
      kxlog::Logger(kxlog::NewCore(kxlog::NewJSONEncoder(kxlog::ServiceJSONConfig()), sink, kxlog::Level::kInfo))
          .Named("bench");
  int64_t i = 0;
  for (auto _ : state) {
    log.Info("request done", kxlog::String("method", "GET"), kxlog::String("path", "/api/v1/items"),
             kxlog::Int("status", 200), kxlog::Duration("took", std::chrono::microseconds(12300)),
             kxlog::Bool("ok", true));
    file.Trim(++i);
  }
}
BENCHMARK(BM_JsonRecord_Ours);

void BM_JsonRecord_Floor(benchmark::State& state) {
  BenchFile file;
  const int fd = file.fd();
  std::mutex mu;  // the sink of the logger serialises its writes too
  int64_t i = 0;
  for (auto _ : state) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // Doubled braces are fmt's escape for a literal one. 0.0123 is the other side's 12300
    // microseconds in seconds.
    std::string line = fmt::format(
        "{{\"level\":\"info\",\"ts\":{},\"logger\":\"bench\",\"msg\":\"request done\",\"method\":\"{}\","
        "\"path\":\"{}\",\"status\":{},\"took\":{},\"ok\":{}}}\n",
        static_cast<double>(ns) / 1e9, "GET", "/api/v1/items", 200, 0.0123, true);
    {
      std::lock_guard lock(mu);
      benchmark::DoNotOptimize(WriteFd(fd, line));
    }
    file.Trim(++i);
  }
}
BENCHMARK(BM_JsonRecord_Floor);

}  // namespace
