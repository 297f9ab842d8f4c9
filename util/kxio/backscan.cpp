#include "util/kxio/backscan.h"

#include <cstring>
#include <limits>

namespace orvane::kxio {

namespace {

std::string_view DropCR(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

// The library's rfind walks back a byte at a time; memrchr takes a vector
// of them, which is most of a backward scan of lines.
size_t LastNewline(std::string_view s) {
  if (s.empty()) return std::string_view::npos;
  const void* p = ::memrchr(s.data(), '\n', s.size());
  return p ? static_cast<size_t>(static_cast<const char*>(p) - s.data()) : std::string_view::npos;
}

}  // namespace

SplitResult BackScanLines(std::string_view data, bool atEOF) {
  if (data.empty()) return {};
  std::string_view body = data;
  if (body.back() == '\n') body.remove_suffix(1);
  size_t i = LastNewline(body);
  if (i != std::string_view::npos) {
    return {-static_cast<int64_t>(data.size() - i - 1), true, DropCR(body.substr(i + 1)), {}};
  }
  if (atEOF) return {-static_cast<int64_t>(data.size()), true, DropCR(body), {}};
  return {};
}

SplitResult BackScanLinesCR(std::string_view data, bool atEOF) {
  if (data.empty()) return {};
  std::string_view body = data;
  if (body.back() == '\n') body.remove_suffix(1);
  size_t i = LastNewline(body);
  if (i != std::string_view::npos) {
    return {-static_cast<int64_t>(data.size() - i - 1), true, data.substr(i + 1), {}};
  }
  if (atEOF) return {-static_cast<int64_t>(data.size()), true, data, {}};
  return {};
}

BackScanner::BackScanner(std::shared_ptr<ReaderAt> r, int64_t pos)
    : r_(std::move(r)), r_pos_(pos) {}

void BackScanner::Split(BackSplitFunc split) {
  kxerr::Assert(!scan_called_, "kxio.BackScanner: Split called after Scan");
  split_ = std::move(split);
}

kxerr::Error BackScanner::Err() const {
  if (kxerr::Is(err_, ErrEOF)) return {};
  return err_;
}

void BackScanner::SetErr(const kxerr::Error& err) {
  if (!err_ || kxerr::Is(err_, ErrEOF)) err_ = err;
}

IOResult BackScanner::ReadChunk(std::span<char> chunk) {
  int64_t got = 0;
  const auto want = static_cast<int64_t>(chunk.size());
  for (int empties = 0; got < want;) {
    int64_t off = r_pos_ - want + got;
    IOResult r = r_->ReadAt(chunk.subspan(static_cast<size_t>(got)), off);
    if (r.n < 0 || r.n > want - got) return {got, ErrBadReadCount};
    got += r.n;
    if (r.err) {
      if (got == want && kxerr::Is(r.err, ErrEOF)) return {got, {}};
      return {got, r.err};
    }
    if (r.n == 0) {
      if (++empties > 100) return {got, ErrNoProgress};
    } else {
      empties = 0;
    }
  }
  return {got, {}};
}

bool BackScanner::Scan() {
  if (done_) return false;
  scan_called_ = true;
  while (true) {
    // a. Try the split on what is buffered.
    if (end_ > start_ || err_ || (!buf_.empty() && r_pos_ == 0)) {
      bool at_eof = err_ || r_pos_ == 0;
      SplitResult s = split_(std::string_view(buf_.data() + start_, end_ - start_), at_eof);
      if (s.err) {
        if (s.err == ErrFinalToken) {
          token_copy_.assign(s.token);
          token_ = token_copy_;
          done_ = true;
          return true;
        }
        SetErr(s.err);
        return false;
      }
      if (s.advance > 0) {
        SetErr(ErrPositiveAdvance);
        return false;
      }
      if (-s.advance > static_cast<int64_t>(end_ - start_)) {
        SetErr(ErrAdvanceTooFar);
        return false;
      }
      end_ -= static_cast<size_t>(-s.advance);
      if (s.has_token) {
        token_ = s.token;
        if (err_ && s.advance == 0) {
          if (++empties_ > 100)
            kxerr::Raise(kxerr::New("kxio.BackScanner: too many empty tokens without progressing"));
        } else {
          empties_ = 0;
        }
        return true;
      }
    }
    // b. Nothing more to read.
    if (err_ || r_pos_ == 0) {
      start_ = end_ = buf_.size();
      return false;
    }
    // c. Move the data to the end of the buffer to make room in front.
    if (end_ < buf_.size() && (start_ == 0 || end_ < buf_.size() / 2)) {
      size_t len = end_ - start_;
      std::memmove(buf_.data() + buf_.size() - len, buf_.data() + start_, len);
      start_ = buf_.size() - len;
      end_ = buf_.size();
    }
    // d. The buffer is full: grow it.
    if (start_ == 0) {
      if (static_cast<int64_t>(buf_.size()) >= max_token_size_ ||
          buf_.size() > static_cast<size_t>(std::numeric_limits<int64_t>::max() / 2)) {
        SetErr(ErrTooLong);
        return false;
      }
      size_t size = buf_.empty() ? 4096 : buf_.size() * 2;
      size = std::min(size, static_cast<size_t>(max_token_size_));
      std::vector<char> grown(size);
      size_t len = end_ - start_;
      if (len > 0) std::memcpy(grown.data() + size - len, buf_.data() + start_, len);
      buf_ = std::move(grown);
      start_ = size - len;
      end_ = size;
    }
    // e. Read the chunk just in front of the data.
    for (int loop = 0;;) {
      size_t chunk = static_cast<size_t>(std::min<int64_t>(r_pos_, static_cast<int64_t>(start_)));
      IOResult r = ReadChunk(std::span<char>(buf_.data() + start_ - chunk, chunk));
      if (r.n < 0) {
        SetErr(ErrBadReadCount);
        break;
      }
      // A chunk cut short by an error does not join the data it was read
      // in front of; it is dropped rather than scanned as if it did.
      if (r.err && static_cast<size_t>(r.n) < chunk) r.n = 0;
      start_ -= static_cast<size_t>(r.n);
      r_pos_ -= r.n;
      if (r.err) {
        SetErr(r.err);
        break;
      }
      if (r.n > 0) break;
      if (++loop > 100) {
        SetErr(ErrNoProgress);
        break;
      }
    }
  }
}

}  // namespace orvane::kxio
