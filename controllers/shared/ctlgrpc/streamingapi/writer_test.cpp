// The Writer over a real server stream, hosted by a server of the system
// and by the framework itself: one answer per write or read, the callbacks'
// values in it, failures that send nothing and report no bytes, a send to a
// call the client cancelled, answers encoded as the generated code encodes
// them, and a copy that runs a few answers ahead of a client that does not
// read.
#include "controllers/shared/ctlgrpc/streamingapi/writer.h"

#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "util/kxlog/kxlog.h"
#include "util/kxnet/kxnet.h"
#include "util/kxtesting/wait.h"

namespace orvane::ctlgrpc::streamingapi {
namespace {

using namespace std::chrono_literals;

// What the server's copying thread saw of each write: the byte count or the
// error text.
using Outcomes = std::vector<std::string>;
using Scenario = std::function<void(ResponseStream& stream, Outcomes& out)>;

std::string Outcome(const kxio::IOResult& r) {
  return r.err ? "0 " + std::string(r.err.Text()) : std::to_string(r.n);
}

// StreamBinary runs the scenario named by the request's resource on a thread
// of its own, as a storage's copying loop does, then ends the call.
class ScenarioServer final : public UnimplementedStreamingServer {
 public:
  ~ScenarioServer() override {
    for (auto& t : threads_) t.join();
  }
  std::future<Outcomes> Expect(uint64_t id, Scenario s) {
    scenarios_[id] = std::move(s);
    return results_[id].get_future();
  }
  grpc::ServerWriteReactor<Response>* StreamBinary(
      grpc::CallbackServerContext*, const pb::StreamingAPI::StreamBinary* req) override {
    auto* stream = new ResponseStream();
    Scenario s = scenarios_.at(req->resource_id());
    auto* result = &results_.at(req->resource_id());
    threads_.emplace_back([stream, s, result] {
      Outcomes out;
      s(*stream, out);
      result->set_value(out);
      stream->End(grpc::Status::OK);
    });
    return stream;
  }

 private:
  // Filled before the calls that read them.
  std::map<uint64_t, Scenario> scenarios_;
  std::map<uint64_t, std::promise<Outcomes>> results_;
  std::vector<std::thread> threads_;  // joined before the maps go
};

// Who hosts the streams: a server of the system (its call pipeline), or the
// framework's own server.
enum class Hosting { kPipeline, kFramework };

class WriterTest : public ::testing::TestWithParam<Hosting> {
 protected:
  void SetUp() override {
    if (GetParam() == Hosting::kFramework) {
      grpc::ServerBuilder b;
      b.RegisterService(&impl_);
      framework_ = b.BuildAndStart();
      ASSERT_NE(framework_, nullptr);
      stub_ = pb::Streaming::NewStub(framework_->InProcessChannel({}));
      return;
    }
    srv_ = kxgrpc::NewServer(kxlog::Nop(), kxnet::NamedInProc("streaming.ctl"),
                             {{.GRPC = {WithStreamingServer(&impl_)}}});
    ASSERT_FALSE(srv_->Start());
    stub_ = pb::Streaming::NewStub(*srv_->Dialer()->Channel(nullptr, {}));
  }
  void TearDown() override {
    if (framework_) framework_->Shutdown(std::chrono::system_clock::now());
    if (srv_) srv_->Stop({});
  }

  // Every answer of the call, as "'data' size new_offset"; a long run of
  // one byte as "<count>*<byte>".
  std::vector<std::string> Call(uint64_t id, grpc::Status* st) {
    grpc::ClientContext ctx;
    pb::StreamingAPI::StreamBinary req;
    req.set_resource_id(id);
    auto reader = stub_->StreamBinary(&ctx, req);
    std::vector<std::string> got;
    Response r;
    while (reader->Read(&r)) {
      const std::string& d = r.data();
      const bool run = d.size() > 100 && d.find_first_not_of(d[0]) == std::string::npos;
      got.push_back((run ? std::to_string(d.size()) + "*" + d[0] : "'" + d + "'") + " " +
                    std::to_string(r.size()) + " " + std::to_string(r.new_offset()));
    }
    *st = reader->Finish();
    return got;
  }

  ScenarioServer impl_;
  std::shared_ptr<kxgrpc::Server> srv_;
  std::unique_ptr<grpc::Server> framework_;
  std::unique_ptr<pb::Streaming::Stub> stub_;
};

std::string HostingName(const ::testing::TestParamInfo<Hosting>& p) {
  return p.param == Hosting::kPipeline ? "Pipeline" : "Framework";
}
INSTANTIATE_TEST_SUITE_P(Hostings, WriterTest,
                         ::testing::Values(Hosting::kPipeline, Hosting::kFramework), HostingName);

TEST_P(WriterTest, EveryWriteIsOneAnswerWithTheCallbacksValuesAtThatMoment) {
  auto done = impl_.Expect(1, [](ResponseStream& stream, Outcomes& out) {
    Writer w = NewWriter(stream);
    // Never replaced: both report 0.
    out.push_back(Outcome(w.Write("ab")));
    out.push_back(Outcome(w.Write("")));
    uint64_t offset = 20;
    w.SetSizeFn([] { return kx::Result<uint64_t>(100); });
    w.SetOffsetFn([&] { return kx::Result<uint64_t>(offset++); });
    std::string buf = "hello";
    out.push_back(Outcome(w.Write(buf)));
    // The answer is handed over once Write returns: the buffer may be
    // reused.
    buf.replace(0, 5, "HELLO");
    out.push_back(Outcome(w.Write(buf)));
  });
  grpc::Status st;
  auto got = Call(1, &st);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(got,
            (std::vector<std::string>{"'ab' 0 0", "'' 0 0", "'hello' 100 20", "'HELLO' 100 21"}));
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(done.get(), (Outcomes{"2", "0", "5", "5"}));
}

TEST_P(WriterTest, AFailingCallbackSendsNothingAndReportsNoBytes) {
  auto done = impl_.Expect(2, [](ResponseStream& stream, Outcomes& out) {
    Writer w = NewWriter(stream);
    auto boom = [] {
      return kx::Result<uint64_t>(kx::Err(kxerr::New("stat: no such file or directory")));
    };
    w.SetSizeFn(boom);
    out.push_back(Outcome(w.Write("lost")));
    w.SetSizeFn([] { return kx::Result<uint64_t>(7); });
    w.SetOffsetFn(boom);
    out.push_back(Outcome(w.Write("lost too")));
    w.SetOffsetFn([] { return kx::Result<uint64_t>(3); });
    out.push_back(Outcome(w.Write("kept")));
  });
  grpc::Status st;
  auto got = Call(2, &st);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(got, (std::vector<std::string>{"'kept' 7 3"}));
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(
      done.get(),
      (Outcomes{"0 failed to get current stream size: stat: no such file or directory",
                "0 failed to get current stream offset: stat: no such file or directory", "4"}));
}

TEST_P(WriterTest, AWriteToACancelledCallFailsWithTheSendError) {
  auto done = impl_.Expect(3, [&](ResponseStream& stream, Outcomes& out) {
    Writer w = NewWriter(stream);
    out.push_back(Outcome(w.Write("first")));
    // The copying loop notices the client's cancel through the call's
    // context; a write after it fails.
    out.push_back(stream.Context().WaitFor(30s) ? "cancelled" : "still running");
    out.push_back(Outcome(w.Write("late")));
  });
  grpc::ClientContext ctx;
  pb::StreamingAPI::StreamBinary req;
  req.set_resource_id(3);
  auto reader = stub_->StreamBinary(&ctx, req);
  Response r;
  ASSERT_TRUE(reader->Read(&r));
  EXPECT_EQ(r.data(), "first");
  ctx.TryCancel();
  EXPECT_FALSE(reader->Read(&r));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(done.get(),
            (Outcomes{"5", "cancelled",
                      "0 failed to send chunk of data through stream to the remote client: "
                      "rpc error: code = Canceled desc = context canceled"}));
}

// A source that returns its pieces one a read (each cut to the room given),
// then its end.
class PieceReader final : public kxio::Reader {
 public:
  PieceReader(std::vector<std::string> pieces, kxerr::Error end)
      : pieces_(std::move(pieces)), end_(std::move(end)) {}
  kxio::IOResult Read(std::span<char> p) override {
    if (next_ == pieces_.size()) return {0, end_};
    std::string& piece = pieces_[next_];
    const size_t n = std::min(p.size(), piece.size());
    std::copy_n(piece.data(), n, p.data());
    piece.erase(0, n);
    if (piece.empty()) ++next_;
    read += n;
    return {static_cast<int64_t>(n), {}};
  }
  uint64_t read = 0;

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  kxerr::Error end_;
};

TEST_P(WriterTest, ACopyIntoTheWriterIsOneAnswerPerReadOfAtMostTheChunkSize) {
  const kxerr::Error boom = kxerr::New("read /data/x: input/output error");
  struct Case {
    std::string name;
    size_t chunk;
    std::vector<std::string> pieces;
    kxerr::Error end;
    std::vector<std::string> answers;  // as Call gives them
    std::string result;                // "n" or "n err"
  };
  const std::vector<Case> cases = {
      {"full reads cut at the chunk size",
       4,
       {"abcdefghij"},
       kxio::ErrEOF,
       {"'abcd' 0 4", "'efgh' 0 8", "'ij' 0 10"},
       "10"},
      {"a read of nothing sends nothing",
       4,
       {"ab", "", "cd"},
       kxio::ErrEOF,
       {"'ab' 0 2", "'cd' 0 4"},
       "4"},
      {"short reads into a large chunk",
       1 << 20,
       {"x", "yz", std::string(600'000, 'q')},
       kxio::ErrEOF,
       {"'x' 0 1", "'yz' 0 3", "600000*q 0 600003"},
       "600003"},
      {"the source's failure after its data",
       4,
       {"ab", "c"},
       boom,
       {"'ab' 0 2", "'c' 0 3"},
       "3 read /data/x: input/output error"},
  };
  uint64_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    auto done = impl_.Expect(id, [&c](ResponseStream& stream, Outcomes& out) {
      Writer w = NewWriter(stream);
      PieceReader r(c.pieces, c.end);
      w.SetOffsetFn([&r] { return kx::Result<uint64_t>(r.read); });
      w.SetChunkSize(c.chunk);
      kxio::CopyResult res = w.ReadFrom(r);
      out.push_back(res.err ? std::to_string(res.n) + " " + std::string(res.err.Text())
                            : std::to_string(res.n));
    });
    grpc::Status st;
    auto got = Call(id, &st);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(got, c.answers);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(done.get(), Outcomes{c.result});
  }
}

TEST(AnswerDataTest, EncodesAnAnswerAsTheGeneratedCodeDoes) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::string data;
    uint64_t size, offset;
  };
  const std::vector<Case> cases = {
      {"", 0, 0},
      {"", 7, 0},
      {"", 0, 9},
      {"a", 0, 0},
      {"hello", 100, 20},
      {std::string(127, 'x'), 127, 128},
      {std::string(128, 'y'), 16383, 16384},
      {std::string(70'000, 'z'), max, max - 1},
      {std::string("\0\n\xff", 3), 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.data.size()) + " bytes, size " + std::to_string(c.size) +
                 ", new_offset " + std::to_string(c.offset));
    Response want;
    want.set_data(c.data);
    want.set_size(c.size);
    want.set_new_offset(c.offset);
    grpc::ByteBuffer buf = AnswerData::CopyOf(c.data).Encode(c.size, c.offset);
    std::vector<grpc::Slice> slices;
    ASSERT_TRUE(buf.Dump(&slices).ok());
    std::string got;
    for (const auto& s : slices) got.append(reinterpret_cast<const char*>(s.begin()), s.size());
    EXPECT_EQ(got, want.SerializeAsString());
  }
}

// A pipeline-hosted stream only: the copy runs ahead of the call.
class PipelinedWriterTest : public WriterTest {};
INSTANTIATE_TEST_SUITE_P(Hostings, PipelinedWriterTest, ::testing::Values(Hosting::kPipeline),
                         HostingName);

TEST_P(PipelinedWriterTest, ACopyRunsAFewAnswersAheadOfAClientThatDoesNotRead) {
  struct Case {
    std::string name;
    bool by_client;  // else by the copy's own context
    // What the held-back write may fail with: after a client's cancel, the
    // failed writes of the call may be heard of before the cancel itself.
    std::vector<std::string> blocked;
  };
  const std::string sendFailed =
      "0 failed to send chunk of data through stream to the remote client: ";
  const std::vector<Case> cases = {
      {"released by the client's cancel",
       true,
       {sendFailed + "rpc error: code = Canceled desc = context canceled",
        sendFailed + "rpc error: code = Unavailable desc = transport is closing"}},
      {"released by a stop of the copy", false, {sendFailed + "stream stopped"}},
  };
  uint64_t id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    auto [copyCtx, stop] = kxctx::WithCancelCause(kxctx::Context::Background());
    std::atomic<int> handedOver = 0;
    auto done = impl_.Expect(id, [&, copyCtx = copyCtx](ResponseStream& stream, Outcomes& out) {
      Writer w = NewWriter(stream);
      w.SetContext(copyCtx);
      std::string piece(1000, 'p');
      for (int i = 0; i < 100; ++i) {
        kxio::IOResult r = w.Write(piece);
        if (r.err) {
          out.push_back(Outcome(r));
          return;
        }
        ++handedOver;
      }
      out.push_back("never held back");
    });
    grpc::ClientContext ctx;
    pb::StreamingAPI::StreamBinary req;
    req.set_resource_id(id);
    auto reader = stub_->StreamBinary(&ctx, req);
    ASSERT_TRUE(kxtesting::WaitUntil("the answers in flight to be handed over",
                                     [&] { return handedOver >= ResponseStream::kAnswersInFlight; }));
    ASSERT_EQ(handedOver, ResponseStream::kAnswersInFlight);
    if (c.by_client) {
      ctx.TryCancel();
    } else {
      stop(kxerr::New("stream stopped"));
    }
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    // Held there: nothing more was handed over while the client read
    // nothing; the write that waited is the one the release failed.
    EXPECT_EQ(handedOver, ResponseStream::kAnswersInFlight);
    const Outcomes got = done.get();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(std::find(c.blocked.begin(), c.blocked.end(), got[0]), c.blocked.end()) << got[0];
    ctx.TryCancel();
    Response r;
    while (reader->Read(&r)) {
    }
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
}

}  // namespace
}  // namespace orvane::ctlgrpc::streamingapi
