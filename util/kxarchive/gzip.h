// The gzip stream reader under ExtractTarGz: reads the header at once, then
// decompresses member after member. One thread at a time.
#pragma once

#include <zlib.h>

#include <vector>

#include "util/kxarchive/kxarchive.h"

namespace orvane::kxarchive {

inline const kxerr::Error ErrGzipHeader = kxerr::New("gzip: invalid header");
inline const kxerr::Error ErrGzipChecksum = kxerr::New("gzip: invalid checksum");

class GzipReader {
 public:
  explicit GzipReader(const ReadFunc& src);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Init reads the first member's header: ErrGzipHeader for data that is not
  // gzip, "EOF" for no data, "unexpected EOF" for a cut header.
  [[nodiscard]] kxerr::Error Init();
  // Read decompresses into buf; 0 at the end of the last member.
  kx::Result<size_t> Read(std::span<char> buf);

 private:
  kxerr::Error Fill(bool& at_end);
  kxerr::Error ReadHeader();

  const ReadFunc& src_;
  z_stream zs_{};
  gz_header header_{};
  std::vector<char> in_;
  bool inited_ = false;
  bool done_ = false;
  bool src_end_ = false;
};

}  // namespace orvane::kxarchive
