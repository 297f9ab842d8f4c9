// Gzip streams over the dump files: the writer of each reading and the
// reader of the packing. Internal to the metrics dumper.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/kxafero/fs.h"
#include "util/kxfs/kxfs.h"
#include "util/kxio/stream.h"

namespace orvane::server::metrics {

// Compresses into file; Finish ends the stream and closes the file.
class GzFileWriter final : public kxio::Writer {
 public:
  GzFileWriter(kxfs::FilePtr file, int level);
  ~GzFileWriter() override;
  GzFileWriter(const GzFileWriter&) = delete;
  GzFileWriter& operator=(const GzFileWriter&) = delete;

  // Why the compressor could not be set up; every write fails with it.
  const kxerr::Error& InitErr() const { return init_err_; }
  kxio::IOResult Write(std::string_view p) override;
  // The gzip trailer's and the file close's errors, joined.
  [[nodiscard]] kxerr::Error Finish();

 private:
  kxerr::Error Deflate(std::string_view p, int flush);

  struct Stream;
  kxfs::FilePtr file_;
  std::unique_ptr<Stream> zs_;
  kxerr::Error init_err_;
};

// Up to limit decompressed bytes of the gzip file name into out. Fails with
// "open gzipped file" around "failed to open file" or "failed to init gzip
// reader" (and the cause), or with "read gzipped file" around a read error.
[[nodiscard]] kxerr::Error readGzFile(kxafero::Fs& fs, const std::string& name, int64_t limit,
                                      std::string& out);

}  // namespace orvane::server::metrics
