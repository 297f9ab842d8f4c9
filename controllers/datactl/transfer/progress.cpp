// The Progress service of a transfer controller's copies.
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "controllers/datactl/shared/realtime_progress.h"
#include "controllers/datactl/transfer/controller_impl.h"
#include "controllers/shared/ctlgrpc/progressapi/progress.h"
#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapi/tx.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::datactl::transfer {
namespace {

namespace pb = ctlgrpc::progressapi::pb;
using Report = pb::ProgressAPI::Report;

// Leaves the name unset, so a report from a running task differs from the one fillFinished makes,
// which carries a name.
void fill(Report* out, const shared::ProgressMessage& m) {
  out->set_progress(m.Progress);
  out->set_bytes_processed(m.bytes_processed);
  out->set_bytes_total(m.bytes_total);
  out->set_done(m.Done);
}

// Used when no task holds the copy and only its stored result remains. The byte counts are unknown
// by then, so progress is 1 and done is true while both counts are 0: a reader must not work out a
// ratio from them.
void fillFinished(Report* out) {
  out->set_progress(1);
  out->set_bytes_processed(0);
  out->set_bytes_total(0);
  out->set_done(true);
  out->set_name("Transfer");
}

std::string zeroID() { return fmt::format("resource ID '0x{:X}' can't be equal to zero", 0); }

std::string quotedID(uint64_t id) { return kxfmt::Quote(qxapi::ResourceID(id).String()); }

// One realtime call: the stream runs on a thread of its own, which waits for
// each write to complete before it sends the next.
class RealtimeCall final
    : public grpc::ServerWriteReactor<pb::ProgressAPI::RealtimeStatus::Response>,
      public shared::ProgressStream {
 public:
  using Run = std::function<grpc::Status(RealtimeCall&)>;
  // The thread may write or finish before gRPC has bound this reactor: such operations are held
  // until the binding, and OnDone can't come earlier. It has to start after ctx_ is set, because
  // run reads it through Context().
  explicit RealtimeCall(Run run) {
    std::tie(ctx_, cancel_) = kxctx::WithCancel(kxctx::Context::Background());
    thread_ = std::thread([this, run = std::move(run)] {
      grpc::Status st = run(*this);
      // The last use of the object on this thread. OnDone may delete it on another thread right
      // afterwards, so nothing below may touch a member.
      Finish(st);
    });
  }
  void Answer(const grpc::Status& st) { Finish(st); }

  const kxctx::Context& Context() const override { return ctx_; }
  // Blocks the stream thread until gRPC reports the write complete. A reactor may have one write
  // outstanding, and msg_ is reused for each report, so it must not change before OnWriteDone.
  kxerr::Error Send(const shared::ProgressMessage& m) override {
    fill(msg_.mutable_report(), m);
    std::unique_lock lock(mu_);
    // Set under mu_ before the write starts: a completion that comes at once has to wait for the
    // lock, which the wait below releases, so its false can't be overwritten by this true.
    writing_ = true;
    StartWrite(&msg_);
    cv_.wait(lock, [&] { return !writing_; });
    if (!write_ok_) return kxerr::New("failed to send progress report: the client went away");
    return {};
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    writing_ = false;
    write_ok_ = ok;
    cv_.notify_all();
  }
  // Only signals the stream. The call still ends through the stream thread's own Finish, and
  // OnDone follows that.
  void OnCancel() override { cancel_(); }
  // The last callback of the call, so the object frees itself here. The thread is detached first
  // because destroying a joinable std::thread terminates the process.
  void OnDone() override {
    cancel_();
    if (thread_.joinable()) thread_.detach();  // it ended with its Finish
    delete this;
  }

 private:
  kxctx::Context ctx_;
  kxctx::CancelFunc cancel_;
  pb::ProgressAPI::RealtimeStatus::Response msg_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool writing_ = false;  // guarded by mu_
  bool write_ok_ = true;  // guarded by mu_
  std::thread thread_;
};

// A call answered at once, without a stream thread.
class AnsweredCall final
    : public grpc::ServerWriteReactor<pb::ProgressAPI::RealtimeStatus::Response> {
 public:
  // Copies the report into msg_, so the caller's may be a local; the member then lives until
  // OnDone, as the pending write needs. A null report sends the status alone.
  AnsweredCall(const grpc::Status& st, const Report* final) {
    if (final) {
      *msg_.mutable_report() = *final;
      StartWriteAndFinish(&msg_, grpc::WriteOptions(), st);
    } else {
      Finish(st);
    }
  }
  void OnDone() override { delete this; }

 private:
  pb::ProgressAPI::RealtimeStatus::Response msg_;
};

// Both calls look in the same order: a task held by the controller gives live numbers, and without
// one the stored resource tells whether the copy is done.
class svcProgress final : public ctlgrpc::progressapi::UnimplementedProgressServer {
 public:
  explicit svcProgress(Controller& c) : c_(c) {}

  grpc::ServerUnaryReactor* GetStatus(grpc::CallbackServerContext* ctx, const pb::ProgressAPI::GetStatus::Request* req,
                                      pb::ProgressAPI::GetStatus::Response* resp) override {
    auto* r = ctx->DefaultReactor();
    r->Finish(getStatus(ctx, req, resp));
    return r;
  }

  grpc::ServerWriteReactor<pb::ProgressAPI::RealtimeStatus::Response>* RealtimeStatus(
      grpc::CallbackServerContext* ctx, const pb::ProgressAPI::RealtimeStatus::Request* req) override {
    if (req == nullptr || req->resource_id() == 0) {
      return new AnsweredCall(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                           fmt::format("wrong transfer ID: {}", zeroID())),
                              nullptr);
    }
    const uint64_t id = req->resource_id();
    // A ticker of no interval would spin.
    std::chrono::nanoseconds interval{0};
    if (req->has_update_interval()) {
      // For example, 1 second and 500000000 nanos give 1.5 s. An absent field leaves the interval
      // at zero, which is refused below.
      interval = std::chrono::seconds(req->update_interval().seconds()) +
                 std::chrono::nanoseconds(req->update_interval().nanos());
    }
    if (interval.count() <= 0) {
      return new AnsweredCall(
          grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "update interval must be positive"),
          nullptr);
    }
    if (auto task = c_.Task(qxapi::ResourceID(id))) {
      // The lambda holds the task, so its progress stays valid for the whole stream even if the
      // controller drops it meanwhile.
      return new RealtimeCall([task, interval](RealtimeCall& call) {
        kxio::RealtimeProgress sub = task->Progress->Subscribe();
        shared::RealTimeProgressResult res = shared::RealTimeProgress(sub, call, interval);
        sub.Stop();
        // Aborted is tested first because such a result carries its text in Err too, and would
        // otherwise be answered as CANCELLED.
        if (res.Aborted) return grpc::Status(grpc::StatusCode::ABORTED, res.Err.String());
        if (res.Err) return grpc::Status(grpc::StatusCode::CANCELLED, res.Err.String());
        return grpc::Status::OK;
      });
    }
    auto finished = done(ctx, id);
    if (!finished) {
      return new AnsweredCall(
          grpc::Status(grpc::StatusCode::INTERNAL,
                       fmt::format("failed to check for resource {} existence in Orvane Core",
                                   quotedID(id))),
          nullptr);
    }
    if (!*finished) {
      return new AnsweredCall(
          grpc::Status(grpc::StatusCode::NOT_FOUND,
                       fmt::format("no progress info for resource {}", quotedID(id))),
          nullptr);
    }
    Report report;
    fillFinished(&report);
    return new AnsweredCall(grpc::Status::OK, &report);
  }

 private:
  // Whether the copy is done, asked under the call's deadline when it has
  // one.
  kx::Result<bool> done(grpc::CallbackServerContext* ctx, uint64_t id) {
    // gRPC gives a call without a deadline one in the far future. Anything over a year ahead is
    // taken as none, which also keeps the subtraction below to small values: a deadline 10 s away
    // becomes a 10 s timeout.
    auto deadline = ctx->deadline();
    auto now = std::chrono::system_clock::now();
    if (deadline > now + std::chrono::hours(24 * 365)) {
      return c_.checkTransferDone(kxctx::Context::Background(), qxapi::ResourceID(id));
    }
    auto [c, cancel] = kxctx::WithTimeout(kxctx::Context::Background(),
                                          std::chrono::duration_cast<kxctx::Clock::duration>(deadline - now));
    auto r = c_.checkTransferDone(c, qxapi::ResourceID(id));
    cancel();
    return r;
  }

  grpc::Status getStatus(grpc::CallbackServerContext* ctx, const pb::ProgressAPI::GetStatus::Request* req,
                         pb::ProgressAPI::GetStatus::Response* resp) {
    if (req == nullptr || req->resource_id() == 0) {
      return {grpc::StatusCode::INVALID_ARGUMENT, fmt::format("wrong resource ID: {}", zeroID())};
    }
    const uint64_t id = req->resource_id();
    if (auto task = c_.Task(qxapi::ResourceID(id))) {
      kxio::ProgressReport r = task->Progress->Progress();
      // A failed copy is answered by the status alone, with no report filled in.
      if (r.Err) return {grpc::StatusCode::ABORTED, r.Err.String()};
      fill(resp->mutable_report(), shared::ProgressMessageOf(r));
      return grpc::Status::OK;
    }
    auto finished = done(ctx, id);
    if (!finished) {
      return {grpc::StatusCode::INTERNAL,
              fmt::format("failed to check for resource {} existence in Orvane Core", quotedID(id))};
    }
    if (!*finished) return {grpc::StatusCode::NOT_FOUND, fmt::format("no progress info for resource {}", quotedID(id))};
    fillFinished(resp->mutable_report());
    return grpc::Status::OK;
  }

  Controller& c_;
};

}  // namespace

// A copy counts as done once its incarnation field holds a value. A field that does not exist, or
// is still empty, is a plain false, which callers turn into NOT_FOUND; other failures stay errors.
kx::Result<bool> Controller::checkTransferDone(const kxctx::Context& ctx, qxapi::ResourceID id) {
  auto tx = qx_->NewTx(ctx, {.name = "Transfer.Progress.CheckIsDone"});
  if (!tx) return kx::Err(tx.error());
  auto v = (*tx)->GetFieldValue(id.FieldID("incarnation"));
  (*tx)->Discard();
  if (!v) {
    if (kxerr::Is(v.error(), qxapi::ErrFieldNotExists)) return false;
    return kx::Err(v.error());
  }
  return !v->IsEmpty();
}

struct ctlsdk::GRPC Controller::GRPC() {
  auto svc = std::make_shared<svcProgress>(*this);
  progress_service_ = svc;
  ctlsdk::GRPC g;
  // The registration gets a raw pointer, so the service must outlive it: the shared pointer is
  // held both in this entry and in progress_service_.
  g.Services.push_back({"Velmorin.Controller.Shared.Progress", svc,
                        ctlgrpc::progressapi::WithProgressServer(svc.get())});
  g.Features.push_back({"Velmorin.Controller.Shared.Progress", copy_type_, Type()});
  return g;
}

}  // namespace orvane::datactl::transfer
