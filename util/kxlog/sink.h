// Where encoded records go: the standard streams, combinations of sinks, and
// an in-memory sink for tests. Start-up code hands a sink to a core (core.h).
//
// Thread safety: every sink made here is safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/kxerr/kxerr.h"

namespace orvane::kxlog {

// Where encoded records go. Each Write receives exactly one whole record.
class WriteSyncer {
 public:
  virtual ~WriteSyncer() = default;
  virtual kxerr::Error Write(std::string_view data) = 0;
  virtual kxerr::Error Sync() { return {}; }
};

// The process's standard streams, each behind one process-wide lock.
std::shared_ptr<WriteSyncer> Stderr();
std::shared_ptr<WriteSyncer> Stdout();
// A sink that drops everything.
std::shared_ptr<WriteSyncer> Discard();
// Serialises writes to a sink that is not safe for concurrent use.
std::shared_ptr<WriteSyncer> Lock(std::shared_ptr<WriteSyncer> w);
// Writes every record to each sink in order; failures are joined.
std::shared_ptr<WriteSyncer> MultiWriteSyncer(std::vector<std::shared_ptr<WriteSyncer>> ws);
// A sink over w whose failures never reach the logger: a disk that refuses
// writes must neither stop nor slow the server. The first record w refuses
// goes to report after one line "write error: <error>"; the records refused
// after it are counted, and the next write that w takes is preceded on
// report by "log: <N> records lost: <first error>" (N counts every record
// missing from w, the first one too). Sync passes through.
std::shared_ptr<WriteSyncer> ReportLosses(std::shared_ptr<WriteSyncer> w,
                                          std::shared_ptr<WriteSyncer> report = Stderr());
// Adapts a function (called under a lock) into a sink.
std::shared_ptr<WriteSyncer> FuncWriteSyncer(std::function<kxerr::Error(std::string_view)> fn);

// An in-memory sink, mostly for tests: keeps everything written.
class BufferSink : public WriteSyncer {
 public:
  kxerr::Error Write(std::string_view data) override;
  std::string Text() const;
  // The records written, each without its final line feed.
  std::vector<std::string> Lines() const;
  void Reset();

 private:
  mutable std::mutex mu_;
  std::string data_;  // guarded by mu_
};

}  // namespace orvane::kxlog
