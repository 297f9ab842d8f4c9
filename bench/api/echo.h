// The floors of the stream benchmarks: bare framework servers that echo
// every message's bytes back as they come, one write at a time, on the
// callback API and in the completion-queue form that our API server takes.
// And the client that the transaction benchmarks drive their streams with.
// Every benchmark process runs under the poll strategy the programs use.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "qxapi/qxapiproto/platform.h"
#include "util/kxgrpc/poll.h"
#include "util/kxgrpc/server.h"

namespace orvane::bench {

// Set while the benchmark binary is initialised, before any channel or server.
inline const bool kPollStrategySet = !orvane::kxgrpc::UsePollStrategy();

// The completion queues the servers of a run take: BENCH_QUEUES from the
// environment, for the table of queues against CPUs; 0 (the default of the
// server) when unset.
inline int BenchQueues() {
  const char* v = std::getenv("BENCH_QUEUES");
  return v ? std::atoi(v) : 0;
}

class EchoReactor final : public grpc::ServerGenericBidiReactor {
 public:
  EchoReactor() { StartRead(&buf_); }
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    StartWrite(&buf_);
  }
  void OnWriteDone(bool ok) override {
    if (ok) StartRead(&buf_);
  }
  void OnDone() override { delete this; }

 private:
  grpc::ByteBuffer buf_;
};

class EchoService final : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new EchoReactor();
  }
};

// A bare echo in the form of our API server's stream: K completion queues,
// each drained by one thread, every stream's completions handled inline.
// Each message read is answered with its own bytes; or, with answers, the
// n-th message of a stream with the n-th answer (the last one for every
// message past them), so that a client that checks what it gets back can
// be served without decoding a message.
class AsyncEchoServer {
 public:
  AsyncEchoServer(grpc::ServerBuilder& builder, int queues = kxgrpc::DefaultCompletionQueues(),
                  std::vector<grpc::ByteBuffer> answers = {})
      : answers_(std::move(answers)) {
    builder.RegisterAsyncGenericService(&service_);
    for (int i = 0; i < queues; ++i) cqs_.push_back(builder.AddCompletionQueue());
  }
  // After the server was built and started.
  void Start() {
    for (auto& cq : cqs_) {
      new Call(&service_, cq.get(), &answers_);
      threads_.emplace_back([cq = cq.get()] {
        void* tag;
        bool ok;
        while (cq->Next(&tag, &ok)) static_cast<Call*>(tag)->React(ok);
      });
    }
  }
  // After the server's Shutdown.
  void Stop() {
    for (auto& cq : cqs_) cq->Shutdown();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  class Call {
   public:
    Call(grpc::AsyncGenericService* svc, grpc::ServerCompletionQueue* cq,
         const std::vector<grpc::ByteBuffer>* answers)
        : svc_(svc), cq_(cq), answers_(answers), rw_(&ctx_) {
      svc_->RequestCall(&ctx_, &rw_, cq_, cq_, this);
    }
    void React(bool ok) {
      switch (state_) {
        case kRequest:
          if (!ok) {
            delete this;
            return;
          }
          new Call(svc_, cq_, answers_);
          read();
          return;
        case kRead:
          if (!ok) return finish();
          state_ = kWrite;
          if (answers_->empty()) {
            rw_.Write(buf_, this);
          } else {
            rw_.Write((*answers_)[std::min(read_++, answers_->size() - 1)], this);
          }
          return;
        case kWrite:
          if (!ok) return finish();
          read();
          return;
        case kFinish:
          delete this;
          return;
      }
    }

   private:
    void finish() {
      state_ = kFinish;
      rw_.Finish(grpc::Status::OK, this);
    }
    void read() {
      state_ = kRead;
      rw_.Read(&buf_, this);
    }
    enum State { kRequest, kRead, kWrite, kFinish };
    grpc::AsyncGenericService* svc_;
    grpc::ServerCompletionQueue* cq_;
    const std::vector<grpc::ByteBuffer>* answers_;
    grpc::GenericServerContext ctx_;
    grpc::GenericServerAsyncReaderWriter rw_;
    grpc::ByteBuffer buf_;
    size_t read_ = 0;  // messages of the stream answered so far
    State state_ = kRequest;
  };

  std::vector<grpc::ByteBuffer> answers_;
  grpc::AsyncGenericService service_;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> cqs_;
  std::vector<std::thread> threads_;
};

// Starts the server that builder holds on a free loopback port, and a stub
// over a channel to it.
inline std::unique_ptr<grpc::Server> StartOnLoopback(
    grpc::ServerBuilder& builder, std::unique_ptr<::Velmorin::QX::API::Platform::Stub>* stub) {
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  auto server = builder.BuildAndStart();
  *stub = qxapiproto::NewPlatformClient(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  return server;
}

// A client that pipelines a transaction as a real one does: each request
// goes out as soon as the previous write has left, while the answers are
// read as they come. One thread drives both through a completion queue of
// its own, so the client adds no hand-over between threads of its own.
class PipelinedTxClient {
 public:
  using ClientMessage = ::Velmorin::QX::API::TxAPI::ClientMessage;
  using ServerMessage = ::Velmorin::QX::API::TxAPI::ServerMessage;

  struct Result {
    size_t answers = 0;
    ServerMessage last;  // the last answer read
    grpc::Status status;
  };

  PipelinedTxClient() = default;
  ~PipelinedTxClient() {
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }
  PipelinedTxClient(const PipelinedTxClient&) = delete;
  PipelinedTxClient& operator=(const PipelinedTxClient&) = delete;

  // One stream: every request, then the end of writes; returns once the
  // call has finished and every operation has come back.
  Result Run(::Velmorin::QX::API::Platform::Stub& stub, const std::vector<ClientMessage>& reqs) {
    enum Tag : intptr_t { kStart = 1, kWrite, kWritesDone, kRead, kFinish };
    auto tag = [](Tag t) { return reinterpret_cast<void*>(t); };
    Result res;
    grpc::ClientContext ctx;
    ServerMessage in;
    auto stream = stub.AsyncTx(&ctx, &cq_, tag(kStart));
    int pending = 1;
    size_t next = 0;
    auto writeNext = [&] {
      if (next < reqs.size()) {
        stream->Write(reqs[next++], tag(kWrite));
      } else {
        stream->WritesDone(tag(kWritesDone));
      }
      ++pending;
    };
    auto finish = [&] {
      stream->Finish(&res.status, tag(kFinish));
      ++pending;
    };
    while (pending > 0) {
      void* t;
      bool ok;
      if (!cq_.Next(&t, &ok)) break;
      --pending;
      switch (static_cast<Tag>(reinterpret_cast<intptr_t>(t))) {
        case kStart:
          if (!ok) {
            finish();
            break;
          }
          writeNext();
          stream->Read(&in, tag(kRead));
          ++pending;
          break;
        case kWrite:
          if (ok) writeNext();  // a failed write: the call has ended
          break;
        case kWritesDone:
          break;
        case kRead:
          if (!ok) {
            finish();
            break;
          }
          ++res.answers;
          res.last.Swap(&in);
          stream->Read(&in, tag(kRead));
          ++pending;
          break;
        case kFinish:
          break;
      }
    }
    return res;
  }

 private:
  grpc::CompletionQueue cq_;
};

}  // namespace orvane::bench
