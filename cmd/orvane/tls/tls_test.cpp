/*
 * Checks the TLS set-up end to end with real files, an echo server and a Python gRPC client, and
 * checks its failures through captured log records. The fixture supplies a temporary directory, a
 * valid record and the client. Tests that connect generate the certificate first, because the
 * server loads it and the client trusts the same file as its root. Fatal records become
 * exceptions, which lets one process go through several failing configurations.
 */
#include "cmd/orvane/tls/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "qxapi/qxapiproto/python_peer.h"
#include "util/kxgrpc/testproto/echo_service.h"
#include "util/kxlog/core.h"
#include "util/kxlog/encoder.h"
#include "util/kxnet/kxnet.h"

namespace orvane::server::tls {
namespace {

using ::testing::HasSubstr;

// Calls Echo.Unary over TLS trusting the given certificate, without a
// client certificate; prints the answer or the failure's code.
constexpr const char* kClient = R"PY(
import sys, grpc, echo_pb2, echo_pb2_grpc
creds = grpc.ssl_channel_credentials(root_certificates=open(sys.argv[2], 'rb').read())
stub = echo_pb2_grpc.EchoStub(grpc.secure_channel(sys.argv[1], creds))
try:
    print(stub.Unary(echo_pb2.EchoRequest(text='over tls'), timeout=10).text)
except grpc.RpcError as e:
    print('failed', e.code())
    sys.exit(3)
)PY";

struct Fatal {
  std::string message;
};

// A logger whose fatal records throw instead of ending the process, and
// whose records are kept.
struct Logs {
  // The logger's core and the test share this sink, so records remain readable after a fatal one
  // has thrown.
  std::shared_ptr<kxlog::BufferSink> sink = std::make_shared<kxlog::BufferSink>();
  kxlog::Logger logger;
  Logs() {
    kxlog::LoggerOptions o;
    // Throwing leaves the function under test at the failing step, so the code after a fatal
    // record does not run, just as when the process ends.
    o.on_fatal = [](std::string_view m) { throw Fatal{std::string(m)}; };
    logger = kxlog::Logger(
        kxlog::NewCore(kxlog::NewJSONEncoder(kxlog::ServiceJSONConfig()), sink, kxlog::Level::kDebug), o);
  }
};

class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test binaries running at the same time apart. Tests within one process
    // reuse the path, so TearDown has to remove it for the next one to start empty.
    dir_ = std::filesystem::temp_directory_path() / ("orvane-tls-" + std::to_string(getpid()));
    cert_ = (dir_ / "tls" / "certificate.cer").string();
    key_ = (dir_ / "tls" / "certificate.key").string();
    ASSERT_NO_FATAL_FAILURE(peer_.Setup(true, {ORVANE_ECHO_PROTO_DIR}, {ORVANE_ECHO_PROTO_DIR "/echo.proto"}));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // An echo server on 127.0.0.1 with the record's TLS; the peer's output.
  std::pair<int, std::string> Call(const ServerTLS& config) {
    Logs logs;
    Material m = ConfigureServerTLS(logs.logger, config);
    auto opt = NewGrpcTLSConfig(config, m);
    EXPECT_TRUE(opt);
    // Port 0 lets the system pick a free port; the client gets the actual address from the dialer
    // once the server has started.
    auto srv = kxgrpc::NewServer(kxlog::Nop(), kxnet::TCP("127.0.0.1:0"), {kxgrpc::Options{{*opt}}});
    kxgrpc::testproto::RegisterEcho(srv->S());
    EXPECT_FALSE(srv->Start());
    // The self-signed certificate is its own root, so the client is given the server's certificate
    // file to trust. The pair returned holds the script's exit code and its output.
    auto out = peer_.Python(kClient, srv->Dialer()->Addr()->addr + " " + cert_);
    srv->Stop({});
    (void)srv->Wait(kxctx::Context::Background());
    return out;
  }

  // Only builds the record and reads no file, so a test may alter the paths or call it before the
  // files exist.
  ServerTLS Enabled(const std::string& mode) {
    ServerTLS c;
    c.enabled = true;
    c.tls.clientAuthMode.value = mode;
    c.tls.certificates = std::vector<configuration::TLSCertificate>{{"x509", cert_, key_}};
    return c;
  }

  std::filesystem::path dir_;
  std::string cert_, key_;
  qxapiproto::testing::PythonPeer peer_;
};

TEST_F(TLSTest, SelfSignedCertificateServesTLSForItsAddress) {
  // A key file left with a wider mode by someone else.
  std::filesystem::create_directories(dir_ / "tls");
  // The temporary stream closes at the end of this statement, so the old file is complete before
  // its mode is changed.
  std::ofstream(key_) << "old";
  chmod(key_.c_str(), 0644);
  Logs logs;
  GenerateSelfSigned(logs.logger, true, cert_, key_, "Orvane", {}, {"127.0.0.1", "not-an-ip"});
  struct stat st {};
  ASSERT_EQ(stat(key_.c_str(), &st), 0);
  // Generation has to narrow the existing 0644 file to 0600, not merely create new files with that
  // mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ / "tls").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_THAT(logs.sink->Text(), HasSubstr("Self-signed certificate was generated"));

  auto [rc, out] = Call(Enabled("NoAuth"));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "over tls\n");
}

// The client never sends a certificate, so the policies differ only in whether they insist on one:
// the two Request modes answer with exit code 0, and the two Require modes end in the script's
// exit code 3.
TEST_F(TLSTest, ClientCertificatePolicies) {
  Logs logs;
  GenerateSelfSigned(logs.logger, true, cert_, key_, "", {}, {"127.0.0.1"});
  struct Case {
    const char* mode;
    int rc;
  };
  for (const Case& tc : {Case{"RequestValidCert", 0}, Case{"RequireValidCert", 3}, Case{"RequestAnyCert", 0},
                         Case{"RequireAnyCert", 3}}) {
    SCOPED_TRACE(tc.mode);
    ServerTLS c = Enabled(tc.mode);
    // Any readable certificate serves as the allowed CA here, since no client certificate is ever
    // checked against it.
    c.tls.allowedCACerts = std::vector<std::string>{cert_};
    auto [rc, out] = Call(c);
    EXPECT_EQ(rc, tc.rc) << out;
  }
}

TEST_F(TLSTest, FailuresAreFatalRecords) {
  Logs gen;
  GenerateSelfSigned(gen.logger, true, cert_, key_, "", {}, {"127.0.0.1"});
  struct Case {
    const char* name;
    ServerTLS config;
    std::string message;
    std::string error;
  };
  ServerTLS pem = Enabled("NoAuth");
  // The first entry stays valid, so the failure must name index 1 and come after certificate 0 has
  // loaded.
  pem.tls.certificates->push_back({"pem", cert_, key_});
  ServerTLS none = Enabled("NoAuth");
  none.tls.certificates.reset();
  ServerTLS missing = Enabled("NoAuth");
  (*missing.tls.certificates)[0].keyFile = (dir_ / "nope.key").string();
  ServerTLS cas = Enabled("RequireValidCert");
  // The key pair in this record is good, so loading gets past the certificates and fails at the CA
  // list.
  cas.tls.allowedCACerts = std::vector<std::string>{(dir_ / "nope.pem").string()};
  // The expected errors are matched against JSON text, which is why the quotes around pem carry
  // backslashes.
  const std::vector<Case> cases = {
      {"a second entry of another format", pem, "failed to configure TLS for GRPC server",
       R"(certificate 1: certificate file format \"pem\" is not supported)"},
      {"TLS on without any certificate", none, "failed to configure TLS for GRPC server",
       "TLS is enabled but no certificate is configured"},
      {"an unreadable key", missing, "failed to configure TLS for GRPC server", "certificate 0: "},
      {"an unreadable CA file", cas, "failed to configure TLS for GRPC server: unable to load list of allowed client CAs",
       "item 0: failed to read certificate"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Logs logs;
    EXPECT_THROW(ConfigureServerTLS(logs.logger, tc.config), Fatal);
    const auto lines = logs.sink->Lines();
    ASSERT_FALSE(lines.empty());
    // A debug record is written before any check, so the fatal one is looked for in the last line.
    EXPECT_THAT(lines.back(), HasSubstr(R"("level":"fatal")"));
    EXPECT_THAT(lines.back(), HasSubstr("\"msg\":\"" + tc.message + "\""));
    EXPECT_THAT(lines.back(), HasSubstr(tc.error));
  }
}

// The certificate path does not exist, so any attempt to load it would throw Fatal and fail the
// test.
TEST_F(TLSTest, OffLoadsNothing) {
  ServerTLS c = Enabled("NoAuth");
  c.enabled = false;
  (*c.tls.certificates)[0].certFile = "/nonexistent.cer";
  Logs logs;
  Material m = ConfigureServerTLS(logs.logger, c);
  EXPECT_TRUE(m.certificates.empty());
  EXPECT_FALSE(m.clientCAs);
  EXPECT_FALSE(NewGrpcTLSConfig(c, m));
  // An unset flag must count as off, the same as an explicit false.
  c.enabled.reset();
  EXPECT_FALSE(NewGrpcTLSConfig(c, ConfigureServerTLS(logs.logger, c)));
}

}  // namespace
}  // namespace orvane::server::tls
