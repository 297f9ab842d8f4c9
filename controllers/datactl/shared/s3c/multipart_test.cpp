#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

#include "controllers/datactl/shared/s3c/client.h"
#include "controllers/datactl/shared/s3c/s3_test_server.h"

namespace orvane::datactl::s3c {
namespace {

using testing::S3TestServer;
using testing::Shell;

Settings SettingsFor(const std::string& endpoint, const std::string& key_prefix = "") {
  Settings s;
  s.S3.Service.Endpoint = endpoint;
  s.S3.Service.BucketName = "bkt";
  s.S3.Service.Region = "us-east-1";
  s.S3.Service.Key = std::string("static:") + S3TestServer::kAccessKey;
  s.S3.Service.Secret = std::string("static:") + S3TestServer::kSecretKey;
  s.S3.KeyPrefix = key_prefix;
  s.S3.LoadDefaults();
  s.DefaultTimeout = std::chrono::seconds(10);
  return s;
}

TEST(MultipartTest, UploadInPartsOneOfThemPresignedAndSentByCurl) {
  S3TestServer s3;
  ASSERT_EQ(s3.Start(), "");
  auto c = Client::New("s3", SettingsFor(s3.Endpoint(), "t/"));
  ASSERT_TRUE(c) << c.error().String();
  Client& client = **c;
  ASSERT_FALSE(client.CreateBucket(nullptr, "bkt"));

  auto id = client.CreateMultipartUpload(nullptr, "big.bin");
  ASSERT_TRUE(id) << id.error().String();
  const std::string first(5 << 20, 'a');
  auto e1 = client.UploadPart(nullptr, "big.bin", *id, 1, first);
  ASSERT_TRUE(e1) << e1.error().String();

  kxfs::testing::TempDir dir;
  kxfs::testing::WriteFile(dir / "part2", "tail");
  auto pre = client.PresignUploadPart("big.bin", *id, 2, true);
  ASSERT_TRUE(pre) << pre.error().String();
  EXPECT_EQ(pre->method, "PUT");
  std::string headers = Shell("curl -s -g -D - -o /dev/null -X PUT --data-binary @" +
                              (dir / "part2") + " '" + pre->url + "'");
  ASSERT_NE(headers.find(" 200"), std::string::npos) << headers;
  auto etag_at = headers.find("ETag: ");
  if (etag_at == std::string::npos) etag_at = headers.find("etag: ");
  ASSERT_NE(etag_at, std::string::npos) << headers;
  std::string e2 = headers.substr(etag_at + 6, headers.find('\r', etag_at) - etag_at - 6);

  auto done = client.CompleteMultipartUpload(nullptr, "big.bin", *id, {{1, *e1, ""}, {2, e2, ""}});
  ASSERT_TRUE(done) << done.error().String();
  auto got = client.GetObject(nullptr, {.key = "big.bin", .range = "bytes=5242878-"});
  ASSERT_TRUE(got) << got.error().String();
  EXPECT_EQ(got->body, "aatail");
  // The object lies under the key prefix.
  auto plain = Client::New("s3", SettingsFor(s3.Endpoint()));
  ASSERT_TRUE(plain);
  auto exists = (*plain)->ObjectExists(nullptr, "t/big.bin");
  ASSERT_TRUE(exists) << exists.error().String();
  EXPECT_TRUE(*exists);
  auto missing = (*plain)->ObjectExists(nullptr, "big.bin");
  ASSERT_TRUE(missing) << missing.error().String();
  EXPECT_FALSE(*missing);
}

// What the S3-compatible server does not serve (listing uploads and parts,
// aborting) is answered by a stub of our own that counts its requests.
class StubS3 {
 public:
  StubS3() {
    server_.Get("/bkt/t/big", [this](const httplib::Request& req, httplib::Response& res) {
      ++list_parts_;
      int marker = req.has_param("part-number-marker")
                       ? std::stoi(req.get_param_value("part-number-marker"))
                       : 0;
      int max = std::stoi(req.get_param_value("max-parts"));
      int last = std::min(marker + max, 2500);
      std::string xml = "<ListPartsResult><Key>t/big</Key>";
      for (int n = marker + 1; n <= last; ++n) {
        xml += "<Part><PartNumber>" + std::to_string(n) +
               "</PartNumber><ETag>\"e</ETag><Size>5</Size></Part>";
      }
      xml += std::string("<IsTruncated>") + (last < 2500 ? "true" : "false") +
             "</IsTruncated><NextPartNumberMarker>" + std::to_string(last) +
             "</NextPartNumberMarker></ListPartsResult>";
      res.set_content(xml, "application/xml");
    });
    server_.Get("/bkt", [](const httplib::Request& req, httplib::Response& res) {
      std::string prefix = req.get_param_value("prefix");
      std::string xml = "<ListMultipartUploadsResult>";
      for (const char* key : {"t/a/bc", "t/a/b/x"}) {
        if (std::string_view(key).starts_with(prefix)) {
          xml += std::string("<Upload><Key>") + key + "</Key><UploadId>id-" + key +
                 "</UploadId></Upload>";
        }
      }
      res.set_content(xml + "<IsTruncated>false</IsTruncated></ListMultipartUploadsResult>",
                      "application/xml");
    });
    server_.Delete("/bkt/t/k", [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_param_value("uploadId") == "live") {
        res.status = 204;
        return;
      }
      res.status = 404;
      res.set_content("<Error><Code>NoSuchUpload</Code><Message>gone</Message></Error>",
                      "application/xml");
    });
    // The socket listens once bound: requests queue until the loop accepts.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
  }
  ~StubS3() { server_.stop(); }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int ListPartsRequests() const { return list_parts_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::atomic<int> list_parts_{0};
  std::jthread thread_;
};

TEST(MultipartTest, ListingsAndAbortAgainstTheStub) {
  StubS3 stub;
  auto c = Client::New("s3", SettingsFor(stub.Endpoint(), "t/"));
  ASSERT_TRUE(c) << c.error().String();
  Client& client = **c;

  ListPartsInput in{.key = "big", .upload_id = "u1"};
  auto [parts, err] = client.ListAllParts(nullptr, in);
  ASSERT_FALSE(err) << err.String();
  EXPECT_EQ(stub.ListPartsRequests(), 3);
  ASSERT_EQ(parts.size(), 2500u);
  for (size_t i = 0; i < parts.size(); ++i)
    ASSERT_EQ(parts[i].part_number, static_cast<int>(i + 1));
  EXPECT_EQ(in.max_parts, 1000);
  EXPECT_EQ(in.part_number_marker, 2000);
  EXPECT_EQ(in.key, "big");

  struct Case {
    const char* name;
    std::string key, id;
    bool exists;
  };
  const Case cases[] = {
      {"a longer key is no match", "a/b", "", false},
      {"exact key", "a/bc", "", true},
      {"exact key and id", "a/bc", "id-t/a/bc", true},
      {"another id", "a/bc", "other", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto got = client.MultipartUploadExists(nullptr, k.key, k.id);
    ASSERT_TRUE(got) << got.error().String();
    EXPECT_EQ(got->has_value(), k.exists);
    if (k.exists) {
      EXPECT_EQ((*got)->key, k.key) << "the key prefix is taken off";
    }
  }

  EXPECT_FALSE(client.AbortMultipartUpload(nullptr, "k", "live"));
  kxerr::Error gone = client.AbortMultipartUpload(nullptr, "k", "gone");
  EXPECT_TRUE(kxs3::IsNotFound(gone)) << gone.String();
  EXPECT_NE(gone.Text().find("api error NoSuchUpload: gone"), std::string_view::npos)
      << gone.String();
}

}  // namespace
}  // namespace orvane::datactl::s3c
