/*
 * Moves bytes through readers and writers and implements the in-memory streams, giving each
 * outcome as a count plus an error. StringReader moves a position over text that stays put, while
 * Buffer appends at the back of its string and advances an offset at the front. Consumed Buffer
 * bytes stay in the string until Reset, which runs once a read finds nothing left or a drain
 * completes.
 */
#include "util/kxio/stream.h"

#include <algorithm>
#include <cstring>

namespace orvane::kxio {

IOResult ReadFull(Reader& r, std::span<char> p) {
  int64_t total = 0;
  while (total < static_cast<int64_t>(p.size())) {
    IOResult res = r.Read(p.subspan(static_cast<size_t>(total)));
    total += res.n;
    if (res.err) {
      // A full span wins over any error that came with its last bytes. With "abc" and a 5-byte
      // span, the total stops at 3 and end of data becomes ErrUnexpectedEOF.
      if (total == static_cast<int64_t>(p.size())) return {total, {}};
      if (kxerr::Is(res.err, ErrEOF)) return {total, total > 0 ? ErrUnexpectedEOF : ErrEOF};
      return {total, res.err};
    }
  }
  return {total, {}};
}

IOResult LimitedReader::Read(std::span<char> p) {
  if (N <= 0) return {0, ErrEOF};
  if (static_cast<int64_t>(p.size()) > N) p = p.first(static_cast<size_t>(N));
  IOResult res = R->Read(p);
  // Charges only the bytes delivered, so a short read leaves the rest of the allowance.
  N -= res.n;
  return res;
}

IOResult StringReader::Read(std::span<char> p) {
  if (pos_ >= static_cast<int64_t>(s_.size())) return {0, ErrEOF};
  size_t n = std::min(p.size(), s_.size() - static_cast<size_t>(pos_));
  std::memcpy(p.data(), s_.data() + pos_, n);
  pos_ += static_cast<int64_t>(n);
  return {static_cast<int64_t>(n), {}};
}

kx::Result<int64_t> StringReader::Seek(int64_t offset, Whence whence) {
  int64_t abs = offset;
  if (whence == Whence::kCurrent) abs += pos_;
  if (whence == Whence::kEnd) abs += static_cast<int64_t>(s_.size());
  if (abs < 0) return kx::Err(kxerr::New("kxio.StringReader.Seek: negative position"));
  // A position past the end is accepted; Read then reports ErrEOF before its unsigned subtraction
  // could wrap.
  pos_ = abs;
  return abs;
}

IOResult StringReader::ReadAt(std::span<char> p, int64_t off) {
  if (off < 0) return {0, kxerr::New("kxio.StringReader.ReadAt: negative offset")};
  if (off >= static_cast<int64_t>(s_.size())) return {0, ErrEOF};
  size_t n = std::min(p.size(), s_.size() - static_cast<size_t>(off));
  std::memcpy(p.data(), s_.data() + off, n);
  // Unlike Read, a partial result carries ErrEOF at once: 10 bytes read at 7 into a 5-byte span
  // give 3 and ErrEOF.
  return {static_cast<int64_t>(n), n < p.size() ? ErrEOF : kxerr::Error()};
}

IOResult Buffer::Write(std::string_view p) {
  buf_.append(p);
  return {static_cast<int64_t>(p.size()), {}};
}

IOResult Buffer::Read(std::span<char> p) {
  if (off_ >= buf_.size()) {
    Reset();
    if (p.empty()) return {0, {}};
    return {0, ErrEOF};
  }
  size_t n = std::min(p.size(), buf_.size() - off_);
  std::memcpy(p.data(), buf_.data() + off_, n);
  off_ += n;
  return {static_cast<int64_t>(n), {}};
}

CopyResult Buffer::ReadFrom(Reader& r) {
  int64_t total = 0;
  char chunk[32 * 1024];
  while (true) {
    IOResult res = r.Read(chunk);
    // Data is kept before the error is examined, since both may arrive together.
    if (res.n > 0) {
      buf_.append(chunk, static_cast<size_t>(res.n));
      total += res.n;
    }
    if (res.err) {
      if (kxerr::Is(res.err, ErrEOF)) return {total, {}};
      return {total, res.err};
    }
  }
}

CopyResult Buffer::WriteTo(Writer& w) {
  int64_t total = 0;
  while (off_ < buf_.size()) {
    std::string_view rest = std::string_view(buf_).substr(off_);
    IOResult res = w.Write(rest);
    // Checked before off_ moves, as a bad count could push it past the end of buf_.
    if (res.n < 0 || res.n > static_cast<int64_t>(rest.size())) {
      return {total, kxerr::New("kxio.Buffer.WriteTo: invalid Write count")};
    }
    // Only accepted bytes are consumed, so after an error the remainder is still unread.
    off_ += static_cast<size_t>(res.n);
    total += res.n;
    if (res.err) return {total, res.err};
    if (res.n != static_cast<int64_t>(rest.size())) return {total, ErrShortWrite};
  }
  Reset();
  return {total, {}};
}

void Buffer::Truncate(int64_t n) {
  kxerr::Assert(n >= 0 && n <= Len(), "kxio.Buffer.Truncate: truncation out of range");
  // n counts unread bytes, so the consumed prefix is added: off_ 4 and n 3 leave 7 stored bytes.
  buf_.resize(off_ + static_cast<size_t>(n));
}

void Buffer::Grow(int64_t n) {
  if (n < 0) kxerr::Raise(kxerr::New("bytes.Buffer.Grow: negative count"));
  buf_.reserve(buf_.size() + static_cast<size_t>(n));
}

}  // namespace orvane::kxio
