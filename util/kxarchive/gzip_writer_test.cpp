/*
 * Checks GzipWriter by a round trip and with a failing destination. What is written lands in an
 * in-memory sink, and GzipReader then unpacks the sink's bytes for comparison with the input. The
 * sink can be told to fail, which shows whether the first error comes back from later calls too.
 */
#include "util/kxarchive/gzip_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "util/kxarchive/gzip.h"

namespace orvane::kxarchive {
namespace {

struct StringSink : kxio::Writer {
  std::string data;
  kxerr::Error fail;  // returned by every write once set
  int writes = 0;
  kxio::IOResult Write(std::string_view p) override {
    ++writes;
    if (fail) return {0, fail};
    data.append(p);
    return {static_cast<int64_t>(p.size()), {}};
  }
};

// Errors come back as text in angle brackets, so a failed read shows up in the caller's comparison
// instead of passing as short data.
std::string Gunzip(const std::string& gz) {
  kxio::StringReader src(gz);
  GzipReader r(src);
  if (r.Init()) return "<no header>";
  StringSink out;
  kxio::CopyResult c = kxio::Copy(out, r);
  return c.err ? "<" + std::string(c.err.Text()) + ">" : out.data;
}

TEST(GzipWriterTest, WhatIsWrittenReadsBack) {
  std::string big;
  for (int64_t i = 0; big.size() < 3 * 1024 * 1024; ++i) big += std::to_string(i * 7919 % 100003) + "\t";
  struct Case {
    std::string name;
    std::string data;
    size_t piece;  // bytes a write
  } cases[] = {{"nothing", "", 1}, {"one byte", "x", 1}, {"many small writes", big.substr(0, 100000), 7},
               {"pieces larger than the output buffer", big, 1 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringSink sink;
    GzipWriter w(sink);
    // Empty data makes no write at all, so that case checks that Close alone yields a readable
    // gzip member.
    for (size_t at = 0; at < c.data.size(); at += c.piece) {
      const std::string_view piece = std::string_view(c.data).substr(at, c.piece);
      kxio::IOResult r = w.Write(piece);
      ASSERT_FALSE(r.err);
      ASSERT_EQ(r.n, static_cast<int64_t>(piece.size()));
    }
    ASSERT_FALSE(w.Close());
    ASSERT_FALSE(w.Close()) << "a second close does nothing";
    EXPECT_EQ(Gunzip(sink.data), c.data);
    EXPECT_FALSE(w.Write("more").err.Text().empty()) << "a write after close fails";
  }
}

TEST(GzipWriterTest, TheDestinationsFailureSticks) {
  StringSink sink;
  GzipWriter w(sink, 0);  // stored blocks: every write reaches the sink soon
  // Set once the writer exists, so the failure is met inside Write.
  sink.fail = kxerr::New("disk full");
  std::string data(200 * 1024, 'a');
  kxio::IOResult r = w.Write(data);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "disk full");
  EXPECT_EQ(w.Write("b").err.Text(), "disk full");
  EXPECT_EQ(w.Close().Text(), "disk full");
}

}  // namespace
}  // namespace orvane::kxarchive
