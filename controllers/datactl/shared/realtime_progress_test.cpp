// The real-time progress stream over a real progress writer: what each
// report becomes, when messages go out, and how the stream ends.
#include "controllers/datactl/shared/realtime_progress.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace orvane::datactl::shared {
namespace {

TEST(ProgressMessageTest, ShareOfTheTotalWithTheRuleForATotalOfZero) {
  struct Case {
    // Of the totals of 0, only a done report without bytes counts as complete: {0, 10, true} gives
    // 0. The third is compared exactly, which holds because the code divides the same two floats.
    int64_t total, written;
    bool done;
    float want;
  } cases[] = {
      {200, 50, false, 0.25f}, {200, 200, true, 1.0f}, {0, 0, true, 1.0f},
      {0, 0, false, 0.0f},     {0, 10, true, 0.0f},    {3, 1, false, 1.0f / 3.0f},
  };
  for (const auto& c : cases) {
    ProgressMessage m = ProgressMessageOf({"", c.total, c.written, c.done, {}});
    EXPECT_EQ(m.Progress, c.want) << c.total << "/" << c.written;
    EXPECT_EQ(m.bytes_processed, static_cast<uint64_t>(c.written));
    EXPECT_EQ(m.bytes_total, static_cast<uint64_t>(c.total));
    EXPECT_EQ(m.Done, c.done);
  }
}

// Keeps what is sent; a send fails once fail_after messages went.
class Sink final : public ProgressStream {
 public:
  Sink() { std::tie(ctx_, cancel_) = kxctx::WithCancel(kxctx::Context::Background()); }
  // Cancelling this context through Leave is how a test plays a departing client.
  const kxctx::Context& Context() const override { return ctx_; }
  kxerr::Error Send(const ProgressMessage& m) override {
    std::lock_guard lock(mu_);
    if (sent_.size() >= fail_after) return kxerr::New("client went away");
    sent_.push_back(m);
    return {};
  }
  std::vector<ProgressMessage> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void Leave() { cancel_(); }
  size_t fail_after = 1000;

 private:
  kxctx::Context ctx_;
  kxctx::CancelFunc cancel_;
  std::mutex mu_;
  std::vector<ProgressMessage> sent_;
};

// The writer announces 1000 bytes but gets only 500 before it is done, so the last message must
// show the real share, 0.5, and not a full bar merely because the operation ended.
TEST(RealTimeProgressTest, TicksUntilTheOperationEndsThenSendsTheFinalReport) {
  auto writer = kxio::NewProgressWriter(1000, 0);
  auto sub = writer->Subscribe();
  Sink s;
  std::jthread op([&] {
    for (int i = 0; i < 5; ++i) {
      // The operation's pace, not a wait: ticks fall between its writes.
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      (void)writer->Write(std::string(100, 'x'));
    }
    writer->Done({});
  });
  // Streams on the test's own thread while op writes; the call returns only after op has marked
  // the writer as done.
  RealTimeProgressResult r = RealTimeProgress(sub, s, std::chrono::milliseconds(50));
  op.join();
  EXPECT_FALSE(r.Err) << r.Err.String();
  auto sent = s.Sent();
  // The writes take at least 300 ms against a tick of 50 ms, so about five ticks are expected;
  // asking for three messages leaves room for a slow machine.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_TRUE(sent.back().Done);
  EXPECT_EQ(sent.back().bytes_processed, 500u);
  EXPECT_EQ(sent.back().Progress, 0.5f);
  // Ticks may repeat a report, so equal neighbours are allowed, but the count must never fall.
  for (size_t i = 1; i < sent.size(); ++i)
    EXPECT_LE(sent[i - 1].bytes_processed, sent[i].bytes_processed);
}

// Each block leaves one way for the stream to end. Only the failure of the operation itself may
// set Aborted; a failed send and a departed client give their error without it.
TEST(RealTimeProgressTest, AFailedOperationAFailedSendAndALeavingClientEndTheStream) {
  {
    auto writer = kxio::NewProgressWriter(10, 0);
    auto sub = writer->Subscribe();
    Sink s;
    // The operation has failed before streaming starts, so the error must be found in what the
    // subscription already holds. With a tick of 10 s nothing is sent before it, and the failure
    // adds no final message.
    writer->Done(kxerr::New("disk full"));
    RealTimeProgressResult r = RealTimeProgress(sub, s, std::chrono::seconds(10));
    EXPECT_TRUE(r.Aborted);
    EXPECT_EQ(r.Err.String(), "disk full");
    EXPECT_TRUE(s.Sent().empty());
  }
  {
    auto writer = kxio::NewProgressWriter(10, 0);
    auto sub = writer->Subscribe();
    Sink s;
    s.fail_after = 2;
    // The writer never writes or finishes here. The ticks repeat the initial report: two are kept,
    // and the third send fails and ends the stream.
    RealTimeProgressResult r = RealTimeProgress(sub, s, std::chrono::milliseconds(10));
    EXPECT_FALSE(r.Aborted);
    EXPECT_EQ(r.Err.String(), "client went away");
    EXPECT_EQ(s.Sent().size(), 2u);
  }
  {
    auto writer = kxio::NewProgressWriter(10, 0);
    auto sub = writer->Subscribe();
    Sink s;
    std::jthread leave([&] {
      // Not a wait: the client leaves while its stream is being sent.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      s.Leave();
    });
    // The first tick would come after 10 s, so it is the regular look at the context between ticks
    // that notices the client leaving after 100 ms.
    RealTimeProgressResult r = RealTimeProgress(sub, s, std::chrono::seconds(10));
    EXPECT_FALSE(r.Aborted);
    EXPECT_TRUE(kxerr::Is(r.Err, kxctx::Canceled)) << r.Err.String();
  }
}

}  // namespace
}  // namespace orvane::datactl::shared
