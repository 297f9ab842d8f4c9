/*
 * Moves text through streams one line at a time. The copier pulls bytes from a Reader into
 * LineScanner's buffer, which ScanLinesCR cuts at line feeds, and each finished line goes to the
 * Writer before the next scan; an unterminated tail is carried back in the result so that the
 * caller decides its fate. The filter factories wrap a Writer to sit at the receiving end of such
 * a copy, while LimitedLineReader cuts the source side by counting line feeds. LineBuffer is a
 * separate sink that keeps recent lines in a ring.
 */
#include "util/kxio/lines.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace orvane::kxio {

// An empty result (advance 0, no token) asks the caller for more data, or means the end when atEOF
// is set. For "a\nb" the first call gives advance 2 and "a\n"; the remaining "b" becomes a token
// only with atEOF.
SplitResult ScanLinesCR(std::string_view data, bool atEOF) {
  if (atEOF && data.empty()) return {};
  size_t nl = data.find('\n');
  if (nl != std::string_view::npos) return {static_cast<int64_t>(nl + 1), true, data.substr(0, nl + 1), {}};
  if (atEOF) return {static_cast<int64_t>(data.size()), true, data, {}};
  return {};
}

namespace {

// A forward scanner over src with ScanLinesCR: the buffer starts at the
// given size and doubles up to max_token (but never below its first size).
class LineScanner {
 public:
  // initial must be at least 1, since growth doubles the size. src is held by reference and must
  // outlive the scanner.
  LineScanner(Reader& src, size_t initial, int64_t max_token) : src_(src), buf_(initial), max_(max_token) {}

  // The next line, or false at the end (Err() tells why).
  bool Scan() {
    while (true) {
      // After end of input the split runs even on an empty range, and its empty answer leads to
      // the false return below.
      if (end_ > start_ || eof_) {
        SplitResult s = ScanLinesCR(std::string_view(buf_.data() + start_, end_ - start_), eof_);
        if (s.err) {
          err_ = s.err;
          return false;
        }
        start_ += static_cast<size_t>(s.advance);
        if (s.has_token) {
          // The token points into buf_, so the next Scan may move or overwrite it; callers use or
          // copy it first.
          token_ = s.token;
          return true;
        }
      }
      if (eof_) return false;
      // Compaction reclaims consumed space before growth is considered, so a full buffer below
      // means that one unfinished line fills all of it.
      if (start_ > 0 && (end_ == buf_.size() || start_ > buf_.size() / 2)) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      if (end_ == buf_.size()) {
        if (static_cast<int64_t>(buf_.size()) >= max_ || buf_.size() > std::numeric_limits<size_t>::max() / 2) {
          err_ = ErrTooLong;
          return false;
        }
        // With a limit of 100000 the sizes run 32768, 65536, 100000; a line still unfinished at
        // that point is too long.
        size_t grown = std::min<size_t>(buf_.size() * 2, static_cast<size_t>(max_));
        buf_.resize(grown);
      }
      for (int empties = 0;;) {
        IOResult r = src_.Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
        if (r.n < 0 || r.n > static_cast<int64_t>(buf_.size() - end_)) {
          err_ = kxerr::New("kxio: Read returned impossible count");
          return false;
        }
        end_ += static_cast<size_t>(r.n);
        if (r.err) {
          if (kxerr::Is(r.err, ErrEOF)) {
            eof_ = true;
          } else {
            err_ = r.err;
            return false;
          }
          break;
        }
        if (r.n > 0) break;
        // The 101st consecutive read with neither bytes nor an error gives up, so a stalled source
        // cannot spin here forever.
        if (++empties > 100) {
          err_ = ErrNoProgress;
          return false;
        }
      }
    }
  }
  std::string_view Token() const { return token_; }
  const kxerr::Error& Err() const { return err_; }

 private:
  Reader& src_;
  std::vector<char> buf_;
  int64_t max_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  std::string_view token_;
  kxerr::Error err_;
};

FullLinesResult CopyFullLines(Writer& dst, Reader& src, int64_t maxLineLen) {
  size_t size = 32 * 1024;
  // A source limited to fewer bytes than the default gets a buffer of just that size, with 1 as
  // the floor because a zero-sized buffer could not double.
  if (auto* l = dynamic_cast<LimitedReader*>(&src); l && l->N < static_cast<int64_t>(size)) {
    size = l->N < 1 ? 1 : static_cast<size_t>(l->N);
  }
  LineScanner sc(src, size, maxLineLen);
  FullLinesResult out;
  bool have_tail = false;
  while (sc.Scan()) {
    std::string_view tok = sc.Token();
    if (!tok.empty() && tok.back() == '\n') {
      IOResult w = WriteTo(dst, tok);
      // Counted before the error check, so n includes the bytes of a partly failed write.
      out.n += w.n;
      if (w.err) {
        out.err = w.err;
        return out;
      }
      continue;
    }
    // The split hands out the whole remainder at once at the end of input, so a second
    // unterminated token would mean a broken scanner.
    if (have_tail) kxerr::Raise(kxerr::New("kxio.copyFullLines: two incomplete scans from one scanner"));
    have_tail = true;
    out.incomplete.assign(tok);
  }
  out.err = sc.Err();
  return out;
}

}  // namespace

CopyResult CopyLines(Writer& dst, Reader& src) { return CopyLinesLen(dst, src, kMaxLineLen); }

CopyResult CopyLinesLen(Writer& dst, Reader& src, int64_t maxLineLen) {
  if (maxLineLen == 0) kxerr::Raise(kxerr::New("kxio.CopyLinesLen: zero max line length in CopyLinesLen"));
  FullLinesResult r = CopyFullLines(dst, src, maxLineLen);
  // After a failed copy the tail is not written.
  if (r.err) return {r.n, r.err};
  IOResult w = WriteTo(dst, r.incomplete);
  return {r.n + w.n, w.err};
}

FullLinesResult CopyFullLinesLen(Writer& dst, Reader& src, int64_t maxLineLen) {
  return CopyFullLines(dst, src, maxLineLen);
}

// The expression is unanchored, but the line still carries its line feed: with RE2's default
// options "b$" does not match "ab\n". re must not be null.
bool RegexpMatcher::Match(std::string_view line) const { return re2::RE2::PartialMatch(line, *re); }

// w is kept as a raw pointer and not owned, so it must outlive the returned filter.
LineWriteFilter<SubstringMatcher> SubstringWriteFilter(Writer* w, std::string pattern) {
  return LineWriteFilter<SubstringMatcher>(w, SubstringMatcher{std::move(pattern)});
}
LineWriteFilter<PrefixIgnoreMatcher> NoPrefixWriteFilter(Writer* w, std::string prefix) {
  return LineWriteFilter<PrefixIgnoreMatcher>(w, PrefixIgnoreMatcher{std::move(prefix)});
}
LineWriteFilter<RegexpMatcher> RegexpWriteFilter(Writer* w, std::shared_ptr<const re2::RE2> pattern) {
  return LineWriteFilter<RegexpMatcher>(w, RegexpMatcher{std::move(pattern)});
}

IOResult LimitedLineReader::Read(std::span<char> p) {
  if (N <= 0) return {0, ErrEOF};
  IOResult r = R->Read(p);
  // A negative count is clamped to zero here, because the cast to size_t would turn it into a huge
  // length.
  std::string_view got(p.data(), static_cast<size_t>(std::max<int64_t>(r.n, 0)));
  size_t pos = 0;
  while (N > 0) {
    size_t nl = got.find('\n', pos);
    if (nl == std::string_view::npos) break;
    --N;
    pos = nl + 1;
    // With N at 2, "a\nb\nc\n" returns 4 bytes; "c\n" has already been taken from R, so a later
    // read of R does not see it.
    if (N == 0) return {static_cast<int64_t>(pos), r.err};
  }
  return r;
}

LimitedLineReader LimitLineReads(Reader* reader, int64_t lineLimit) { return LimitedLineReader(reader, lineLimit); }

std::shared_ptr<LineBuffer> NewLineBuffer(int size) {
  if (size < 0) kxerr::Raise(kxerr::New("negative size is not allowed for LineBuffer"));
  return std::shared_ptr<LineBuffer>(new LineBuffer(size));
}

// Needs a nonzero size, as the index is taken modulo the slot count. Advancing overwrites the
// oldest line once the ring is full.
void LineBuffer::Shift() {
  cur_ = (cur_ + 1) % buffer_.size();
  buffer_[cur_].clear();  // keeps the slot's storage for the next line
  line_count_ = std::min(line_count_ + 1, size_);
}

IOResult LineBuffer::Write(std::string_view data) {
  const auto n = static_cast<int64_t>(data.size());
  if (data.empty() || size_ == 0) return {n, {}};
  // A line feed at the end of a write only sets line_ended_, and the move to a new slot waits for
  // more bytes. Otherwise Lines would end with an empty line after each complete one.
  if (line_ended_) {
    line_ended_ = false;
    Shift();
  }
  while (true) {
    size_t nl = data.find('\n');
    if (nl == std::string_view::npos) {
      buffer_[cur_].append(data);
      break;
    }
    buffer_[cur_].append(data.substr(0, nl));
    if (nl + 1 == data.size()) {
      line_ended_ = true;
      break;
    }
    Shift();
    data.remove_prefix(nl + 1);
  }
  return {n, {}};
}

std::vector<std::string> LineBuffer::Lines() const {
  std::vector<std::string> out;
  if (size_ == 0) return out;
  out.reserve(static_cast<size_t>(line_count_));
  for (int i = line_count_ - 1; i >= 0; --i) {
    // Walks from oldest to newest; adding the slot count first keeps the unsigned subtraction from
    // wrapping. With 2 slots, cur_ 1 and 2 lines, it visits slot 0, then slot 1.
    out.push_back(buffer_[(cur_ + buffer_.size() - static_cast<size_t>(i)) % buffer_.size()]);
  }
  return out;
}

std::string LineBuffer::LastLine() const { return size_ == 0 ? std::string() : buffer_[cur_]; }

}  // namespace orvane::kxio
