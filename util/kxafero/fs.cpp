#include "util/kxafero/fs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace orvane::kxafero {
namespace {

class OsFs final : public Fs {
 public:
  std::string Name() const override { return "OsFs"; }
  kx::Result<FileInfo> Stat(std::string_view name) const override { return kxfs::Stat(name); }
  kx::Result<FileInfo> Lstat(std::string_view name) const override { return kxfs::Lstat(name); }
  kx::Result<FilePtr> OpenFile(std::string_view name, int flags, uint32_t perm) override {
    return kxfs::OpenFile(name, flags, perm);
  }
  kx::Result<std::vector<FileInfo>> ReadDir(std::string_view name) const override { return kxfs::ReadDir(name); }
  kxerr::Error Mkdir(std::string_view name, uint32_t perm) override {
    std::string n(name);
    if (n.find('\0') != std::string::npos) return kxos::PathErrno("mkdir", name, EINVAL);
    if (::mkdir(n.c_str(), static_cast<mode_t>(perm)) < 0) return kxos::PathErrno("mkdir", name, errno);
    return {};
  }
  kxerr::Error MkdirAll(std::string_view name, uint32_t perm) override { return kxfs::MkdirAll(name, perm); }
  kxerr::Error Chmod(std::string_view name, uint32_t mode) override { return kxfs::Chmod(name, mode); }
  kxerr::Error Remove(std::string_view name) override { return kxfs::Remove(name); }
  kxerr::Error RemoveAll(std::string_view name) override { return kxfs::RemoveAll(name); }
  kxerr::Error Rename(std::string_view o, std::string_view n) override { return kxfs::Rename(o, n); }
  kxerr::Error Symlink(std::string_view o, std::string_view n) override { return kxfs::Symlink(o, n); }
  kx::Result<std::string> Readlink(std::string_view name) const override { return kxfs::Readlink(name); }
  kx::Result<std::string> OsPath(std::string_view name, bool) const override { return std::string(name); }
};

class ReadOnlyFs final : public Fs {
 public:
  explicit ReadOnlyFs(std::shared_ptr<Fs> source) : source_(std::move(source)) {}

  std::string Name() const override { return "ReadOnlyFs"; }
  kx::Result<FileInfo> Stat(std::string_view name) const override { return source_->Stat(name); }
  kx::Result<FileInfo> Lstat(std::string_view name) const override { return source_->Lstat(name); }
  kx::Result<FilePtr> OpenFile(std::string_view name, int flags, uint32_t perm) override {
    if ((flags & (O_WRONLY | O_RDWR | O_APPEND | O_CREAT | O_TRUNC)) != 0) return kx::Err(Refuse("open", name));
    return source_->OpenFile(name, flags, perm);
  }
  kx::Result<std::vector<FileInfo>> ReadDir(std::string_view name) const override { return source_->ReadDir(name); }
  kxerr::Error Mkdir(std::string_view name, uint32_t) override { return Refuse("mkdir", name); }
  kxerr::Error MkdirAll(std::string_view name, uint32_t) override { return Refuse("mkdir", name); }
  kxerr::Error Chmod(std::string_view name, uint32_t) override { return Refuse("chmod", name); }
  kxerr::Error Remove(std::string_view name) override { return Refuse("remove", name); }
  kxerr::Error RemoveAll(std::string_view name) override { return Refuse("removeall", name); }
  kxerr::Error Rename(std::string_view o, std::string_view) override { return Refuse("rename", o); }
  kxerr::Error Symlink(std::string_view, std::string_view n) override { return Refuse("symlink", n); }
  kx::Result<std::string> Readlink(std::string_view name) const override { return source_->Readlink(name); }
  kx::Result<std::string> OsPath(std::string_view name, bool for_write) const override {
    if (for_write) return kx::Err(Refuse("open", name));
    return source_->OsPath(name, false);
  }

 private:
  static kxerr::Error Refuse(std::string_view op, std::string_view name) { return kxos::PathErrno(op, name, EPERM); }

  std::shared_ptr<Fs> source_;
};

}  // namespace

kx::Result<FilePtr> Fs::Open(std::string_view name) { return OpenFile(name, O_RDONLY, 0); }
kx::Result<FilePtr> Fs::Create(std::string_view name) { return OpenFile(name, O_RDWR | O_CREAT | O_TRUNC, 0666); }

std::shared_ptr<Fs> NewOsFs() { return std::make_shared<OsFs>(); }
std::shared_ptr<Fs> NewReadOnlyFs(std::shared_ptr<Fs> source) { return std::make_shared<ReadOnlyFs>(std::move(source)); }

BasePathFs::BasePathFs(std::shared_ptr<Fs> source, std::string base)
    : source_(std::move(source)), base_(kxfs::Clean(base)) {}

std::shared_ptr<BasePathFs> NewBasePathFs(std::shared_ptr<Fs> source, std::string_view path) {
  return std::make_shared<BasePathFs>(std::move(source), std::string(path));
}

kx::Result<std::string> BasePathFs::RealPath(std::string_view name) const {
  // base_ is never empty, so the join is never empty either.
  std::string path = kxfs::Join(base_, name);
  // Containment is by whole elements: a base of /a/b does not hold /a/bc.
  bool inside;
  if (base_ == ".") {
    inside = path != ".." && !path.starts_with("../");
  } else {
    inside = path == base_ || base_ == "/" ||
             (path.size() > base_.size() && path.compare(0, base_.size(), base_) == 0 && path[base_.size()] == '/');
  }
  if (!inside) return kx::Err(kxos::ErrNotExist);
  return path;
}

kx::Result<std::string> BasePathFs::Real(std::string_view op, std::string_view name) const {
  auto p = RealPath(name);
  if (!p) return kx::Err(kxos::PathError(op, name, p.error()));
  return p;
}

#define KX_REAL(var, op, name)         \
  auto var = Real(op, name);           \
  if (!var) return kx::Err(var.error())
#define KX_REAL_E(var, op, name) \
  auto var = Real(op, name);     \
  if (!var) return var.error()

kx::Result<FileInfo> BasePathFs::Stat(std::string_view name) const {
  KX_REAL(p, "stat", name);
  return source_->Stat(*p);
}
kx::Result<FileInfo> BasePathFs::Lstat(std::string_view name) const {
  KX_REAL(p, "lstat", name);
  return source_->Lstat(*p);
}
kx::Result<FilePtr> BasePathFs::OpenFile(std::string_view name, int flags, uint32_t perm) {
  KX_REAL(p, "openfile", name);
  return source_->OpenFile(*p, flags, perm);
}
kx::Result<std::vector<FileInfo>> BasePathFs::ReadDir(std::string_view name) const {
  KX_REAL(p, "readdir", name);
  return source_->ReadDir(*p);
}
kxerr::Error BasePathFs::Mkdir(std::string_view name, uint32_t perm) {
  KX_REAL_E(p, "mkdir", name);
  return source_->Mkdir(*p, perm);
}
kxerr::Error BasePathFs::MkdirAll(std::string_view name, uint32_t perm) {
  KX_REAL_E(p, "mkdir", name);
  return source_->MkdirAll(*p, perm);
}
kxerr::Error BasePathFs::Chmod(std::string_view name, uint32_t mode) {
  KX_REAL_E(p, "chmod", name);
  return source_->Chmod(*p, mode);
}
kxerr::Error BasePathFs::Remove(std::string_view name) {
  KX_REAL_E(p, "remove", name);
  return source_->Remove(*p);
}
kxerr::Error BasePathFs::RemoveAll(std::string_view name) {
  KX_REAL_E(p, "remove_all", name);
  return source_->RemoveAll(*p);
}
kxerr::Error BasePathFs::Rename(std::string_view old_name, std::string_view new_name) {
  KX_REAL_E(o, "rename", old_name);
  KX_REAL_E(n, "rename", new_name);
  return source_->Rename(*o, *n);
}
kxerr::Error BasePathFs::Symlink(std::string_view old_name, std::string_view new_name) {
  // The target text is stored as given; only the link's own place is confined.
  KX_REAL_E(n, "symlink", new_name);
  return source_->Symlink(old_name, *n);
}
kx::Result<std::string> BasePathFs::Readlink(std::string_view name) const {
  KX_REAL(p, "readlink", name);
  return source_->Readlink(*p);
}
kx::Result<std::string> BasePathFs::OsPath(std::string_view name, bool for_write) const {
  KX_REAL(p, "realpath", name);
  return source_->OsPath(*p, for_write);
}

#undef KX_REAL
#undef KX_REAL_E

kx::Result<std::string> FullBaseFsPath(const Fs& fs, std::string_view name) { return fs.OsPath(name, false); }

namespace {

kxerr::Error WalkOne(const Fs& fs, const std::string& path, const FileInfo& info, const WalkFunc& fn) {
  if (auto err = fn(path, &info, {})) {
    if (info.IsDir() && err == kxfs::SkipDir) return {};
    return err;
  }
  if (!info.IsDir()) return {};
  auto entries = fs.ReadDir(path);
  if (!entries) return fn(path, &info, entries.error());
  for (const auto& e : *entries) {
    std::string child = kxfs::Join(path, e.name);
    // The listing's status is the link-less one the walk wants.
    if (auto err = WalkOne(fs, child, e, fn)) {
      if (!e.IsDir() || err != kxfs::SkipDir) return err;
    }
  }
  return {};
}

}  // namespace

kxerr::Error Walk(const Fs& fs, std::string_view root, const WalkFunc& fn) {
  std::string r(root);
  auto info = fs.Lstat(r);
  if (!info) return fn(r, nullptr, info.error());
  return WalkOne(fs, r, *info, fn);
}

}  // namespace orvane::kxafero
