/*
 * Drives the progress writer through its public calls and checks what subscribers are told. Where
 * one thread does everything, Drain empties the queue after the writes, so the expected reports
 * can be named by index. The last test reads on a second thread while the first one writes.
 */
#include "util/kxio/progress.h"

#include <gtest/gtest.h>

#include "util/kxio/kxio.h"

namespace orvane::kxio {
namespace {

using namespace std::chrono_literals;

std::vector<ProgressReport> Drain(ReportQueue& q) {
  std::vector<ProgressReport> out;
  while (auto r = q.TryReceive()) out.push_back(*r);
  return out;
}

TEST(ProgressTest, SlowSubscriberKeepsRoomForTheFinalReport) {
  auto p = NewNamedProgressWriter("upload", 100, 0);
  RealtimeProgress sub = p->Subscribe();
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(p->Write("x").err);
  EXPECT_EQ(sub.Reports()->Size(), 9u);  // the first report plus 8 writes
  p->Done(kxerr::Error());
  auto reports = Drain(*sub.Reports());
  ASSERT_EQ(reports.size(), 10u);
  EXPECT_EQ(reports[0].StageName, "upload");
  EXPECT_EQ(reports[0].BytesWritten, 0);
  // Index 8 is the eighth write. Writes 9 to 20 found only the last of the ten slots free and
  // queued nothing, but they were still counted, so the final report shows 20.
  EXPECT_EQ(reports[8].BytesWritten, 8);
  EXPECT_TRUE(reports[9].Done);
  EXPECT_EQ(reports[9].StageName, "");
  EXPECT_EQ(reports[9].BytesWritten, 20);
  EXPECT_TRUE(sub.Reports()->Closed());
  EXPECT_TRUE(sub.Done()->Raised());
}

TEST(ProgressTest, AfterDone) {
  auto p = NewProgressWriter(10, 0);
  const kxerr::Error boom = kxerr::New("boom");
  p->Done(boom);
  p->Done(kxerr::Error());  // ignored
  p->SetStage("late", 1, 1);
  EXPECT_EQ(p->Progress().Err, boom);
  IOResult w = p->Write("x");
  EXPECT_EQ(w.err.Text(), "attempt to update progress after ProgressWriter.Done(): writer is closed");
  EXPECT_TRUE(kxerr::Is(w.err, ErrClosedWriter));
  // Subscribing after the end yields the final report alone, in a queue already closed, so a late
  // observer does not wait for more.
  RealtimeProgress late = p->Subscribe();
  auto reports = Drain(*late.Reports());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].Done);
  EXPECT_TRUE(late.Reports()->Closed());
  late.Stop();  // already closed: nothing happens

  auto q = NewProgressWriter(0, 0);
  q->Done(ErrEOF);
  EXPECT_TRUE(q->Progress().Done);
  EXPECT_FALSE(q->Progress().Err);
}

TEST(ProgressTest, CountsClampAndStopClosesOnce) {
  auto p = NewProgressWriter(100, 40);
  // 40 - 100 is -60, which is stored as 0.
  p->UpdateBytesWritten(-100);
  EXPECT_EQ(p->Progress().BytesWritten, 0);
  p->SetBytesWritten(-5);
  EXPECT_EQ(p->Progress().BytesWritten, 0);
  RealtimeProgress sub = p->Subscribe();
  sub.Stop();
  sub.Stop();
  EXPECT_TRUE(sub.Reports()->Closed());
  p->Done(kxerr::Error());
  EXPECT_EQ(Drain(*sub.Reports()).size(), 1u);  // only the report made at subscription
}

TEST(ProgressTest, ReadSeekerTeesReadsAndSeeks) {
  auto p = NewProgressWriter(100, 0);
  auto rs = ProgressReadSeeker(std::make_shared<StringReader>(std::string(100, 'a')), p);
  char buf[10];
  EXPECT_EQ(rs->Read(buf).n, 10);
  EXPECT_EQ(p->Progress().BytesWritten, 10);
  // The reader stands at 10 after the read, so seeking to 50 adds 40 to the count; going back to 0
  // takes 50 off.
  ASSERT_EQ(*rs->Seek(50, Whence::kStart), 50);
  EXPECT_EQ(p->Progress().BytesWritten, 50);
  ASSERT_EQ(*rs->Seek(0, Whence::kStart), 0);
  EXPECT_EQ(p->Progress().BytesWritten, 0);
}

TEST(ProgressTest, ObserverOnAnotherThreadSeesTheEnd) {
  auto p = NewProgressWriter(3, 0);
  RealtimeProgress sub = p->Subscribe();
  std::vector<ProgressReport> seen;
  std::thread observer([&] {
    while (auto r = sub.Reports()->Receive(10s)) seen.push_back(*r);
  });
  for (int i = 0; i < 3; ++i) (void)p->Write("x");
  p->Done(kxerr::Error());
  // seen belongs to the observer until this join, which returns once the loop there finds the
  // queue closed and empty.
  observer.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.back().Done);
  EXPECT_EQ(seen.back().BytesWritten, 3);
}

}  // namespace
}  // namespace orvane::kxio
