// The backward scanner: tokens (by default lines) from the end of a
// positionally readable source towards its start, reading only as much as
// the requested last tokens need. Its buffer grows from 4 KiB by doubling
// up to 64 KiB; a longer token ends the scan with ErrTooLong.
//
// Thread safety: a scanner belongs to one thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/kxio/lines.h"

namespace orvane::kxio {

inline const kxerr::Error ErrPositiveAdvance = kxerr::New("kxio.BackScanner: SplitFunc returns positive advance count");
inline const kxerr::Error ErrAdvanceTooFar = kxerr::New("kxio.BackScanner: SplitFunc returns advance count beyond input");
inline const kxerr::Error ErrBadReadCount = kxerr::New("kxio.BackScanner: Read returned impossible count");
// Returned by a split function: its token is the last one.
inline const kxerr::Error ErrFinalToken = kxerr::New("final token");

// Consumes from the END of data: advance is 0 (more data needed) or
// negative (-advance bytes at the end are consumed). atEOF: the start of
// the source was reached or an error is recorded.
using BackSplitFunc = std::function<SplitResult(std::string_view data, bool atEOF)>;

// Lines from last to first, without line feed and without a carriage
// return before it.
SplitResult BackScanLines(std::string_view data, bool atEOF);
// Lines from last to first with their line feed and carriage return kept.
SplitResult BackScanLinesCR(std::string_view data, bool atEOF);

class BackScanner {
 public:
  // Scans r backwards from offset pos with BackScanLines.
  BackScanner(std::shared_ptr<ReaderAt> r, int64_t pos);
  // REQUIRES: before the first Scan.
  void Split(BackSplitFunc split);
  // Advances to the previous token; false at the start of the source or
  // on an error.
  bool Scan();
  // The last token; valid until the next Scan.
  std::string_view Bytes() const { return token_; }
  std::string Text() const { return std::string(token_); }
  // The recorded error; reaching the start of the source is none.
  kxerr::Error Err() const;
  // After a successful Scan: the source offset of the token's first byte
  // consumed.
  int64_t Pos() const { return r_pos_ + static_cast<int64_t>(end_ - start_); }

 private:
  void SetErr(const kxerr::Error& err);
  IOResult ReadChunk(std::span<char> chunk);

  std::shared_ptr<ReaderAt> r_;
  int64_t r_pos_;
  BackSplitFunc split_ = BackScanLines;
  int64_t max_token_size_ = 64 * 1024;
  std::string_view token_;
  std::string token_copy_;  // a final token may point outside the buffer
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
  kxerr::Error err_;
  int empties_ = 0;
  bool scan_called_ = false;
  bool done_ = false;
};

inline std::unique_ptr<BackScanner> NewBackScanner(std::shared_ptr<ReaderAt> r, int64_t pos) {
  return std::make_unique<BackScanner>(std::move(r), pos);
}

}  // namespace orvane::kxio
