// The gzip stream reader under ExtractTarGz: reads the header at once, then
// decompresses member after member. One thread at a time.
#pragma once

#include <zlib.h>

#include <vector>

#include "util/kxarchive/kxarchive.h"

namespace orvane::kxarchive {

inline const kxerr::Error ErrGzipHeader = kxerr::New("gzip: invalid header");
inline const kxerr::Error ErrGzipChecksum = kxerr::New("gzip: invalid checksum");

class GzipReader : public kxio::Reader {
 public:
  explicit GzipReader(kxio::Reader& src);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Init reads the first member's header: ErrGzipHeader for data that is not
  // gzip, kxio::ErrEOF for no data, kxio::ErrUnexpectedEOF for a cut header.
  [[nodiscard]] kxerr::Error Init();
  // Read decompresses into buf; kxio::ErrEOF after the last member.
  kxio::IOResult Read(std::span<char> buf) override;

 private:
  kxerr::Error Fill(bool& at_end);
  kxerr::Error ReadHeader();

  kxio::Reader& src_;
  kxerr::Error src_err_;  // the source's failure after the bytes it came with
  z_stream zs_{};
  gz_header header_{};
  std::vector<char> in_;
  bool inited_ = false;
  bool done_ = false;
  bool src_end_ = false;
};

}  // namespace orvane::kxarchive
