#include "util/kxarchive/gzip.h"

namespace orvane::kxarchive {
namespace {

const kxerr::Error kEOF = kxerr::New("EOF");
const kxerr::Error kUnexpectedEOF = kxerr::New("unexpected EOF");

kxerr::Error ZlibFailure(const z_stream& zs, int r) {
  if (r == Z_DATA_ERROR && zs.msg && std::string_view(zs.msg) == "incorrect data check") return ErrGzipChecksum;
  if (r == Z_DATA_ERROR && zs.msg && std::string_view(zs.msg) == "incorrect length check") return ErrGzipChecksum;
  if (r == Z_DATA_ERROR && zs.msg && std::string_view(zs.msg) == "incorrect header check") return ErrGzipHeader;
  if (r == Z_DATA_ERROR && zs.msg && std::string_view(zs.msg) == "unknown compression method") return ErrGzipHeader;
  return kxerr::New(std::string("gzip: ") + (zs.msg ? zs.msg : "decompression failed"));
}

}  // namespace

GzipReader::GzipReader(const ReadFunc& src) : src_(src), in_(64 * 1024) {}

GzipReader::~GzipReader() {
  if (inited_) inflateEnd(&zs_);
}

kxerr::Error GzipReader::Fill(bool& at_end) {
  at_end = false;
  if (zs_.avail_in > 0) return {};
  if (src_end_) {
    at_end = true;
    return {};
  }
  auto n = src_(in_);
  if (!n) return n.error();
  if (*n == 0) {
    src_end_ = true;
    at_end = true;
    return {};
  }
  zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
  zs_.avail_in = static_cast<uInt>(*n);
  return {};
}

// Pumps input until zlib has parsed the whole member header, producing no
// output yet (the output buffer is empty).
kxerr::Error GzipReader::ReadHeader() {
  header_ = gz_header{};
  if (inflateGetHeader(&zs_, &header_) != Z_OK) return kxerr::New("gzip: cannot read header");
  bool any = false;
  while (header_.done == 0) {
    bool at_end;
    if (auto err = Fill(at_end)) return err;
    if (at_end) return any ? kUnexpectedEOF : kEOF;
    // Every byte but the first two is header only when the magic matched.
    if (!any && zs_.avail_in > 0 && static_cast<unsigned char>(*zs_.next_in) != 0x1f) return ErrGzipHeader;
    any = true;
    unsigned char sink[1];
    zs_.next_out = sink;
    zs_.avail_out = 0;
    int r = inflate(&zs_, Z_BLOCK);
    if (r == Z_BUF_ERROR) continue;
    if (r != Z_OK && r != Z_STREAM_END) return ZlibFailure(zs_, r);
  }
  return {};
}

kxerr::Error GzipReader::Init() {
  if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return kxerr::New("gzip: cannot initialise");
  inited_ = true;
  return ReadHeader();
}

kx::Result<size_t> GzipReader::Read(std::span<char> buf) {
  if (done_ || buf.empty()) return 0;
  while (true) {
    bool at_end;
    if (auto err = Fill(at_end)) return kx::Err(err);
    if (at_end) return kx::Err(kUnexpectedEOF);
    zs_.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs_.avail_out = static_cast<uInt>(buf.size());
    int r = inflate(&zs_, Z_NO_FLUSH);
    size_t produced = buf.size() - zs_.avail_out;
    if (r == Z_STREAM_END) {
      // Concatenated members read as one stream.
      bool more_end;
      if (auto err = Fill(more_end)) return kx::Err(err);
      if (more_end) {
        done_ = true;
      } else {
        if (inflateReset(&zs_) != Z_OK) return kx::Err(kxerr::New("gzip: cannot reset"));
        if (auto err = ReadHeader()) return kx::Err(err == kEOF ? kUnexpectedEOF : err);
      }
      if (produced > 0 || done_) return produced;
      continue;
    }
    if (r != Z_OK && r != Z_BUF_ERROR) return kx::Err(ZlibFailure(zs_, r));
    if (produced > 0) return produced;
  }
}

}  // namespace orvane::kxarchive
