// Stream readers and copying: readers that close themselves when a context
// ends, copy functions that name the failing side ("src: ", "dst: "),
// counting, limited and ranged streams, positional reading over a seekable
// source, and a reader that waits for a growing file.
//
// Thread safety: context-aware readers may be read in one thread while their
// context ends in another; PollReader may be read while another thread calls
// PassEOF. Everything else belongs to one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "util/kxctx/kxctx.h"
#include "util/kxio/stream.h"

namespace orvane::kxio {

inline const kxerr::Error ErrSmallBuffer = kxerr::New("kxio.LimitedBuffer: too small buffer for write");
inline const kxerr::Error ErrClosedWriter = kxerr::New("writer is closed");

// The marks a copy failure carries in front of its cause.
inline const kxerr::Error ErrSrcMark = kxerr::New("src");
inline const kxerr::Error ErrDstMark = kxerr::New("dst");

// A read-closer whose wrapped stream is closed once when ctx ends; reads
// after that fail with the context's cause. A read in progress is not
// interrupted: the close waits for it to return.
std::shared_ptr<ReadCloser> ContextReadCloser(const kxctx::Context& ctx, std::shared_ptr<ReadCloser> rc);
std::shared_ptr<ReadSeekCloser> ContextReadSeekCloser(const kxctx::Context& ctx, std::shared_ptr<ReadSeekCloser> rsc);

// Copies src to dst until src ends. The end of src is no failure; a failure
// of either side is marked "src" or "dst" (except the short write, which is
// returned unmarked). n is what dst took.
CopyResult Copy(Writer& dst, Reader& src);
// REQUIRES: buf is not empty (misuse raises "empty buffer in CopyBuffer").
CopyResult CopyBuffer(Writer& dst, Reader& src, std::span<char> buf);
// bufferSize 0 is Copy. REQUIRES: bufferSize >= 0.
CopyResult CopyBufferSize(Writer& dst, Reader& src, int64_t bufferSize);
// Writes data with one call; a short count without error is ErrShortWrite.
IOResult WriteTo(Writer& dst, std::string_view data);

// Counts the calls and bytes passing through R and W (either may be null).
class IOCounter : public Reader, public Writer {
 public:
  IOResult Read(std::span<char> p) override;
  IOResult Write(std::string_view p) override;

  int64_t ReadCount() const { return read_count_; }
  uint64_t BytesRead() const { return bytes_read_; }
  int64_t WriteCount() const { return write_count_; }
  uint64_t BytesWritten() const { return bytes_written_; }

  Reader* R = nullptr;
  Writer* W = nullptr;

 private:
  friend IOCounter CountReads(Reader*, int64_t, uint64_t);
  friend IOCounter CountWrites(Writer*, int64_t, uint64_t);
  int64_t read_count_ = 0;
  uint64_t bytes_read_ = 0;
  int64_t write_count_ = 0;
  uint64_t bytes_written_ = 0;
};
IOCounter CountReads(Reader* r, int64_t readCount, uint64_t readBytes);
IOCounter CountWrites(Writer* w, int64_t initCount, uint64_t initBytes);

// A buffer that refuses any write that would make it hold more than its
// limit, keeping what it held (ErrSmallBuffer). It does not offer to fill
// itself from a reader, so a copy into it always goes through Write.
class LimitedBuffer : public Writer, public Reader, public WriterTo {
 public:
  LimitedBuffer(std::string buf, int64_t cap) : buf_(std::move(buf)), cap_(cap) {}
  IOResult Write(std::string_view p) override;
  IOResult WriteString(std::string_view s) { return Write(s); }
  // Reserves room for n more bytes; the limit stays as it was.
  // REQUIRES: n >= 0.
  void Grow(int64_t n) { buf_.Grow(n); }
  // Not supported (misuse raises "kxio.LimitedBuffer.ReadFrom: not
  // implemented").
  [[noreturn]] CopyResult ReadFrom(Reader& r);
  int64_t Limit() const { return cap_; }

  // The buffer operations, unchanged.
  IOResult Read(std::span<char> p) override { return buf_.Read(p); }
  CopyResult WriteTo(Writer& w) override { return buf_.WriteTo(w); }
  std::string_view Bytes() const { return buf_.Bytes(); }
  std::string String() const { return buf_.String(); }
  int64_t Len() const { return buf_.Len(); }
  int64_t Cap() const { return buf_.Cap(); }
  void Reset() { buf_.Reset(); }
  void Truncate(int64_t n) { buf_.Truncate(n); }

 private:
  Buffer buf_;
  int64_t cap_;
};
LimitedBuffer LimitBuffer(std::string buf, int64_t cap);

// A view of the bytes [start, end) of in. The view is returned together
// with the error of its first positioning.
std::pair<std::shared_ptr<ReadSeeker>, kxerr::Error> RangeRead(std::shared_ptr<ReadSeeker> in, int64_t start,
                                                               int64_t end);

// rs itself when it reads positionally, else an adapter that seeks and reads
// (moving rs's position; one thread at a time).
std::shared_ptr<ReaderAt> AsReaderAt(std::shared_ptr<ReadSeeker> rs);
// Reads from r, seeks with s.
std::shared_ptr<ReadSeeker> MakeReadSeeker(std::shared_ptr<Reader> r, std::shared_ptr<Seeker> s);

// Waits out the end of a growing source, polling every I, until PassEOF.
class PollReader : public Reader {
 public:
  PollReader(std::shared_ptr<Reader> r, std::chrono::nanoseconds interval) : R(std::move(r)), I(interval) {}
  IOResult Read(std::span<char> p) override;
  // From now on the end of data is passed on; a read waiting for data
  // returns at once.
  void PassEOF();

  std::shared_ptr<Reader> R;
  std::chrono::nanoseconds I;

 private:
  std::atomic<int32_t> pass_eof_{0};
  std::mutex mu_;
  std::condition_variable cv_;  // wakes a waiting read on PassEOF
};

}  // namespace orvane::kxio
