#include "controllers/datactl/shared/s3c/s3_test_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace orvane::datactl::s3c::testing {
namespace {

// The body and HTTP status of a curl request signed with the given secret.
std::string Curl(const S3TestServer& s3, const std::string& secret, const std::string& args) {
  std::string cmd = "curl -s -o - -w ' %{http_code}' --aws-sigv4 aws:amz:us-east-1:s3 --user " +
                    std::string(S3TestServer::kAccessKey) + ":" + secret +
                    " -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' " + args + " " + s3.Endpoint() +
                    "/fixture";
  return Shell(cmd);
}

// The fixture is what every storage test stands on: it must give a server
// that answers signed requests and refuses a wrong signature, so that tests
// of our signer prove something.
TEST(S3TestServerTest, ServesSignedRequestsAndRefusesAWrongSecret) {
  S3TestServer s3;
  ASSERT_EQ(s3.Start(), "");
  EXPECT_GT(s3.Port(), 0);
  EXPECT_EQ(Curl(s3, S3TestServer::kSecretKey, "-X PUT"), " 200");
  std::string wrong = Curl(s3, "wrong", "");
  EXPECT_NE(wrong.find("SignatureDoesNotMatch"), std::string::npos) << wrong;
  EXPECT_NE(wrong.find(" 403"), std::string::npos) << wrong;
}

TEST(S3TestServerTest, EachFixtureStartsEmptyAndStopsItsServer) {
  {
    S3TestServer s3;
    ASSERT_EQ(s3.Start(), "");
    ASSERT_EQ(Curl(s3, S3TestServer::kSecretKey, "-X PUT"), " 200");
  }
  S3TestServer s3;
  ASSERT_EQ(s3.Start(), "");
  // A bucket of the earlier fixture is gone: the data directory is fresh.
  std::string head = Curl(s3, S3TestServer::kSecretKey, "-I");
  EXPECT_NE(head.find("404"), std::string::npos) << head;
}

}  // namespace
}  // namespace orvane::datactl::s3c::testing
