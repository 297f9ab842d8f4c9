/*
 * Exercises the stream helpers with small scripted readers and writers whose counts, errors and
 * timing are fixed in advance. The copy tests compare the byte count and the full error text,
 * which shows which side was blamed. The context and polling tests use real threads and steer them
 * with condition variables, flags or short polling, so that their outcome does not depend on which
 * thread runs first.
 */
#include "util/kxio/kxio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvane::kxio {
namespace {

using namespace std::chrono_literals;

// A reader that returns fixed chunks, then a final error.
class ScriptReader : public Reader {
 public:
  ScriptReader(std::vector<std::string> chunks, kxerr::Error end) : chunks_(std::move(chunks)), end_(std::move(end)) {}
  IOResult Read(std::span<char> p) override {
    ++reads;
    // Once the chunks are used up, each further read returns the same end error with no data.
    if (i_ == chunks_.size()) return {0, end_};
    std::string& c = chunks_[i_];
    size_t n = std::min(p.size(), c.size());
    std::copy_n(c.data(), n, p.data());
    // A chunk larger than p is served in pieces; i_ moves on only when the chunk is used up.
    c.erase(0, n);
    if (c.empty()) ++i_;
    max_asked = std::max(max_asked, p.size());
    return {static_cast<int64_t>(n), {}};
  }
  int reads = 0;
  size_t max_asked = 0;

 private:
  std::vector<std::string> chunks_;
  size_t i_ = 0;
  kxerr::Error end_;
};

// A writer that reports a fixed count and error for every write.
class ScriptWriter : public Writer {
 public:
  // extra is added to the true size: 0 reports a full write, -1 a short one and 1 an impossible
  // one.
  ScriptWriter(int64_t extra, kxerr::Error err) : extra_(extra), err_(std::move(err)) {}
  IOResult Write(std::string_view p) override { return {static_cast<int64_t>(p.size()) + extra_, err_}; }

 private:
  int64_t extra_;
  kxerr::Error err_;
};

TEST(CopyTest, MarksTheFailingSide) {
  const kxerr::Error x = kxerr::New("X");
  const kxerr::Error y = kxerr::New("Y");
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    kxerr::Error src_end;
    int64_t write_extra;
    kxerr::Error write_err;
    int64_t want_n;
    std::string want_text;  // "" = no error
    kxerr::Error want_match;
  };
  // In the row that claims too much, the writer reports 3 for 2 bytes, so the whole count is
  // discarded and n is 0. In the short-write row the 1 byte reported as taken still counts.
  const std::vector<Case> cases = {
      {"clean end", {"ab", "cd"}, ErrEOF, 0, {}, 4, "", {}},
      {"empty source", {}, ErrEOF, 0, {}, 0, "", {}},
      {"source fails", {"ab"}, x, 0, {}, 2, "src: X", x},
      {"destination fails", {"ab"}, ErrEOF, 0, y, 2, "dst: Y", y},
      {"destination claims too much", {"ab"}, ErrEOF, 1, {}, 0, "dst: invalid write result", ErrDstMark},
      {"short write is unmarked", {"ab"}, ErrEOF, -1, {}, 1, "short write", ErrShortWrite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptReader src(c.chunks, c.src_end);
    ScriptWriter dst(c.write_extra, c.write_err);
    CopyResult r = Copy(dst, src);
    EXPECT_EQ(r.n, c.want_n);
    EXPECT_EQ(std::string(r.err.Text()), c.want_text);
    // Rows without an expected error leave want_match empty and rely on the text comparison.
    if (c.want_match) {
      EXPECT_TRUE(kxerr::Is(r.err, c.want_match));
    }
  }
}

// Covers the two bulk-transfer branches of the copy. Comparing the whole text also shows that an
// error already marked by a wrapper is not marked a second time.
TEST(CopyTest, CapabilitiesKeepTheMarks) {
  const kxerr::Error x = kxerr::New("X");
  // The destination fills itself from the source.
  Buffer into;
  ScriptReader failing({"ab"}, x);
  CopyResult r = Copy(into, failing);
  EXPECT_EQ(r.err.Text(), "src: X");
  // The bytes read before the failure stay in the destination.
  EXPECT_EQ(into.String(), "ab");
  // The source writes itself into the destination.
  Buffer from(std::string("abc"));
  ScriptWriter bad(0, x);
  r = Copy(bad, from);
  EXPECT_EQ(r.err.Text(), "dst: X");
  EXPECT_TRUE(kxerr::Is(r.err, x));
}

// The source holds 100 bytes behind a limit of 10. Besides the count, the largest request seen by
// the source is checked, since a full-size request would show that the limit was not applied.
TEST(CopyTest, LimitedSourceIsNotReadPastItsLimit) {
  ScriptReader src({std::string(100, 'a')}, ErrEOF);
  LimitedReader lim(&src, 10);
  Buffer out;
  DiscardWriter discard;
  CopyResult r = Copy(discard, lim);
  EXPECT_EQ(r.n, 10);
  EXPECT_FALSE(r.err);
  EXPECT_LE(src.max_asked, 10u);  // the copy buffer was sized down
}

TEST(CopyTest, BufferMisuse) {
  ScriptReader src({}, ErrEOF);
  DiscardWriter dst;
  // Passing an empty buffer is a programming error, so it raises a fault instead of returning an
  // error.
  EXPECT_THROW(CopyBuffer(dst, src, {}), kxerr::Fault);
  try {
    (void)CopyBufferSize(dst, src, -1);
    FAIL();
  } catch (const kxerr::Fault& f) {
    EXPECT_STREQ(f.what(), "kxio.CopyBufferSize: negative buffer size");
  }
  // Zero is allowed and selects the default buffer; the empty source then ends the copy without an
  // error.
  EXPECT_FALSE(CopyBufferSize(dst, src, 0).err);
}

TEST(CounterTest, CountsStartFromTheGivenValues) {
  StringReader s("hello");
  IOCounter rc = CountReads(&s, 2, 100);
  char buf[3];
  (void)rc.Read(buf);
  (void)rc.Read(buf);
  // Two reads into 3 bytes take "hello" as 3 + 2, so the calls go from 2 to 4 and the bytes from
  // 100 to 105.
  EXPECT_EQ(rc.ReadCount(), 4);
  EXPECT_EQ(rc.BytesRead(), 105u);
  DiscardWriter d;
  IOCounter wc = CountWrites(&d, 0, 7);
  (void)wc.Write("abc");
  EXPECT_EQ(wc.WriteCount(), 1);
  EXPECT_EQ(wc.BytesWritten(), 10u);
}

TEST(LimitedBufferTest, RefusesWholeWritesOverTheLimit) {
  LimitedBuffer b = LimitBuffer(std::string(), 10);
  ASSERT_FALSE(b.Write("12345678").err);
  // 8 + 3 would exceed 10, so nothing is taken; the 2-byte write below still fits because the
  // refusal left the contents alone.
  IOResult r = b.Write("abc");
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(kxerr::Is(r.err, ErrSmallBuffer));
  EXPECT_EQ(b.Len(), 8);
  EXPECT_FALSE(b.Write("ab").err);
  EXPECT_EQ(b.String(), "12345678ab");
}

TEST(LimitedBufferTest, GrowKeepsTheLimit) {
  LimitedBuffer b = LimitBuffer(std::string(), 4);
  b.Grow(100);
  // The storage is now far larger than the limit of 4, yet 5 bytes are still refused.
  EXPECT_GE(b.Cap(), 100);
  EXPECT_TRUE(kxerr::Is(b.Write("12345").err, ErrSmallBuffer));
  b.Grow(0);
  EXPECT_FALSE(b.Write("1234").err);
  // Zero is accepted as a size to grow by, while a negative one raises.
  EXPECT_THROW(b.Grow(-1), kxerr::Fault);
  StringReader s("x");
  EXPECT_THROW((void)b.ReadFrom(s), kxerr::Fault);
  // A copy into a limited buffer goes through Write and stops at the limit.
  LimitedBuffer c = LimitBuffer(std::string(), 3);
  StringReader big("abcdef");
  CopyResult r = Copy(c, big);
  EXPECT_TRUE(kxerr::Is(r.err, ErrSmallBuffer));
  EXPECT_TRUE(kxerr::Is(r.err, ErrDstMark));
  EXPECT_EQ(c.Len(), 0);  // the whole write was refused
}

// Each byte's value equals its offset, so a wrong position shows up as wrong content. Used here
// with n up to 100, within the range of a signed char.
std::string Iota(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(RangeTest, ViewStaysInsideTheRange) {
  auto src = std::make_shared<StringReader>(Iota(100));
  auto [view, err] = RangeRead(src, 10, 20);
  ASSERT_FALSE(err);
  Buffer out;
  ASSERT_FALSE(Copy(out, *view).err);
  EXPECT_EQ(out.String(), Iota(20).substr(10));
  EXPECT_EQ(*src->Seek(0, Whence::kCurrent), 20);  // the source was not read past the range
  struct Case {
    int64_t off;
    Whence whence;
    int64_t want;
  };
  // The rows run in order on one view and the last depends on the one before: from 3, moving 2
  // forward gives 5. Offsets -5 and 50 are clamped to the edges 0 and 10.
  for (auto c : {Case{0, Whence::kEnd, 10}, Case{-5, Whence::kStart, 0}, Case{50, Whence::kStart, 10},
                 Case{3, Whence::kStart, 3}, Case{2, Whence::kCurrent, 5}}) {
    auto pos = view->Seek(c.off, c.whence);
    ASSERT_TRUE(pos.has_value());
    EXPECT_EQ(*pos, c.want);
  }
  char b[100];
  IOResult r = view->Read(b);
  // The buffer has room for 100 bytes, but the seek to 5 left an allowance of only 5.
  EXPECT_EQ(r.n, 5);  // from 15 to the end at 20
  EXPECT_EQ(std::string(b, 5), Iota(20).substr(15));
}

TEST(RangeTest, EndBeyondTheSourceUsesItsSize) {
  auto src = std::make_shared<StringReader>(Iota(30));
  auto [view, err] = RangeRead(src, 10, 1000);
  ASSERT_FALSE(err);
  // The end is cut to the source's 30 bytes, and 30 - 10 gives 20.
  EXPECT_EQ(*view->Seek(0, Whence::kEnd), 20);
  // Pairing the source with itself hides its concrete type, so AsReaderAt has to use the
  // seek-and-read adapter.
  auto ra = AsReaderAt(MakeReadSeeker(src, src));
  char b[4];
  IOResult r = ra->ReadAt(b, 26);
  EXPECT_EQ(std::string(b, static_cast<size_t>(r.n)), Iota(30).substr(26));
}

// A read-closer whose reads block until released, and which counts closes.
class BlockingStream : public ReadCloser {
 public:
  IOResult Read(std::span<char> p) override {
    std::unique_lock lock(mu);
    // Announces that the read has started, so a test can wait for this moment before it cancels.
    in_read = true;
    cv.notify_all();
    // The wait gives up mu, so a Close arriving too early can get in and be recorded in
    // closed_while_reading instead of blocking.
    cv.wait(lock, [&] { return release; });
    in_read = false;
    p[0] = 'x';
    return {1, {}};
  }
  kxerr::Error Close() override {
    std::lock_guard lock(mu);
    ++closes;
    closed_while_reading = closed_while_reading || in_read;
    // Failing on purpose lets the tests follow the close error into later reads and into the
    // wrapper's Close.
    return kxerr::New("close failed");
  }
  std::mutex mu;
  std::condition_variable cv;
  bool in_read = false, release = false, closed_while_reading = false;
  int closes = 0;
};

TEST(ContextReaderTest, CancelledContextClosesOnceAndReportsTheCause) {
  auto stream = std::make_shared<BlockingStream>();
  // Set in advance so that a read wrongly let through would fail the checks rather than hang the
  // test.
  stream->release = true;
  auto [ctx, cancel] = kxctx::WithCancelCause(kxctx::Context::Background());
  auto r = ContextReadCloser(ctx, stream);
  const kxerr::Error cause = kxerr::New("user went away");
  cancel(cause);
  char b[4];
  IOResult res = r->Read(b);
  EXPECT_EQ(res.n, 0);
  // The cause comes first and the close error follows on its own line; the two matches below need
  // the cause and Canceled to be recognizable in the same error.
  EXPECT_EQ(res.err.Text(), "user went away\nclose failed");
  EXPECT_TRUE(kxerr::Is(res.err, kxctx::Canceled));
  EXPECT_TRUE(kxerr::Is(res.err, cause));
  // Returns the remembered result; the count of 1 shows that the stream was not closed again.
  EXPECT_EQ(r->Close().Text(), "close failed");
  EXPECT_EQ(stream->closes, 1);
}

TEST(ContextReaderTest, ReadInProgressIsNotInterrupted) {
  auto stream = std::make_shared<BlockingStream>();
  auto [ctx, cancel] = kxctx::WithCancelCause(kxctx::Context::Background());
  auto r = ContextReadCloser(ctx, stream);
  IOResult first;
  std::thread reader([&] {
    char b[4];
    first = r->Read(b);
  });
  {
    std::unique_lock lock(stream->mu);
    // Without this wait the cancel could come before the read, which would then be refused instead
    // of being in progress.
    ASSERT_TRUE(stream->cv.wait_for(lock, 10s, [&] { return stream->in_read; }));
  }
  cancel(kxerr::New("stop"));  // must not wait for the blocked read
  {
    std::lock_guard lock(stream->mu);
    EXPECT_EQ(stream->closes, 0);
    stream->release = true;
    stream->cv.notify_all();
  }
  reader.join();
  EXPECT_EQ(first.n, 1);  // the read in progress completes normally
  EXPECT_FALSE(first.err);
  // The reading thread does the close before its Read returns, so the result is settled once join
  // is done.
  EXPECT_EQ(stream->closes, 1);  // closed after it returned
  EXPECT_FALSE(stream->closed_while_reading);
  char b[4];
  EXPECT_EQ(r->Read(b).err.Text(), "stop\nclose failed");
}

TEST(ContextReaderTest, CopyEndsAtTheNextReadWithTheCause) {
  auto [ctx, cancel] = kxctx::WithCancelCause(kxctx::Context::Background());
  struct Endless : ReadCloser {
    IOResult Read(std::span<char> p) override {
      if (on_read) on_read();
      p[0] = 'a';
      return {1, {}};
    }
    kxerr::Error Close() override { return {}; }
    std::function<void()> on_read;
    int reads = 0;
  };
  auto src = std::make_shared<Endless>();
  const kxerr::Error cause = kxerr::New("enough");
  src->on_read = [&, &cancel = cancel] {
    // Cancels from inside the third read. That read still delivers its byte, and the fourth is
    // refused before it reaches the source, which is why both counts stop at 3.
    if (++src->reads == 3) cancel(cause);
  };
  auto r = ContextReadCloser(ctx, src);
  Buffer out;
  CopyResult res = Copy(out, *r);
  EXPECT_EQ(src->reads, 3);
  EXPECT_EQ(res.n, 3);
  // The stream closes without an error here, so the text holds just the mark and the cause.
  EXPECT_EQ(res.err.Text(), "src: enough");
  EXPECT_TRUE(kxerr::Is(res.err, cause));
  EXPECT_TRUE(kxerr::Is(res.err, kxctx::Canceled));
}

TEST(PollReaderTest, WaitsForGrowthUntilPassEOF) {
  struct Growing : Reader {
    IOResult Read(std::span<char> p) override {
      // The source is polled in one thread while another sets data, so both take this lock.
      std::lock_guard lock(mu);
      if (data.empty()) return {0, ErrEOF};
      size_t n = std::min(p.size(), data.size());
      std::copy_n(data.data(), n, p.data());
      data.erase(0, n);
      return {static_cast<int64_t>(n), ErrEOF};  // data with the end, as a file at its end
    }
    std::mutex mu;
    std::string data;
  };
  auto g = std::make_shared<Growing>();
  PollReader pr(g, 1ms);
  // The write may land before the first poll or during a wait; both orders must give the same
  // result.
  std::thread writer([&] {
    std::lock_guard lock(g->mu);
    g->data = "new";
  });
  char b[8];
  IOResult r = pr.Read(b);
  writer.join();
  EXPECT_EQ(std::string(b, static_cast<size_t>(r.n)), "new");
  // The source returned "new" together with the end, and the poll reader has to hold the end back.
  EXPECT_FALSE(r.err);
  std::thread stopper([&] { pr.PassEOF(); });
  // The data is used up, so this read keeps polling until PassEOF lets the end through, whether
  // that call comes before or during the read.
  r = pr.Read(b);
  stopper.join();
  EXPECT_TRUE(kxerr::Is(r.err, ErrEOF));
}

}  // namespace
}  // namespace orvane::kxio
