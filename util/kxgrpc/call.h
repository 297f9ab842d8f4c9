// The call pipeline of every gRPC server of the system. Each call, of a
// registered handler or of the forwarding handler alike, passes the
// server's interceptors in order (authentication, tracing, metrics, as the
// server program installs them); each may replace the call's context or
// refuse the call with a status. Handlers get the context the interceptors
// left: the identity an authentication source stored travels in it.
//
// Thread safety: a ServerCall belongs to its call; a ServerStream may be
// written and finished from any thread.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"

namespace grpc {
class ServerContextBase;
}

namespace orvane::kxgrpc {

// Request metadata: lower-case keys, each with all its values in order.
using Metadata = std::map<std::string, std::vector<std::string>>;

// The incoming metadata and the peer that the pipeline stores in every
// call's context; nullptr outside a call.
const Metadata* IncomingMetadata(const kxctx::Context& ctx);
const std::string* PeerAddress(const kxctx::Context& ctx);

// One call as the pipeline sees it.
struct ServerCall {
  std::string full_method;  // "/<service>/<method>" as the client sent it
  bool is_client_stream = false;
  bool is_server_stream = false;
  // The call's context: ends when the call is cancelled or done. Interceptors
  // may replace it by a child.
  kxctx::Context ctx;
  grpc::ServerContextBase* server_context = nullptr;
  std::chrono::steady_clock::time_point start;
  // Per-call state of interceptors, each under a key of its own.
  std::map<const void*, std::any> slots;

  bool IsUnary() const { return !is_client_stream && !is_server_stream; }
};

class CallInterceptor {
 public:
  virtual ~CallInterceptor() = default;
  // Runs before the handler, after the interceptors before it. A non-OK
  // status ends the call with it; the later interceptors never see the call.
  virtual grpc::Status Begin(ServerCall& call) = 0;
  // Asked on a completion queue's thread just before Begin: true when Begin
  // would wait on another process (a directory server, say), and the
  // pipeline then calls Begin from its hand-off pool instead, so that the
  // queue's other calls go on meanwhile. The part that does not wait may be
  // done here and kept in the call's slots for Begin. Default false.
  virtual bool BeginWaits(ServerCall&) { return false; }
  virtual void Received(ServerCall&) {}
  virtual void Sent(ServerCall&) {}
  // The call ended with st; only for calls whose Begin passed here.
  virtual void End(ServerCall&, const grpc::Status& /*st*/) {}
};

// The server side of an open stream.
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  virtual const ServerCall& Call() const = 0;
  // Queues a message; messages go out in order. After Finish or a
  // cancellation it fails at once: OnWriteDone(false) before it returns.
  virtual void Write(grpc::ByteBuffer msg) = 0;
  // Ends the call once the queued messages are out. Only the first counts.
  virtual void Finish(const grpc::Status& st) = 0;
  // Asks for the next message of a handler with paced reads: OnMessage or
  // OnReadsDone follows. REQUIRES: no read asked for is pending.
  virtual void Read() = 0;
};

// What serves one stream. OnStart, OnMessage and OnReadsDone of one stream
// run one at a time; OnCancel may come at any moment.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual void OnStart(ServerStream&) {}
  virtual void OnMessage(ServerStream& stream, grpc::ByteBuffer msg) = 0;
  // The client sent its last message.
  virtual void OnReadsDone(ServerStream& stream) = 0;
  // True: the pipeline reads a message only when the handler asks for it
  // (ServerStream::Read), so a handler that stops asking holds its client
  // back; false: the next read starts once OnMessage returned.
  virtual bool PacedReads() const { return false; }
  // A message given to Write went out (ok) or failed (!ok; the messages
  // queued behind it are dropped unreported).
  virtual void OnWriteDone(ServerStream&, bool /*ok*/) {}
  // True: OnWriteDone is short and never blocks, so it runs on the thread
  // that hears of the write and the next queued write starts right behind
  // it, with no hand-off between the two; a stream of many large messages
  // would otherwise wait for one before each of its writes.
  virtual bool QuickWriteReactions() const { return false; }
  // The call was cancelled (by the client, a deadline or a forced stop); the
  // pipeline finishes it with Canceled unless it finished already, or unless
  // the handler ends cancelled calls itself.
  virtual void OnCancel() {}
  // True: after OnCancel the handler still owns the call until it finishes
  // it (the framework's own reactors run so: their threads may write until
  // they see the cancel, and they end the call themselves), so the call's
  // end cannot come while they are still at work.
  virtual bool FinishesCancelledCalls() const { return false; }
  // True: no reaction of the handler waits (on another call, the disk, a
  // lock held across a wait), so the pipeline runs OnMessage, OnReadsDone,
  // OnWriteDone and OnCancel on the server's thread that heard of the event,
  // which then serves other calls only once the reaction returned; false:
  // each runs on a thread of the server's pool, a hand-off there and back
  // that costs two thread wake-ups a message. OnStart runs on the pool
  // either way, after the interceptors.
  virtual bool ReactsInline() const { return false; }
};

// The server side of a stream served from one of the server's completion
// queues. Every reaction of a stream runs on the one thread that drains its
// queue, and the stream's own calls (Read, Write, Finish, Offload) are made
// from there; only Post may come from any thread.
class AsyncStream {
 public:
  virtual ~AsyncStream() = default;
  virtual const ServerCall& Call() const = 0;
  // Asks for the next message: OnRead follows. At most one read in flight.
  virtual void Read() = 0;
  // Sends msg: OnWriteDone follows. At most one write in flight.
  virtual void Write(grpc::ByteBuffer msg) = 0;
  // Ends the call with st once the write in flight has come back. Only the
  // first counts.
  virtual void Finish(const grpc::Status& st) = 0;
  // Runs work on a thread of the server's hand-off pool, then then on the
  // stream's thread: for work that can block its queue's other streams.
  virtual void Offload(std::function<void()> work, std::function<void()> then) = 0;
  // Runs fn on the stream's thread; dropped when the stream has ended.
  virtual void Post(std::function<void()> fn) = 0;
  // The handler holds bytes more (or, negative, fewer) of answers it has
  // not yet given to Write. They count with the writes in flight: while a
  // stream's, or its connection's, reach a bound, the stream's next request
  // waits, so that a client that does not read holds back its own
  // requests instead of making the server queue their answers.
  virtual void Holding(int64_t /*bytes*/) {}
  // Runs fn on the stream's thread once its queue has read what its
  // connections sent (about a millisecond later): for long work done in
  // slices there. A queue's thread reads its connections only when it has
  // nothing to react to, and the writes to a client that reads fast
  // complete at once, so work that goes on from write to write would hear
  // neither of its own client's cancel nor of the queue's other calls. Not
  // run when the server's stop closes the queue first. REQUIRES: called on
  // the stream's thread, no other Yield pending.
  virtual void Yield(std::function<void()> fn) = 0;
};

// What serves one completion-queue stream; destroyed on the stream's thread
// once nothing of the stream is in flight any more.
class AsyncStreamHandler {
 public:
  virtual ~AsyncStreamHandler() = default;
  virtual void OnStart(AsyncStream& stream) = 0;
  // A message, or nullptr once the client has sent its last one (or the read
  // failed). The handler may consume the message (the next Read replaces it).
  virtual void OnRead(AsyncStream& stream, grpc::ByteBuffer* msg) = 0;
  virtual void OnWriteDone(AsyncStream& stream, bool ok) = 0;
  // The call ended without the handler's Finish: the client left, its
  // deadline passed or the server stopped.
  virtual void OnCancel(AsyncStream&) {}
};
using AsyncStreamFactory = std::function<std::unique_ptr<AsyncStreamHandler>(ServerCall& call)>;

// Runs on the framework's thread; its error becomes the call's status
// (ToStatus).
using UnaryHandler = std::function<kxerr::Error(ServerCall& call, const grpc::ByteBuffer& req,
                                                grpc::ByteBuffer* resp)>;
using StreamFactory = std::function<std::unique_ptr<StreamHandler>(ServerCall& call)>;

// The handlers of one server, by full method name.
class Registry {
 public:
  void HandleUnary(std::string fullMethod, UnaryHandler h);
  void HandleStream(std::string fullMethod, StreamFactory f, bool clientStream = true,
                    bool serverStream = true);
  // A bidirectional stream served from the server's completion queues.
  void HandleAsyncStream(std::string fullMethod, AsyncStreamFactory f);

  struct Entry {
    UnaryHandler unary;
    StreamFactory stream;
    bool client_stream = false;
    bool server_stream = false;
    AsyncStreamFactory async_stream;
  };
  const Entry* Find(const std::string& fullMethod) const;
  // The methods of HandleAsyncStream, by name.
  std::vector<std::pair<std::string, AsyncStreamFactory>> AsyncStreams() const;
  // The names of the methods of HandleUnary.
  std::vector<std::string> Unaries() const;

  // Runs fn when the server begins to stop, before its grace period: for
  // services whose calls would otherwise wait for their clients (an idle
  // stream, a long poll) and so hold the stop for the whole grace period.
  // fn ends them promptly; calls still at work get the grace period.
  void OnStop(std::function<void()> fn);
  const std::vector<std::function<void()>>& StopHooks() const { return stop_hooks_; }

 private:
  std::map<std::string, Entry, std::less<>> methods_;
  std::vector<std::function<void()>> stop_hooks_;
};

}  // namespace orvane::kxgrpc
