/*
 * Copies trees between two base-path views and offers helpers that link, list, measure, remove and
 * hash files through a view. A copy looks at each path without following links, then recurses into
 * directories, recreates links or streams file content. What it makes starts with working
 * permissions and gets the source's mode only once its content is in place. Copying and hashing
 * share the same guarded open and read loop, so the end of the context stops either in the middle
 * of a file.
 */
#include "util/kxafero/kxafero.h"

#include <fcntl.h>

#include <algorithm>

#include "util/kxfmt/kxfmt.h"
#include "util/kxio/kxio.h"

namespace orvane::kxafero {

using kxfmt::Q;

namespace {

// Reads src to the end into write.
kxerr::Error CopyContent(kxio::Reader& src, const HashWriter& write) {
  std::vector<char> buf(32 * 1024);
  while (true) {
    // A read may return data together with the end or an error, so the bytes are written before
    // the error is looked at: 5 bytes with ErrEOF are passed on, then the loop ends. The view
    // handed to write points into buf and is overwritten by the next read.
    auto r = src.Read(buf);
    if (r.n > 0) {
      if (auto err = write(std::string_view(buf.data(), static_cast<size_t>(r.n)))) return err;
    }
    if (r.err == kxio::ErrEOF) return {};
    if (r.err) return r.err;
  }
}

// Opens name for reading, guarded by ctx: once ctx ends the file is closed
// and the next read fails with the context's cause.
kx::Result<std::shared_ptr<kxio::ReadSeekCloser>> OpenGuarded(const kxctx::Context& ctx, Fs& fs,
                                                              const std::string& name) {
  auto f = fs.OpenRegular(name);
  if (!f) return kx::Err(f.error());
  return kxio::ContextReadSeekCloser(ctx, std::move(*f));
}

// Only ErrNotExist becomes false; other failures stay errors. A file at the path also gives false,
// so CreateDirs goes on to Mkdir, which then fails.
kx::Result<bool> DirExists(const Fs& fs, std::string_view path) {
  auto st = fs.Stat(path);
  if (st) return st->IsDir();
  if (kxerr::Is(st.error(), kxos::ErrNotExist)) return false;
  return kx::Err(st.error());
}

// Closes a stream on every way out, dropping the result.
class Closing {
 public:
  // Only a reference is kept, so declare this after the variable that owns the stream: destruction
  // runs in reverse and the close comes first.
  explicit Closing(kxio::Closer& c) : c_(c) {}
  ~Closing() { (void)c_.Close(); }  // an earlier failure is the one reported
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;

 private:
  kxio::Closer& c_;
};

// Both views use the same relative path for an item, so one string names the source and its copy.
// The context and views are held by reference and must outlive the copier.
class TreeCopier {
 public:
  TreeCopier(const kxctx::Context& ctx, BasePathFs& src, BasePathFs& dst) : ctx_(ctx), src_(src), dst_(dst) {}

  kxerr::Error CopyPath(const std::string& path, bool create_parents) {
    auto st = src_.Lstat(path);
    if (!st) return st.error();
    if (st->IsDir()) return CopyDir(path, create_parents);
    if (st->IsSymlink()) return CopySymlink(path, create_parents);
    // Whatever is neither directory nor link comes here, so a FIFO or device ends the copy with
    // OpenRegular's error instead of blocking it.
    return CopyFile(path, create_parents);
  }

 private:
  // The directories actually made for path, outermost first.
  kxerr::Error CreateDirs(const std::string& path, std::vector<std::string>& created) {
    auto exists = DirExists(dst_, path);
    if (!exists) return exists.error();
    if (*exists) return {};
    std::string parent = kxfs::Dir(path);
    // The recursion ends at an existing directory or where Dir returns its argument. With only "a"
    // present, "a/b/c" makes a/b and then a/b/c; "a" is not recorded, so its mode stays as it was.
    if (parent != path) {
      if (auto err = CreateDirs(parent, created)) return err;
    }
    if (auto err = dst_.Mkdir(path, 0755)) return err;
    created.push_back(path);
    return {};
  }

  // Deepest first, so that a read-only parent gets its mode after its
  // children have theirs.
  kxerr::Error RestorePermissions(std::vector<std::string> paths) {
    // A parent's path is a prefix of its children's and sorts before them, so the reversed order
    // gives a/b its mode before a.
    std::sort(paths.begin(), paths.end());
    std::reverse(paths.begin(), paths.end());
    for (const auto& p : paths) {
      auto st = src_.Stat(p);
      kxerr::Error err = st ? dst_.Chmod(p, st->Perm()) : st.error();
      if (err) return kxerr::Wrap(err, "failed to copy permissions");
    }
    return {};
  }

  kxerr::Error CopyDir(const std::string& path, bool create_parents) {
    std::vector<std::string> created;
    if (create_parents) {
      // A path asked for by the caller may already exist in the destination. Directories found
      // further down take the other branch, where Mkdir fails on an existing one.
      if (auto err = CreateDirs(path, created)) return err;
    } else {
      if (auto err = dst_.Mkdir(path, 0755)) return err;
      created.push_back(path);
    }
    auto entries = src_.ReadDir(path);
    if (!entries) return entries.error();
    for (const auto& e : *entries) {
      if (auto cause = ctx_.Cause()) return cause;
      if (auto err = CopyPath(kxfs::Join(path, e.name), false)) return err;
    }
    // The modes must wait until the entries are in: a source directory of mode 0555 would
    // otherwise refuse the files still to be copied into it.
    return RestorePermissions(std::move(created));
  }

  kxerr::Error CopySymlink(const std::string& path, bool create_parents) {
    std::vector<std::string> created;
    kxerr::Error err;
    if (create_parents) err = CreateDirs(kxfs::Dir(path), created);
    if (!err) {
      auto from = FullBaseFsPath(src_, path);
      auto to = dst_.OsPath(path, true);
      // Neither result may be dereferenced until both are known to have succeeded, hence the order
      // of the tests. The link itself is not added to created, so only new parents get a chmod.
      err = !from ? from.error() : !to ? to.error() : kxfs::CopySymlink(*from, *to);
    }
    if (!err) err = RestorePermissions(std::move(created));
    return kxerr::Wrap(err, "failed to copy symlink");
  }

  kxerr::Error CopyFile(const std::string& path, bool create_parents) {
    return kxerr::Wrapf(CopyFileContent(path, create_parents), "failed to copy file {}", Q{path});
  }

  kxerr::Error CopyFileContent(const std::string& path, bool create_parents) {
    std::vector<std::string> created;
    std::string parent = kxfs::Dir(path);
    if (create_parents && parent != "." && parent != "/") {
      if (auto err = CreateDirs(parent, created)) return err;
    }
    // The source is opened before Create truncates the destination, so an unreadable source leaves
    // an existing destination file as it was.
    auto in = OpenGuarded(ctx_, src_, path);
    if (!in) return in.error();
    // Close results are not part of the copy's outcome.
    Closing close_in(**in);
    auto out = dst_.Create(path);
    if (!out) return out.error();
    Closing close_out(**out);
    if (auto err = CopyContent(**in, [&](std::string_view d) { return (*out)->Write(d).err; })) return err;
    // Listed after its parents, the file still gets its mode first, as RestorePermissions works
    // from the deepest path up.
    created.push_back(path);
    return RestorePermissions(std::move(created));
  }

  const kxctx::Context& ctx_;
  BasePathFs& src_;
  BasePathFs& dst_;
};

// Serves error messages only, so a failure to find the path yields empty text and does not hide
// the error being reported.
std::string BaseText(const Fs& fs) {
  auto p = FullBaseFsPath(fs, ".");
  return p ? *p : std::string();
}

}  // namespace

std::pair<std::vector<std::string>, kxerr::Error> ListFiles(const Fs& f, std::string_view root) {
  std::vector<std::string> out;
  // The error is tested first because info is null when the status failed. Files found before a
  // failure are still returned beside the error.
  auto err = Walk(f, root, [&](const std::string& path, const FileInfo* info, const kxerr::Error& werr) {
    if (werr) return werr;
    if (!info->IsDir()) {
      std::string_view rel = path;
      if (rel.starts_with(root)) rel.remove_prefix(root.size());
      if (rel.starts_with("/")) rel.remove_prefix(1);
      out.emplace_back(rel);
    }
    return kxerr::Error();
  });
  return {std::move(out), err};
}

kx::Result<int64_t> FileSize(const Fs& f, std::string_view name) {
  auto st = f.Stat(name);
  if (!st) return kx::Err(kxerr::Wrap(st.error(), "failed to get file size"));
  return st->size;
}

kxerr::Error Copy(const kxctx::Context& ctx, BasePathFs& src, BasePathFs& dst, const CopyOptions& opts) {
  std::vector<std::string> paths;
  paths.reserve(opts.Paths.size());
  for (const auto& p : opts.Paths) paths.push_back(kxfs::Clean(p));
  // Sorting puts a directory before the paths inside it, and the order of the copy does not depend
  // on the order of the options.
  std::sort(paths.begin(), paths.end());
  TreeCopier copier(ctx, src, dst);
  for (const auto& p : paths) {
    if (auto err = copier.CopyPath(p, true)) {
      auto from = src.RealPath(".");
      auto to = dst.RealPath(".");
      return kxerr::Wrapf(err, "failed to copy data from {} to {}", Q{from ? *from : ""}, Q{to ? *to : ""});
    }
  }
  return {};
}

kxerr::Error Link(const Fs& fs, std::string_view old_name, std::string_view new_name) {
  // Links are made on operating-system paths, which lets this work through nested views. Only the
  // new name is requested for writing, so a read-only layer refuses it there.
  auto from = fs.OsPath(old_name, false);
  auto to = fs.OsPath(new_name, true);
  kxerr::Error err = !from ? from.error() : !to ? to.error() : kxfs::Link(*from, *to);
  return kxerr::Wrapf(err, "failed to create hardlink from {} to {} in {}", Q{new_name}, Q{old_name}, Q{BaseText(fs)});
}

kxerr::Error Symlink(const Fs& fs, std::string_view old_name, std::string_view new_name) {
  auto to = fs.OsPath(new_name, true);
  // old_name goes into the link as plain text and is not resolved; only new_name passes through
  // the view.
  kxerr::Error err = !to ? to.error() : kxfs::Symlink(old_name, *to);
  return kxerr::Wrapf(err, "failed to create symlink from {} to {} in {}", Q{new_name}, Q{old_name}, Q{BaseText(fs)});
}

kxerr::Error SafeRemoveAll(Fs& fs, std::string_view location, kxbackoff::BackoffStrategy& /*backoff*/,
                           int max_attempts) {
  if (max_attempts <= 0) return {};
  return fs.RemoveAll(location);
}

kxerr::Error HashDir(const kxctx::Context& ctx, Fs& root, const HashWriter& hasher) {
  return Walk(root, ".", [&](const std::string& path, const FileInfo* info, const kxerr::Error& werr) {
    if (werr) return werr;
    if (info->IsDir()) return kxerr::Error();
    // For a/f holding "hi" the hasher receives "a/f" and then "hi", in the walk's lexical order.
    // Directories add nothing, so an empty one leaves the hash unchanged.
    if (auto err = hasher(path)) return err;
    auto f = OpenGuarded(ctx, root, path);
    if (!f) return f.error();
    Closing close(**f);
    return CopyContent(**f, hasher);
  });
}

}  // namespace orvane::kxafero
