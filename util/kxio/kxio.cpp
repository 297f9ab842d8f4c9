/*
 * Wraps and connects byte streams: guards that close a stream when its context ends, copying,
 * counting, a size-limited buffer, byte-range views and polling. The context wrappers share one
 * ContextCloser between the reading thread and the context's callback, and its count of running
 * operations decides which of them closes. Copies converge on CopyLoop, which tries a stream's own
 * bulk transfer before its buffer loop and marks errors with the failing side. Range views keep a
 * remaining byte count beside the source's position, so moving the source behind a view's back
 * puts the two out of step.
 */
#include "util/kxio/kxio.h"

#include <algorithm>
#include <vector>

namespace orvane::kxio {

// ---- context-aware readers ----

namespace {

// Closes the guarded stream exactly once, when its context ends or on Close,
// and never while a read or seek on it is in progress. The context's stop
// callback never waits for a read: when one is in progress it leaves the
// close to that read's return.
class ContextCloser {
 public:
  ContextCloser(const kxctx::Context& ctx, Closer* cl) : ctx_(ctx), cl_(cl) {}

  // Registers the stop callback; REQUIRES: called once, after construction,
  // with the shared handle of the owning object.
  void Watch(std::weak_ptr<ContextCloser> self) {
    // The callback holds a weak handle because reg_ lives inside the closer; a strong one would
    // let the registration keep its own owner alive.
    reg_ = ctx_.OnDone([self] {
      if (auto s = self.lock()) s->CloseWhenIdle();
    });
  }

  // Runs op on the wrapped stream unless the context has ended.
  template <class Op>
  auto Guarded(Op op) -> decltype(op()) {
    if (ctx_.Cause()) return Ended<decltype(op())>();
    {
      std::lock_guard lock(mu_);
      ++active_;
    }
    // The operation runs without mu_, so a context ending meanwhile can take the lock, see active_
    // > 0 and leave.
    auto res = op();
    bool close_now = false;
    {
      std::lock_guard lock(mu_);
      // With overlapping operations just the last one to finish picks up the pending close. The
      // notify wakes a CloseOnce that is waiting for the count to reach zero.
      if (--active_ == 0) {
        close_now = close_pending_;
        cv_.notify_all();
      }
    }
    // CloseOnce locks mu_ itself, so the decision is carried out of the locked block in close_now.
    if (close_now) CloseOnce();
    return res;
  }

  // Repeated calls, or a call after the context closed the stream, return the stored result of the
  // one real close.
  kxerr::Error Close() {
    reg_.Reset();
    CloseOnce();
    std::lock_guard lock(mu_);
    return close_err_;
  }

 private:
  template <class R>
  R Ended() {
    // A reader can notice the ended context before the callback has run, so it closes here too;
    // the close error is then ready to be reported.
    CloseOnce();
    kxerr::Error close_err;
    {
      std::lock_guard lock(mu_);
      close_err = close_err_;
    }
    // The text is the cause followed by the close error, if there is one, while kxerr::Is also
    // matches the context's own error, such as Canceled.
    kxerr::Error err = kxerr::Mixin(kxerr::Join(ctx_.Cause(), close_err), ctx_.Err());
    if constexpr (std::is_same_v<R, IOResult>) {
      return IOResult{0, err};
    } else {
      return R(kx::Err(err));
    }
  }

  // Runs as the context's callback. An active operation turns the close into a flag that Guarded
  // reads when the count drops to zero.
  void CloseWhenIdle() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      if (active_ > 0) {
        close_pending_ = true;
        return;
      }
    }
    CloseOnce();
  }

  // Waits for the reads in progress, then closes once.
  void CloseOnce() {
    std::unique_lock lock(mu_);
    if (closed_) return;
    // Waiting releases mu_, so another thread may close first; closed_ is therefore part of the
    // condition and is tested again afterwards.
    cv_.wait(lock, [&] { return active_ == 0 || closed_; });
    if (closed_) return;
    closed_ = true;
    // Runs with mu_ held: whoever later finds closed_ set also finds close_err_ filled in.
    close_err_ = cl_->Close();
  }

  kxctx::Context ctx_;
  Closer* cl_;
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;             // reads and seeks in progress; guarded by mu_
  bool closed_ = false;        // guarded by mu_
  bool close_pending_ = false; // the context ended during a read; guarded by mu_
  kxerr::Error close_err_;     // guarded by mu_
  kxctx::StopRegistration reg_;
};

class CtxReadCloser final : public ReadCloser {
 public:
  CtxReadCloser(const kxctx::Context& ctx, std::shared_ptr<ReadCloser> rc)
      : rc_(std::move(rc)), guard_(std::make_shared<ContextCloser>(ctx, rc_.get())) {
    guard_->Watch(guard_);
  }
  IOResult Read(std::span<char> p) override {
    return guard_->Guarded([&] { return rc_->Read(p); });
  }
  kxerr::Error Close() override { return guard_->Close(); }

 private:
  // Declared before guard_, whose initializer takes rc_.get() after the constructor argument has
  // been moved from.
  std::shared_ptr<ReadCloser> rc_;
  std::shared_ptr<ContextCloser> guard_;
};

class CtxReadSeekCloser final : public ReadSeekCloser {
 public:
  CtxReadSeekCloser(const kxctx::Context& ctx, std::shared_ptr<ReadSeekCloser> rsc)
      : rsc_(std::move(rsc)), guard_(std::make_shared<ContextCloser>(ctx, rsc_.get())) {
    guard_->Watch(guard_);
  }
  IOResult Read(std::span<char> p) override {
    return guard_->Guarded([&] { return rsc_->Read(p); });
  }
  kx::Result<int64_t> Seek(int64_t offset, Whence whence) override {
    return guard_->Guarded([&] { return rsc_->Seek(offset, whence); });
  }
  kxerr::Error Close() override { return guard_->Close(); }

 private:
  std::shared_ptr<ReadSeekCloser> rsc_;
  std::shared_ptr<ContextCloser> guard_;
};

}  // namespace

std::shared_ptr<ReadCloser> ContextReadCloser(const kxctx::Context& ctx, std::shared_ptr<ReadCloser> rc) {
  return std::make_shared<CtxReadCloser>(ctx, std::move(rc));
}
std::shared_ptr<ReadSeekCloser> ContextReadSeekCloser(const kxctx::Context& ctx, std::shared_ptr<ReadSeekCloser> rsc) {
  return std::make_shared<CtxReadSeekCloser>(ctx, std::move(rsc));
}

// ---- copying ----

namespace {

// The result reads "src: X" for error X and mark src, and kxerr::Is matches both of them.
kxerr::Error Mark(const kxerr::Error& err, const kxerr::Error& mark) { return kxerr::WrapE(err, mark); }

// Marks source errors at their origin, because ReadFrom returns one error that could come from
// either side.
class WrapReader final : public Reader {
 public:
  WrapReader(Reader& r, kxerr::Error mark) : r_(r), mark_(std::move(mark)) {}
  IOResult Read(std::span<char> p) override {
    IOResult res = r_.Read(p);
    // The normal end passes unchanged so that the destination sees it.
    if (res.err && !kxerr::Is(res.err, ErrEOF)) res.err = Mark(res.err, mark_);
    return res;
  }

 private:
  Reader& r_;
  kxerr::Error mark_;
};

class WrapWriter final : public Writer {
 public:
  WrapWriter(Writer& w, kxerr::Error mark) : w_(w), mark_(std::move(mark)) {}
  IOResult Write(std::string_view p) override {
    IOResult res = w_.Write(p);
    if (res.err) res.err = Mark(res.err, mark_);
    return res;
  }

 private:
  Writer& w_;
  kxerr::Error mark_;
};

// An error that comes back from a bulk transfer without the wrapper's mark is attributed to the
// other side. The caller's buf is used only when neither stream offers such a transfer.
CopyResult CopyLoop(Writer& dst, Reader& src, std::span<char> buf) {
  if (auto* wt = dynamic_cast<WriterTo*>(&src)) {
    WrapWriter w(dst, ErrDstMark);
    CopyResult res = wt->WriteTo(w);
    if (res.err && !kxerr::Is(res.err, ErrDstMark)) res.err = Mark(res.err, ErrSrcMark);
    return res;
  }
  if (auto* rf = dynamic_cast<ReaderFrom*>(&dst)) {
    WrapReader r(src, ErrSrcMark);
    CopyResult res = rf->ReadFrom(r);
    if (res.err && !kxerr::Is(res.err, ErrSrcMark)) res.err = Mark(res.err, ErrDstMark);
    return res;
  }
  std::vector<char> own;
  if (buf.empty()) {
    size_t size = 32 * 1024;
    // A limited source with 10 bytes left gets a 10-byte buffer instead of 32 KiB. The floor of 1
    // keeps the buffer non-empty when N is zero or negative.
    if (auto* l = dynamic_cast<LimitedReader*>(&src); l && l->N < static_cast<int64_t>(size)) {
      size = l->N < 1 ? 1 : static_cast<size_t>(l->N);
    }
    own.resize(size);
    buf = own;
  }
  int64_t written = 0;
  while (true) {
    IOResult r = src.Read(buf);
    // Bytes are written before r.err is examined, since a read may deliver its last data together
    // with the end or a failure.
    if (r.n > 0) {
      IOResult w = dst.Write(std::string_view(buf.data(), static_cast<size_t>(r.n)));
      kxerr::Error werr = w.err ? Mark(w.err, ErrDstMark) : kxerr::Error();
      // An impossible count adds nothing to the total: 2 bytes offered and 3 claimed gives n = 0.
      // An error the writer reported itself takes precedence over the invalid-result one.
      if (w.n < 0 || w.n > r.n) {
        w.n = 0;
        if (!werr) werr = Mark(kxerr::New("invalid write result"), ErrDstMark);
      }
      written += w.n;
      if (werr) return {written, werr};
      if (w.n != r.n) return {written, ErrShortWrite};
    }
    if (r.err) {
      if (kxerr::Is(r.err, ErrEOF)) return {written, {}};
      return {written, Mark(r.err, ErrSrcMark)};
    }
  }
}

}  // namespace

CopyResult Copy(Writer& dst, Reader& src) { return CopyLoop(dst, src, {}); }

CopyResult CopyBuffer(Writer& dst, Reader& src, std::span<char> buf) {
  // CopyLoop takes an empty span as the request to allocate its own buffer, so it must not arrive
  // here by accident.
  if (buf.empty()) kxerr::Raise(kxerr::New("empty buffer in CopyBuffer"));
  return CopyLoop(dst, src, buf);
}

CopyResult CopyBufferSize(Writer& dst, Reader& src, int64_t bufferSize) {
  // Checked before the cast to size_t, which would turn a negative size into a huge one.
  if (bufferSize < 0) kxerr::Raise(kxerr::New("kxio.CopyBufferSize: negative buffer size"));
  if (bufferSize == 0) return Copy(dst, src);
  std::vector<char> buf(static_cast<size_t>(bufferSize));
  return CopyBuffer(dst, src, buf);
}

IOResult WriteTo(Writer& dst, std::string_view data) {
  // Empty data does not reach the writer at all.
  if (data.empty()) return {0, {}};
  IOResult res = dst.Write(data);
  if (!res.err && res.n != static_cast<int64_t>(data.size())) res.err = ErrShortWrite;
  return res;
}

// ---- counters ----

IOResult IOCounter::Read(std::span<char> p) {
  IOResult res = R->Read(p);
  // Bytes delivered along with an error are counted, and a failed call still counts as a call. R
  // must be set here; a counter from CountWrites leaves it null.
  bytes_read_ += static_cast<uint64_t>(res.n);
  ++read_count_;
  return res;
}

IOResult IOCounter::Write(std::string_view p) {
  IOResult res = W->Write(p);
  bytes_written_ += static_cast<uint64_t>(res.n);
  ++write_count_;
  return res;
}

IOCounter CountReads(Reader* r, int64_t readCount, uint64_t readBytes) {
  IOCounter c;
  c.R = r;
  c.read_count_ = readCount;
  c.bytes_read_ = readBytes;
  return c;
}

IOCounter CountWrites(Writer* w, int64_t initCount, uint64_t initBytes) {
  IOCounter c;
  c.W = w;
  c.write_count_ = initCount;
  c.bytes_written_ = initBytes;
  return c;
}

// ---- limited buffer ----

IOResult LimitedBuffer::Write(std::string_view p) {
  // Compares with cap_, not with the storage size that Grow can raise. With a limit of 10 and 8
  // bytes held, 3 more are refused whole and 2 more fit exactly.
  if (Len() + static_cast<int64_t>(p.size()) > cap_) return {0, ErrSmallBuffer};
  return buf_.Write(p);
}

CopyResult LimitedBuffer::ReadFrom(Reader&) {
  kxerr::Raise(kxerr::New("kxio.LimitedBuffer.ReadFrom: not implemented"));
}

LimitedBuffer LimitBuffer(std::string buf, int64_t cap) { return LimitedBuffer(std::move(buf), cap); }

// ---- ranges and positional reading ----

namespace {

// Turns a view-relative seek into an absolute one on s, clamped to [start, end], and returns the
// new position relative to start. For the range 10 to 20, offset 50 from the start becomes 60, is
// clamped to 20 and returns 10.
kx::Result<int64_t> RangeSeek(Seeker& s, int64_t offset, Whence whence, int64_t start, int64_t end) {
  switch (whence) {
    case Whence::kStart:
      offset += start;
      break;
    case Whence::kCurrent: {
      auto cur = s.Seek(0, Whence::kCurrent);
      if (!cur) return kx::Err(cur.error());
      offset += *cur;
      break;
    }
    case Whence::kEnd: {
      auto size = s.Seek(0, Whence::kEnd);
      if (!size) return kx::Err(size.error());
      // A range may reach past the source: with end 1000 and 30 bytes, the end counts as 30.
      end = std::min(end, *size);
      offset += end;
      break;
    }
  }
  int64_t target = std::max(offset, start);
  target = std::min(target, end);
  auto pos = s.Seek(target, Whence::kStart);
  if (!pos) return kx::Err(pos.error());
  // The floor matters when the source is shorter than start: with size 5 and start 10, seeking to
  // the end lands on 5, and -5 is reported as 0.
  return std::max<int64_t>(*pos - start, 0);
}

class RangeReadSeeker final : public ReadSeeker {
 public:
  RangeReadSeeker(std::shared_ptr<ReadSeeker> in, int64_t start, int64_t end)
      : in_(std::move(in)), reader_(in_.get(), end - start), start_(start), end_(end) {}
  IOResult Read(std::span<char> p) override { return reader_.Read(p); }
  kx::Result<int64_t> Seek(int64_t offset, Whence whence) override {
    auto rel = RangeSeek(*in_, offset, whence, start_, end_);
    // The read allowance must follow each successful move; at relative position 5 of a 10-byte
    // range, 5 bytes remain.
    if (rel) reader_.N = end_ - start_ - *rel;
    return rel;
  }
  // Moves a source outside the range to its nearest edge; one already inside stays put, so the
  // view starts there. Call it once, right after construction, because it subtracts from the
  // full-length N.
  kxerr::Error Position() {
    auto rel = RangeSeek(*in_, 0, Whence::kCurrent, start_, end_);
    if (!rel) return rel.error();
    reader_.N -= *rel;
    return {};
  }

 private:
  // Declared before reader_, which is initialized with in_.get().
  std::shared_ptr<ReadSeeker> in_;
  LimitedReader reader_;
  int64_t start_, end_;
};

class SeekingReaderAt final : public ReaderAt {
 public:
  explicit SeekingReaderAt(std::shared_ptr<ReadSeeker> rs) : rs_(std::move(rs)) {}
  IOResult ReadAt(std::span<char> p, int64_t off) override {
    auto pos = rs_->Seek(off, Whence::kStart);
    if (!pos) return {0, pos.error()};
    // A single read, so fewer bytes than requested may come back without an error.
    return rs_->Read(p);
  }

 private:
  std::shared_ptr<ReadSeeker> rs_;
};

// Reads follow seeks only if both objects work on the same position; nothing here checks that.
class PairReadSeeker final : public ReadSeeker {
 public:
  PairReadSeeker(std::shared_ptr<Reader> r, std::shared_ptr<Seeker> s) : r_(std::move(r)), s_(std::move(s)) {}
  IOResult Read(std::span<char> p) override { return r_->Read(p); }
  kx::Result<int64_t> Seek(int64_t offset, Whence whence) override { return s_->Seek(offset, whence); }

 private:
  std::shared_ptr<Reader> r_;
  std::shared_ptr<Seeker> s_;
};

}  // namespace

std::pair<std::shared_ptr<ReadSeeker>, kxerr::Error> RangeRead(std::shared_ptr<ReadSeeker> in, int64_t start,
                                                               int64_t end) {
  auto view = std::make_shared<RangeReadSeeker>(std::move(in), start, end);
  kxerr::Error err = view->Position();
  return {view, err};
}

std::shared_ptr<ReaderAt> AsReaderAt(std::shared_ptr<ReadSeeker> rs) {
  // The cast looks at the object itself, so a source wrapped by MakeReadSeeker gets the adapter
  // even if it could read positionally.
  if (auto ra = std::dynamic_pointer_cast<ReaderAt>(rs)) return ra;
  return std::make_shared<SeekingReaderAt>(std::move(rs));
}

std::shared_ptr<ReadSeeker> MakeReadSeeker(std::shared_ptr<Reader> r, std::shared_ptr<Seeker> s) {
  return std::make_shared<PairReadSeeker>(std::move(r), std::move(s));
}

// ---- poll reader ----

IOResult PollReader::Read(std::span<char> p) {
  // Bounds the polling: with an interval of 1 ms, a source that stays at its end yields
  // ErrNoProgress after roughly 17 minutes.
  for (int attempt = 0; attempt <= 1000000; ++attempt) {
    IOResult res = R->Read(p);
    if (!(res.err && kxerr::Is(res.err, ErrEOF))) return res;
    // Data arriving together with the end is returned without it; a later read meets the end again
    // and waits there.
    if (res.n > 0) return {res.n, {}};
    if (pass_eof_.load() != 0) return res;
    // Waits on the caller's own thread; PassEOF cuts the wait short.
    std::unique_lock lock(mu_);
    // After PassEOF ends a wait, the loop reads the source once more before passing the end on, so
    // data appended during the wait is still delivered.
    cv_.wait_for(lock, I, [&] { return pass_eof_.load() != 0; });
  }
  return {0, ErrNoProgress};
}

void PollReader::PassEOF() {
  {
    // Storing under mu_ keeps the change from falling between a waiter's check of the flag and its
    // going to sleep, where the notify would be missed.
    std::lock_guard lock(mu_);
    pass_eof_.store(1);
  }
  cv_.notify_all();
}

}  // namespace orvane::kxio
