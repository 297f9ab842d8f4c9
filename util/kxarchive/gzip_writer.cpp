/*
 * Compresses what is written into one gzip stream and passes it on to dst_. Write and Close hand
 * input to zs_ and leave all output to Drain. The first failure stays in err_ and is returned by
 * later calls until the writer is closed. Close must be called to complete the stream, as the
 * destructor only frees zlib's state.
 */
#include "util/kxarchive/gzip_writer.h"

#include <algorithm>

namespace orvane::kxarchive {
namespace {

constexpr size_t kOutChunk = 64 * 1024;
// 16 above the window bits asks zlib for the gzip wrapper.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;

}  // namespace

GzipWriter::GzipWriter(kxio::Writer& dst, int level) : dst_(dst), out_(kOutChunk) {
  if (deflateInit2(&zs_, level, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    err_ = kxerr::New("gzip: cannot start the compressor");
  }
}

GzipWriter::~GzipWriter() { deflateEnd(&zs_); }

// A completely filled buffer means zlib may hold more, so 150 KiB of pending output leaves as 64,
// 64 and 22. With Z_FINISH the loop runs until Z_STREAM_END instead.
kxerr::Error GzipWriter::Drain(int flush) {
  do {
    zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
    zs_.avail_out = static_cast<uInt>(out_.size());
    const int rc = deflate(&zs_, flush);
    if (rc == Z_STREAM_ERROR) return kxerr::New("gzip: compressor failed");
    const size_t have = out_.size() - zs_.avail_out;
    if (have > 0) {
      kxio::IOResult w = kxio::WriteTo(dst_, std::string_view(out_.data(), have));
      if (w.err) return w.err;
    }
    if (flush == Z_FINISH && rc == Z_STREAM_END) return {};
  } while (zs_.avail_out == 0 || flush == Z_FINISH);
  return {};
}

kxio::IOResult GzipWriter::Write(std::string_view p) {
  if (closed_) return {0, kxio::ErrClosedWriter};
  if (err_) return {0, err_};
  size_t done = 0;
  while (done < p.size()) {
    // avail_in is 32 bits wide.
    const size_t take = std::min<size_t>(p.size() - done, 1u << 30);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.data() + done));
    zs_.avail_in = static_cast<uInt>(take);
    err_ = Drain(Z_NO_FLUSH);
    // Counts only the slices before the failed one.
    if (err_) return {static_cast<int64_t>(done), err_};
    done += take;
  }
  return {static_cast<int64_t>(p.size()), {}};
}

kxerr::Error GzipWriter::Close() {
  // Repeated calls return the first call's result.
  if (closed_) return err_;
  closed_ = true;
  if (err_) return err_;
  zs_.next_in = nullptr;
  zs_.avail_in = 0;
  err_ = Drain(Z_FINISH);
  return err_;
}

}  // namespace orvane::kxarchive
