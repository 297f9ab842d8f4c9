/*
 * Checks the line copier, filters, line limit and ring buffer, then the backward scanner. WriteLog
 * keeps write boundaries visible, which matters because the copier promises one write per line and
 * not just the right bytes. The scanner tests mostly go through ScanAll, which collects the tokens
 * from last to first together with the final error.
 */
#include "util/kxio/lines.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "util/kxio/backscan.h"

namespace orvane::kxio {
namespace {

// Records every write separately.
class WriteLog : public Writer {
 public:
  IOResult Write(std::string_view p) override {
    writes.emplace_back(p);
    return {static_cast<int64_t>(p.size()), {}};
  }
  std::vector<std::string> writes;
};

TEST(CopyLinesTest, OneLinePerWrite) {
  struct Case {
    std::string in;
    std::vector<std::string> writes;
  };
  // The "a\n" and "" cases also show that an empty tail causes no extra write.
  for (const auto& c : std::vector<Case>{{"a\nb", {"a\n", "b"}}, {"a\n", {"a\n"}}, {"", {}}, {"\n\n", {"\n", "\n"}}}) {
    SCOPED_TRACE(c.in);
    StringReader src(c.in);
    WriteLog dst;
    CopyResult r = CopyLines(dst, src);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.n, static_cast<int64_t>(c.in.size()));
    EXPECT_EQ(dst.writes, c.writes);
  }
}

TEST(CopyLinesTest, TooLongLineAndIncompleteTail) {
  StringReader long_line(std::string(200000, 'x'));
  WriteLog dst;
  // The buffer reaches 100000 bytes without finding a line feed, so the copy fails before anything
  // is written.
  CopyResult r = CopyLinesLen(dst, long_line, 100000);
  EXPECT_TRUE(kxerr::Is(r.err, ErrTooLong));
  EXPECT_TRUE(dst.writes.empty());

  // The middle line is 40001 bytes with its line feed, more than the first 32768-byte buffer, so
  // it arrives whole only if growth keeps the bytes already read.
  StringReader ok("a\n" + std::string(40000, 'y') + "\nz");
  WriteLog dst2;
  EXPECT_FALSE(CopyLinesLen(dst2, ok, 100000).err);
  EXPECT_EQ(dst2.writes.size(), 3u);

  StringReader src("x\ny");
  WriteLog dst3;
  FullLinesResult f = CopyFullLinesLen(dst3, src, 100);
  EXPECT_EQ(dst3.writes, std::vector<std::string>{"x\n"});
  EXPECT_EQ(f.incomplete, "y");
  // n counts only the written "x\n"; the tail "y" is returned apart from it.
  EXPECT_EQ(f.n, 2);
  // src is already used up, which does not matter: the zero limit is rejected before any read.
  EXPECT_THROW((void)CopyLinesLen(dst3, src, 0), kxerr::Fault);
}

TEST(LineFilterTest, PassesMatchingLines) {
  WriteLog out;
  auto noprefix = NoPrefixWriteFilter(&out, "#");
  // The count covers the input consumed and not what was passed on, so a dropped line still
  // reports its 10 bytes.
  EXPECT_EQ(noprefix.Write("# comment\n").n, 10);
  EXPECT_EQ(noprefix.Write("x 1\n").n, 4);
  EXPECT_EQ(noprefix.Write("").n, 0);
  EXPECT_EQ(out.writes, std::vector<std::string>{"x 1\n"});

  WriteLog out2;
  auto sub = SubstringWriteFilter(&out2, "err");
  // Two lines in one write are judged separately: 9 bytes are kept and 5 dropped, yet all 14 are
  // reported.
  EXPECT_EQ(sub.Write("an error\nfine\n").n, 14);
  EXPECT_EQ(out2.writes, std::vector<std::string>{"an error\n"});

  WriteLog out3;
  auto re = RegexpWriteFilter(&out3, std::make_shared<re2::RE2>("^b.*\n$"));
  StringReader src("a\nbc\nb");
  EXPECT_FALSE(CopyLines(re, src).err);
  EXPECT_EQ(out3.writes, std::vector<std::string>{"bc\n"});  // the last line has no line feed
}

TEST(LimitLineReadsTest, StopsAfterTheLimit) {
  StringReader src("a\nb\nc\n");
  LimitedLineReader r = LimitLineReads(&src, 2);
  Buffer out;
  EXPECT_FALSE(Copy(out, r).err);
  EXPECT_EQ(out.String(), "a\nb\n");
  char b[4];
  // The limit is now 0, so this read ends without asking the source.
  EXPECT_TRUE(kxerr::Is(r.Read(b).err, ErrEOF));
}

TEST(LineBufferTest, KeepsTheLastLines) {
  // The third line reuses the slot of "1", the oldest of the two.
  auto lb = NewLineBuffer(2);
  (void)lb->Write("1\n2\n3");
  EXPECT_EQ(lb->Lines(), (std::vector<std::string>{"2", "3"}));
  // Asking twice shows that reading the lines does not consume them.
  EXPECT_EQ(lb->Lines(), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(lb->LastLine(), "3");
  (void)lb->Write("4");
  // "3" had no line feed, so the next write continues the same line.
  EXPECT_EQ(lb->LastLine(), "34");

  auto lb2 = NewLineBuffer(3);
  (void)lb2->Write("x\n");
  (void)lb2->Write("\n");
  // The lone line feed starts and ends a line of its own, which is kept as an empty entry.
  EXPECT_EQ(lb2->Lines(), (std::vector<std::string>{"x", ""}));

  auto none = NewLineBuffer(0);
  EXPECT_EQ(none->Write("abc\n").n, 4);
  EXPECT_TRUE(none->Lines().empty());
  EXPECT_EQ(none->LastLine(), "");
  EXPECT_THROW(NewLineBuffer(-1), kxerr::Fault);
}

// A null split leaves the scanner's own default in place. The data size is passed as the offset
// from which scanning goes backward, and err, if given, receives the error left after the last
// Scan.
std::vector<std::string> ScanAll(const std::string& data, BackSplitFunc split, kxerr::Error* err = nullptr) {
  auto src = std::make_shared<StringReader>(data);
  BackScanner sc(src, static_cast<int64_t>(data.size()));
  if (split) sc.Split(split);
  std::vector<std::string> out;
  while (sc.Scan()) out.push_back(sc.Text());
  if (err) *err = sc.Err();
  return out;
}

TEST(BackScannerTest, LinesFromTheEnd) {
  struct Case {
    std::string name;
    std::string data;
    bool keep_cr;
    std::vector<std::string> want;
  };
  // A line feed at the very end closes the last line and does not add an empty one, while "a\n\n"
  // does hold an empty line. The default split strips "\r\n" as well as "\n", but a CR elsewhere
  // stays.
  const std::vector<Case> cases = {
      {"lines", "a\nb\r\nc\n", false, {"c", "b", "a"}},
      {"lines kept whole", "a\nb\r\nc\n", true, {"c\n", "b\r\n", "a\n"}},
      {"no final line feed", "a\nb", false, {"b", "a"}},
      {"empty line", "a\n\n", false, {"", "a"}},
      {"empty source", "", false, {}},
      {"lone CR kept inside", "a\rb\n", false, {"a\rb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kxerr::Error err;
    EXPECT_EQ(ScanAll(c.data, c.keep_cr ? BackSplitFunc(BackScanLinesCR) : BackSplitFunc(), &err), c.want);
    EXPECT_FALSE(err);
  }
}

TEST(BackScannerTest, BufferGrowsToItsLimit) {
  const std::string five_k(5000, 'x');
  const std::string sixty_k(60000, 'y');
  kxerr::Error err;
  // The 60000-byte line still fits under the 64 KiB (65536-byte) limit, so every line comes out.
  EXPECT_EQ(ScanAll("a\n" + five_k + "\n" + sixty_k, nullptr, &err), (std::vector<std::string>{sixty_k, five_k, "a"}));
  EXPECT_FALSE(err);

  // A line over 64 KiB ends the scan after the lines behind it.
  const std::string huge(70000, 'z');
  auto got = ScanAll("a\n" + huge + "\nlast\n", nullptr, &err);
  // "a" lies in front of the oversized line and is never reached.
  EXPECT_EQ(got, std::vector<std::string>{"last"});
  EXPECT_TRUE(kxerr::Is(err, ErrTooLong));
  EXPECT_EQ(err.Text(), "kxio.Scan: token too long");
}

TEST(BackScannerTest, PosIsTheOffsetOfTheToken) {
  auto src = std::make_shared<StringReader>("ab\ncd");
  BackScanner sc(src, 5);
  ASSERT_TRUE(sc.Scan());
  EXPECT_EQ(sc.Text(), "cd");
  // "cd" starts at offset 3 of the 5 bytes, after "ab" and its line feed.
  EXPECT_EQ(sc.Pos(), 3);
  ASSERT_TRUE(sc.Scan());
  EXPECT_EQ(sc.Pos(), 0);
  EXPECT_FALSE(sc.Scan());
}

TEST(BackScannerTest, ReadsOnlyWhatTheLastLinesNeed) {
  struct Counting : ReaderAt {
    explicit Counting(std::string s) : s(std::move(s)) {}
    IOResult ReadAt(std::span<char> p, int64_t off) override {
      // Adds up the bytes asked for, not those delivered, so oversized requests count too.
      read += static_cast<int64_t>(p.size());
      return inner.ReadAt(p, off);
    }
    std::string s;
    // Initialized from s, so it must stay declared after it.
    StringReader inner{s};
    int64_t read = 0;
  };
  std::string data;
  for (int i = 0; i < 100000; ++i) data += "line\n";
  auto src = std::make_shared<Counting>(data);
  BackScanner sc(src, static_cast<int64_t>(data.size()));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sc.Scan());
  // Three lines are 15 bytes of a 500000-byte source; the bound fails if the scanner reads far
  // more than the tail.
  EXPECT_LE(src->read, 4096);
}

TEST(BackScannerTest, SplitErrors) {
  kxerr::Error err;
  // A backward split moves toward the front, so its advance must not be above zero.
  ScanAll("abc", [](std::string_view, bool) { return SplitResult{1, false, {}, {}}; }, &err);
  EXPECT_EQ(err, ErrPositiveAdvance);
  // One byte more than the data it was given, whatever that size is.
  ScanAll("abc", [](std::string_view d, bool) { return SplitResult{-static_cast<int64_t>(d.size()) - 1, false, {}, {}}; },
          &err);
  EXPECT_EQ(err, ErrAdvanceTooFar);
  // ErrFinalToken stops the scan after delivering its token and is not reported as an error.
  auto final_token = ScanAll("abc", [](std::string_view, bool) { return SplitResult{0, true, "end", ErrFinalToken}; },
                             &err);
  EXPECT_EQ(final_token, std::vector<std::string>{"end"});
  EXPECT_FALSE(err);
}

}  // namespace
}  // namespace orvane::kxio
