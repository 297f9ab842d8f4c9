#include "util/kxgrpc/async_host.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <cstdlib>

#include <fmt/format.h>
#include <grpcpp/alarm.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/async_stream.h>

#include "util/kxgrpc/server.h"
#include "util/kxgrpc/status.h"

namespace orvane::kxgrpc {

namespace detail {

int QuotaCPUs(const std::string& procCgroup, const std::string& root) {
  std::ifstream self(procCgroup);
  std::string line, path;
  while (std::getline(self, line)) {
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  }
  if (path.empty()) return 0;
  int best = 0;
  for (;;) {
    std::ifstream max(root + (path == "/" ? "" : path) + "/cpu.max");
    std::string quota;
    double period = 0;
    if (max >> quota >> period && quota != "max" && period > 0) {
      char* end = nullptr;
      const double q = std::strtod(quota.c_str(), &end);
      if (*end == '\0' && q > 0) {
        const int n = std::max(1, static_cast<int>(std::ceil(q / period)));
        best = best == 0 ? n : std::min(best, n);
      }
    }
    if (path.empty() || path == "/") break;
    const size_t slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return best;
}

}  // namespace detail

int UsableCPUs() {
  int n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  if (const int quota = detail::QuotaCPUs("/proc/self/cgroup", "/sys/fs/cgroup"); quota > 0)
    n = std::min(n, quota);
  return std::max(1, n);
}

// From the table of queues against CPUs in bench/README.md: one queue
// serialises every stream behind one thread and was the slowest everywhere;
// past 4 the extra threads cost CPU a transaction and gained nothing.
int DefaultCompletionQueues(int cpus) { return std::clamp(cpus - 1, 2, 4); }

int DefaultCompletionQueues() { return DefaultCompletionQueues(UsableCPUs()); }

namespace detail {

// The registered methods as raw asynchronous streams of one service.
class AsyncHost::Service final : public grpc::Service {
 public:
  explicit Service(const std::vector<Method>& methods) {
    for (const Method& m : methods) {
      AddMethod(new grpc::internal::RpcServiceMethod(
          m.name.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING, nullptr));
      MarkMethodRaw(m.index);
    }
  }
  void Request(int index, grpc::ServerContext* ctx,
               grpc::ServerAsyncReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>* rw,
               grpc::ServerCompletionQueue* cq, void* tag) {
    RequestAsyncBidiStreaming(index, ctx, rw, cq, cq, tag);
  }
};

namespace {

// One call, from the request that waits for it to its last completion. Its
// state is touched only from its queue's thread, but for the posts.
class AsyncCall final : public AsyncStream {
 public:
  AsyncCall(AsyncHost& host, AsyncHost::Queue& q, const AsyncHost::Method& m,
            AsyncHost::Service& svc)
      : host_(host), q_(q), m_(m) {
    for (int i = 0; i < kOps; ++i) tags_[i] = Tag{this, static_cast<Op>(i)};
    sctx_.AsyncNotifyWhenDone(&tags_[kDone]);
    svc.Request(m.index, &sctx_, &rw_, q.cq.get(), &tags_[kRequest]);
  }

  static void OnTag(void* tag, bool ok) {
    auto* t = static_cast<Tag*>(tag);
    t->call->react(t->op, ok);
  }

  const ServerCall& Call() const override { return call_; }

  void Read() override {
    in_.Clear();
    start([&] { rw_.Read(&in_, &tags_[kRead]); });
  }

  void Write(grpc::ByteBuffer msg) override {
    if (finish_requested_) return;
    out_ = std::move(msg);
    writing_ = true;
    start([&] { rw_.Write(out_, &tags_[kWrite]); });
  }

  void Finish(const grpc::Status& st) override {
    if (finish_requested_) return;
    finish_requested_ = true;
    status_ = st;
    if (!writing_) startFinish();
  }

  void Offload(std::function<void()> work, std::function<void()> then) override {
    ++offloads_;
    host_.Offload([this, work = std::move(work), then = std::move(then)]() mutable {
      work();
      post(std::move(then), true);
    });
  }

  void Post(std::function<void()> fn) override { post(std::move(fn), false); }

 private:
  enum Op { kRequest, kRead, kWrite, kFinish, kDone, kPost, kOps };
  struct Tag {
    AsyncCall* call;
    Op op;
  };
  struct Posted {
    std::function<void()> fn;
    bool offload;
  };

  // Starts an operation unless the queue is closing: then the server has
  // shut down, the call is cancelled and only its end is still to come.
  template <class F>
  void start(F&& op) {
    std::shared_lock l(q_.mu);
    if (q_.closing) return;
    op();
    ++pending_;
  }

  void startFinish() {
    finish_started_ = true;
    start([&] { rw_.Finish(status_, &tags_[kFinish]); });
  }

  void post(std::function<void()> fn, bool offload) {
    std::lock_guard l(post_mu_);
    if (dead_) return;
    if (alarm_set_) {
      posts_.push_back(Posted{std::move(fn), offload});
      return;
    }
    std::shared_lock ql(q_.mu);
    if (q_.closing) {
      // The pool stopped before the queues closed, so only the queue's own
      // thread gets here (a hand-off run inline): the call is ending.
      if (offload) --offloads_;
      return;
    }
    posts_.push_back(Posted{std::move(fn), offload});
    alarm_set_ = true;
    // A deadline of "now" goes through the framework's timer list, whose
    // check under the poll strategy waits on poll's millisecond timeout (some
    // 600 µs on average before a commit's answer could go out); a deadline
    // already past completes the alarm at once.
    alarm_.Set(q_.cq.get(), gpr_inf_past(GPR_CLOCK_MONOTONIC), &tags_[kPost]);
  }

  void react(Op op, bool ok) {
    if (op == kRead || op == kWrite || op == kFinish) --pending_;
    switch (op) {
      case kRequest:
        if (!ok) {  // the server is shutting down
          delete this;
          return;
        }
        host_.RequestNext(q_, m_);
        begin();
        break;
      case kRead:
        if (ok) {
          for (size_t i = 0; i < begun_; ++i) host_.Interceptors()[i]->Received(call_);
        }
        if (handler_) handler_->OnRead(*this, ok ? &in_ : nullptr);
        break;
      case kWrite:
        writing_ = false;
        if (ok) {
          for (size_t i = 0; i < begun_; ++i) host_.Interceptors()[i]->Sent(call_);
        }
        if (handler_) handler_->OnWriteDone(*this, ok);
        if (finish_requested_ && !finish_started_) startFinish();
        break;
      case kFinish:
        break;
      case kDone:
        done_ = true;
        cancel_();
        if (sctx_.IsCancelled() || !finish_requested_) {
          if (!finish_requested_)
            status_ = grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
          finish_requested_ = true;
          if (handler_) handler_->OnCancel(*this);
        }
        break;
      case kPost: {
        std::vector<Posted> run;
        {
          std::lock_guard l(post_mu_);
          alarm_set_ = false;
          run.swap(posts_);
        }
        for (Posted& p : run) {
          if (p.offload) --offloads_;
          p.fn();
        }
        break;
      }
      case kOps:
        break;
    }
    maybeEnd();
  }

  void begin() {
    admitted_ = true;
    call_.full_method = m_.name;
    call_.is_client_stream = call_.is_server_stream = true;
    call_.server_context = &sctx_;
    call_.start = std::chrono::steady_clock::now();
    auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
    cancel_ = std::move(cancel);
    call_.ctx = WithIncoming(ctx, sctx_);
    if (!host_.Pipeline()->Admit()) {
      admitted_ = false;
      Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is stopping"));
      return;
    }
    if (grpc::Status st = BeginCall(host_.Interceptors(), call_, &begun_); !st.ok()) {
      Finish(st);
      return;
    }
    handler_ = m_.factory(call_);
    if (!handler_) {
      Finish(
          grpc::Status(grpc::StatusCode::UNIMPLEMENTED, fmt::format("unknown method {}", m_.name)));
      return;
    }
    handler_->OnStart(*this);
  }

  // Frees the call once the framework is done with it and nothing of it is
  // in flight or waiting on the pool.
  void maybeEnd() {
    if (!done_ || pending_ > 0 || offloads_ > 0) return;
    {
      std::lock_guard l(post_mu_);
      if (alarm_set_ || !posts_.empty()) return;
      dead_ = true;
    }
    handler_.reset();
    for (size_t i = begun_; i > 0; --i) host_.Interceptors()[i - 1]->End(call_, status_);
    PipelineService* pipeline = admitted_ ? host_.Pipeline() : nullptr;
    delete this;
    if (pipeline) pipeline->CallDone();
  }

  AsyncHost& host_;
  AsyncHost::Queue& q_;
  const AsyncHost::Method& m_;
  Tag tags_[kOps];
  grpc::ServerContext sctx_;
  grpc::ServerAsyncReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer> rw_{&sctx_};
  ServerCall call_;
  kxctx::CancelFunc cancel_ = [] {};
  size_t begun_ = 0;
  bool admitted_ = false;
  std::unique_ptr<AsyncStreamHandler> handler_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  int pending_ = 0;   // reads, writes and the finish in flight
  int offloads_ = 0;  // hand-offs whose continuation has not run
  bool writing_ = false;
  bool finish_requested_ = false;
  bool finish_started_ = false;
  bool done_ = false;
  grpc::Status status_;

  std::mutex post_mu_;
  grpc::Alarm alarm_;
  std::vector<Posted> posts_;  // guarded by post_mu_
  bool alarm_set_ = false;     // guarded by post_mu_
  bool dead_ = false;          // guarded by post_mu_
};

}  // namespace

AsyncHost::AsyncHost(const Registry& registry, PipelineService* pipeline, int queues)
    : pipeline_(pipeline) {
  int i = 0;
  for (auto& [name, f] : registry.AsyncStreams()) methods_.push_back(Method{i++, name, f});
  if (methods_.empty()) return;
  service_ = std::make_unique<Service>(methods_);
  for (int k = 0; k < (queues > 0 ? queues : DefaultCompletionQueues()); ++k)
    queues_.push_back(std::make_unique<Queue>());
}

AsyncHost::~AsyncHost() { Stop(); }

void AsyncHost::Register(grpc::ServerBuilder& builder) {
  if (Empty()) return;
  builder.RegisterService(service_.get());
  for (auto& q : queues_) q->cq = builder.AddCompletionQueue();
}

void AsyncHost::RequestNext(Queue& q, const Method& m) {
  std::shared_lock l(q.mu);
  if (!q.closing) new AsyncCall(*this, q, m, *service_);
}

void AsyncHost::Start() {
  if (Empty()) return;
  started_ = true;
  for (auto& q : queues_) {
    for (const Method& m : methods_) RequestNext(*q, m);
    q->thread = std::thread([this, qp = q.get()] { drain(*qp); });
  }
  for (size_t i = 0; i < queues_.size(); ++i) pool_.emplace_back([this] { poolLoop(); });
}

void AsyncHost::drain(Queue& q) {
  void* tag;
  bool ok;
  while (q.cq->Next(&tag, &ok)) AsyncCall::OnTag(tag, ok);
}

void AsyncHost::Offload(std::function<void()> work) {
  {
    std::lock_guard l(pool_mu_);
    if (!pool_stopped_) {
      pool_work_.push_back(std::move(work));
      pool_cv_.notify_one();
      return;
    }
  }
  work();
}

void AsyncHost::poolLoop() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock l(pool_mu_);
      pool_cv_.wait(l, [&] { return pool_stopped_ || !pool_work_.empty(); });
      if (pool_work_.empty()) return;
      work = std::move(pool_work_.front());
      pool_work_.pop_front();
    }
    work();
  }
}

void AsyncHost::Stop() {
  if (!started_ || stopped_) {
    if (!started_) {
      // Built but never started: the queues still need their shutdown.
      for (auto& q : queues_) {
        if (!q->cq) continue;
        q->cq->Shutdown();
        void* tag;
        bool ok;
        while (q->cq->Next(&tag, &ok)) {
        }
        q->cq.reset();
      }
    }
    stopped_ = true;
    return;
  }
  stopped_ = true;
  // The hand-offs run to their end and post their answers while the queues
  // still take them; then nothing but the queues' own threads can post.
  {
    std::lock_guard l(pool_mu_);
    pool_stopped_ = true;
  }
  pool_cv_.notify_all();
  for (auto& t : pool_) t.join();
  pool_.clear();
  for (auto& q : queues_) {
    std::lock_guard l(q->mu);
    q->closing = true;
    q->cq->Shutdown();
  }
  for (auto& q : queues_) q->thread.join();
}

}  // namespace detail
}  // namespace orvane::kxgrpc
