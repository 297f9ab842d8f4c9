// Line tools: a copier that writes whole lines one per write (so filters and
// stream senders see whole lines), line filters, a line-limited reader and a
// ring of the last lines written.
//
// Thread safety: none of these objects is shared between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/kxio/kxio.h"

namespace re2 {
class RE2;
}

namespace orvane::kxio {

// A line longer than the scanner may hold.
inline const kxerr::Error ErrTooLong = kxerr::New("kxio.Scan: token too long");

// The forward split: a token is everything up to and including the first
// line feed; at the end of input the rest (if any) is the last token.
struct SplitResult {
  int64_t advance = 0;
  bool has_token = false;
  std::string_view token;
  kxerr::Error err;
};
SplitResult ScanLinesCR(std::string_view data, bool atEOF);

inline constexpr int64_t kMaxLineLen = 10 * 1024 * 1024;

// Copies src to dst one whole line per write, then the unterminated last
// line. A line longer than maxLineLen (or the 32 KiB read buffer, whichever
// is larger) ends the copy with ErrTooLong. REQUIRES: maxLineLen != 0.
CopyResult CopyLines(Writer& dst, Reader& src);
CopyResult CopyLinesLen(Writer& dst, Reader& src, int64_t maxLineLen);

struct FullLinesResult {
  int64_t n = 0;
  std::string incomplete;  // the unterminated last line, not written
  kxerr::Error err;
};
// Writes only the lines that end with a line feed.
FullLinesResult CopyFullLinesLen(Writer& dst, Reader& src, int64_t maxLineLen);

// Passes the lines that Pattern.Match accepts on to W. Fed one line per
// write (as the line copier does): lines are not carried across writes.
template <class P>
class LineWriteFilter : public Writer {
 public:
  LineWriteFilter(Writer* w, P pattern) : W(w), Pattern(std::move(pattern)) {}

  IOResult Write(std::string_view data) override {
    size_t start = 0;
    while (start < data.size()) {
      size_t nl = data.find('\n', start);
      size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
      std::string_view piece = data.substr(start, end - start);
      if (Pattern.Match(piece)) flush_buffer_.append(piece);
      start = end;
    }
    if (!flush_buffer_.empty()) {
      IOResult res = W->Write(flush_buffer_);
      if (res.n > 0) flush_buffer_.erase(0, static_cast<size_t>(res.n));
      if (res.err) return res;
    }
    return {static_cast<int64_t>(data.size()), {}};
  }

  Writer* W;
  P Pattern;

 private:
  std::string flush_buffer_;  // accepted bytes not yet taken by W
};

struct SubstringMatcher {
  std::string text;
  bool Match(std::string_view line) const { return line.find(text) != std::string_view::npos; }
};
// Drops the lines that begin with the prefix.
struct PrefixIgnoreMatcher {
  std::string prefix;
  bool Match(std::string_view line) const { return line.size() < prefix.size() || line.substr(0, prefix.size()) != prefix; }
};
// Lines in which the expression matches somewhere (line feed included).
struct RegexpMatcher {
  std::shared_ptr<const re2::RE2> re;
  bool Match(std::string_view line) const;
};

LineWriteFilter<SubstringMatcher> SubstringWriteFilter(Writer* w, std::string pattern);
LineWriteFilter<PrefixIgnoreMatcher> NoPrefixWriteFilter(Writer* w, std::string prefix);
LineWriteFilter<RegexpMatcher> RegexpWriteFilter(Writer* w, std::shared_ptr<const re2::RE2> pattern);

// Ends after N lines: the bytes after the N-th line feed are dropped.
class LimitedLineReader : public Reader {
 public:
  LimitedLineReader(Reader* r, int64_t n) : R(r), N(n) {}
  IOResult Read(std::span<char> p) override;

  Reader* R;
  int64_t N;  // lines still allowed
};
LimitedLineReader LimitLineReads(Reader* reader, int64_t lineLimit);

// The last size lines written, the current (possibly unfinished) one last.
// A buffer of size 0 is the null buffer: it accepts every write and keeps
// nothing (Lines is empty, LastLine "").
class LineBuffer : public Writer {
 public:
  IOResult Write(std::string_view data) override;
  std::vector<std::string> Lines() const;
  std::string LastLine() const;

 private:
  friend std::shared_ptr<LineBuffer> NewLineBuffer(int size);
  explicit LineBuffer(int size) : buffer_(static_cast<size_t>(size)), size_(size) {}
  void Shift();

  std::vector<std::string> buffer_;  // ring of size_ slots, one line each
  size_t cur_ = 0;                   // the slot of the current line
  int size_;
  int line_count_ = 0;  // slots in use
  bool line_ended_ = true;
};
// REQUIRES: size >= 0 (misuse raises "negative size is not allowed for
// LineBuffer"). Size 0 gives the null buffer.
std::shared_ptr<LineBuffer> NewLineBuffer(int size);

}  // namespace orvane::kxio
