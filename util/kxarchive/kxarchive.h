// Unpacking of archives that reach the server from outside: tar and
// gzip-compressed tar streams into a directory of a file-system view, and
// single zip entries to paths the caller chose. Every name of a tar record and
// every path an extraction touches stays inside the destination, links made by
// the same archive included. An extraction runs in the caller's thread; a
// ZipReader and its entries belong to one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/kxafero/fs.h"
#include "util/kxerr/kxerr.h"
#include "util/kxio/stream.h"

namespace orvane::kxarchive {

struct ExtractTarOptions {
  uint32_t PatchFileMode = 0;  // OR-ed into the mode of every extracted regular file
  uint32_t PatchDirMode = 0;   // OR-ed into the mode of every extracted directory
};

// ExtractTar unpacks the tar stream into dst_dir of root_fs (callers guard
// the stream with their context, so that cancelling stops the next read). Regular files,
// hard links, symbolic links and directories are accepted; files and
// directories get the record's mode OR the patch, without the set-user-ID and
// set-group-ID bits (archives come from downloads). Directories get their
// modes once the whole archive is read. Names or links that would lead
// outside dst_dir fail with kxos::ErrNotExist; records extracted before a
// failure stay.
[[nodiscard]] kxerr::Error ExtractTar(kxio::Reader& archive, kxafero::Fs& root_fs, std::string_view dst_dir,
                                      const ExtractTarOptions& opts);
// ExtractTarGz: ExtractTar over the gzip-decompressed stream.
[[nodiscard]] kxerr::Error ExtractTarGz(kxio::Reader& archive, kxafero::Fs& root_fs, std::string_view dst_dir,
                                        const ExtractTarOptions& opts);

class ZipReader;

// ZipFile is one entry of an open ZipReader; valid while the reader is.
class ZipFile {
 public:
  const std::string& Name() const noexcept { return name_; }
  int64_t Size() const noexcept { return size_; }

 private:
  friend class ZipReader;
  friend kxerr::Error ExtractItemFromZip(const ZipFile&, std::string_view, uint32_t, uint32_t);
  ZipFile(const ZipReader* owner, size_t index, std::string name, int64_t size)
      : owner_(owner), index_(index), name_(std::move(name)), size_(size) {}

  const ZipReader* owner_;
  size_t index_;
  std::string name_;
  int64_t size_;
};

// ZipReader reads a zip archive through its central directory.
class ZipReader {
 public:
  static kx::Result<std::unique_ptr<ZipReader>> Open(std::string path);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // The entries in the order of the central directory.
  const std::vector<ZipFile>& Files() const noexcept { return files_; }
  [[nodiscard]] kxerr::Error Close();

 private:
  friend kxerr::Error ExtractItemFromZip(const ZipFile&, std::string_view, uint32_t, uint32_t);
  explicit ZipReader(std::string path) : path_(std::move(path)) {}

  std::string path_;
  std::vector<ZipFile> files_;
  bool closed_ = false;
};

// ExtractItemFromZip: a name ending in "/" makes dst_path with its parents
// (dir_mode); any other entry is decompressed into dst_path, created with
// file_mode or truncated, its missing parents made with dir_mode.
[[nodiscard]] kxerr::Error ExtractItemFromZip(const ZipFile& file, std::string_view dst_path, uint32_t dir_mode,
                                              uint32_t file_mode);

}  // namespace orvane::kxarchive
