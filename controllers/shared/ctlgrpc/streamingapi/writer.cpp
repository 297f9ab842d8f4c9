#include "controllers/shared/ctlgrpc/streamingapi/writer.h"

#include <cstring>
#include <optional>
#include <vector>

#include "util/kxgrpc/status.h"

namespace orvane::ctlgrpc::streamingapi {

// ---- The encoded answer

namespace {

// Room before the data for the tag and length of field 1 (at most 1 + 10
// bytes), rounded up so that the data starts aligned; room after it for
// fields 2 and 3 (at most 1 + 10 bytes each).
constexpr size_t kHeadRoom = 16;
constexpr size_t kTailRoom = 22;

// The wire tags of Response's fields: data (1, length-delimited), size and
// new_offset (2 and 3, varints).
constexpr uint8_t kDataTag = (1 << 3) | 2;
constexpr uint8_t kSizeTag = (2 << 3) | 0;
constexpr uint8_t kNewOffsetTag = (3 << 3) | 0;

size_t PutVarint(uint8_t* out, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v);
  return n;
}

}  // namespace

AnswerData::AnswerData(size_t capacity)
    : slice_(kHeadRoom + capacity + kTailRoom), capacity_(capacity) {}

AnswerData AnswerData::CopyOf(std::string_view p) {
  AnswerData d(p.size());
  if (!p.empty()) std::memcpy(d.Room().data(), p.data(), p.size());
  d.SetLength(p.size());
  return d;
}

std::span<char> AnswerData::Room() {
  // The slice was made for this object alone: nothing else sees its bytes
  // until it is encoded.
  auto* base = reinterpret_cast<char*>(const_cast<uint8_t*>(slice_.begin()));
  return {base + kHeadRoom, capacity_};
}

std::string_view AnswerData::Data() const {
  return {reinterpret_cast<const char*>(slice_.begin()) + kHeadRoom, length_};
}

grpc::ByteBuffer AnswerData::Encode(uint64_t size, uint64_t newOffset) && {
  // The bytes the generated serialisation gives: fields in their number
  // order, each left out at its zero value.
  auto* base = const_cast<uint8_t*>(slice_.begin());
  size_t start = kHeadRoom;
  if (length_ > 0) {
    uint8_t head[kHeadRoom];
    size_t h = 0;
    head[h++] = kDataTag;
    h += PutVarint(head + h, length_);
    start = kHeadRoom - h;
    std::memcpy(base + start, head, h);
  }
  size_t end = kHeadRoom + length_;
  if (size != 0) {
    base[end++] = kSizeTag;
    end += PutVarint(base + end, size);
  }
  if (newOffset != 0) {
    base[end++] = kNewOffsetTag;
    end += PutVarint(base + end, newOffset);
  }
  grpc::Slice encoded = slice_.sub(start, end);
  slice_ = grpc::Slice();
  return grpc::ByteBuffer(&encoded, 1);
}

// ---- Reused answer memory

// Answers of one size whose memory comes back for reuse once the framework
// (and an in-process client) is done with an answer: a long copy fills a
// few warm buffers instead of fresh memory for every answer.
//
// Thread safety: Get on one thread; memory comes back from any thread.
class AnswerPool {
 public:
  // Keeps up to keep returned buffers of capacity bytes; the pool lives on
  // until the last answer made from it is gone.
  static std::shared_ptr<AnswerPool> New(size_t capacity, size_t keep);

  AnswerData Get();

 private:
  struct Block {
    explicit Block(size_t n) : bytes(new char[n]) {}
    std::unique_ptr<char[]> bytes;
    std::shared_ptr<AnswerPool> pool;  // set while an answer holds the block
  };
  AnswerPool(size_t capacity, size_t keep) : capacity_(capacity), keep_(keep) {}
  static void Release(void* block);

  const size_t capacity_;
  const size_t keep_;
  std::weak_ptr<AnswerPool> self_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Block>> free_;  // guarded by mu_
};

std::shared_ptr<AnswerPool> AnswerPool::New(size_t capacity, size_t keep) {
  std::shared_ptr<AnswerPool> p(new AnswerPool(capacity, keep));
  p->self_ = p;
  return p;
}

AnswerData AnswerPool::Get() {
  std::unique_ptr<Block> b;
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      b = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!b) b = std::make_unique<Block>(kHeadRoom + capacity_ + kTailRoom);
  b->pool = self_.lock();
  char* bytes = b->bytes.get();
  grpc::Slice slice(bytes, kHeadRoom + capacity_ + kTailRoom, &AnswerPool::Release, b.release());
  return AnswerData(std::move(slice), capacity_);
}

void AnswerPool::Release(void* block) {
  std::unique_ptr<Block> b(static_cast<Block*>(block));
  // The block's reference may be the pool's last: it ends after the block
  // is back.
  std::shared_ptr<AnswerPool> pool = std::move(b->pool);
  std::lock_guard lk(pool->mu_);
  if (pool->free_.size() < pool->keep_) pool->free_.push_back(std::move(b));
}

// ---- Hosting: the writes of a ResponseStream straight to its call

namespace detail {
namespace {

// A hosted server stream of answers whose ResponseStream, made while the
// method runs, writes to the call itself and hears of those writes here.
class AnswerWire final : public kxgrpc::StreamHandler {
 public:
  explicit AnswerWire(std::unique_ptr<kxgrpc::StreamHandler> inner) : inner_(std::move(inner)) {}

  // The call to write to, and where its write completions now go.
  // REQUIRES: once, while the method runs.
  kxgrpc::ServerStream* Attach(ResponseStream* answers) {
    answers_ = answers;
    return stream_;
  }

  bool PacedReads() const override { return inner_->PacedReads(); }
  bool FinishesCancelledCalls() const override { return inner_->FinishesCancelledCalls(); }
  void OnStart(kxgrpc::ServerStream& s) override {
    stream_ = &s;
    inner_->OnStart(s);
  }
  void OnMessage(kxgrpc::ServerStream& s, grpc::ByteBuffer msg) override;
  void OnReadsDone(kxgrpc::ServerStream& s) override { inner_->OnReadsDone(s); }
  void OnWriteDone(kxgrpc::ServerStream& s, bool ok) override {
    // Set before the first write, on the thread that starts the copying
    // thread: every completion sees it.
    if (answers_ != nullptr) {
      answers_->OnAnswerWritten(ok);
    } else {
      inner_->OnWriteDone(s, ok);
    }
  }
  void OnCancel() override { inner_->OnCancel(); }
  // The answers' own writes only count down and wake the copying thread.
  bool QuickWriteReactions() const override { return answers_ != nullptr; }

 private:
  std::unique_ptr<kxgrpc::StreamHandler> inner_;
  kxgrpc::ServerStream* stream_ = nullptr;
  ResponseStream* answers_ = nullptr;
};

// The wire of the method running on this thread.
thread_local AnswerWire* current_wire = nullptr;

void AnswerWire::OnMessage(kxgrpc::ServerStream& s, grpc::ByteBuffer msg) {
  AnswerWire* prev = current_wire;
  current_wire = this;
  inner_->OnMessage(s, std::move(msg));
  current_wire = prev;
}

}  // namespace

std::unique_ptr<kxgrpc::StreamHandler> WithAnswerWire(
    std::unique_ptr<kxgrpc::StreamHandler> inner) {
  return std::make_unique<AnswerWire>(std::move(inner));
}

}  // namespace detail

// ---- The reactor

ResponseStream::ResponseStream() {
  std::tie(ctx_, cancel_) = kxctx::WithCancel(kxctx::Context::Background());
  if (auto* wire = detail::current_wire) {
    detail::current_wire = nullptr;  // one stream per call
    wire_ = wire->Attach(this);
  }
}

kxerr::Error ResponseStream::failure() const {
  if (cancelled_) return kxgrpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
  return kxgrpc::Status(grpc::StatusCode::UNAVAILABLE, "transport is closing");
}

kxerr::Error ResponseStream::Send(const kxctx::Context& ctx, AnswerData data, uint64_t size,
                                  uint64_t newOffset) {
  if (wire_ == nullptr) {
    Response msg;
    msg.set_data(data.Data().data(), data.Data().size());
    msg.set_size(size);
    msg.set_new_offset(newOffset);
    return sendTyped(msg);
  }
  grpc::ByteBuffer encoded = std::move(data).Encode(size, newOffset);
  std::unique_lock lk(mu_);
  if (!cancelled_ && !failed_ && in_flight_ >= kAnswersInFlight) {
    // A client that reads slowly holds the copy back; a stop of the copy
    // must not wait for it. The copy goes on once half the answers are out:
    // one wake-up of this thread for several writes.
    bool stopped = false;
    lk.unlock();
    kxctx::StopRegistration onStop = ctx.OnDone([&] {
      std::lock_guard g(mu_);
      stopped = true;
      cv_.notify_all();
    });
    lk.lock();
    waiting_ = true;
    cv_.wait(lk, [&] { return stopped || cancelled_ || failed_ || in_flight_ <= kResumeAt; });
    waiting_ = false;
    const bool gaveUp = !cancelled_ && !failed_ && in_flight_ > kResumeAt;
    // The registration's callback takes mu_.
    lk.unlock();
    onStop.Reset();
    if (gaveUp) return ctx.Cause();
    lk.lock();
  }
  if (cancelled_ || failed_) return failure();
  ++in_flight_;
  lk.unlock();
  wire_->Write(std::move(encoded));
  return {};
}

void ResponseStream::OnAnswerWritten(bool ok) {
  std::lock_guard lk(mu_);
  --in_flight_;
  if (!ok) failed_ = true;
  if (waiting_ && (!ok || in_flight_ == kResumeAt)) cv_.notify_all();
}

kxerr::Error ResponseStream::sendTyped(const Response& msg) {
  std::unique_lock lk(mu_);
  if (cancelled_) return failure();
  writing_ = true;
  lk.unlock();
  StartWrite(&msg);
  lk.lock();
  // Waits for the write's own completion even after a cancel: msg must stay
  // alive until the framework is done with it.
  cv_.wait(lk, [&] { return !writing_; });
  if (!failed_) return {};
  return failure();
}

void ResponseStream::OnWriteDone(bool ok) {
  std::lock_guard lk(mu_);
  writing_ = false;
  if (!ok) failed_ = true;
  cv_.notify_all();
}

void ResponseStream::OnCancel() {
  {
    std::lock_guard lk(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }
  cancel_();
}

// ---- The writer

namespace {
kx::Result<uint64_t> Zero() { return uint64_t{0}; }
}  // namespace

Writer::Writer(ResponseSender& stream) : stream_(&stream), size_fn_(Zero), offset_fn_(Zero) {}

Writer NewWriter(ResponseSender& stream) { return Writer(stream); }

kxio::IOResult Writer::send(AnswerData data) {
  const auto n = static_cast<int64_t>(data.Data().size());
  auto size = size_fn_();
  if (!size) return {0, kxerr::Wrap(size.error(), "failed to get current stream size")};
  auto offset = offset_fn_();
  if (!offset) return {0, kxerr::Wrap(offset.error(), "failed to get current stream offset")};
  if (auto err = stream_->Send(ctx_, std::move(data), *size, *offset)) {
    return {0,
            kxerr::Wrap(err, "failed to send chunk of data through stream to the remote client")};
  }
  return {n, {}};
}

kxio::IOResult Writer::Write(std::string_view p) { return send(AnswerData::CopyOf(p)); }

kxio::CopyResult Writer::ReadFrom(kxio::Reader& r) {
  int64_t sent = 0;
  // The answers on their way, the one being filled and the one a client
  // may still hold.
  auto pool = AnswerPool::New(chunk_, ResponseStream::kAnswersInFlight + 2);
  std::optional<AnswerData> buf;
  while (true) {
    if (!buf) buf.emplace(pool->Get());
    kxio::IOResult got = r.Read(buf->Room());
    if (got.n > 0) {
      const auto n = static_cast<size_t>(got.n);
      kxio::IOResult w;
      if (n < buf->Capacity() / 2) {
        // A short read (the end of a growing file) goes out in a copy of
        // its own, so that a large chunk is not held for a few bytes.
        w = send(AnswerData::CopyOf(std::string_view(buf->Room().data(), n)));
      } else {
        buf->SetLength(n);
        w = send(std::move(*buf));
        buf.reset();
      }
      if (w.err) return {sent, w.err};
      sent += w.n;
    }
    if (got.err) {
      if (kxerr::Is(got.err, kxio::ErrEOF)) return {sent, {}};
      return {sent, got.err};
    }
  }
}

}  // namespace orvane::ctlgrpc::streamingapi
