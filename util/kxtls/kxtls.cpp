#include "util/kxtls/kxtls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "util/kxfs/kxfs.h"
#include "util/kxfs/atomic.h"
#include "util/kxos/kxos.h"

namespace orvane::kxtls {
namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

kxerr::Error SSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return kxerr::New("openssl failure");
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return kxerr::New(buf);
}

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

kxerr::Error AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return SSLError();
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok ? kxerr::Error() : SSLError();
}

bool ParsesAsIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Writes data to dest, or replaces path with a new file of exactly mode: a
// private key never lands in a file that others can read.
kxerr::Error Save(std::ostream* dest, const std::string& path, mode_t mode, const std::string& data) {
  if (dest) {
    dest->write(data.data(), static_cast<std::streamsize>(data.size()));
    dest->flush();
    if (!*dest) return kxerr::New("write failed");
    return {};
  }
  // A generated pair is kept across restarts: written whole and synced, so
  // that a machine that stops never leaves an empty or torn one behind.
  return kxfs::WriteFileAtomic(path, data, {.mode = mode});
}

}  // namespace

size_t CertPool::AppendCertsFromPEM(std::string_view pem) {
  Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  size_t added = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      Cert c(d2i_X509(nullptr, &p, len));
      if (c) {
        certs_.emplace_back(reinterpret_cast<char*>(data), static_cast<size_t>(len));
        ++added;
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return added;
}

std::string CertPool::PEM() const {
  Bio out(BIO_new(BIO_s_mem()));
  for (const auto& der : certs_) {
    PEM_write_bio(out.get(), "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                  static_cast<long>(der.size()));
  }
  return BioText(out.get());
}

kxerr::Error GenerateSelfSigned(const GenerateSelfSignedOpts& opts) {
  EvpKey key(EVP_RSA_gen(2048));
  if (!key) return kxerr::Wrap(SSLError(), "failed to generate private key");

  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
    return kxerr::Wrap(SSLError(), "failed to generate serial number");
  }
  Bignum serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));

  auto create = [&]() -> kx::Result<Cert> {
    Cert cert(X509_new());
    if (!cert || !X509_set_version(cert.get(), 2) || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
      return kx::Err(SSLError());
    }
    X509_NAME* name = X509_get_subject_name(cert.get());
    std::string org = opts.OrgName.empty() ? "Default Organization" : opts.OrgName;
    if (!X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(org.c_str()),
                                    -1, -1, 0) ||
        !X509_set_issuer_name(cert.get(), name)) {
      return kx::Err(SSLError());
    }
    auto validity = opts.Validity.count() == 0 ? std::chrono::nanoseconds(std::chrono::hours(24 * 365)) : opts.Validity;
    long secs = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(validity).count());
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) || !X509_gmtime_adj(X509_getm_notAfter(cert.get()), secs) ||
        !X509_set_pubkey(cert.get(), key.get())) {
      return kx::Err(SSLError());
    }
    if (auto err = AddExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment")) return kx::Err(err);
    if (auto err = AddExt(cert.get(), NID_ext_key_usage, "serverAuth")) return kx::Err(err);
    if (auto err = AddExt(cert.get(), NID_basic_constraints, "critical,CA:FALSE")) return kx::Err(err);
    std::string san;
    for (const auto& d : opts.Domains) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : opts.IPs) {
      if (ParsesAsIP(ip)) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    }
    if (!san.empty()) {
      if (auto err = AddExt(cert.get(), NID_subject_alt_name, san.c_str())) return kx::Err(err);
    }
    if (!X509_sign(cert.get(), key.get(), EVP_sha256())) return kx::Err(SSLError());
    return cert;
  };
  auto cert = create();
  if (!cert) return kxerr::Wrap(cert.error(), "failed to create certificate");

  Bio cert_pem(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cert_pem.get(), cert->get());
  if (!opts.CertDest && opts.CertPath.empty()) {
    return kxerr::New("failed to save generated certificate: path to cert file is not specified");
  }
  if (auto err = Save(opts.CertDest, opts.CertPath, 0644, BioText(cert_pem.get()))) {
    return kxerr::Wrap(err, "failed to save generated certificate");
  }

  Bio key_pem(BIO_new(BIO_s_mem()));
  // The traditional writer emits the PKCS #1 "RSA PRIVATE KEY" block.
  if (!PEM_write_bio_PrivateKey_traditional(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return kxerr::Wrap(SSLError(), "failed to save generated private key");
  }
  if (!opts.KeyDest && opts.KeyPath.empty()) {
    return kxerr::New("failed to save generated private key: path to key file is not specified");
  }
  if (auto err = Save(opts.KeyDest, opts.KeyPath, 0600, BioText(key_pem.get()))) {
    return kxerr::Wrap(err, "failed to save generated private key");
  }
  return {};
}

kxerr::Error ReadToPool(CertPool& pool, std::span<const std::string> files) {
  for (size_t i = 0; i < files.size(); ++i) {
    auto text = kxfs::ReadRegularFile(files[i]);
    if (!text) return kxerr::Wrapf(text.error(), "item {}: failed to read certificate", i);
    pool.AppendCertsFromPEM(*text);
  }
  return {};
}

kx::Result<CertPool> NewPEMFilesPool(std::span<const std::string> files) {
  CertPool pool;
  if (auto err = ReadToPool(pool, files)) return kx::Err(err);
  return pool;
}

}  // namespace orvane::kxtls
