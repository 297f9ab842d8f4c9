/*
 * Lists the entries of a zip file and extracts single ones through libarchive. ZipReader::Open
 * walks the archive once and records each entry with its position, name and size, then closes the
 * pass, so no descriptor stays open in between. ExtractItemFromZip opens a fresh Pass on the
 * stored path and steps forward to the recorded position before copying the data out. Positions
 * therefore hold only while the archive on disk keeps the same entry order.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>

#include "util/kxarchive/kxarchive.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/kxfs.h"

namespace orvane::kxarchive {
namespace {

const kxerr::Error kErrZipFormat = kxerr::New("zip: not a valid zip file");

// An open pass over the archive: its own descriptor and library handle, so
// that entries of one reader can be extracted one after another.
class Pass {
 public:
  ~Pass() {
    // Runs before file_ is destroyed, so the library lets go of its handle while the descriptor it
    // reads from is still open.
    if (a_) archive_read_free(a_);
  }

  kxerr::Error Open(const std::string& path) {
    auto f = kxfs::OpenRegular(path);
    if (!f) return f.error();
    file_ = std::move(*f);
    a_ = archive_read_new();
    // The seekable reader trusts the central directory, as the archive's
    // own index, over the local headers.
    archive_read_support_format_zip_seekable(a_);
    // The library only borrows this descriptor, which is why Close and the members deal with file_
    // separately.
    if (archive_read_open_fd(a_, file_->Fd(), 64 * 1024) != ARCHIVE_OK) return Failure();
    return {};
  }

  // Next moves to the next entry; false at the end.
  kx::Result<archive_entry*> Next() {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a_, &entry);
    // The returned entry belongs to the library handle and is overwritten by the next call, so
    // callers use it before moving on.
    if (r == ARCHIVE_EOF) return nullptr;
    // Codes below ARCHIVE_WARN are failures; an entry that merely raised a warning is still
    // returned.
    if (r < ARCHIVE_WARN) return kx::Err(Failure());
    return entry;
  }

  kx::Result<size_t> Read(std::span<char> buf) {
    la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
    if (n < 0) return kx::Err(Failure());
    return static_cast<size_t>(n);
  }

  kxerr::Error Close() {
    kxerr::Error err;
    if (a_ && archive_read_close(a_) != ARCHIVE_OK) err = Failure();
    // Both halves are closed whatever happens, and the earlier error wins. file_ is null when Open
    // never got a file.
    if (auto cerr = file_ ? file_->Close() : kxerr::Error(); cerr && !err) err = cerr;
    return err;
  }

 private:
  kxerr::Error Failure() const {
    // The library reports a format it does not recognise as EILSEQ on Linux.
    if (archive_errno(a_) == EILSEQ) return kErrZipFormat;
    const char* msg = archive_error_string(a_);
    return kxerr::New(std::string("zip: ") + (msg ? msg : "read failed"));
  }

  kxfs::FilePtr file_;
  struct archive* a_ = nullptr;
};

kxerr::Error ExtractEntry(const ZipFile& file, const std::string& archive_path, size_t index,
                          std::string_view dst_path, uint32_t dir_mode, uint32_t file_mode) {
  // Directory entries carry no data, so the archive is not opened for them. The mask drops setuid,
  // setgid and sticky bits: 04755 becomes 0755.
  if (file.Name().ends_with("/")) return kxfs::MkdirAll(dst_path, dir_mode & 0777);
  Pass pass;
  if (auto err = pass.Open(archive_path)) return err;
  // Inclusive bound: index 2 takes three calls of Next, leaving the pass on the entry that Open
  // numbered 2.
  for (size_t i = 0; i <= index; ++i) {
    auto entry = pass.Next();
    if (!entry) return entry.error();
    if (!*entry) return kxerr::New("zip: entry is gone from the archive");
  }
  auto out = kxfs::Create(dst_path, dir_mode & 0777, file_mode & 0777);
  if (!out) return out.error();
  std::vector<char> buf(64 * 1024);
  while (true) {
    auto n = pass.Read(buf);
    if (!n) return n.error();
    // Zero bytes marks the end of this entry, not of the archive.
    if (*n == 0) break;
    if (auto w = (*out)->Write(std::string_view(buf.data(), *n)); w.err) return w.err;
  }
  auto reader_err = pass.Close();
  // The output is closed explicitly because a write error may surface only here; a reader error
  // takes precedence.
  auto file_err = (*out)->Close();
  return reader_err ? reader_err : file_err;
}

}  // namespace

kx::Result<std::unique_ptr<ZipReader>> ZipReader::Open(std::string path) {
  std::unique_ptr<ZipReader> r(new ZipReader(path));
  Pass pass;
  if (auto err = pass.Open(path)) return kx::Err(err);
  for (size_t i = 0;; ++i) {
    auto entry = pass.Next();
    if (!entry) return kx::Err(entry.error());
    if (!*entry) break;
    const char* name = archive_entry_pathname(*entry);
    // The entry keeps a pointer to its reader, which stays valid when the unique_ptr is moved but
    // not after the reader is destroyed.
    r->files_.push_back(ZipFile(r.get(), i, name ? name : "", archive_entry_size(*entry)));
  }
  if (auto err = pass.Close()) return kx::Err(err);
  return r;
}

ZipReader::~ZipReader() = default;

kxerr::Error ZipReader::Close() {
  // Only the flag changes here, and a second Close reports ErrClosed with the path.
  if (closed_) return kxos::PathError("close", path_, kxos::ErrClosed);
  closed_ = true;
  return {};
}

kxerr::Error ExtractItemFromZip(const ZipFile& file, std::string_view dst_path, uint32_t dir_mode,
                                uint32_t file_mode) {
  return kxerr::Wrapf(ExtractEntry(file, file.owner_->path_, file.index_, dst_path, dir_mode, file_mode),
                      "failed to decompress {}", kxfmt::Q{file.Name()});
}

}  // namespace orvane::kxarchive
