// A gzip stream writer: compresses what it is given into one gzip member on
// a destination writer, for the files that hold a compressed copy of a
// stream (database backups). One thread at a time.
#pragma once

#include <zlib.h>

#include <string_view>
#include <vector>

#include "util/kxio/kxio.h"

namespace orvane::kxarchive {

class GzipWriter : public kxio::Writer, public kxio::Closer {
 public:
  // level: zlib's 0..9, or Z_DEFAULT_COMPRESSION (6).
  explicit GzipWriter(kxio::Writer& dst, int level = Z_DEFAULT_COMPRESSION);
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Compresses p; the destination's failure is returned and sticks.
  kxio::IOResult Write(std::string_view p) override;
  // Writes what is left and the trailer. Does not close the destination.
  // A second call does nothing; a write after it fails.
  [[nodiscard]] kxerr::Error Close() override;

 private:
  kxerr::Error Drain(int flush);

  kxio::Writer& dst_;
  z_stream zs_{};
  std::vector<char> out_;
  kxerr::Error err_;  // the first failure; every later call returns it
  bool closed_ = false;
};

}  // namespace orvane::kxarchive
