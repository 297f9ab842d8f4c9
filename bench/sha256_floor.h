// The hash a user would run beside ours: OpenSSL's EVP SHA-256 over a file,
// read with plain read(2) calls of a given buffer size. It is the library the
// server links, so a pair against it shows what our reading and bookkeeping
// add, not which SHA-256 implementation is faster.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace orvane::bench {

// Returns false when the file cannot be read or hashed.
inline bool Sha256File(const std::string& path, size_t buffer_size,
                       unsigned char (&digest)[EVP_MAX_MD_SIZE]) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
  std::vector<char> buf(buffer_size);
  while (ok) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) break;
    ok = n > 0 && EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n)) == 1;
  }
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(md, digest, &len) == 1;
  EVP_MD_CTX_free(md);
  ::close(fd);
  return ok;
}

}  // namespace orvane::bench
