/*
 * Computes MD5 or SHA-256 over data as it streams past, keeping the running state in an OpenSSL
 * digest context behind the writer interface, and fans one stream out to several writers.
 */
#include "controllers/datactl/storagectl/hashing.h"

#include <openssl/evp.h>

#include "controllers/datactl/shared/s3c/sigv4.h"

namespace orvane::datactl::storagectl {

kx::Result<std::unique_ptr<HashState>> initHashFunction(std::string_view algorithm) {
  const EVP_MD* md = nullptr;
  if (algorithm == "md5") {
    md = EVP_md5();
  } else if (algorithm == "sha256") {
    md = EVP_sha256();
  } else {
    return kx::Err(kxerr::Newf("unsupported hashing algorithm {:?}", algorithm));
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    // Freeing null is a no-op, so this branch serves a failed allocation too.
    EVP_MD_CTX_free(ctx);
    return kx::Err(kxerr::Newf("failed to start {} hash", algorithm));
  }
  // The constructor is private, which rules out make_unique; from here the HashState owns ctx.
  return std::unique_ptr<HashState>(new HashState(ctx));
}

HashState::~HashState() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

kxio::IOResult HashState::Write(std::string_view p) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), p.data(), p.size());
  return {static_cast<int64_t>(p.size()), {}};
}

std::string HashState::HexDigest() const {
  // A copy, so that the state can go on taking data.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, static_cast<EVP_MD_CTX*>(ctx_));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(copy, out, &n);
  EVP_MD_CTX_free(copy);
  // Only the first n bytes count: 16 for md5, 32 for sha256.
  return datactl::shared::s3c::HexOf(std::string_view(reinterpret_cast<const char*>(out), n));
}

kxio::IOResult TeeWriter::Write(std::string_view p) {
  for (kxio::Writer* w : writers_) {
    kxio::IOResult r = w->Write(p);
    if (r.err) return r;
    // If a writer takes 3 of 5 bytes without an error, earlier writers already hold all 5 and
    // later ones get none.
    if (r.n != static_cast<int64_t>(p.size())) return {r.n, kxio::ErrShortWrite};
  }
  return {static_cast<int64_t>(p.size()), {}};
}

}  // namespace orvane::datactl::storagectl
