#include "util/kxfs/kxfs_testing.h"
#include "util/kxtls/kxtls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace orvane::kxtls {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kxtls_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

using kxfs::testing::ReadFile;

TEST(GenerateSelfSignedTest, WritesCertificateAndOwnerOnlyKey) {
  TempDir dir;
  GenerateSelfSignedOpts opts;
  opts.Domains = {"localhost", "orvane.test"};
  opts.IPs = {"127.0.0.1", "not-an-ip", "::1"};
  opts.CertPath = dir.File("cert.pem");
  opts.KeyPath = dir.File("key.pem");
  ASSERT_FALSE(GenerateSelfSigned(opts));

  std::string cert_pem = ReadFile(opts.CertPath);
  std::string key_pem = ReadFile(opts.KeyPath);
  EXPECT_EQ(cert_pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(key_pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  struct stat st {};
  ASSERT_EQ(stat(opts.KeyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  BIO* b = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_NE(cert, nullptr);
  char org[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_organizationName, org, sizeof org);
  EXPECT_STREQ(org, "Default Organization");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert)), 1);
  int days = 0, secs = 0;
  ASSERT_TRUE(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)));
  EXPECT_EQ(days, 365);
  EXPECT_EQ(X509_check_ca(cert), 0);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(sk_GENERAL_NAME_num(names), 4);  // two DNS names, two IPs; the bad entry left out
  GENERAL_NAMES_free(names);
  X509_free(cert);

  CertPool pool;
  std::vector<std::string> files = {opts.CertPath};
  ASSERT_FALSE(ReadToPool(pool, files));
  EXPECT_EQ(pool.Size(), 1u);
  EXPECT_EQ(pool.PEM(), cert_pem);
}

// A key file left from an earlier start with a wider mode is narrowed, not
// only written anew.
TEST(GenerateSelfSignedTest, ExistingKeyFileBecomesOwnerOnly) {
  TempDir dir;
  GenerateSelfSignedOpts opts;
  opts.CertPath = dir.File("cert.pem");
  opts.KeyPath = dir.File("key.pem");
  { std::ofstream(opts.KeyPath) << "old"; }
  ASSERT_EQ(chmod(opts.KeyPath.c_str(), 0644), 0);
  ASSERT_FALSE(GenerateSelfSigned(opts));
  struct stat st {};
  ASSERT_EQ(stat(opts.KeyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(opts.KeyPath).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
}

TEST(GenerateSelfSignedTest, StreamsAndMissingDestinations) {
  std::ostringstream cert, key;
  GenerateSelfSignedOpts opts;
  opts.CertDest = &cert;
  opts.KeyDest = &key;
  ASSERT_FALSE(GenerateSelfSigned(opts));
  EXPECT_NE(cert.str().find("CERTIFICATE"), std::string::npos);
  EXPECT_NE(key.str().find("RSA PRIVATE KEY"), std::string::npos);

  GenerateSelfSignedOpts no_key;
  no_key.CertDest = &cert;
  EXPECT_EQ(GenerateSelfSigned(no_key).Text(),
            "failed to save generated private key: path to key file is not specified");
  EXPECT_EQ(GenerateSelfSigned(GenerateSelfSignedOpts{}).Text(),
            "failed to save generated certificate: path to cert file is not specified");
}

TEST(ReadToPoolTest, AcceptsFilesWithoutCertificatesAndStopsAtUnreadable) {
  TempDir dir;
  std::ofstream(dir.File("notes.txt")) << "no certificates here\n";
  std::vector<std::string> files = {dir.File("notes.txt"), dir.File("missing.pem")};
  auto pool = NewPEMFilesPool(std::span(files).first(1));
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->Size(), 0u);
  auto failed = NewPEMFilesPool(files);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "item 1: failed to read certificate: open " + files[1] + ": no such file or directory");
}

}  // namespace
}  // namespace orvane::kxtls
