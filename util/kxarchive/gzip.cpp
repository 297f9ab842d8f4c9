/*
 * Decompresses a gzip stream by pumping blocks from the source through zlib. Init has to succeed
 * before Read, since it sets up the inflater and parses the first header. Both paths get their
 * input from Fill, which owns the refilling of in_, the buffer zs_ points into. When a member
 * ends, Read resets the inflater and goes through ReadHeader again, so the stream may end cleanly
 * only between members.
 */
#include "util/kxarchive/gzip.h"

namespace orvane::kxarchive {
namespace {

const kxerr::Error& kEOF = kxio::ErrEOF;
const kxerr::Error& kUnexpectedEOF = kxio::ErrUnexpectedEOF;

// zlib reports these faults under the single code Z_DATA_ERROR, so the message text is what tells
// them apart. A wrong length in the trailer counts as a checksum failure.
kxerr::Error ZlibFailure(const z_stream& zs, int r) {
  if (r == Z_DATA_ERROR && zs.msg && std::string_view(zs.msg) == "incorrect data check") return ErrGzipChecksum;
  if (r == Z_DATA_ERROR && zs.msg && std::string_view(zs.msg) == "incorrect length check") return ErrGzipChecksum;
  if (r == Z_DATA_ERROR && zs.msg && std::string_view(zs.msg) == "incorrect header check") return ErrGzipHeader;
  if (r == Z_DATA_ERROR && zs.msg && std::string_view(zs.msg) == "unknown compression method") return ErrGzipHeader;
  return kxerr::New(std::string("gzip: ") + (zs.msg ? zs.msg : "decompression failed"));
}

}  // namespace

GzipReader::GzipReader(kxio::Reader& src) : src_(src), in_(64 * 1024) {}

GzipReader::~GzipReader() {
  // inflateEnd is due only if inflateInit2 succeeded.
  if (inited_) inflateEnd(&zs_);
}

kxerr::Error GzipReader::Fill(bool& at_end) {
  at_end = false;
  // Unread input stays where it is; a refill would overwrite it.
  if (zs_.avail_in > 0) return {};
  if (src_end_) {
    at_end = true;
    return {};
  }
  if (src_err_) return src_err_;
  kxio::IOResult r;
  for (int tries = 0; r.n == 0 && !r.err; ++tries) {
    // Gives up after 100 reads in a row that brought neither bytes nor an error.
    if (tries == 100) return kxio::ErrNoProgress;
    r = src_.Read(in_);
  }
  if (r.err == kxio::ErrEOF) {
    src_end_ = true;
  } else if (r.err) {
    if (r.n == 0) return r.err;
    // Kept for later: if 10 bytes arrive with a failure, those 10 are decompressed first and the
    // next refill returns the error.
    src_err_ = r.err;
  }
  if (r.n == 0) {
    at_end = true;
    return {};
  }
  zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
  zs_.avail_in = static_cast<uInt>(r.n);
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
    // No byte at all means there is no member here; an end after the first byte means a cut
    // header.
    if (at_end) return any ? kUnexpectedEOF : kEOF;
    if (zs_.avail_in == 0) continue;
    // Every byte but the first two is header only when the magic matched.
    if (!any && zs_.avail_in > 0 && static_cast<unsigned char>(*zs_.next_in) != 0x1f) return ErrGzipHeader;
    any = true;
    unsigned char sink[1];
    // inflate rejects a null next_out even when avail_out is 0, so it gets a place it will not
    // write to.
    zs_.next_out = sink;
    zs_.avail_out = 0;
    int r = inflate(&zs_, Z_BLOCK);
    // No progress with the input at hand, which is not a failure; the loop fetches more.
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

kxio::IOResult GzipReader::Read(std::span<char> buf) {
  if (done_) return {0, kEOF};
  if (buf.empty()) return {0, {}};
  while (true) {
    bool at_end;
    if (auto err = Fill(at_end)) return {0, err};
    if (at_end) return {0, kUnexpectedEOF};
    if (zs_.avail_in == 0) continue;
    zs_.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs_.avail_out = static_cast<uInt>(buf.size());
    int r = inflate(&zs_, Z_NO_FLUSH);
    size_t produced = buf.size() - zs_.avail_out;
    if (r == Z_STREAM_END) {
      // Concatenated members read as one stream.
      bool more_end = false;
      while (!more_end && zs_.avail_in == 0) {
        if (auto err = Fill(more_end)) return {static_cast<int64_t>(produced), err};
      }
      if (more_end) {
        done_ = true;
      } else {
        // The reset keeps next_in and avail_in, so bytes already buffered behind the trailer begin
        // the next member.
        if (inflateReset(&zs_) != Z_OK) return {static_cast<int64_t>(produced), kxerr::New("gzip: cannot reset")};
        if (auto err = ReadHeader()) return {static_cast<int64_t>(produced), err == kEOF ? kUnexpectedEOF : err};
      }
      // Output goes out before the end is reported; done_ makes the next call return the EOF. An
      // empty member yields nothing and the loop moves on to the following one.
      if (produced > 0) return {static_cast<int64_t>(produced), {}};
      if (done_) return {0, kEOF};
      continue;
    }
    if (r != Z_OK && r != Z_BUF_ERROR) return {0, ZlibFailure(zs_, r)};
    if (produced > 0) return {static_cast<int64_t>(produced), {}};
  }
}

}  // namespace orvane::kxarchive
