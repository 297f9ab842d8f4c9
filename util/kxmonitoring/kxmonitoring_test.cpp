/*
 * Checks name cleaning, the refusal of duplicate names, and the gRPC metrics from real calls
 * through to the text the HTTP handler serves. The tests share the process-wide registry and its
 * claimed names, so a new test needs metric, server and client names of its own.
 */
#include "util/kxmonitoring/kxmonitoring.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "util/kxhttp/message.h"

#include "util/kxgrpc/testproto/test_support.h"
#include "util/kxmonitoring/grpc_metrics.h"

namespace orvane::kxmonitoring {
namespace {

TEST(AppropriateNameTest, ReplacesSlashesAndDashes) {
  EXPECT_EQ(appropriateName("runner/local-1"), "runner_local_1");
  EXPECT_EQ(appropriateName("core"), "core");
}

// Gives the fault's text, or "no fault" when fn returns, so a missing fault shows up as a readable
// mismatch. Exceptions of other types pass through and fail the test.
template <class F>
std::string FaultText(F fn) {
  try {
    fn();
  } catch (const kxerr::Fault& f) {
    return f.what();
  }
  return "no fault";
}

TEST(MetricsTest, DuplicateRegistrationsStopTheProcess) {
  NewCounter({"orvane", "test", "dup_total", "A counter.", {}});
  EXPECT_EQ(FaultText([] { NewCounter({"orvane", "test", "dup_total", "Again.", {}}); }),
            "duplicate metrics collector registration attempted");
  NewGRPCServerMetrics("dup-server");
  // The two names differ only in a character that becomes "_", so both ask for "dup_server".
  EXPECT_EQ(FaultText([] { NewGRPCServerMetrics("dup/server"); }), "duplicate metrics collector registration attempted");

  auto vec = NewCounterVec({"orvane", "test", "vec_total", "Per kind.", {}}, {"kind"});
  vec->WithLabelValues({"a"}).Increment();
  vec->With({{"kind", "a"}}).Increment();
  // Both lookups reach the same series, kind="a", so the two increments add up to 2.
  EXPECT_EQ(vec->With({{"kind", "a"}}).Value(), 2);
  // The inner braces fill the Opts base and the outer list gives the bucket bounds; 0.5 lies
  // between 0.1 and 1.
  NewHistogram({{"orvane", "test", "latency_seconds", "Latency.", {}}, {0.1, 1}})->Observe(0.5);
}

std::string Promtool(const std::string& text, int* rc) {
  // mkstemp writes the chosen name over the X's, so this has to be a writable array.
  char path[] = "/tmp/metrics_text.XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(path) << text;
  std::string out;
  FILE* p = popen(("/usr/bin/promtool check metrics < " + std::string(path) + " 2>&1").c_str(), "r");
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  *rc = p ? pclose(p) : -1;
  std::remove(path);
  return out;
}

TEST(GRPCMetricsTest, CountsCallsByMethodAndCodeInValidText) {
  using kxgrpc::testproto::CallUnary;
  auto metrics = NewGRPCServerMetrics("core-test");
  auto srv = kxgrpc::NewServer(kxlog::Nop(), kxnet::NamedInProc("metrics"),
                               {kxgrpc::Options{{metrics.WithUnaryInterceptor(), metrics.WithStreamInterceptor()}}});
  kxgrpc::testproto::RegisterEcho(srv->S());
  ASSERT_FALSE(srv->Start());

  kxgrpc::testproto::Logs logs;
  auto client_metrics = NewGRPCClientMetrics(logs.logger, "api-client");
  // The second collector of the name is still usable; the repeat shows up as exactly one log
  // entry.
  auto again = NewGRPCClientMetrics(logs.logger, "api-client");
  auto dups = logs.capture->WithMessage("metrics are already registered");
  ASSERT_EQ(dups.size(), 1u);
  EXPECT_EQ(dups[0].Text("clientName"), "api-client");
  // Two clients make two unary calls each: the server counts 4, while the exposed client series
  // stays at 2, since the second client's counts go to the unexposed collector.
  for (const auto& m : {client_metrics, again}) {
    auto ch = kxgrpc::Dial("", {kxgrpc::WithDialer(srv->Dialer()), m.WithUnaryInterceptor(), m.WithStreamInterceptor()});
    ASSERT_TRUE(ch);
    auto stub = orvane::test::Echo::NewStub(*ch);
    orvane::test::EchoReply reply;
    ASSERT_TRUE(CallUnary(*stub, "a", &reply).ok());
    ASSERT_TRUE(CallUnary(*stub, "b", &reply).ok());
  }
  grpc::ClientContext ctx;
  // This client is dialled without the metrics options, so the stream is looked for in the
  // server's series alone.
  auto stream = kxgrpc::testproto::Client(srv->Dialer())->Bidi(&ctx);
  orvane::test::EchoRequest req;
  orvane::test::EchoReply reply;
  ASSERT_TRUE(stream->Write(req) && stream->Read(&reply));
  stream->WritesDone();
  // A failed read after WritesDone means the server has ended its side, so Finish can collect the
  // status.
  EXPECT_FALSE(stream->Read(&reply));
  ASSERT_TRUE(stream->Finish().ok());
  srv->Stop({});  // every call has ended, and been counted, once the server stopped

  kxhttp::Request hreq;
  kxhttp::Response hres;
  NewHTTPHandler()(hreq, hres);
  const std::string& text = hres.body;
  for (const std::string line : {
           "grpc_server_handled_total{grpc_code=\"OK\",grpc_method=\"Unary\",grpc_service=\"orvane.test.Echo\","
           "grpc_type=\"unary\",server_name=\"core_test\"} 4",
           "grpc_server_started_total{grpc_method=\"Bidi\",grpc_service=\"orvane.test.Echo\","
           "grpc_type=\"bidi_stream\",server_name=\"core_test\"} 1",
           "grpc_server_msg_received_total{grpc_method=\"Bidi\",grpc_service=\"orvane.test.Echo\","
           "grpc_type=\"bidi_stream\",server_name=\"core_test\"} 1",
           "grpc_server_handling_seconds_bucket{grpc_method=\"Unary\",grpc_service=\"orvane.test.Echo\","
           "grpc_type=\"unary\",server_name=\"core_test\",le=\"3\"} 4",
           // Only the first client of the name is exposed.
           "grpc_client_handled_total{client_name=\"api_client\",grpc_code=\"OK\",grpc_method=\"Unary\","
           "grpc_service=\"orvane.test.Echo\",grpc_type=\"unary\"} 2",
       }) {
    // Labels are expected in alphabetical order with "le" last. The added newline pins the whole
    // value, so 4 can't match the start of 40.
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\nin:\n" << text;
  }
  int rc = 0;
  std::string out = Promtool(text, &rc);
  EXPECT_EQ(rc, 0) << out;
}

}  // namespace
}  // namespace orvane::kxmonitoring
