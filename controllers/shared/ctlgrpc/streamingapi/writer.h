// How a Streaming server turns the writes of a copying loop into answers of
// a server-streaming call: the Writer makes every write one answer, and the
// ResponseStream is the call's reactor. An answer's data is read or copied
// once, into the memory the encoded answer goes out from, and a few answers
// are on their way at a time, so that the copying thread reads the next
// piece while the framework writes the last ones.
//
// Thread safety: a Writer and the sends of a ResponseStream belong to one
// thread at a time (the call's copying thread); the framework's callbacks
// of the ResponseStream may come from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/slice.h>

#include "controllers/shared/ctlgrpc/streamingapi/streaming.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxgrpc/call.h"
#include "util/kxio/stream.h"

namespace orvane::ctlgrpc::streamingapi {

using Response = pb::StreamingAPI::Response;

// The data of one answer in memory of its own, with room around it for the
// rest of the encoded answer: filling it is the only copy of the data on
// the server's side.
class AnswerData {
 public:
  // Room for up to capacity bytes, not initialised.
  explicit AnswerData(size_t capacity);
  // A copy of p.
  static AnswerData CopyOf(std::string_view p);

  size_t Capacity() const { return capacity_; }
  // Capacity() bytes to fill.
  std::span<char> Room();
  // The data is the first n bytes of Room(). REQUIRES: n <= Capacity().
  void SetLength(size_t n) { length_ = n; }
  std::string_view Data() const;

  // The answer with this data, size and newOffset, encoded as the message
  // Response is (the same bytes); the data goes with it, uncopied.
  grpc::ByteBuffer Encode(uint64_t size, uint64_t newOffset) &&;

 private:
  friend class AnswerPool;
  // REQUIRES: slice holds the room around capacity bytes and is this
  // object's alone.
  AnswerData(grpc::Slice slice, size_t capacity) : slice_(std::move(slice)), capacity_(capacity) {}

  grpc::Slice slice_;
  size_t capacity_;
  size_t length_ = 0;
};

// The server side of one streaming call, as a Writer sends on it.
class ResponseSender {
 public:
  virtual ~ResponseSender() = default;
  // Hands one answer over; it goes out after the earlier ones. A send that
  // must wait for the client gives up when ctx ends, with ctx's cause. A
  // failure is of this send or of an earlier answer's write, and sends
  // nothing.
  [[nodiscard]] virtual kxerr::Error Send(const kxctx::Context& ctx, AnswerData data, uint64_t size,
                                          uint64_t newOffset) = 0;
};

// The reactor of one server-streaming call whose answers come from a thread
// of the server (a copying loop). Hand it to the framework as the method's
// reactor; the server's thread sends on it and then ends the call with End,
// after which it must not touch it (the framework deletes it once the call
// is done).
//
// Made while a method hosted by RegisterStreamingServer runs, it writes the
// encoded answers itself and lets up to kAnswersInFlight of them be on their
// way, so a send waits only when they all are (and then until half of them
// are out); made elsewhere, each send waits for its answer's write, whatever
// its context.
class ResponseStream final : public grpc::ServerWriteReactor<Response>, public ResponseSender {
 public:
  // A bound on what one call keeps in memory (at most this many answers of
  // the largest chunk) that still hides a write's round trip behind the
  // next read.
  static constexpr int kAnswersInFlight = 4;
  static constexpr int kResumeAt = kAnswersInFlight / 2;

  ResponseStream();
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;

  // Ends when the client cancels the call or its deadline passes: a copying
  // loop that follows a growing source stops on it.
  const kxctx::Context& Context() const { return ctx_; }
  // A send after the call was cancelled fails with CANCELLED "context
  // canceled", one after a failed write with UNAVAILABLE "transport is
  // closing"; neither writes anything.
  kxerr::Error Send(const kxctx::Context& ctx, AnswerData data, uint64_t size,
                    uint64_t newOffset) override;
  // Ends the call with st once the answers sent are out. REQUIRES: no Send
  // is running; called once.
  void End(const grpc::Status& st) { Finish(st); }

  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override { delete this; }

  // The end of one of the answers it wrote itself.
  void OnAnswerWritten(bool ok);

 private:
  kxerr::Error sendTyped(const Response& msg);
  kxerr::Error failure() const;

  kxctx::Context ctx_;
  kxctx::CancelFunc cancel_;
  kxgrpc::ServerStream* wire_ = nullptr;  // set once, in the constructor
  std::mutex mu_;
  std::condition_variable cv_;
  int in_flight_ = 0;       // guarded by mu_: answers written, not yet done
  bool failed_ = false;     // guarded by mu_: a write of the call failed
  bool waiting_ = false;    // guarded by mu_: a send waits for room
  bool writing_ = false;    // guarded by mu_: the typed write in progress
  bool cancelled_ = false;  // guarded by mu_
};

// The byte sink of a copying loop over one streaming call. Every Write is
// exactly one answer: its data the bytes given (none for an empty write),
// its size and new_offset what the two callbacks report at that moment.
// A copy into it reads straight into the answers' memory, one answer a read
// of at most the chunk size.
class Writer final : public kxio::Writer, public kxio::ReaderFrom {
 public:
  using ValueFn = std::function<kx::Result<uint64_t>()>;
  static constexpr size_t kDefaultChunkSize = 32 * 1024;

  // REQUIRES: stream outlives the Writer.
  explicit Writer(ResponseSender& stream);

  void SetSizeFn(ValueFn fn) { size_fn_ = std::move(fn); }
  void SetOffsetFn(ValueFn fn) { offset_fn_ = std::move(fn); }
  // A send waiting for the client gives up when ctx ends (the copy was
  // stopped). Default: the background context.
  void SetContext(kxctx::Context ctx) { ctx_ = std::move(ctx); }
  // The most bytes of one read of ReadFrom. REQUIRES: n > 0.
  void SetChunkSize(size_t n) { chunk_ = n; }

  // Returns all of p once the answer is handed over; p may then be reused.
  // A failure returns 0 bytes, never a partial count: a failing callback
  // sends nothing ("failed to get current stream size" / "failed to get
  // current stream offset" wrapping its error); a failed send is wrapped
  // "failed to send chunk of data through stream to the remote client".
  kxio::IOResult Write(std::string_view p) override;
  // Reads r until its end, each read that brings data one answer as Write
  // makes it; the end of r is no failure. n is the bytes sent.
  kxio::CopyResult ReadFrom(kxio::Reader& r) override;

 private:
  kxio::IOResult send(AnswerData data);

  ResponseSender* stream_;
  ValueFn size_fn_;
  ValueFn offset_fn_;
  kxctx::Context ctx_;
  size_t chunk_ = kDefaultChunkSize;
};

// A Writer on stream whose callbacks report 0 until they are replaced.
Writer NewWriter(ResponseSender& stream);

namespace detail {
// inner, a hosted server stream of answers, with the writes of the
// ResponseStream its method makes going straight to the call.
std::unique_ptr<kxgrpc::StreamHandler> WithAnswerWire(std::unique_ptr<kxgrpc::StreamHandler> inner);
}  // namespace detail

}  // namespace orvane::ctlgrpc::streamingapi
