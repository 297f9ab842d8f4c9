/*
 * Tests the TLS records, their YAML conversions and the address check. The record tests work on a
 * real temporary directory because validation opens the files. The expected error texts are
 * compared whole, so their wording, order and key prefixes are all fixed here. In these tests a
 * kxerr::Error is true when it holds a problem, so EXPECT_FALSE on a validation means success.
 */
#include "configuration/tls.h"

#include "configuration/tls_codec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace orvane::configuration {
namespace {

// Gives each test a fresh directory with one readable file. That file serves as certificate, key
// and CA alike, since its content is never parsed.
class TLSRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/tls_config_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    cert_ = dir_ + "/cert.pem";
    std::ofstream(cert_) << "x";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, cert_;
};

TEST_F(TLSRecordsTest, ValidateReportsEveryProblemWithKeyAndPosition) {
  TLSServer s;
  // The first entry lacks a format, which the defaults fill, and a key file, which they do not.
  // The second has a format already, so "pem" survives to be refused.
  s.certificates = std::vector<TLSCertificate>{{"", cert_, ""}, {"pem", cert_, cert_}};
  s.allowedCACerts = std::vector<std::string>{cert_, dir_ + "/ca.pem"};
  s.clientAuthMode.value = "Sometimes";
  s.LoadDefaults();
  EXPECT_EQ((*s.certificates)[0].format, "x509");
  EXPECT_EQ(s.clientAuthMode.value, "Sometimes");
  // The readable entry allowedCACerts[0] gives no line; only position 1 appears.
  EXPECT_EQ(s.Validate().Text(),
            "'certificates[0]': 'keyFile': wrong TLS key file path \"\": open : no such file or directory\n"
            "'certificates[1]': certificate file format \"pem\" is not supported\n"
            "'allowedCACerts[1]': wrong allowed CA certificate path \"" + dir_ +
                "/ca.pem\": open " + dir_ + "/ca.pem: no such file or directory\n"
            "'clientAuthMode': TLS ClientAuthMode \"Sometimes\" is not supported");

  TLSClient c;
  // The second entry is wholly empty, and validation skips it.
  c.certificates = std::vector<TLSCertificate>{{"x509", cert_, cert_}, {}};
  EXPECT_FALSE(c.Validate());
}

TEST_F(TLSRecordsTest, EmptyRecordsAndDefaults) {
  TLSServer empty;
  EXPECT_TRUE(empty.IsEmpty());
  // An empty record is valid and stays empty: the defaults add no mode to it.
  EXPECT_FALSE(empty.Validate());
  empty.LoadDefaults();
  EXPECT_EQ(empty.clientAuthMode.value, "");

  // One CA file is enough to make the record non-empty, so the mode becomes "NoAuth".
  TLSServer only_ca;
  only_ca.allowedCACerts = std::vector<std::string>{cert_};
  only_ca.LoadDefaults();
  EXPECT_EQ(only_ca.clientAuthMode.value, "NoAuth");
  EXPECT_FALSE(only_ca.Validate());

  EXPECT_TRUE(TLSClient{}.IsEmpty());
  EXPECT_FALSE((TLSClient{true, std::nullopt}.IsEmpty()));
}

TEST(TLSClientAuthModeTest, UnmarshalAnyCaseValidateExactOnly) {
  struct Case {
    std::string text;
    std::string stored;  // empty: unmarshal fails
    int auth_type;
  };
  for (const auto& c : std::vector<Case>{{"requirevalidcert", "RequireValidCert", 4},
                                         {"", "NoAuth", 0},
                                         {"REQUESTANYCERT", "RequestAnyCert", 1},
                                         {"RequireAnyCert", "RequireAnyCert", 2},
                                         {"requestValidCert", "RequestValidCert", 3},
                                         {"always", "", -1}}) {
    SCOPED_TRACE(c.text);
    TLSClientAuthMode m;
    auto err = m.UnmarshalText(c.text);
    if (c.stored.empty()) {
      EXPECT_EQ(err.Text(), "failed to unmarshal TLSClientAuthMode: TLS ClientAuthMode \"" + c.text +
                                "\" is not supported");
      // After a failed read there is no stored name to compare.
      continue;
    }
    ASSERT_FALSE(err);
    EXPECT_EQ(m.value, c.stored);
    EXPECT_EQ(m.AuthType(), c.auth_type);
    EXPECT_FALSE(m.Validate());
  }
  // Validation does not fold case as reading does, and it refuses the empty text that reading
  // turns into "NoAuth".
  EXPECT_EQ(TLSClientAuthMode{"noauth"}.Validate().Text(), "TLS ClientAuthMode \"noauth\" is not supported");
  EXPECT_TRUE(TLSClientAuthMode{""}.Validate());
  EXPECT_EQ(TLSClientAuthMode{"noauth"}.AuthType(), -1);
}

TEST(TLSCodecTest, ReadsKeysAnyModeCaseAndPresentEmptyLists) {
  auto s = YAML::Load("clientAuthMode: requirevalidcert\n"
                      "certificates:\n  - certFile: c.pem\n    keyFile: k.pem\n"
                      "allowedCACerts: []\n")
               .as<TLSServer>();
  EXPECT_EQ(s.clientAuthMode.value, "RequireValidCert");
  ASSERT_TRUE(s.certificates);
  EXPECT_EQ((*s.certificates)[0].certFile, "c.pem");
  ASSERT_TRUE(s.allowedCACerts);
  EXPECT_TRUE(s.allowedCACerts->empty());

  auto absent = YAML::Load("clientAuthMode: NoAuth").as<TLSServer>();
  EXPECT_FALSE(absent.certificates);
  // The mode is written first, and "clientAuthMode: RequireValidCert" is exactly 32 characters
  // long.
  EXPECT_EQ(YAML::Dump(YAML::Node(s)).substr(0, 32), "clientAuthMode: RequireValidCert");

  try {
    YAML::Load("clientAuthMode: sometimes").as<TLSServer>();
    ADD_FAILURE() << "expected a failure";
  } catch (const YAML::Exception& e) {
    // msg holds the bare text; what() would add the position in the document.
    EXPECT_EQ(e.msg, "failed to unmarshal TLSClientAuthMode: TLS ClientAuthMode \"sometimes\" is not supported");
  }
  auto c = YAML::Load("useTls: true").as<TLSClient>();
  EXPECT_TRUE(c.useTls);
  EXPECT_FALSE(c.certificates);
}

TEST(TLSServerTest, PatchTakesPresentListsAndNonEmptyMode) {
  TLSServer base;
  base.certificates = std::vector<TLSCertificate>{{"x509", "a", "b"}};
  base.allowedCACerts = std::vector<std::string>{"ca"};
  base.clientAuthMode.value = "RequireAnyCert";

  TLSServer clear;
  // Present but empty: the patch clears the certificates, while the absent CA list leaves the
  // base's list in place.
  clear.certificates = std::vector<TLSCertificate>{};
  auto p = base.Patch(clear);
  ASSERT_TRUE(p.certificates);
  EXPECT_TRUE(p.certificates->empty());
  EXPECT_EQ(p.allowedCACerts, base.allowedCACerts);
  EXPECT_EQ(p.clientAuthMode.value, "RequireAnyCert");

  TLSServer mode;
  // "NoAuth" is a non-empty text, so it overrides the base's mode.
  mode.clientAuthMode.value = "NoAuth";
  auto q = base.Patch(mode);
  EXPECT_EQ(q.certificates->size(), 1u);
  EXPECT_EQ(q.clientAuthMode.value, "NoAuth");
}

TEST(ValidateAddrTest, ResolvesHostAndPort) {
  EXPECT_FALSE(ValidateAddr("127.0.0.1:8080"));
  EXPECT_FALSE(ValidateAddr(":443"));
  EXPECT_TRUE(ValidateAddr("127.0.0.1"));
  // The .invalid domain is reserved and never resolves, so this fails with or without a network.
  EXPECT_TRUE(ValidateAddr("no-such-host.invalid:80"));
}

}  // namespace
}  // namespace orvane::configuration
