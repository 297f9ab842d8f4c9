// How a Streaming server turns the writes of a copying loop into answers of
// a server-streaming call: the Writer makes every write one answer, and the
// ResponseStream is the call's reactor whose sends block the copying thread
// until the framework has written each answer.
//
// Thread safety: a Writer and the sends of a ResponseStream belong to one
// thread at a time (the call's copying thread); the framework's callbacks
// of the ResponseStream may come from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include <grpcpp/support/server_callback.h>

#include "controllers/shared/grpc/streamingapi/streaming.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxio/stream.h"

namespace orvane::streamingapi {

using Response = pb::StreamingAPI::Response;

// The server side of one streaming call, as a Writer sends on it.
class ResponseSender {
 public:
  virtual ~ResponseSender() = default;
  // Returns once msg is written, so the caller may then reuse what msg
  // refers to; a failed send is the error.
  [[nodiscard]] virtual kxerr::Error Send(const Response& msg) = 0;
};

// The reactor of one server-streaming call whose answers come from a thread
// of the server (a copying loop). Hand it to the framework as the method's
// reactor; the server's thread sends on it and then ends the call with End,
// after which it must not touch it (the framework deletes it once the call
// is done).
class ResponseStream final : public grpc::ServerWriteReactor<Response>, public ResponseSender {
 public:
  ResponseStream();
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;

  // Ends when the client cancels the call or its deadline passes: a copying
  // loop that follows a growing source stops on it.
  const kxctx::Context& Context() const { return ctx_; }
  // A send after the call was cancelled fails with CANCELLED "context
  // canceled" and writes nothing.
  kxerr::Error Send(const Response& msg) override;
  // Ends the call with st. REQUIRES: no Send is running; called once.
  void End(const grpc::Status& st) { Finish(st); }

  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override { delete this; }

 private:
  kxctx::Context ctx_;
  kxctx::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool writing_ = false;    // guarded by mu_
  bool written_ = false;    // guarded by mu_: the outcome of the last write
  bool cancelled_ = false;  // guarded by mu_
};

// The byte sink of a copying loop over one streaming call. Every Write is
// exactly one answer: its data the bytes given (none for an empty write),
// its size and new_offset what the two callbacks report at that moment.
class Writer final : public kxio::Writer {
 public:
  using ValueFn = std::function<kx::Result<uint64_t>()>;

  // REQUIRES: stream outlives the Writer.
  explicit Writer(ResponseSender& stream);

  void SetSizeFn(ValueFn fn) { size_fn_ = std::move(fn); }
  void SetOffsetFn(ValueFn fn) { offset_fn_ = std::move(fn); }

  // Returns all of p once the answer is written. A failure returns 0 bytes,
  // never a partial count: a failing callback sends nothing ("failed to get
  // current stream size" / "failed to get current stream offset" wrapping
  // its error); a failed send is wrapped "failed to send chunk of data
  // through stream to the remote client".
  kxio::IOResult Write(std::string_view p) override;

 private:
  ResponseSender* stream_;
  ValueFn size_fn_;
  ValueFn offset_fn_;
};

// A Writer on stream whose callbacks report 0 until they are replaced.
Writer NewWriter(ResponseSender& stream);

}  // namespace orvane::streamingapi
