// The hash states that indexing and upload results compute over item data,
// as writers so that one copy pass feeds the hash, the archive copy and the
// progress together. One thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/kxerr/kxerr.h"
#include "util/kxio/stream.h"

namespace orvane::datactl::storagectl {

class HashState final : public kxio::Writer {
 public:
  ~HashState() override;
  HashState(const HashState&) = delete;
  HashState& operator=(const HashState&) = delete;

  kxio::IOResult Write(std::string_view p) override;
  // The digest of what was written, in lower-case hexadecimal.
  std::string HexDigest() const;

 private:
  friend kx::Result<std::unique_ptr<HashState>> initHashFunction(std::string_view algorithm);
  explicit HashState(void* ctx) : ctx_(ctx) {}
  void* ctx_;  // the library's digest context
};

// "md5" or "sha256"; any other name fails with "unsupported hashing
// algorithm %q".
kx::Result<std::unique_ptr<HashState>> initHashFunction(std::string_view algorithm);

// Writes every write into each writer in turn; the first failure ends the
// write with what the failing writer took.
class TeeWriter final : public kxio::Writer {
 public:
  explicit TeeWriter(std::vector<kxio::Writer*> writers) : writers_(std::move(writers)) {}
  kxio::IOResult Write(std::string_view p) override;

 private:
  std::vector<kxio::Writer*> writers_;
};

}  // namespace orvane::datactl::storagectl
