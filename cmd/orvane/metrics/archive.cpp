// Packing a finished window into its archive, and removing old windows.
#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "cmd/orvane/metrics/gzip_file.h"
#include "cmd/orvane/metrics/metrics.h"
#include "util/kxafero/fs.h"

namespace orvane::server::metrics {

namespace {

// A ustar header block: what every tar reader takes, and enough for our
// short names, whole-second times and owner 0 with no owner names.
std::string TarHeader(const std::string& name, char type, uint32_t mode, int64_t size,
                      int64_t mtime) {
  std::string h(512, '\0');
  auto put = [&h](size_t off, size_t len, std::string_view v) {
    std::memcpy(&h[off], v.data(), std::min(len, v.size()));
  };
  // Numbers are zero-filled octal one digit shorter than the field, so the zero byte already in
  // the block ends them: mode 0644 in 8 bytes becomes "0000644" and a NUL.
  auto octal = [&put](size_t off, size_t len, int64_t v) {
    put(off, len, fmt::format("{:0{}o}", v, len - 1));
  };
  put(0, 100, name);
  octal(100, 8, mode);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, mtime);
  // The checksum is defined over the header with its own field filled with spaces, so they must be
  // in place before the sum and be replaced after it.
  put(148, 8, "        ");
  h[156] = type;
  // The explicit length keeps the NUL that belongs to the magic; a plain literal would stop before
  // it.
  put(257, 6, std::string_view("ustar\0", 6));
  put(263, 2, "00");
  octal(329, 8, 0);
  octal(337, 8, 0);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // The checksum field has its own layout: six octal digits, a NUL and a space.
  put(148, 8, fmt::format("{:06o}", sum));
  h[154] = '\0';
  h[155] = ' ';
  return h;
}

kxerr::Error WriteAll(kxio::Writer& w, std::string_view data) {
  auto r = w.Write(data);
  if (r.err) return r.err;
  // A write that took fewer bytes without an error becomes an error here, as a gap would shift
  // every later tar block.
  if (r.n != static_cast<int64_t>(data.size())) return kxio::ErrShortWrite;
  return {};
}

std::string Padding(int64_t size) {
  // Tar data fills whole 512-byte blocks. A size of 700 needs 324 more bytes; for 1024 the outer
  // remainder turns 512 into 0.
  return std::string(static_cast<size_t>((512 - size % 512) % 512), '\0');
}

bool IsDecimal(std::string_view s) {
  // The empty test is needed because all_of is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

kxerr::Error repackDirectory(const kxctx::Context& ctx, kxafero::Fs& fs, const std::string& dir,
                             const std::string& archive, int64_t limit) {
  if (ctx.Done()) return ctx.Err();
  auto entries = fs.ReadDir(dir);
  if (!entries) return kxerr::Wrap(entries.error(), "read directory");
  // O_TRUNC lets a repeated packing start over on an archive left half-written by an earlier try.
  auto file = fs.OpenFile(archive, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!file) return kxerr::Wrap(file.error(), "create archive");
  GzFileWriter gz(*file, Z_BEST_COMPRESSION);
  if (gz.InitErr()) return kxerr::Wrap(gz.InitErr(), "create gzip writer");
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Type '5' with a trailing slash and size 0 is the directory itself, ahead of its files.
  if (kxerr::Error err = WriteAll(gz, TarHeader(dir + "/", '5', 0755, 0, now))) {
    return kxerr::Wrap(err, "create directory entry in tar archive");
  }
  std::string content;
  for (const auto& e : *entries) {
    if (e.IsDir()) continue;
    if (ctx.Done()) return ctx.Err();
    const std::string path = dir + "/" + e.name;
    if (kxerr::Error err = readGzFile(fs, path, limit, content)) return err;
    // One file at or above the limit fails the whole packing, so no archive is finished with a
    // reading silently left out.
    if (static_cast<int64_t>(content.size()) >= limit) {
      return kxerr::Newf("file's content after decompression is too large: {}", path);
    }
    std::string name = e.name;
    // The content is stored decompressed, so "1700000000.gz" becomes the entry "1700000000"; the
    // archive as a whole is compressed instead.
    if (name.ends_with(".gz")) name.resize(name.size() - 3);
    if (kxerr::Error err = WriteAll(gz, TarHeader(dir + "/" + name, '0', 0644,
                                                  static_cast<int64_t>(content.size()), now))) {
      return kxerr::Wrap(err, "failed to write tar header");
    }
    if (kxerr::Error err = WriteAll(gz, content + Padding(static_cast<int64_t>(content.size())))) {
      return kxerr::Wrap(err, "failed to write file content to tar");
    }
  }
  // The tar stream ends with two zero blocks, then the gzip trailer and the
  // file; a failure of any leaves the window directory in place.
  if (kxerr::Error err = WriteAll(gz, std::string(1024, '\0'))) return err;
  return gz.Finish();
}

kxerr::Error cleanupDirectory(const kxctx::Context& ctx, kxafero::Fs& fs,
                              const std::string& cutoffDir) {
  auto entries = fs.ReadDir("/");
  if (!entries) return kxerr::Wrap(entries.error(), "read directory");
  for (const auto& e : *entries) {
    if (ctx.Done()) return ctx.Err();
    // A window may exist as a directory, as an archive or as both; the suffix is cut so that each
    // is judged by the window's start.
    std::string_view name = e.name;
    if (!e.IsDir()) {
      if (!name.ends_with(".tgz")) continue;
      name.remove_suffix(4);
    } else if (name.ends_with(".tgz")) {
      name.remove_suffix(4);
    }
    // Names of equal length compare as numbers.
    if (name.size() != cutoffDir.size() || !IsDecimal(name) || name > cutoffDir) continue;
    (void)fs.RemoveAll("/" + e.name);  // one entry that stays is retried at the next clean-up
  }
  return {};
}

}  // namespace orvane::server::metrics
