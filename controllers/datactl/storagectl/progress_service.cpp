// The Progress service: the progress of an index task or of a client upload
// of this storage, once or as reports at an interval.
#include <fmt/format.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>

#include "controllers/datactl/shared/realtime_progress.h"
#include "controllers/datactl/storagectl/client_services.h"
#include "controllers/datactl/storagectl/streaming.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxgrpc/status.h"

namespace orvane::datactl::storagectl {
namespace {

using grpc::StatusCode;
using kxgrpc::Status;
using RealtimeResp = cpb::ProgressAPI::RealtimeStatus::Response;

// An empty error means the ID is well formed; whether an operation belongs to it is decided later.
kxerr::Error checkProgressID(uint64_t id) {
  auto checked = qxapi::NewResourceID(id);
  if (checked) return {};
  return Status(StatusCode::INVALID_ARGUMENT, fmt::format("wrong progress ID: {}", checked.error().Text()));
}

// Stands in for a finished operation that has no writer to ask any more, so the byte counts stay
// at zero.
cpb::ProgressAPI::Report doneReport() {
  cpb::ProgressAPI::Report r;
  r.set_progress(1);
  r.set_done(true);
  r.set_name(std::string(kOperationDoneReportName));
  return r;
}

cpb::ProgressAPI::Report toProto(const shared::ProgressMessage& m) {
  cpb::ProgressAPI::Report r;
  r.set_progress(m.Progress);
  r.set_bytes_processed(m.bytes_processed);
  r.set_bytes_total(m.bytes_total);
  r.set_done(m.Done);
  return r;
}

// The reactor of one realtime call, sent on from the call's own thread:
// every send returns once the framework has written it.
class RealtimeStream final : public grpc::ServerWriteReactor<RealtimeResp>,
                             public shared::ProgressStream {
 public:
  // The context hangs on Background and not on the call, so it ends only through cancel_, which
  // OnCancel() and Abandon() invoke.
  RealtimeStream() { std::tie(ctx_, cancel_) = kxctx::WithCancel(kxctx::Context::Background()); }
  const kxctx::Context& Context() const override { return ctx_; }
  kxerr::Error Send(const shared::ProgressMessage& m) override {
    RealtimeResp msg;
    *msg.mutable_report() = toProto(m);
    return SendResp(msg);
  }
  // Blocks until OnWriteDone(), because StartWrite() keeps only a pointer to msg; callers can
  // therefore pass a local. One thread at a time may send, since gRPC allows a single outstanding
  // write and writing_ tracks just one.
  kxerr::Error SendResp(const RealtimeResp& msg) {
    std::unique_lock lk(mu_);
    if (cancelled_) return Status(StatusCode::CANCELLED, "context canceled");
    // Set before StartWrite(): the write may complete before the lock is taken again, and setting
    // the flag later would overwrite that completion and wait forever.
    writing_ = true;
    // OnWriteDone() and OnCancel() take mu_ too, so it must not be held while calling into gRPC.
    lk.unlock();
    StartWrite(&msg);
    lk.lock();
    cv_.wait(lk, [&] { return !writing_; });
    // A write that went through counts as sent even if the client cancelled meanwhile; the next
    // send reports the cancellation.
    if (written_) return {};
    return Status(cancelled_ ? StatusCode::CANCELLED : StatusCode::UNAVAILABLE,
                  cancelled_ ? "context canceled" : "transport is closing");
  }
  void OnWriteDone(bool ok) override {
    std::lock_guard lk(mu_);
    writing_ = false;
    written_ = ok;
    cv_.notify_all();
  }
  void OnCancel() override {
    {
      std::lock_guard lk(mu_);
      cancelled_ = true;
    }
    // Called after mu_ is released, so whatever the cancellation sets off can take the lock.
    cancel_();
  }
  // The stream owns itself: gRPC calls this last, after Finish() and the outstanding reactions,
  // and no one else deletes it.
  void OnDone() override { delete this; }
  // Ends Context() without the client's leaving: the controller goes away.
  void Abandon() { cancel_(); }

 private:
  kxctx::Context ctx_;
  kxctx::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool writing_ = false;    // guarded by mu_
  bool written_ = false;    // guarded by mu_
  bool cancelled_ = false;  // guarded by mu_
};

}  // namespace

// A failed operation turns into an ABORTED status instead of a report.
kx::Result<cpb::ProgressAPI::Report> progressReport(const kxio::ProgressReport& r) {
  if (r.Err) return kx::Err(Status(StatusCode::ABORTED, std::string(r.Err.Text())));
  return toProto(shared::ProgressMessageOf(r));
}

// Index tasks are looked at first, and one without a writer yet falls through to the uploads. Null
// means that nothing is running under the ID. The shared pointer keeps the writer alive even if
// the operation is dropped from its table.
std::shared_ptr<kxio::ProgressWriter> svcProgress::running(qxapi::ResourceID id) const {
  if (auto [task, found] = c_.indexTasks()->Get(id); found && task && task->Progress()) return task->Progress();
  if (auto [state, found] = c_.activeUploads()->Get(id); found && state) return state->Progress;
  return nullptr;
}

// The upload is asked about only when no finished index is found. A failed lookup is returned as
// an error, so it is not mistaken for "not done".
kx::Result<bool> svcProgress::doneBefore(const kxctx::Context& ctx, qxapi::ResourceID id) const {
  auto index = c_.checkIndexDone(ctx, id);
  if (!index)
    return kx::Err(Status(StatusCode::INTERNAL,
                          fmt::format("failed to get progress status for 'index' operation: {}", index.error().Text())));
  if (*index) return true;
  auto upload = c_.checkUploadDone(ctx, id);
  if (!upload)
    return kx::Err(Status(StatusCode::INTERNAL, fmt::format("failed to get progress status for 'upload' operation: {}",
                                                            upload.error().Text())));
  return *upload;
}

kxerr::Error svcProgress::getStatus(const kxctx::Context& ctx, const cpb::ProgressAPI::GetStatus::Request& req,
                                    cpb::ProgressAPI::GetStatus::Response& resp) {
  if (kxerr::Error err = checkProgressID(req.resource_id())) return err;
  const qxapi::ResourceID id(req.resource_id());
  // Running operations are looked up before finished ones. In the other order, an operation that
  // ended between the two lookups could be found by neither.
  if (auto writer = running(id)) {
    auto report = progressReport(writer->Progress());
    if (!report) return report.error();
    *resp.mutable_report() = *report;
    return {};
  }
  auto done = doneBefore(ctx, id);
  if (!done) return done.error();
  if (!*done) return Status(StatusCode::NOT_FOUND, fmt::format("no progress info for resource {}", kxfmt::Quote(id.String())));
  *resp.mutable_report() = doneReport();
  return {};
}

grpc::ServerUnaryReactor* svcProgress::GetStatus(grpc::CallbackServerContext* ctx,
                                                 const cpb::ProgressAPI::GetStatus::Request* req,
                                                 cpb::ProgressAPI::GetStatus::Response* resp) {
  return answerUnary(ctx, getStatus(hostedCallContext(), *req, *resp));
}

// Returns the reactor at once and leaves the work to a background thread, as SendResp() blocks and
// must not hold up the gRPC callback thread.
grpc::ServerWriteReactor<RealtimeResp>* svcProgress::RealtimeStatus(
    grpc::CallbackServerContext*, const cpb::ProgressAPI::RealtimeStatus::Request* req) {
  auto* stream = new RealtimeStream();
  // The request is copied for the thread, while the controller is captured by pointer and must
  // outlive it.
  c_.RunInBackground([this, stream, req = *req] {
    pthread_setname_np(pthread_self(), "qx-progress");
    // Nothing follows an operation for a client once the controller goes.
    kxctx::StopRegistration abandon = c_.BackgroundContext().OnDone([stream] { stream->Abandon(); });
    // The steps sit in a lambda so that every early return reaches the single Finish() below.
    kxerr::Error err = [&]() -> kxerr::Error {
      if (kxerr::Error e = checkProgressID(req.resource_id())) return e;
      const qxapi::ResourceID id(req.resource_id());
      if (auto writer = running(id)) {
        // Both parts count: 2 seconds and 500,000,000 nanos make 2.5 s. The interval is checked
        // only for a running operation; a finished one gets its single report whatever the
        // interval.
        const auto interval = std::chrono::seconds(req.update_interval().seconds()) +
                              std::chrono::nanoseconds(req.update_interval().nanos());
        // The interval paces the reports: without one there is no pace.
        if (interval.count() <= 0)
          return Status(StatusCode::INVALID_ARGUMENT, "update_interval must be a positive duration");
        kxio::RealtimeProgress sub = writer->Subscribe();
        shared::RealTimeProgressResult res = shared::RealTimeProgress(sub, *stream, interval);
        // Undoes Subscribe() before the result is looked at, so that both returns below leave no
        // subscription behind.
        writer->StopRealtimeProgress(sub.Reports());
        // Aborted marks a failure of the operation itself. Other errors, such as CANCELLED from a
        // send, pass on with their own status.
        if (res.Aborted) return Status(StatusCode::ABORTED, std::string(res.Err.Text()));
        return res.Err;
      }
      auto done = doneBefore(stream->Context(), id);
      if (!done) return done.error();
      if (!*done)
        return Status(StatusCode::NOT_FOUND, fmt::format("no progress info for resource {}", kxfmt::Quote(id.String())));
      RealtimeResp msg;
      *msg.mutable_report() = doneReport();
      return stream->SendResp(msg);
    }();
    // The registration holds the bare stream pointer, so it is dropped before Finish(), after
    // which the stream may delete itself.
    abandon.Reset();
    // The last use of stream on this thread: OnDone() may run as soon as the call is finished.
    stream->Finish(answerStatus(err));
  });
  return stream;
}

// As with the LS service, the binding uses a bare pointer that the returned shared pointer keeps
// valid.
ctlsdk::GRPCService Controller::SvcProgress() {
  auto svc = std::make_shared<svcProgress>(*this);
  return {ctlgrpc::progressapi::pb::Progress::service_full_name(), svc,
          ctlgrpc::progressapi::WithProgressServer(svc.get())};
}

}  // namespace orvane::datactl::storagectl
