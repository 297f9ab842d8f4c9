// Reopenable writers and file watching: log files held open by name that
// are closed and reopened on request (after an outside rotator moved them
// away), and polling watches that report every change of a file's
// modification time or size and every new kind of failure to read it.
//
// Thread safety: a WriteSyncReopener serialises Write, Sync, Reopen and Close
// under one lock. Watches run on threads of their own; their callbacks run on
// one delivery thread, one notice at a time, in the order of the checks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/kxctx/kxctx.h"
#include "util/kxio/os_file.h"
#include "util/kxos/kxos.h"

namespace orvane::kxio {

class Reopener {
 public:
  virtual ~Reopener() = default;
  virtual kxerr::Error Reopen() = 0;
};

// None: a reopener that does nothing; one: that one; more: one that reopens
// each in order, even after a failure, and joins the failures.
std::shared_ptr<Reopener> NewMultiReopener(std::vector<std::shared_ptr<Reopener>> rs);

// The %q form of a file name, as reopen failures print it.
std::string QuoteName(std::string_view s);

// A writer over the file at name, reopened by Reopen. F is a handle to a
// file with Write, Sync and Close (std::shared_ptr<OsFile> for the server's
// log files).
template <class F>
class WriteSyncReopener : public Reopener, public Writer {
 public:
  using OpenFunc = std::function<kx::Result<F>(const std::string& name)>;

  WriteSyncReopener(std::string name, OpenFunc open) : name_(std::move(name)), open_(std::move(open)) {}

  IOResult Write(std::string_view p) override {
    std::lock_guard lock(mu_);
    if (!dst_) return {0, kxos::ErrInvalid};
    return dst_->Write(p);
  }
  kxerr::Error Sync() {
    std::lock_guard lock(mu_);
    if (!dst_) return kxos::ErrInvalid;
    return dst_->Sync();
  }
  // Closes the current file (when open) and opens name again. On failure the
  // writer stays on the closed file: "failed to reopen <name>: <cause>".
  kxerr::Error Reopen() override {
    std::lock_guard lock(mu_);
    return ReopenLocked();
  }
  kxerr::Error Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (!dst_) return kxos::ErrInvalid;
    return dst_->Close();
  }

  // The first open, for NewWriteSyncReopener.
  kxerr::Error OpenFirst() {
    std::lock_guard lock(mu_);
    return ReopenLocked();
  }

 private:
  kxerr::Error ReopenLocked() {
    if (!closed_) {
      if (auto err = dst_->Close()) return kxerr::Wrapf(err, "failed to reopen {}", QuoteName(name_));
    }
    closed_ = true;
    auto f = open_(name_);
    if (!f) return kxerr::Wrapf(f.error(), "failed to reopen {}", QuoteName(name_));
    dst_ = std::move(*f);
    closed_ = false;
    return {};
  }

  std::mutex mu_;  // guards everything below and every use of the file
  const std::string name_;
  const OpenFunc open_;
  F dst_{};
  bool closed_ = true;
};

// The writer is returned in every case, with the error of its first open.
template <class F>
std::pair<std::shared_ptr<WriteSyncReopener<F>>, kxerr::Error> NewWriteSyncReopener(
    std::string name, typename WriteSyncReopener<F>::OpenFunc open) {
  auto w = std::make_shared<WriteSyncReopener<F>>(std::move(name), std::move(open));
  kxerr::Error err = w->OpenFirst();
  return {w, err};
}

// One notice of a watch: the status, or the error of reading it.
struct WatchFileInfo {
  std::optional<FileStatus> Info;
  kxerr::Error Err;
};

// A queue of notices between threads. Capacity 0 is unbuffered: a send
// waits until a receiver has taken the notice.
class NoticeQueue {
 public:
  explicit NoticeQueue(size_t capacity = 0) : capacity_(capacity) {}
  // Waits until the queue takes n or ctx ends (n is then dropped: false).
  bool Send(const kxctx::Context& ctx, WatchFileInfo n);
  // The next notice; nullopt once closed and empty, or after timeout.
  std::optional<WatchFileInfo> Receive(std::chrono::milliseconds timeout = std::chrono::hours(24));
  void Close();
  bool Closed() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WatchFileInfo> items_;  // guarded by mu_
  uint64_t pushed_ = 0;              // guarded by mu_
  uint64_t taken_ = 0;               // guarded by mu_
  bool closed_ = false;              // guarded by mu_
};

// The interval given to a watch is zero or negative (it would re-check the
// file in a tight loop).
inline const kxerr::Error ErrWatchInterval = kxerr::New("kxio: file watch interval must be positive");

// A running watch. The handle's life is the watch's: the watch runs until its
// context ends or the handle is destroyed (or stopped), whichever comes
// first, so a caller keeps the handle for as long as the file is followed.
// Destruction waits for the watch's threads; a callback of WatchFileFn may
// destroy its own handle, which ends the watch without waiting for the
// callback's own thread (it ends once the callback returns).
class [[nodiscard]] FileWatch {
 public:
  struct Impl;
  explicit FileWatch(std::unique_ptr<Impl> impl);
  ~FileWatch();
  FileWatch(FileWatch&& other) noexcept;
  FileWatch& operator=(FileWatch&& other) noexcept;
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Ends the watch now, as destruction does. Later calls do nothing.
  void Stop();
  // Joined after the watch thread, which closes the queue it reads.
  void AdoptDelivery(std::jthread delivery);

 private:
  std::unique_ptr<Impl> impl_;
};

// Watches the file at name, sending notices into c; returns once the first
// check is done (its notice, if any, has been taken by c). When the watch
// ends and closeOnExit is set, c is closed. Fails with ErrWatchInterval when
// interval is zero or negative. REQUIRES: c is not null (misuse raises "kxio: WatchFile using
// nil channel").
[[nodiscard]] kx::Result<FileWatch> WatchFileCh(const kxctx::Context& ctx, std::string name,
                                                std::chrono::nanoseconds interval, std::shared_ptr<NoticeQueue> c,
                                                bool closeOnExit);
// Watches the file and calls callback for each notice from a delivery thread.
// Fails as WatchFileCh does.
[[nodiscard]] kx::Result<FileWatch> WatchFileFn(
    const kxctx::Context& ctx, std::string name, std::chrono::nanoseconds interval,
    std::function<void(const std::optional<FileStatus>&, const kxerr::Error&)> callback);

}  // namespace orvane::kxio
