// The Writer over a real server stream: one answer per write, the callbacks'
// values in it, failures that send nothing and report no bytes, and a send to
// a call the client cancelled.
#include "controllers/shared/grpc/streamingapi/writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "util/kxlog/kxlog.h"
#include "util/kxnet/kxnet.h"

namespace orvane::streamingapi {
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

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = kxgrpc::NewServer(kxlog::Nop(), kxnet::NamedInProc("streaming.ctl"),
                             {{.GRPC = {WithStreamingServer(&impl_)}}});
    ASSERT_FALSE(srv_->Start());
    stub_ = pb::Streaming::NewStub(*srv_->Dialer()->Channel(nullptr, {}));
  }
  void TearDown() override { srv_->Stop({}); }

  // Every answer of the call, as "data size new_offset".
  std::vector<std::string> Call(uint64_t id, grpc::Status* st) {
    grpc::ClientContext ctx;
    pb::StreamingAPI::StreamBinary req;
    req.set_resource_id(id);
    auto reader = stub_->StreamBinary(&ctx, req);
    std::vector<std::string> got;
    Response r;
    while (reader->Read(&r))
      got.push_back("'" + r.data() + "' " + std::to_string(r.size()) + " " +
                    std::to_string(r.new_offset()));
    *st = reader->Finish();
    return got;
  }

  ScenarioServer impl_;
  std::shared_ptr<kxgrpc::Server> srv_;
  std::unique_ptr<pb::Streaming::Stub> stub_;
};

TEST_F(WriterTest, EveryWriteIsOneAnswerWithTheCallbacksValuesAtThatMoment) {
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
    // The answer is out once Write returns: the buffer may be reused.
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

TEST_F(WriterTest, AFailingCallbackSendsNothingAndReportsNoBytes) {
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

TEST_F(WriterTest, AWriteToACancelledCallFailsWithTheSendError) {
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

}  // namespace
}  // namespace orvane::streamingapi
