/*
 * Sends real calls through a chain of client stub, routing server and backend, and checks what
 * arrives at either end. The fixture's front server registers no echo service of its own, so an
 * echo call succeeds only when a route put into the shared proxy leads to the in-process backend.
 * Tests add and remove routes while both servers run, because the table is read for each forwarded
 * call. The no-op proxy and the client pool are tested without servers.
 */
#include "util/kxgrpc/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include <grpcpp/generic/generic_stub.h>

#include "util/kxgrpc/testproto/test_support.h"

namespace orvane::kxgrpc {
namespace {

using ::testing::Contains;
using testproto::Logs;

constexpr std::string_view kEcho = "orvane.test.Echo";

class ProxyTest : public ::testing::Test {
 protected:
  // Start returns an error that tests true on failure, so ASSERT_FALSE here means success;
  // Deregister, Close and Del are checked the same way below.
  void SetUp() override {
    backend_ = NewServer(kxlog::Nop(), kxnet::NamedInProc("backend.ctl"));
    testproto::RegisterEcho(backend_->S());
    ASSERT_FALSE(backend_->Start());
    proxy_ = NewProxy("resourceType");
    front_ = NewRoutedServer(logs_.logger, kxnet::TCP("127.0.0.1:0"), proxy_);
    ASSERT_FALSE(front_->Start());
    stub_ = testproto::Client(front_->Dialer());
  }
  // The front goes first, so its forwarded calls end while the backend still exists.
  void TearDown() override {
    front_->Stop({});
    backend_->Stop({});
  }

  // Sends one empty message to a method name of any form, which the generated stub cannot do.
  // Waiting on the future is required: the context and both buffers live on this stack frame until
  // the callback has run.
  grpc::Status Generic(const std::string& method, const std::vector<std::pair<std::string, std::string>>& md = {}) {
    grpc::GenericStub generic(*front_->Dialer()->Channel(nullptr, {}));
    grpc::ClientContext ctx;
    for (const auto& [k, v] : md) ctx.AddMetadata(k, v);
    grpc::Slice empty("");
    grpc::ByteBuffer req(&empty, 1), resp;
    std::promise<grpc::Status> done;
    generic.UnaryCall(&ctx, method, grpc::StubOptions(), &req, &resp, [&](grpc::Status s) { done.set_value(s); });
    return done.get_future().get();
  }

  // Declared first and so destroyed last, after the servers and the proxy that log into it.
  Logs logs_;
  std::shared_ptr<Server> backend_, front_;
  ProxyPtr proxy_;
  std::unique_ptr<orvane::test::Echo::Stub> stub_;
};

TEST_F(ProxyTest, ForwardsUnaryAndStreamCallsByteForByteWithMetadata) {
  proxy_->Register(kEcho, "Pkg:v1", DialerEndpoint(backend_->Dialer()));
  // gRPC metadata keys are lower case, so the route key "resourceType" must match "resourcetype".
  // The repeated x-multi checks that both values survive forwarding.
  const std::vector<std::pair<std::string, std::string>> md = {
      {"resourcetype", "Pkg:v1"},
      {"authorization", "Bearer tok"},
      {"x-kxspan", "{\"path\":\"client/op\"}"},
      {"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"},
      {"x-multi", "a"},
      {"x-multi", "b"}};
  // The length is explicit because the literal starts with a zero byte: without it the string
  // would be empty.
  std::string payload("\x00\xff\x10 binary\x80", 11);

  grpc::ClientContext ctx;
  for (const auto& [k, v] : md) ctx.AddMetadata(k, v);
  orvane::test::EchoRequest req;
  req.set_text("unary");
  req.set_payload(payload);
  orvane::test::EchoReply reply;
  auto st = stub_->Unary(&ctx, req, &reply);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(reply.payload(), payload);
  for (const auto& [k, v] : md) EXPECT_THAT(reply.metadata(), Contains(k + "=" + v));

  grpc::ClientContext sctx;
  for (const auto& [k, v] : md) sctx.AddMetadata(k, v);
  auto stream = stub_->Bidi(&sctx);
  // Each reply is read before the next write, so a proxy that held messages back until the client
  // finished would hang here.
  for (int i = 0; i < 3; ++i) {
    req.set_text("msg" + std::to_string(i));
    ASSERT_TRUE(stream->Write(req));
    ASSERT_TRUE(stream->Read(&reply));
    EXPECT_EQ(reply.text(), req.text());
    EXPECT_EQ(reply.payload(), payload);
  }
  EXPECT_THAT(reply.metadata(), Contains("traceparent=" + md[3].second));
  stream->WritesDone();
  // A false Read after WritesDone marks the end of the stream; only then is the final status
  // taken.
  EXPECT_FALSE(stream->Read(&reply));
  EXPECT_TRUE(stream->Finish().ok());
  EXPECT_FALSE(logs_.capture->WithMessage("new request was routed").empty());

  // The backend's own failures come back unchanged.
  auto failed = testproto::CallUnary(*stub_, "fail", &reply, {{"resourcetype", "Pkg:v1"}});
  EXPECT_EQ(failed.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(failed.error_message(), "no such echo");
}

TEST_F(ProxyTest, RoutesFallBackToTheDefaultAndFailWithoutOne) {
  orvane::test::EchoReply reply;
  auto none = testproto::CallUnary(*stub_, "x", &reply, {{"resourcetype", "Pkg:v1"}});
  EXPECT_EQ(none.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(none.error_message(),
            "gRPC routing: resourceType=\"Pkg:v1\", method \"/orvane.test.Echo/Unary\": no route found");

  // Registered without slashes, addressed with them: one service.
  proxy_->Register(kEcho, "", DialerEndpoint(backend_->Dialer()));
  EXPECT_TRUE(proxy_->Get("/orvane.test.Echo/", "").has_value());
  // Get is exact and misses "Pkg:v1", yet the call below with that same ID succeeds through the
  // default route.
  EXPECT_FALSE(proxy_->Get(kEcho, "Pkg:v1").has_value());
  EXPECT_TRUE(testproto::CallUnary(*stub_, "x", &reply, {{"resourcetype", "Pkg:v1"}}).ok());
  EXPECT_TRUE(testproto::CallUnary(*stub_, "x", &reply).ok());

  ASSERT_FALSE(proxy_->Deregister("/orvane.test.Echo/", ""));
  EXPECT_EQ(testproto::CallUnary(*stub_, "x", &reply).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  // The service went with its last route above; removing an unknown route is still success.
  EXPECT_FALSE(proxy_->Deregister(kEcho, "never"));
}

TEST_F(ProxyTest, PooledConnectionIsReusedUntilItsAddressIsDeregistered) {
  // Counts runs of the dial option, one per connection made. Shared ownership lets the option
  // copies kept in the proxy outlive this test body.
  auto connects = std::make_shared<std::atomic<int>>(0);
  auto endpoint = [&] {
    return DialerEndpoint(backend_->Dialer(), {[connects](DialSettings&) { ++*connects; }});
  };
  orvane::test::EchoReply reply;
  auto call = [&](const std::string& route) {
    return testproto::CallUnary(*stub_, "x", &reply, {{"resourcetype", route}}).ok();
  };
  proxy_->Register(kEcho, "r1", endpoint());
  ASSERT_TRUE(call("r1"));
  ASSERT_TRUE(call("r1"));
  EXPECT_EQ(connects->load(), 1);
  proxy_->Register(kEcho, "r1", endpoint());  // replaced, same address
  proxy_->Register(kEcho, "r2", endpoint());
  ASSERT_TRUE(call("r2"));
  // Still 1: the pool is keyed by address, so neither the replaced r1 nor the new r2 dials again.
  EXPECT_EQ(connects->load(), 1);
  // Deregistering one route closes the connection both shared.
  ASSERT_FALSE(proxy_->Deregister(kEcho, "r1"));
  // r2 is still registered, so its next call dials anew and the count goes from 1 to 2.
  ASSERT_TRUE(call("r2"));
  EXPECT_EQ(connects->load(), 2);
}

TEST_F(ProxyTest, MalformedMethodNamesGetNoRoute) {
  proxy_->Register(kEcho, "", DialerEndpoint(backend_->Dialer()));
  // One name lacks a service part, the other the leading slash; even the registered default route
  // must not catch them.
  for (const std::string method : {"/nomethod", "orvane.test.Echo"}) {
    SCOPED_TRACE(method);
    auto st = Generic(method);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "gRPC routing: resourceType=\"\", method \"" + method + "\": no route found");
  }
}

TEST_F(ProxyTest, UnreachableEndpointIsInternal) {
  // Listening and closing at once leaves an address that refuses connections.
  auto gone = kxnet::NamedInProc("gone");
  auto dialer = gone->Dialer();
  (void)(*gone->Listener()->Listen())->Close();
  proxy_->Register(kEcho, "", DialerEndpoint(dialer));
  orvane::test::EchoReply reply;
  auto st = testproto::CallUnary(*stub_, "x", &reply);
  // A route was found but its dial failed, hence INTERNAL rather than the UNIMPLEMENTED of a
  // missing route.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "gRPC routing: resourceType=\"\", method \"/orvane.test.Echo/Unary\": dial inproc " +
                                    dialer->Addr()->addr + ": connect: connection refused");
}

TEST(NopProxyTest, EveryOperationIsHarmless) {
  auto nop = NopProxy();
  nop->Lock();
  nop->Unlock();
  nop->Register("svc", "", Endpoint{"x", {}});
  EXPECT_FALSE(nop->Get("svc", "").has_value());
  EXPECT_FALSE(nop->Deregister("svc", ""));
  EXPECT_FALSE(nop->Close());
  EXPECT_EQ(nop->WithLogger(kxlog::Nop()), nop);
  // Empty service names route nothing and do not stop the process.
  auto p = NewProxy("k");
  p->Register("", "", Endpoint{"x", {}});
  EXPECT_FALSE(p->Get("", "").has_value());
  EXPECT_FALSE(p->Deregister("", ""));
}

TEST(ClientPoolTest, ConnectsOncePerKeyAndJoinsCloseFailures) {
  ClientPool<std::string, int> pool;
  int connects = 0;
  // Builds a connect function that numbers clients in the order they are made; its disconnect
  // fails with the given number, or succeeds for 0.
  auto connect = [&](int fail_close) {
    return [&, fail_close](int* c, std::function<kxerr::Error()>* d) {
      *c = ++connects;
      *d = [fail_close] { return fail_close ? kxerr::Newf("close {} failed", fail_close) : kxerr::Error(); };
      return kxerr::Error();
    };
  };
  EXPECT_EQ(*pool.Get("a", connect(1)), 1);
  // Still 1, so connect did not run again; a second run would have given 2.
  EXPECT_EQ(*pool.Get("a", connect(1)), 1);
  EXPECT_EQ(*pool.Get("b", connect(2)), 2);
  auto failed = pool.Get("c", [](int*, std::function<kxerr::Error()>*) { return kxerr::New("refused"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "refused");
  auto err = pool.Close();
  // The pool is an unordered map, so either order of the two failures is right. The refused "c"
  // was never stored and adds no line.
  std::string text(err.Text());
  EXPECT_TRUE(text == "close 1 failed\nclose 2 failed" || text == "close 2 failed\nclose 1 failed") << text;
  // Close emptied the pool but left it usable: "a" connects again as client 3, since the refused
  // connect did not count.
  EXPECT_EQ(*pool.Get("a", connect(0)), 3);
  EXPECT_FALSE(pool.Del("a"));
  EXPECT_FALSE(pool.Del("missing"));
}

}  // namespace
}  // namespace orvane::kxgrpc
