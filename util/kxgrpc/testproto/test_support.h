// Shared set-up of the package's tests: servers with the echo service on
// in-process or TCP networks, and their clients.
#pragma once

#include <grpcpp/grpcpp.h>

#include "testproto/echo.grpc.pb.h"
#include "util/kxgrpc/server.h"
#include "util/kxgrpc/testproto/echo_service.h"
#include "util/kxlog/capture.h"

namespace orvane::kxgrpc::testproto {

// Captures log output for a test. The capture must stay declared before the logger: members are
// initialised in declaration order, and the logger's core is built from it.
struct Logs {
  std::shared_ptr<kxlog::Capture> capture = std::make_shared<kxlog::Capture>();
  kxlog::Logger logger{kxlog::NewCaptureCore(capture)};
  bool Has(std::string_view message) const { return !capture->WithMessage(message).empty(); }
};

// Makes a stub over the dialer's network. Null credentials mean a plaintext channel, and a channel
// that cannot be made fails an assertion here rather than at the first call.
inline std::unique_ptr<orvane::test::Echo::Stub> Client(const std::shared_ptr<kxnet::Dialer>& dialer,
                                                        std::shared_ptr<grpc::ChannelCredentials> creds = nullptr,
                                                        const grpc::ChannelArguments& args = {}) {
  auto ch = dialer->Channel(creds ? creds : grpc::InsecureChannelCredentials(), args);
  kxerr::Assert(ch.has_value(), "test client channel");
  return orvane::test::Echo::NewStub(*ch);
}

inline grpc::Status CallUnary(orvane::test::Echo::Stub& stub, const std::string& text, orvane::test::EchoReply* reply,
                              const std::vector<std::pair<std::string, std::string>>& md = {}) {
  grpc::ClientContext ctx;
  // The deadline is an absolute time. Without it, a server that does not answer would block the
  // test forever; with it the call ends with DEADLINE_EXCEEDED after ten seconds.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  // Metadata has to be added before the call starts. A key listed twice in md is sent with both
  // values.
  for (const auto& [k, v] : md) ctx.AddMetadata(k, v);
  orvane::test::EchoRequest req;
  req.set_text(text);
  return stub.Unary(&ctx, req, reply);
}

}  // namespace orvane::kxgrpc::testproto
