/*
 * Compresses text into a gzip file piece by piece and reads such a file back up to a byte limit.
 * Write and Finish both go through Deflate, so an error from the constructor comes back from
 * either. Finish must be the last call, as it gives up the file.
 */
#include "cmd/orvane/metrics/gzip_file.h"

#include <fcntl.h>
#include <zlib.h>

#include "util/kxarchive/gzip.h"

namespace orvane::server::metrics {

// open is true while a deflateEnd is still owed; Finish clears it, so the destructor does not end
// the same stream twice.
struct GzFileWriter::Stream {
  z_stream zs{};
  bool open = false;
};

GzFileWriter::GzFileWriter(kxfs::FilePtr file, int level)
    : file_(std::move(file)), zs_(std::make_unique<Stream>()) {
  // 16 + window bits: a gzip header with no name and no time.
  if (deflateInit2(&zs_->zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    init_err_ = kxerr::New("gzip: cannot initialise the compressor");
  } else {
    zs_->open = true;
  }
}

GzFileWriter::~GzFileWriter() {
  if (zs_->open) deflateEnd(&zs_->zs);
  if (file_) (void)file_->Close();  // only on a path that already failed
}

kxerr::Error GzFileWriter::Deflate(std::string_view p, int flush) {
  if (init_err_) return init_err_;
  char out[32768];
  zs_->zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.data()));
  zs_->zs.avail_in = static_cast<uInt>(p.size());
  // A full block may mean that more output waits, so deflate runs again; under Z_FINISH it runs
  // until Z_STREAM_END, even after a block that was not full.
  do {
    zs_->zs.next_out = reinterpret_cast<Bytef*>(out);
    zs_->zs.avail_out = sizeof out;
    const int rc = deflate(&zs_->zs, flush);
    if (rc == Z_STREAM_ERROR) return kxerr::New("gzip: compressor failed");
    const size_t have = sizeof out - zs_->zs.avail_out;
    if (have > 0) {
      auto w = file_->Write(std::string_view(out, have));
      if (w.err) return w.err;
    }
    if (flush == Z_FINISH && rc == Z_STREAM_END) break;
  } while (zs_->zs.avail_out == 0 || (flush == Z_FINISH));
  return {};
}

kxio::IOResult GzFileWriter::Write(std::string_view p) {
  // A failure reports 0 bytes taken, though compressed output of p may already be in the file.
  if (kxerr::Error err = Deflate(p, Z_NO_FLUSH)) return {0, err};
  return {static_cast<int64_t>(p.size()), {}};
}

kxerr::Error GzFileWriter::Finish() {
  kxerr::Error zerr = Deflate({}, Z_FINISH);
  if (zs_->open) {
    deflateEnd(&zs_->zs);
    zs_->open = false;
  }
  kxerr::Error cerr = file_->Close();
  file_.reset();
  return kxerr::Join(zerr, cerr);
}

kxerr::Error readGzFile(kxafero::Fs& fs, const std::string& name, int64_t limit, std::string& out) {
  auto file = fs.OpenFile(name, O_RDONLY, 0);
  if (!file)
    return kxerr::Wrap(kxerr::Wrap(file.error(), "failed to open file"), "open gzipped file");
  kxarchive::GzipReader gz(**file);
  if (kxerr::Error err = gz.Init()) {
    (void)(*file)->Close();  // read-only: nothing to lose
    return kxerr::Wrap(kxerr::Wrap(err, "failed to init gzip reader"), "open gzipped file");
  }
  out.clear();
  kxerr::Error readErr;
  char buf[65536];
  while (static_cast<int64_t>(out.size()) < limit) {
    // With a limit of 100000 and 65536 bytes already in out, the next read asks for 34464.
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(sizeof buf, limit - static_cast<int64_t>(out.size())));
    auto r = gz.Read(std::span<char>(buf, want));
    // Taken before r.err is looked at, so bytes that come together with the end of the stream are
    // kept.
    out.append(buf, static_cast<size_t>(r.n));
    if (r.err) {
      if (!kxerr::Is(r.err, kxio::ErrEOF)) readErr = r.err;
      break;
    }
  }
  (void)(*file)->Close();  // read-only: nothing to lose
  if (readErr) return kxerr::Wrap(readErr, "read gzipped file");
  return {};
}

}  // namespace orvane::server::metrics
