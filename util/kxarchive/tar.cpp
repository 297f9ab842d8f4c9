#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <deque>
#include <optional>
#include <map>

#include "util/kxarchive/beneath.h"
#include "util/kxarchive/gzip.h"
#include "util/kxarchive/kxarchive.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::kxarchive {

using kxfmt::Q;

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kWindow = 4 * kChunk;
constexpr int64_t kBlock = 512;
constexpr int64_t kTypeflagOffset = 156;
// Bits an archive from outside may not set on what it creates.
constexpr uint32_t kSetIdBits = S_ISUID | S_ISGID;

// Source feeds libarchive from the caller's stream and keeps the latest
// bytes it handed over: the tar reader reports every unknown record kind as a
// regular file, so the kind byte is read back from the raw header.
struct Source {
  kxio::Reader* read = nullptr;
  kxerr::Error err;  // the stream's own failure, reported instead of the library's text
  kxerr::Error pending;  // a failure that came with the last bytes, reported next
  bool at_end = false;
  struct Chunk {
    int64_t offset;
    std::vector<char> data;
  };
  std::deque<Chunk> chunks;  // the newest last; its data is what libarchive holds
  int64_t delivered = 0;
  size_t held = 0;  // bytes in chunks
  std::vector<char> scratch;

  static la_ssize_t Read(struct archive* a, void* client, const void** buf) {
    auto* s = static_cast<Source*>(client);
    if (s->at_end) return 0;
    if (s->pending) {
      s->err = s->pending;
      archive_set_error(a, EIO, "%s", s->err.String().c_str());
      return -1;
    }
    s->scratch.resize(kChunk);
    kxio::IOResult r;
    // A read of nothing without an error is asked again, a bounded number
    // of times.
    for (int tries = 0; r.n == 0 && !r.err; ++tries) {
      if (tries == 100) r.err = kxio::ErrNoProgress;
      else r = s->read->Read(s->scratch);
    }
    if (r.err == kxio::ErrEOF) {
      s->at_end = true;
    } else if (r.err) {
      if (r.n == 0) {
        s->err = r.err;
        archive_set_error(a, EIO, "%s", s->err.String().c_str());
        return -1;
      }
      s->pending = r.err;
    }
    if (r.n == 0) return 0;
    auto n = static_cast<size_t>(r.n);
    // Held at its own size: small reads must not each keep a whole buffer.
    Chunk c{s->delivered, std::vector<char>(s->scratch.begin(), s->scratch.begin() + static_cast<ptrdiff_t>(n))};
    s->delivered += static_cast<int64_t>(n);
    s->held += n;
    s->chunks.push_back(std::move(c));
    // The header just returned lies within the last bytes handed over,
    // however small the reads were.
    while (s->chunks.size() > 1 && s->held - s->chunks.front().data.size() >= kWindow) {
      s->held -= s->chunks.front().data.size();
      s->chunks.pop_front();
    }
    *buf = s->chunks.back().data.data();
    return static_cast<la_ssize_t>(n);
  }

  // The byte at absolute offset pos, when still held.
  std::optional<char> ByteAt(int64_t pos) const {
    for (const auto& c : chunks) {
      if (pos >= c.offset && pos < c.offset + static_cast<int64_t>(c.data.size())) {
        return c.data[static_cast<size_t>(pos - c.offset)];
      }
    }
    return std::nullopt;
  }
};

class Archive {
 public:
  Archive() : a_(archive_read_new()) {}
  ~Archive() { archive_read_free(a_); }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  struct archive* get() const { return a_; }

 private:
  struct archive* a_;
};

kxerr::Error LibraryFailure(struct archive* a, const Source* src) {
  if (src && src->err) return src->err;
  const char* msg = archive_error_string(a);
  return kxerr::New(msg ? msg : "archive read failed");
}

// The record's kind byte. After a header is read the library has consumed
// exactly through the record's own header block (extension records before
// it included), so the byte sits in the block just before that position.
char KindOf(struct archive* a, struct archive_entry* entry, const Source& src) {
  int64_t consumed = archive_filter_bytes(a, 0);
  if (consumed >= kBlock) {
    if (auto b = src.ByteAt(consumed - kBlock + kTypeflagOffset)) {
      if (*b != '\0') return *b;
    }
  }
  if (archive_entry_hardlink(entry)) return '1';
  switch (archive_entry_filetype(entry)) {
    case AE_IFLNK: return '2';
    case AE_IFCHR: return '3';
    case AE_IFBLK: return '4';
    case AE_IFDIR: return '5';
    case AE_IFIFO: return '6';
    default: return '0';
  }
}

// The name inside the destination, as the base-path view takes it: cleaned
// below the destination, and refused when it climbs above it.
kx::Result<std::string> Confine(std::string_view name, const char* op) {
  std::string rel = kxfs::Join(".", name);  // never empty: "." joins to at least "."
  if (rel == ".." || rel.starts_with("../")) return kx::Err(kxos::PathError(op, name, kxos::ErrNotExist));
  return rel;
}

class TarExtractor {
 public:
  TarExtractor(kxafero::Fs& root_fs, std::string_view dst_dir, const ExtractTarOptions& opts, std::string root_path,
               kxerr::Error root_err)
      : root_fs_(root_fs), dst_dir_(dst_dir), opts_(opts), root_(std::move(root_path)), root_err_(root_err) {}

  // The link check runs however the records end: a failed extraction may
  // already have made links that lead out, and it still leaves what it made.
  kxerr::Error Run(kxio::Reader& input) {
    kxerr::Error err = Records(input);
    kxerr::Error link_err;
    if (!root_err_) {
      link_err = kxerr::Wrap(Root().CheckLinks("symlink"),
                             "archive extraction left a symlink that leads out of the destination");
    }
    if (err) return kxerr::Join(err, link_err);
    if (link_err) return link_err;
    // Deepest first: a read-only parent gets its mode after its children.
    for (auto it = dir_modes_.rbegin(); it != dir_modes_.rend(); ++it) {
      const auto& [name, mode] = *it;
      auto rel = Confine(name, "chmod");
      kxerr::Error chmod_err =
          rel ? Root().ChmodDir(*rel, Sanitized(mode | opts_.PatchDirMode), "chmod") : rel.error();
      if (chmod_err) {
        return kxerr::Wrapf(chmod_err, "failed to restore directory {} permissions after archive extraction",
                            Q{name});
      }
    }
    return {};
  }

 private:
  kxerr::Error Records(kxio::Reader& input) {
    Archive ar;
    struct archive* a = ar.get();
    archive_read_support_format_tar(a);
    archive_read_support_filter_none(a);
    Source src;
    src.read = &input;
    if (archive_read_open(a, &src, nullptr, &Source::Read, nullptr) != ARCHIVE_OK) {
      return kxerr::Wrap(LibraryFailure(a, &src), "failed to read tar archive data");
    }
    while (true) {
      struct archive_entry* entry = nullptr;
      int r = archive_read_next_header(a, &entry);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return kxerr::Wrap(LibraryFailure(a, &src), "failed to read tar archive data");
      const char* pname = archive_entry_pathname(entry);
      std::string name = pname ? pname : "";
      char kind = KindOf(a, entry, src);
      kxerr::Error err;
      switch (kind) {
        case '0': err = File(a, &src, entry, name); break;
        case '1': err = HardLink(entry, name); break;
        case '2': err = SymLink(entry, name); break;
        case '5': err = Dir(entry, name); break;
        default:
          err = kxerr::Newf("tar archive keeps the record not supported by software loader: 0x{:X}",
                            static_cast<unsigned>(static_cast<unsigned char>(kind)));
      }
      if (err) return err;
    }
    return {};
  }

  static uint32_t Sanitized(uint32_t mode) { return mode & 07777 & ~kSetIdBits; }

  Beneath& Root() { return root_; }

  kxerr::Error File(struct archive* a, const Source* src, struct archive_entry* entry, const std::string& name) {
    auto rel = Confine(name, "openfile");
    if (root_err_) rel = kx::Err(root_err_);
    auto f = rel ? Root().CreateFile(*rel, "openfile") : kx::Result<BeneathFile>(kx::Err(rel.error()));
    if (!f) return kxerr::Wrapf(f.error(), "failed to extract file {} to {}: can't create file", Q{name}, Q{dst_dir_});
    kxerr::Error copy_err;
    std::vector<char> buf(kChunk);
    while (true) {
      la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n < 0) {
        copy_err = LibraryFailure(a, src);
        break;
      }
      if (n == 0) break;
      if ((copy_err = f->Write(std::string_view(buf.data(), static_cast<size_t>(n))))) break;
    }
    if (copy_err) {
      return kxerr::Join(kxerr::Wrapf(copy_err, "failed to extract file {} to {}", Q{name}, Q{dst_dir_}), f->Close());
    }
    // The mode is set through the open file, so that it lands on the file
    // just written even if the name is replaced meanwhile.
    auto chmod_err = f->Chmod(Sanitized(archive_entry_perm(entry) | opts_.PatchFileMode));
    if (auto err = f->Close()) {
      return kxerr::Wrapf(err, "failed to extract file {} to {}: can't close file after extraction", Q{name},
                          Q{dst_dir_});
    }
    return kxerr::Wrapf(chmod_err, "failed to extract file {} to {}: can't restore file permissions after extraction",
                        Q{name}, Q{dst_dir_});
  }

  kxerr::Error HardLink(struct archive_entry* entry, const std::string& name) {
    const char* t = archive_entry_hardlink(entry);
    std::string target = t ? t : "";
    auto old_rel = Confine(target, "realpath");
    auto new_rel = Confine(name, "realpath");
    kxerr::Error err = root_err_          ? root_err_
                       : !old_rel         ? old_rel.error()
                       : !new_rel         ? new_rel.error()
                                          : Root().Link(*old_rel, *new_rel, "link");
    err = kxerr::Wrapf(err, "failed to create hardlink from {} to {} in {}", Q{name}, Q{target}, Q{root_.RootPath()});
    return kxerr::Wrapf(err, "failed to extract hardlink from {} to {}", Q{name}, Q{target});
  }

  kxerr::Error SymLink(struct archive_entry* entry, const std::string& name) {
    const char* t = archive_entry_symlink(entry);
    std::string target = t ? t : "";
    auto rel = Confine(name, "realpath");
    kxerr::Error err;
    if (rel && (kxfs::IsAbs(target) || Climbs(kxfs::Join(kxfs::Dir(*rel), target)))) {
      err = kxos::ErrNotExist;
    } else {
      err = root_err_ ? root_err_ : !rel ? rel.error() : Root().Symlink(target, *rel, "symlink");
      err = kxerr::Wrapf(err, "failed to create symlink from {} to {} in {}", Q{name}, Q{target}, Q{root_.RootPath()});
    }
    return kxerr::Wrapf(err, "failed to extract symlink from {} to {}", Q{name}, Q{target});
  }

  static bool Climbs(const std::string& p) { return p == ".." || p.starts_with("../"); }

  kxerr::Error Dir(struct archive_entry* entry, const std::string& name) {
    auto rel = Confine(name, "mkdir");
    kxerr::Error err = root_err_ ? root_err_ : !rel ? rel.error() : kxerr::Error();
    if (!err && !root_made_) {
      // Making a directory makes the destination too, as the view's
      // make-with-parents would.
      auto st = root_fs_.Stat(dst_dir_);
      if (!st && kxerr::Is(st.error(), kxos::ErrNotExist)) err = root_fs_.MkdirAll(dst_dir_, 0755);
      root_made_ = !err;
    }
    if (!err) err = Root().MkdirAll(*rel, 0755, "mkdir");
    if (err) return kxerr::Wrapf(err, "failed to extract directory {} to {}", Q{name}, Q{dst_dir_});
    dir_modes_[name] = archive_entry_perm(entry);
    return {};
  }

  kxafero::Fs& root_fs_;
  std::string dst_dir_;
  ExtractTarOptions opts_;
  Beneath root_;
  kxerr::Error root_err_;  // the destination cannot be written at all
  bool root_made_ = false;
  std::map<std::string, uint32_t> dir_modes_;  // record name -> recorded mode
};

kxerr::Error Extract(kxio::Reader& archive, kxafero::Fs& root_fs, std::string_view dst_dir,
                     const ExtractTarOptions& opts) {
  auto root = root_fs.OsPath(dst_dir, true);
  TarExtractor ex(root_fs, dst_dir, opts, root ? kxfs::Clean(*root) : std::string(dst_dir),
                  root ? kxerr::Error() : root.error());
  return ex.Run(archive);
}

}  // namespace

kxerr::Error ExtractTar(kxio::Reader& archive, kxafero::Fs& root_fs, std::string_view dst_dir,
                        const ExtractTarOptions& opts) {
  return Extract(archive, root_fs, dst_dir, opts);
}

kxerr::Error ExtractTarGz(kxio::Reader& archive, kxafero::Fs& root_fs, std::string_view dst_dir,
                          const ExtractTarOptions& opts) {
  GzipReader gz(archive);
  if (auto err = gz.Init()) return kxerr::Wrap(err, "failed to init gzip uncompressor");
  return Extract(gz, root_fs, dst_dir, opts);
}

}  // namespace orvane::kxarchive
