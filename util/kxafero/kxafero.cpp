#include "util/kxafero/kxafero.h"

#include <fcntl.h>

#include <algorithm>

#include "util/kxfmt/kxfmt.h"

namespace orvane::kxafero {

using kxfmt::Q;

namespace {

// Reads src to the end into write; once ctx has ended the next read fails
// with its cause (which also matches the context's own error).
kxerr::Error CopyContent(const kxctx::Context& ctx, File& src, const HashWriter& write) {
  std::vector<char> buf(32 * 1024);
  while (true) {
    if (auto cause = ctx.Cause()) return kxerr::Mixin(cause, ctx.Err());
    auto n = src.Read(buf);
    if (!n) return n.error();
    if (*n == 0) return {};
    if (auto err = write(std::string_view(buf.data(), *n))) return err;
  }
}

kx::Result<bool> DirExists(const Fs& fs, std::string_view path) {
  auto st = fs.Stat(path);
  if (st) return st->IsDir();
  if (kxerr::Is(st.error(), kxos::ErrNotExist)) return false;
  return kx::Err(st.error());
}

class TreeCopier {
 public:
  TreeCopier(const kxctx::Context& ctx, BasePathFs& src, BasePathFs& dst) : ctx_(ctx), src_(src), dst_(dst) {}

  kxerr::Error CopyPath(const std::string& path, bool create_parents) {
    auto st = src_.Lstat(path);
    if (!st) return st.error();
    if (st->IsDir()) return CopyDir(path, create_parents);
    if (st->IsSymlink()) return CopySymlink(path, create_parents);
    return CopyFile(path, create_parents);
  }

 private:
  // The directories actually made for path, outermost first.
  kxerr::Error CreateDirs(const std::string& path, std::vector<std::string>& created) {
    auto exists = DirExists(dst_, path);
    if (!exists) return exists.error();
    if (*exists) return {};
    std::string parent = kxfs::Dir(path);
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
    return RestorePermissions(std::move(created));
  }

  kxerr::Error CopySymlink(const std::string& path, bool create_parents) {
    std::vector<std::string> created;
    kxerr::Error err;
    if (create_parents) err = CreateDirs(kxfs::Dir(path), created);
    if (!err) {
      auto from = FullBaseFsPath(src_, path);
      auto to = dst_.OsPath(path, true);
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
    auto in = src_.Open(path);
    if (!in) return in.error();
    auto out = dst_.Create(path);
    if (!out) return out.error();
    if (auto err = CopyContent(ctx_, *in, [&](std::string_view d) { return out->Write(d); })) return err;
    created.push_back(path);
    // Both files close when they go out of scope; their close results are
    // not part of the copy's outcome.
    return RestorePermissions(std::move(created));
  }

  const kxctx::Context& ctx_;
  BasePathFs& src_;
  BasePathFs& dst_;
};

std::string BaseText(const Fs& fs) {
  auto p = FullBaseFsPath(fs, ".");
  return p ? *p : std::string();
}

}  // namespace

std::pair<std::vector<std::string>, kxerr::Error> ListFiles(const Fs& f, std::string_view root) {
  std::vector<std::string> out;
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
  auto from = fs.OsPath(old_name, false);
  auto to = fs.OsPath(new_name, true);
  kxerr::Error err = !from ? from.error() : !to ? to.error() : kxfs::Link(*from, *to);
  return kxerr::Wrapf(err, "failed to create hardlink from {} to {} in {}", Q{new_name}, Q{old_name}, Q{BaseText(fs)});
}

kxerr::Error Symlink(const Fs& fs, std::string_view old_name, std::string_view new_name) {
  auto to = fs.OsPath(new_name, true);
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
    if (auto err = hasher(path)) return err;
    auto f = root.Open(path);
    if (!f) return f.error();
    return CopyContent(ctx, *f, hasher);
  });
}

}  // namespace orvane::kxafero
