// The real-time progress stream of one running operation (a copy, an index
// or upload pass): the reports of a progress subscription turned into the
// messages of a streaming call, sent on every tick of the update interval
// and once more when the operation ends. The call's own types stay with its
// server; this side knows only a message and a way to send it.
//
// Thread safety: one call of RealTimeProgress per subscription; it runs on
// the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxio/progress.h"

namespace orvane::datactl::shared {

struct ProgressMessage {
  float Progress = 0;
  uint64_t bytes_processed = 0;
  uint64_t bytes_total = 0;
  bool Done = false;
  friend bool operator==(const ProgressMessage&, const ProgressMessage&) = default;
};

// Written / total in 32-bit floating point; with a total of 0, 1 for a done
// report that wrote nothing and 0 otherwise.
ProgressMessage ProgressMessageOf(const kxio::ProgressReport& r);

class ProgressStream {
 public:
  virtual ~ProgressStream() = default;
  // Ends when the client goes away.
  virtual const kxctx::Context& Context() const = 0;
  [[nodiscard]] virtual kxerr::Error Send(const ProgressMessage& m) = 0;
};

struct RealTimeProgressResult {
  kxerr::Error Err;
  // The operation failed: Err is its error, for the status Aborted.
  bool Aborted = false;
};

// Streams until the operation ends (its final report sent), it fails
// (Aborted), a send fails or the client goes away. REQUIRES: interval > 0.
RealTimeProgressResult RealTimeProgress(const kxio::RealtimeProgress& sub, ProgressStream& stream,
                                        std::chrono::nanoseconds interval);

}  // namespace orvane::datactl::shared
