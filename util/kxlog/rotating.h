// The size-rotating log file: writes go to one file; before a write would
// make it larger than the maximum, the file is renamed to a backup named
// after its rotation time and a new file is started. Old backups are
// compressed and pruned in the background.
//
// Thread safety: every method may be called from any thread; one lock
// serialises writes, rotations and Close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "util/kxlog/sink.h"

namespace orvane::kxlog {

struct RotationOptions {
  // The file written to.
  std::string filename;
  // Largest size of a file in MiB before it is rotated; below 1 means 1.
  int64_t max_size_mib = 100;
  // Backups kept; 0 keeps all.
  int max_backups = 0;
  // Days a backup is kept; 0 is no limit.
  int max_age_days = 0;
  // Backups are compressed with gzip and get ".gz" appended.
  bool compress = false;
};

class RotatingFileWriter : public WriteSyncer {
 public:
  explicit RotatingFileWriter(RotationOptions options);
  // Closes the file and waits for the background work.
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Opens the file on first use (appending to an existing one that has
  // room). A single write larger than the maximum fails.
  kxerr::Error Write(std::string_view data) override;
  kxerr::Error Sync() override;
  // Rotates now, whatever the size.
  kxerr::Error Rotate();
  // Closes the current file; a later write opens it again.
  kxerr::Error Close();
  // Waits until the background compression and pruning have caught up;
  // false when timeout passed first.
  bool WaitBackground(std::chrono::milliseconds timeout);

  int64_t MaxBytes() const { return max_bytes_; }

 private:
  kxerr::Error OpenExistingOrNew(size_t write_len);  // REQUIRES: mu_ held
  kxerr::Error OpenNew();                            // REQUIRES: mu_ held
  kxerr::Error RotateLocked();                       // REQUIRES: mu_ held
  kxerr::Error CloseLocked();                        // REQUIRES: mu_ held
  std::string BackupName(std::chrono::system_clock::time_point t) const;
  void RequestMill();
  void MillLoop(std::stop_token st);
  void MillOnce();

  const RotationOptions opts_;
  const int64_t max_bytes_;

  std::mutex mu_;       // guards fd_ and size_, and every use of the file
  int fd_ = -1;
  int64_t size_ = 0;

  std::mutex mill_mu_;  // guards the two flags below
  std::condition_variable_any mill_cv_;
  bool mill_requested_ = false;
  bool milling_ = false;
  std::jthread mill_thread_;
};

std::shared_ptr<RotatingFileWriter> NewRotatingFileWriter(RotationOptions options);

}  // namespace orvane::kxlog
