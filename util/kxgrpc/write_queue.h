// The outgoing messages of one stream: they go out in order with one write
// outstanding at a time, as the framework's reactors require. Internal to
// the package.
//
// Thread safety: none of its own; the owner calls it under its lock and
// starts the framework's writes outside it.
#pragma once

#include <deque>

#include <grpcpp/support/byte_buffer.h>

namespace orvane::kxgrpc::detail {

class WriteQueue {
 public:
  // Takes msg; true when the caller must now start the write of *Current().
  // The buffers are swapped along, never assigned: the framework's buffer
  // has no move, and an assignment copies it.
  bool Push(grpc::ByteBuffer msg) {
    if (writing_) {
      queue_.emplace_back().Swap(&msg);
      return false;
    }
    writing_ = true;
    current_.Swap(&msg);
    return true;
  }
  // The outstanding write ended; true when the caller must start the next
  // one. After a failed write the rest is dropped.
  bool Next(bool ok) {
    if (ok && !queue_.empty()) {
      current_.Swap(&queue_.front());
      queue_.pop_front();
      return true;
    }
    writing_ = false;
    queue_.clear();
    return false;
  }
  bool Writing() const { return writing_; }
  // The message being written; it stays in place until the write ends.
  grpc::ByteBuffer* Current() { return &current_; }

 private:
  grpc::ByteBuffer current_;
  std::deque<grpc::ByteBuffer> queue_;
  bool writing_ = false;
};

}  // namespace orvane::kxgrpc::detail
