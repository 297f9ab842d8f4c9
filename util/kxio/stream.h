// Byte streams: the reader, writer, seeker, positional reader and closer
// interfaces that files, network streams and buffers share across the
// system, their well-known errors, and the in-memory streams.
//
// Thread safety: an interface says nothing by itself; each implementation
// states its own contract. Buffer and StringReader belong to one thread at a
// time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "util/kxerr/kxerr.h"

namespace orvane::kxio {

// The end of data: never a failure for the copy and line functions.
inline const kxerr::Error ErrEOF = kxerr::New("EOF");
// A write that took fewer bytes than given without saying why.
inline const kxerr::Error ErrShortWrite = kxerr::New("short write");
// A reader that keeps returning nothing and no error.
inline const kxerr::Error ErrNoProgress = kxerr::New("multiple Read calls return no data or error");
inline const kxerr::Error ErrUnexpectedEOF = kxerr::New("unexpected EOF");

// The outcome of one read or write: bytes moved and the error (possibly
// both: a read may return data together with ErrEOF).
struct IOResult {
  int64_t n = 0;
  kxerr::Error err;
};

// Copy-sized outcome (bytes moved so far, error).
struct CopyResult {
  int64_t n = 0;
  kxerr::Error err;
};

enum class Whence { kStart = 0, kCurrent = 1, kEnd = 2 };

class Reader {
 public:
  virtual ~Reader() = default;
  // Fills up to p.size() bytes. n > 0 may come with an error.
  virtual IOResult Read(std::span<char> p) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes p; n < p.size() comes with an error, or it is a short write.
  virtual IOResult Write(std::string_view p) = 0;
};

class Seeker {
 public:
  virtual ~Seeker() = default;
  // The new absolute position.
  virtual kx::Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual kxerr::Error Close() = 0;
};

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads at off without moving any position; n < p.size() comes with an
  // error.
  virtual IOResult ReadAt(std::span<char> p, int64_t off) = 0;
};

// A reader that can write its whole content into a writer by itself.
class WriterTo {
 public:
  virtual ~WriterTo() = default;
  virtual CopyResult WriteTo(Writer& w) = 0;
};

// A writer that can fill itself from a reader by itself.
class ReaderFrom {
 public:
  virtual ~ReaderFrom() = default;
  virtual CopyResult ReadFrom(Reader& r) = 0;
};

class ReadCloser : public virtual Reader, public virtual Closer {};
class ReadSeeker : public virtual Reader, public virtual Seeker {};
class ReadSeekCloser : public virtual Reader, public virtual Seeker, public virtual Closer {};
class WriteCloser : public virtual Writer, public virtual Closer {};

// A non-owning handle to an object that outlives its uses, for the APIs
// that keep shared handles.
template <class T>
std::shared_ptr<T> Borrow(T& x) {
  return std::shared_ptr<T>(std::shared_ptr<T>(), &x);
}

// Reads r until p is full; ErrUnexpectedEOF when data ends early, ErrEOF
// when it ends before any byte.
IOResult ReadFull(Reader& r, std::span<char> p);

// At most N more bytes of R.
class LimitedReader : public Reader {
 public:
  LimitedReader(Reader* r, int64_t n) : R(r), N(n) {}
  IOResult Read(std::span<char> p) override;

  Reader* R;
  int64_t N;  // bytes still allowed
};

// A read-seeker over a fixed text, also readable positionally.
class StringReader : public ReadSeeker, public ReaderAt {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  IOResult Read(std::span<char> p) override;
  kx::Result<int64_t> Seek(int64_t offset, Whence whence) override;
  IOResult ReadAt(std::span<char> p, int64_t off) override;
  int64_t Len() const { return pos_ >= static_cast<int64_t>(s_.size()) ? 0 : int64_t(s_.size()) - pos_; }

 private:
  std::string s_;
  int64_t pos_ = 0;
};

// A growable byte buffer: writes append, reads consume from the front.
class Buffer : public Writer, public Reader, public ReaderFrom, public WriterTo {
 public:
  Buffer() = default;
  // Starts on buf's contents (and its reserved room).
  explicit Buffer(std::string buf) : buf_(std::move(buf)) {}

  IOResult Write(std::string_view p) override;
  IOResult WriteString(std::string_view s) { return Write(s); }
  IOResult Read(std::span<char> p) override;
  CopyResult ReadFrom(Reader& r) override;
  CopyResult WriteTo(Writer& w) override;

  // The unread bytes.
  std::string_view Bytes() const { return std::string_view(buf_).substr(off_); }
  std::string String() const { return std::string(Bytes()); }
  int64_t Len() const { return static_cast<int64_t>(buf_.size() - off_); }
  int64_t Cap() const { return static_cast<int64_t>(buf_.capacity()); }
  void Reset() {
    buf_.clear();
    off_ = 0;
  }
  // Keeps the first n unread bytes. REQUIRES: 0 <= n <= Len().
  void Truncate(int64_t n);
  // Reserves room for n more bytes. REQUIRES: n >= 0.
  void Grow(int64_t n);

 private:
  std::string buf_;
  size_t off_ = 0;  // bytes already read
};

// A writer that keeps nothing.
class DiscardWriter : public Writer {
 public:
  IOResult Write(std::string_view p) override { return {static_cast<int64_t>(p.size()), {}}; }
};

}  // namespace orvane::kxio
