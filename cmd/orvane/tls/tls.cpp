/*
 * Turns configured certificate files into gRPC server credentials, and can write a self-signed
 * pair first. GenerateSelfSigned must run before ConfigureServerTLS when both use the same paths,
 * since the latter reads the files from disk. ConfigureServerTLS returns a Material of checked PEM
 * texts, which NewGrpcTLSConfig combines with the client policy from the same record, so both
 * calls need the same ServerTLS. The file helpers return errors, and the two functions that take a
 * logger turn these into fatal records.
 */
#include "cmd/orvane/tls/tls.h"

#include <grpcpp/security/server_credentials.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/kxfs.h"

namespace orvane::server::tls {

namespace {

// Replaces the mode of the innermost directory even when it already existed, so certificates
// should have a directory of their own. Parents created on the way keep their default mode. A bare
// file name such as "server.cer" has no parent path and leaves the working directory untouched.
kxerr::Error MakeParentDir(const std::string& path) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return kxerr::Newf("mkdir {}: {}", dir.string(), ec.message());
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  if (ec) return kxerr::Newf("chmod {}: {}", dir.string(), ec.message());
  return {};
}

kxerr::Error ReadWhole(const std::string& path, std::string& out) {
  auto text = kxfs::ReadRegularFile(path);
  if (!text) {
    // A missing file and a denied one give the same message with the path; other errors pass
    // through unchanged.
    const kxerr::Error& err = text.error();
    if (kxerr::Is(err, kxfs::ErrNotExist) || kxerr::Is(err, kxfs::ErrPermission))
      return kxerr::Newf("open {}: no such file or permission denied", path);
    return err;
  }
  out = std::move(*text);
  return {};
}

// An auth type outside 1 to 4 asks for no client certificate. Types 1 and 2 accept a certificate
// without verifying it; 2 and 4 refuse a client that sends none.
grpc_ssl_client_certificate_request_type RequestType(const configuration::TLSClientAuthMode& mode) {
  switch (mode.AuthType()) {
    case 1: return GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_BUT_DONT_VERIFY;
    case 2: return GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_BUT_DONT_VERIFY;
    case 3: return GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_AND_VERIFY;
    case 4: return GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
    default: return GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE;
  }
}

}  // namespace

// On failure out may already hold one or both texts, so callers should use it only after success.
kxerr::Error LoadX509KeyPair(const configuration::TLSCertificate& c, KeyPair& out) {
  if (kxerr::Error err = ReadWhole(c.certFile, out.cert_pem)) return err;
  if (kxerr::Error err = ReadWhole(c.keyFile, out.key_pem)) return err;
  // The BIO reads the string's memory without copying it, so out.cert_pem must stay unchanged
  // while cb is in use.
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(out.cert_pem.data(), int(out.cert_pem.size())),
                                               BIO_free);
  // Only the first certificate in the text is parsed and matched with the key. The whole text
  // stays in out, so any chain certificates after it still reach gRPC.
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  if (!cert) return kxerr::New("failed to find any PEM data in certificate input");
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(out.key_pem.data(), int(out.key_pem.size())),
                                               BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  if (!key) return kxerr::New("failed to find any PEM data in key input");
  if (X509_check_private_key(cert.get(), key.get()) != 1) return kxerr::New("private key does not match public key");
  return {};
}

void GenerateSelfSigned(const kxlog::Logger& cliLogger, bool isSelfSigned, const std::string& certFile,
                        const std::string& keyFile, const std::string& orgName,
                        const std::vector<std::string>& domains, const std::vector<std::string>& ips) {
  if (!isSelfSigned) return;
  cliLogger.Info("Generating self-signed certificate", kxlog::String("Certificate path", certFile),
                 kxlog::String("Private key path", keyFile));
  // Both directories are prepared before generation, as the two paths may lie in different places.
  if (kxerr::Error err = MakeParentDir(certFile)) {
    cliLogger.Fatal("Failed to create parent directory for certificate file", kxlog::Err(err));
  }
  if (kxerr::Error err = MakeParentDir(keyFile)) {
    cliLogger.Fatal("Failed to create parent directory for certificate private key file", kxlog::Err(err));
  }
  kxtls::GenerateSelfSignedOpts opts;
  opts.OrgName = orgName;
  opts.Domains = domains;
  opts.IPs = ips;
  opts.CertPath = certFile;
  opts.KeyPath = keyFile;
  if (kxerr::Error err = kxtls::GenerateSelfSigned(opts)) {
    cliLogger.Fatal("Failed to generate self-signed certificate", kxlog::Err(err));
  }
  cliLogger.Info("Self-signed certificate was generated");
}

Material ConfigureServerTLS(const kxlog::Logger& logger, const ServerTLS& config) {
  logger.Debug("configuring TLS for GRPC server");
  Material m;
  if (!config.enabled.value_or(false)) return m;
  const auto& certs = config.tls.certificates;
  if (!certs || certs->empty()) {
    logger.Fatal("failed to configure TLS for GRPC server",
                 kxlog::Err(kxerr::New("TLS is enabled but no certificate is configured")));
  }
  // Dereferencing certs here relies on Fatal not returning, whether it ends the process or throws.
  // The index i starts at 0 and appears in the errors, so a bad second entry is reported as
  // "certificate 1".
  for (size_t i = 0; i < certs->size(); ++i) {
    const auto& c = (*certs)[i];
    if (c.format != configuration::kTLSFileFormatX509) {
      logger.Fatal("failed to configure TLS for GRPC server",
                   kxlog::Err(kxerr::Newf("certificate {}: certificate file format {} is not supported", i,
                                          kxfmt::Quote(c.format))));
    }
    KeyPair kp;
    if (kxerr::Error err = LoadX509KeyPair(c, kp)) {
      logger.Fatal("failed to configure TLS for GRPC server", kxlog::Err(kxerr::Wrapf(err, "certificate {}", i)));
    }
    m.certificates.push_back(std::move(kp));
  }
  // An absent or empty list leaves clientCAs unset, and NewGrpcTLSConfig then sets no root
  // certificates.
  const auto& cas = config.tls.allowedCACerts;
  if (cas && !cas->empty()) {
    kxtls::CertPool pool;
    if (kxerr::Error err = kxtls::ReadToPool(pool, *cas)) {
      logger.Fatal("failed to configure TLS for GRPC server: unable to load list of allowed client CAs",
                   kxlog::Err(err));
    }
    m.clientCAs = std::move(pool);
  }
  return m;
}

std::optional<kxgrpc::ServerOption> NewGrpcTLSConfig(const ServerTLS& config, const Material& material) {
  if (!config.enabled.value_or(false)) return std::nullopt;
  grpc::SslServerCredentialsOptions opts(RequestType(config.tls.clientAuthMode));
  // The key comes first in gRPC's pair and the certificate second, the reverse of KeyPair. Both
  // are strings, so swapping them would still compile.
  for (const auto& kp : material.certificates) opts.pem_key_cert_pairs.push_back({kp.key_pem, kp.cert_pem});
  if (material.clientCAs) opts.pem_root_certs = material.clientCAs->PEM();
  return kxgrpc::WithCredentials(grpc::SslServerCredentials(opts));
}

}  // namespace orvane::server::tls
