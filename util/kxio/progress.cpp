/*
 * Tracks how many bytes of a task are done and passes snapshots to subscribers through bounded
 * queues. ProgressWriter rebuilds its snapshot under mutex_ on each change; Write also offers it
 * to the subscribed queues, and Done sends a last one, closes them and raises the done signal.
 * Locks are taken in one order, the writer's mutex_ before a queue's or the signal's. ProgressRS
 * feeds the writer from the reads and seeks of another stream.
 */
#include "util/kxio/progress.h"

#include <algorithm>

#include "util/kxio/kxio.h"

namespace orvane::kxio {

// Reports queued before the close are still handed out. An empty result means either a timeout or
// a closed, drained queue; Closed tells them apart.
std::optional<ProgressReport> ReportQueue::Receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; })) return std::nullopt;
  if (items_.empty()) return std::nullopt;
  ProgressReport r = std::move(items_.front());
  items_.pop_front();
  return r;
}

std::optional<ProgressReport> ReportQueue::TryReceive() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  ProgressReport r = std::move(items_.front());
  items_.pop_front();
  return r;
}

size_t ReportQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

bool ReportQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// below is the queue length at which the report is refused, letting the caller hold places back.
// Refusal is normal here, unlike in Push.
bool ReportQueue::TryPush(const ProgressReport& r, size_t below) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= below) return false;
    items_.push_back(r);
  }
  // Notified after the lock is released, so that a woken receiver does not block on it at once.
  cv_.notify_all();
  return true;
}

void ReportQueue::Push(const ProgressReport& r) {
  {
    std::lock_guard lock(mu_);
    // The caller must guarantee room: a full or closed queue here is a programming error, not a
    // condition to wait out.
    kxerr::Assert(!closed_ && items_.size() < capacity_, "kxio: report queue full or closed");
    items_.push_back(r);
  }
  cv_.notify_all();
}

void ReportQueue::Close() {
  {
    std::lock_guard lock(mu_);
    kxerr::Assert(!closed_, "kxio: report queue closed twice");
    closed_ = true;
  }
  cv_.notify_all();
}

bool DoneSignal::Raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}
bool DoneSignal::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return raised_; });
}
void DoneSignal::Raise() {
  {
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

ProgressReport RealtimeProgress::Latest() const { return writer_->Progress(); }
const std::shared_ptr<DoneSignal>& RealtimeProgress::Done() const { return writer_->C(); }
// Ends only this subscription; the writer and its other subscribers carry on.
void RealtimeProgress::Stop() const { writer_->StopRealtimeProgress(reports_); }

ProgressWriter::ProgressWriter(std::string name, int64_t totalSize, int64_t bytesWritten)
    : stage_name_(std::move(name)), total_size_(totalSize), bytes_written_(bytesWritten) {
  std::lock_guard lock(mutex_);
  UpdateProgress();
}

// Needs mutex_ held by the caller.
void ProgressWriter::UpdateProgress() {
  progress_ = ProgressReport{stage_name_, total_size_, bytes_written_, false, {}};
}

// Changes the snapshot without queueing it, as the other setters do; subscribers see the new stage
// with the next Write or Done. Ignored after Done, so the final report stays as it was.
void ProgressWriter::SetStage(std::string name, int64_t totalSize, int64_t writtenSize) {
  std::lock_guard lock(mutex_);
  if (done_) return;
  stage_name_ = std::move(name);
  total_size_ = totalSize;
  bytes_written_ = writtenSize;
  UpdateProgress();
}

void ProgressWriter::SetTotalSize(int64_t totalSize) {
  std::lock_guard lock(mutex_);
  if (done_) return;
  total_size_ = totalSize;
  UpdateProgress();
}

void ProgressWriter::SetBytesWritten(int64_t bytesWritten) {
  std::lock_guard lock(mutex_);
  if (done_) return;
  bytes_written_ = std::max<int64_t>(bytesWritten, 0);
  UpdateProgress();
}

void ProgressWriter::UpdateBytesWritten(int64_t change) {
  std::lock_guard lock(mutex_);
  if (done_) return;
  // A change of -50 on 30 bytes gives 0, never a negative count.
  bytes_written_ = std::max<int64_t>(bytes_written_ + change, 0);
  UpdateProgress();
}

IOResult ProgressWriter::Write(std::string_view data) {
  std::lock_guard lock(mutex_);
  if (done_) {
    return {0, kxerr::Wrap(ErrClosedWriter, "attempt to update progress after ProgressWriter.Done()")};
  }
  bytes_written_ += static_cast<int64_t>(data.size());
  UpdateProgress();
  // One place in every queue stays free for the final report.
  for (auto& q : report_channels_) (void)q->TryPush(progress_, kQueueCapacity - 1);
  return {static_cast<int64_t>(data.size()), {}};
}

ProgressReport ProgressWriter::Progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

// The current snapshot is queued first, so a new subscriber has something to read at once. After
// Done that snapshot is the final report, and the queue is closed behind it. The writer must be
// owned by a shared_ptr, as shared_from_this requires.
RealtimeProgress ProgressWriter::Subscribe() {
  std::lock_guard lock(mutex_);
  auto q = std::make_shared<ReportQueue>(kQueueCapacity);
  q->Push(progress_);
  if (done_) {
    q->Close();
  } else {
    report_channels_.push_back(q);
  }
  return RealtimeProgress(q, shared_from_this());
}

// Only the first call counts. ErrEOF is reported as success, since it is how a stream normally
// ends.
void ProgressWriter::Done(const kxerr::Error& err) {
  std::lock_guard lock(mutex_);
  if (done_) return;
  done_ = true;
  progress_ = ProgressReport{"", total_size_, bytes_written_, true, kxerr::Is(err, ErrEOF) ? kxerr::Error() : err};
  for (auto& q : report_channels_) {
    // Cannot overflow thanks to the place Write leaves free.
    q->Push(progress_);
    q->Close();
  }
  // With the list empty, a later StopRealtimeProgress finds nothing and does not close a queue
  // twice.
  report_channels_.clear();
  done_signal_->Raise();
}

void ProgressWriter::StopRealtimeProgress(const std::shared_ptr<ReportQueue>& q) {
  std::lock_guard lock(mutex_);
  auto it = std::find(report_channels_.begin(), report_channels_.end(), q);
  if (it == report_channels_.end()) return;
  *it = report_channels_.back();
  report_channels_.pop_back();
  q->Close();
}

std::shared_ptr<ProgressWriter> NewProgressWriter(int64_t totalSize, int64_t bytesWritten) {
  return std::make_shared<ProgressWriter>("", totalSize, bytesWritten);
}
std::shared_ptr<ProgressWriter> NewNamedProgressWriter(std::string name, int64_t totalSize, int64_t bytesWritten) {
  return std::make_shared<ProgressWriter>(std::move(name), totalSize, bytesWritten);
}

namespace {

class ProgressRS final : public ReadSeeker {
 public:
  ProgressRS(std::shared_ptr<ReadSeeker> r, std::shared_ptr<ProgressWriter> p) : r_(std::move(r)), p_(std::move(p)) {}
  IOResult Read(std::span<char> buf) override {
    IOResult res = r_->Read(buf);
    if (res.n > 0) {
      IOResult w = p_->Write(std::string_view(buf.data(), static_cast<size_t>(res.n)));
      // The bytes are already in buf, so their count is returned along with the error.
      if (w.err) return {res.n, w.err};
    }
    return res;
  }
  kx::Result<int64_t> Seek(int64_t offset, Whence whence) override {
    // The old position is needed to turn the seek into a change: going from 100 to 40 takes 60 off
    // the written bytes, so data read again is not counted twice.
    auto old = r_->Seek(0, Whence::kCurrent);
    if (!old) return kx::Err(old.error());
    auto pos = r_->Seek(offset, whence);
    if (!pos) return pos;
    p_->UpdateBytesWritten(*pos - *old);
    return pos;
  }

 private:
  std::shared_ptr<ReadSeeker> r_;
  std::shared_ptr<ProgressWriter> p_;
};

}  // namespace

std::shared_ptr<ReadSeeker> ProgressReadSeeker(std::shared_ptr<ReadSeeker> reader,
                                               std::shared_ptr<ProgressWriter> progress) {
  return std::make_shared<ProgressRS>(std::move(reader), std::move(progress));
}

}  // namespace orvane::kxio
