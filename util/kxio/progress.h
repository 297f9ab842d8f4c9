// Progress of one long data operation (an upload, an indexing pass, a copy
// between storages), followed by any number of observers. The writer side
// counts every byte written to it as done.
//
// Thread safety: every method of ProgressWriter and RealtimeProgress may be
// called from any thread; one lock guards the writer, and reports are put
// into subscriber queues under it without ever blocking.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/kxio/stream.h"

namespace orvane::kxio {

struct ProgressReport {
  std::string StageName;  // empty in the final report
  int64_t TotalSize = 0;
  int64_t BytesWritten = 0;
  bool Done = false;  // only in the final report
  kxerr::Error Err;   // what ended the operation; empty on success
};

// A queue of reports between threads, with a fixed capacity, that its
// sender closes after the last report.
class ReportQueue {
 public:
  explicit ReportQueue(size_t capacity) : capacity_(capacity) {}
  // Waits for the next report; nullopt once the queue is closed and empty
  // or when timeout passes.
  std::optional<ProgressReport> Receive(std::chrono::milliseconds timeout = std::chrono::hours(24));
  std::optional<ProgressReport> TryReceive();
  size_t Size() const;
  size_t Capacity() const { return capacity_; }
  bool Closed() const;

  // Sender side (the progress writer).
  bool TryPush(const ProgressReport& r, size_t below);
  void Push(const ProgressReport& r);
  void Close();

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ProgressReport> items_;  // guarded by mu_
  bool closed_ = false;               // guarded by mu_
};

// A signal raised once.
class DoneSignal {
 public:
  bool Raised() const;
  // True when raised within timeout.
  bool WaitFor(std::chrono::milliseconds timeout) const;
  void Raise();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;  // guarded by mu_
};

class ProgressWriter;

// One observer's subscription.
class RealtimeProgress {
 public:
  RealtimeProgress(std::shared_ptr<ReportQueue> reports, std::shared_ptr<ProgressWriter> writer)
      : reports_(std::move(reports)), writer_(std::move(writer)) {}
  // The observer's reports, closed after the final one.
  const std::shared_ptr<ReportQueue>& Reports() const { return reports_; }
  ProgressReport Latest() const;
  const std::shared_ptr<DoneSignal>& Done() const;
  // Ends the subscription early; its queue is closed once.
  void Stop() const;

 private:
  std::shared_ptr<ReportQueue> reports_;
  std::shared_ptr<ProgressWriter> writer_;
};

class ProgressWriter : public Writer, public std::enable_shared_from_this<ProgressWriter> {
 public:
  static constexpr size_t kQueueCapacity = 10;

  ProgressWriter(std::string name, int64_t totalSize, int64_t bytesWritten);

  // Setters do nothing after Done and notify nobody.
  void SetStage(std::string name, int64_t totalSize, int64_t writtenSize);
  void SetTotalSize(int64_t totalSize);
  // A negative count is stored as 0.
  void SetBytesWritten(int64_t bytesWritten);
  // Adds change (may be negative); a sum below 0 is stored as 0.
  void UpdateBytesWritten(int64_t change);

  // Counts data as done and offers a report to every subscriber that has
  // room. After Done it fails, matching ErrClosedWriter.
  IOResult Write(std::string_view data) override;

  ProgressReport Progress() const;
  // A new subscription; its queue already holds the current report.
  RealtimeProgress Subscribe();
  // Finishes the operation (only the first call counts); ErrEOF counts as
  // success.
  void Done(const kxerr::Error& err);
  // The done signal as observers see it.
  const std::shared_ptr<DoneSignal>& C() const { return done_signal_; }

  void StopRealtimeProgress(const std::shared_ptr<ReportQueue>& q);

 private:
  void UpdateProgress();  // REQUIRES: mutex_ held

  const std::shared_ptr<DoneSignal> done_signal_ = std::make_shared<DoneSignal>();
  mutable std::mutex mutex_;
  bool done_ = false;                                         // guarded by mutex_
  std::string stage_name_;                                    // guarded by mutex_
  int64_t total_size_ = 0;                                    // guarded by mutex_
  int64_t bytes_written_ = 0;                                 // guarded by mutex_
  ProgressReport progress_;                                   // guarded by mutex_
  std::vector<std::shared_ptr<ReportQueue>> report_channels_; // guarded by mutex_
};

std::shared_ptr<ProgressWriter> NewProgressWriter(int64_t totalSize, int64_t bytesWritten);
std::shared_ptr<ProgressWriter> NewNamedProgressWriter(std::string name, int64_t totalSize, int64_t bytesWritten);

// Reads pass through into progress; seeks move its count by the distance.
std::shared_ptr<ReadSeeker> ProgressReadSeeker(std::shared_ptr<ReadSeeker> reader,
                                               std::shared_ptr<ProgressWriter> progress);

}  // namespace orvane::kxio
