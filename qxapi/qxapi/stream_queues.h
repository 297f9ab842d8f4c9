// The completion queues that drive the client's transaction streams: a few
// queues, one thread each, kept for the life of the process. A stream's
// operations complete on its queue's thread, which runs their reactions
// inline and polls the stream's connection itself. The framework's shared
// callback queue hands every completion to one of its many threads, which
// wake one another for it: two or three thread switches a message where a
// queue of its own takes one. Private to the client library.
//
// Thread safety: StreamQueue may be called from any thread.
#pragma once

#include <grpcpp/completion_queue.h>

namespace orvane::qxapi::detail {

// The tag of an operation started on a stream queue: the queue's thread
// calls Completed once the operation has come back.
class QueueTag {
 public:
  virtual void Completed(bool ok) = 0;

 protected:
  ~QueueTag() = default;
};

// The queue for a new stream; streams are spread over the queues in turn.
grpc::CompletionQueue* StreamQueue();

}  // namespace orvane::qxapi::detail
