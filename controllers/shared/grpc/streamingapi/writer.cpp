/*
 * Turns a write into one Response and blocks the writing thread until gRPC reports the outcome.
 * Writer::Write asks both callbacks before it sends; ResponseStream::Send starts the asynchronous
 * write and sleeps on cv_ until OnWriteDone wakes it. The flags under mu_ carry the result between
 * that thread and the framework's callbacks.
 */
#include "controllers/shared/grpc/streamingapi/writer.h"

#include "util/kxgrpc/status.h"

namespace orvane::streamingapi {

ResponseStream::ResponseStream() {
  std::tie(ctx_, cancel_) = kxctx::WithCancel(kxctx::Context::Background());
}

kxerr::Error ResponseStream::Send(const Response& msg) {
  std::unique_lock lk(mu_);
  if (cancelled_) return kxgrpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
  // Set before StartWrite because OnWriteDone may run at once on another thread; set afterwards,
  // it could overwrite that completion and leave the wait below stuck.
  writing_ = true;
  lk.unlock();
  StartWrite(&msg);
  lk.lock();
  // Waits for the write's own completion even after a cancel: msg must stay
  // alive until the framework is done with it.
  cv_.wait(lk, [&] { return !writing_; });
  // Looked at before cancelled_, so a message that did get written counts as sent even if a cancel
  // arrived meanwhile.
  if (written_) return {};
  if (cancelled_) return kxgrpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
  return kxgrpc::Status(grpc::StatusCode::UNAVAILABLE, "transport is closing");
}

void ResponseStream::OnWriteDone(bool ok) {
  std::lock_guard lk(mu_);
  writing_ = false;
  written_ = ok;
  cv_.notify_all();
}

void ResponseStream::OnCancel() {
  {
    std::lock_guard lk(mu_);
    cancelled_ = true;
  }
  // Runs after cancelled_ is set, so a loop woken by the context finds its next Send refused, and
  // outside the lock, so that Send need not wait for it.
  cancel_();
}

namespace {
kx::Result<uint64_t> Zero() { return uint64_t{0}; }
}  // namespace

Writer::Writer(ResponseSender& stream) : stream_(&stream), size_fn_(Zero), offset_fn_(Zero) {}

Writer NewWriter(ResponseSender& stream) { return Writer(stream); }

kxio::IOResult Writer::Write(std::string_view p) {
  auto size = size_fn_();
  if (!size) return {0, kxerr::Wrap(size.error(), "failed to get current stream size")};
  auto offset = offset_fn_();
  if (!offset) return {0, kxerr::Wrap(offset.error(), "failed to get current stream offset")};
  Response msg;
  msg.set_data(p.data(), p.size());
  msg.set_size(*size);
  msg.set_new_offset(*offset);
  if (auto err = stream_->Send(msg)) {
    return {0,
            kxerr::Wrap(err, "failed to send chunk of data through stream to the remote client")};
  }
  return {static_cast<int64_t>(p.size()), {}};
}

}  // namespace orvane::streamingapi
