/*
 * Fans one reopen request out to several reopeners, and polls files for changes. A watch has one
 * thread that compares the file's status with the last one seen and sends differences into a
 * NoticeQueue; in the callback form a second thread receives them from an unbuffered queue and
 * runs the callback. The watch thread closes that queue on leaving, which ends the second thread.
 * Stopping therefore has a fixed order: cancel the context, join the watch thread, then join the
 * delivery thread.
 */
#include "util/kxio/reopen.h"

#include "util/kxfmt/kxfmt.h"

namespace orvane::kxio {

std::string QuoteName(std::string_view s) { return kxfmt::Quote(s); }

namespace {

class NopReopener final : public Reopener {
 public:
  kxerr::Error Reopen() override { return {}; }
};

class MultiReopener final : public Reopener {
 public:
  explicit MultiReopener(std::vector<std::shared_ptr<Reopener>> rs) : rs_(std::move(rs)) {}
  kxerr::Error Reopen() override {
    std::vector<kxerr::Error> errs;
    for (auto& r : rs_) {
      if (auto e = r->Reopen()) errs.push_back(e);
    }
    return kxerr::JoinList(errs);
  }

 private:
  std::vector<std::shared_ptr<Reopener>> rs_;
};

}  // namespace

std::shared_ptr<Reopener> NewMultiReopener(std::vector<std::shared_ptr<Reopener>> rs) {
  if (rs.empty()) return std::make_shared<NopReopener>();
  if (rs.size() == 1) return rs[0];
  return std::make_shared<MultiReopener>(std::move(rs));
}

// ---- notice queue ----

bool NoticeQueue::Send(const kxctx::Context& ctx, WatchFileInfo n) {
  // The end of ctx does not signal cv_ by itself, so this wakes the waits below to look at
  // ctx.Done() again. Taking mu_ keeps the wake-up from falling between a waiter's check and its
  // sleep.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (capacity_ > 0) {
    cv_.wait(lock, [&] { return items_.size() < capacity_ || closed_ || ctx.Done(); });
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(n));
    ++pushed_;
    cv_.notify_all();
    return true;
  }
  // Unbuffered: the notice counts as sent once a receiver has taken it.
  cv_.wait(lock, [&] { return items_.empty() || closed_ || ctx.Done(); });
  if (closed_ || !items_.empty()) return false;
  items_.push_back(std::move(n));
  // A count, not an empty queue, tells the sender that its own notice was taken: another sender
  // may refill the slot before this one wakes. With 4 taken so far, the ticket is 5.
  const uint64_t ticket = ++pushed_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return taken_ >= ticket || ctx.Done(); });
  if (taken_ >= ticket) return true;
  items_.pop_back();  // not taken before the context ended: dropped
  // Gives the ticket back. With taken_ at 4, leaving pushed_ at 5 would hand the next sender
  // ticket 6, and taking its notice would bring taken_ only to 5, so that sender would go on
  // waiting.
  --pushed_;
  cv_.notify_all();
  return false;
}

std::optional<WatchFileInfo> NoticeQueue::Receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; })) return std::nullopt;
  if (items_.empty()) return std::nullopt;
  WatchFileInfo n = std::move(items_.front());
  items_.pop_front();
  ++taken_;
  cv_.notify_all();
  return n;
}

void NoticeQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool NoticeQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// ---- watches ----

struct FileWatch::Impl {
  kxctx::CancelFunc cancel;
  std::jthread watcher;
  std::jthread delivery;
};

FileWatch::FileWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileWatch::FileWatch(FileWatch&& other) noexcept = default;

FileWatch& FileWatch::operator=(FileWatch&& other) noexcept {
  if (this != &other) {
    Stop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

FileWatch::~FileWatch() { Stop(); }

void FileWatch::AdoptDelivery(std::jthread delivery) { impl_->delivery = std::move(delivery); }

void FileWatch::Stop() {
  if (!impl_) return;
  std::unique_ptr<Impl> impl = std::move(impl_);
  // Cancelling comes before the joins because the watch thread may be sleeping between checks or
  // blocked in Send; when Stop runs inside the callback, nobody is receiving that notice.
  impl->cancel();
  if (impl->watcher.joinable()) impl->watcher.join();
  if (impl->delivery.joinable()) {
    if (impl->delivery.get_id() == std::this_thread::get_id()) {
      // Stopped from its own callback: the thread cannot join itself. The
      // watch thread has closed the queue, so the delivery loop ends as soon
      // as the callback returns, and it holds nothing of this handle.
      impl->delivery.detach();
    } else {
      impl->delivery.join();
    }
  }
}

namespace {

class Watcher {
 public:
  Watcher(std::string name, std::shared_ptr<NoticeQueue> c) : name_(std::move(name)), c_(std::move(c)) {}

  // The state starts from the file as it is now; a failure here is not
  // remembered, so the first check reports it.
  void Init() {
    if (auto st = StatFile(name_)) {
      last_time_ = st->mod_time;
      last_size_ = st->size;
    }
  }

  void Check(const kxctx::Context& ctx) {
    auto st = StatFile(name_);
    if (!st) {
      std::string text(st.error().Text());
      if (text == last_err_) return;
      last_err_ = text;
      // Forgetting the old status makes the file's return a change even with the same time and
      // size, since no file has size -1.
      last_time_ = {};
      last_size_ = -1;
      (void)c_->Send(ctx, WatchFileInfo{std::nullopt, st.error()});  // dropped when the watch ends
      return;
    }
    last_err_.clear();
    if (st->mod_time == last_time_ && st->size == last_size_) return;
    last_time_ = st->mod_time;
    last_size_ = st->size;
    (void)c_->Send(ctx, WatchFileInfo{*st, {}});  // as above
  }

 private:
  const std::string name_;
  std::shared_ptr<NoticeQueue> c_;
  std::chrono::system_clock::time_point last_time_{};
  int64_t last_size_ = -1;
  std::string last_err_;
};

}  // namespace

kx::Result<FileWatch> WatchFileCh(const kxctx::Context& ctx, std::string name, std::chrono::nanoseconds interval,
                                  std::shared_ptr<NoticeQueue> c, bool closeOnExit) {
  if (!c) kxerr::Raise(kxerr::New("kxio: WatchFile using nil channel"));
  if (interval <= std::chrono::nanoseconds::zero()) return kx::Err(ErrWatchInterval);
  auto impl = std::make_unique<FileWatch::Impl>();
  auto [wctx, cancel] = kxctx::WithCancel(ctx);
  impl->cancel = cancel;
  auto watcher = std::make_shared<Watcher>(std::move(name), c);
  watcher->Init();

  std::mutex mu;
  std::condition_variable cv;
  bool first_done = false;
  impl->watcher = std::jthread([&, watcher, c, wctx = wctx, interval, closeOnExit] {
    watcher->Check(wctx);
    {
      std::lock_guard lock(mu);
      first_done = true;
      // Notified with mu held, so the caller cannot return and destroy cv in the middle of the
      // call.
      cv.notify_all();
    }
    // mu, cv and first_done are not touched after this point: the caller
    // has returned.
    auto next = kxctx::Clock::now();
    const auto period = std::chrono::duration_cast<kxctx::Clock::duration>(interval);
    while (true) {
      // Counted from the last deadline, not from now, so the time a check takes does not add up:
      // an interval of 2ms gives deadlines 2, 4 and 6ms after the start.
      next += period;
      if (wctx.WaitUntil(next)) break;
      watcher->Check(wctx);
    }
    if (closeOnExit) c->Close();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return first_done; });
  return FileWatch(std::move(impl));
}

kx::Result<FileWatch> WatchFileFn(const kxctx::Context& ctx, std::string name, std::chrono::nanoseconds interval,
                                  std::function<void(const std::optional<FileStatus>&, const kxerr::Error&)> callback) {
  // Must come before the delivery thread starts: if WatchFileCh refused the interval, q would
  // never be closed and destroying delivery would wait for ever.
  if (interval <= std::chrono::nanoseconds::zero()) return kx::Err(ErrWatchInterval);
  auto q = std::make_shared<NoticeQueue>(0);
  // Started before the watch, because WatchFileCh returns only after its first check, and a notice
  // from that check needs a receiver on this unbuffered queue.
  std::jthread delivery([q, callback = std::move(callback)] {
    while (true) {
      auto n = q->Receive();
      if (n) {
        callback(n->Info, n->Err);
      } else if (q->Closed()) {
        return;
      }
    }
  });
  auto watch = WatchFileCh(ctx, std::move(name), interval, q, true);
  // The interval was checked above, so the watch runs and closes q when it ends.
  watch->AdoptDelivery(std::move(delivery));
  return watch;
}

}  // namespace orvane::kxio
