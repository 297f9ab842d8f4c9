// The abstract file system: an interface over which callers confine file work
// to a directory. Three kinds exist: the operating-system back end, a
// base-path view that takes names relative to its base and refuses names that
// resolve outside it (ErrNotExist), and a read-only view that refuses every
// write (a path error of EPERM, "operation not permitted", which matches
// ErrPermission). Views are immutable after construction and may be shared by
// threads; the files they open belong to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/kxerr/kxerr.h"
#include "util/kxfs/kxfs.h"

namespace orvane::kxafero {

using kxfs::FileInfo;
using kxfs::FilePtr;

class Fs {
 public:
  virtual ~Fs() = default;

  virtual std::string Name() const = 0;
  // Stat follows symbolic links; Lstat does not (every back end here can).
  virtual kx::Result<FileInfo> Stat(std::string_view name) const = 0;
  virtual kx::Result<FileInfo> Lstat(std::string_view name) const = 0;
  // OpenFile is the platform's open with flags and permission bits.
  virtual kx::Result<FilePtr> OpenFile(std::string_view name, int flags, uint32_t perm) = 0;
  // The entries of a directory, sorted by name, links not followed.
  virtual kx::Result<std::vector<FileInfo>> ReadDir(std::string_view name) const = 0;
  [[nodiscard]] virtual kxerr::Error Mkdir(std::string_view name, uint32_t perm) = 0;
  [[nodiscard]] virtual kxerr::Error MkdirAll(std::string_view name, uint32_t perm) = 0;
  [[nodiscard]] virtual kxerr::Error Chmod(std::string_view name, uint32_t mode) = 0;
  [[nodiscard]] virtual kxerr::Error Remove(std::string_view name) = 0;
  [[nodiscard]] virtual kxerr::Error RemoveAll(std::string_view name) = 0;
  [[nodiscard]] virtual kxerr::Error Rename(std::string_view old_name, std::string_view new_name) = 0;
  // Symlink makes new_name a link whose target text is old_name, unchanged.
  [[nodiscard]] virtual kxerr::Error Symlink(std::string_view old_name, std::string_view new_name) = 0;
  virtual kx::Result<std::string> Readlink(std::string_view name) const = 0;
  // OsPath is the operating-system path of name through every view; a
  // read-only layer refuses it when the path is wanted for a write.
  virtual kx::Result<std::string> OsPath(std::string_view name, bool for_write) const = 0;

  // Open reads; Create opens read-write, created (0666 before the umask) or
  // truncated.
  kx::Result<FilePtr> Open(std::string_view name);
  kx::Result<FilePtr> Create(std::string_view name);
  // OpenRegular reads a file that another program may have left: it never
  // waits on a FIFO's open and refuses all but a regular file at once with
  // kxfs::ErrNotRegular, naming the file by name as given.
  kx::Result<FilePtr> OpenRegular(std::string_view name);
};

// The operating system's file system: names are operating-system paths.
std::shared_ptr<Fs> NewOsFs();

// BasePathFs: names are taken relative to Base() (an absolute name too: "/x"
// is Base()/x); a name that cleans to a path outside the base fails with a
// path error matching ErrNotExist. A view made with links confined, over the
// operating system (directly or through read-only views), also resolves every
// name beneath the base in the kernel: a symbolic link is followed only while
// it stays below the base, and one that leads out of it (a directory or the
// named file itself) counts as not existing, for reads, writes, listings,
// removals and the rest alike. Its OsPath checks the path as it stands when
// asked; the caller then uses it by its text.
class BasePathFs final : public Fs {
 public:
  BasePathFs(std::shared_ptr<Fs> source, std::string base, bool confine_links = false);

  const std::string& Base() const noexcept { return base_; }
  const std::shared_ptr<Fs>& Source() const noexcept { return source_; }
  // RealPath: the name in the source's terms, or ErrNotExist when outside.
  kx::Result<std::string> RealPath(std::string_view name) const;

  std::string Name() const override { return "BasePathFs"; }
  kx::Result<FileInfo> Stat(std::string_view name) const override;
  kx::Result<FileInfo> Lstat(std::string_view name) const override;
  kx::Result<FilePtr> OpenFile(std::string_view name, int flags, uint32_t perm) override;
  kx::Result<std::vector<FileInfo>> ReadDir(std::string_view name) const override;
  kxerr::Error Mkdir(std::string_view name, uint32_t perm) override;
  kxerr::Error MkdirAll(std::string_view name, uint32_t perm) override;
  kxerr::Error Chmod(std::string_view name, uint32_t mode) override;
  kxerr::Error Remove(std::string_view name) override;
  kxerr::Error RemoveAll(std::string_view name) override;
  kxerr::Error Rename(std::string_view old_name, std::string_view new_name) override;
  kxerr::Error Symlink(std::string_view old_name, std::string_view new_name) override;
  kx::Result<std::string> Readlink(std::string_view name) const override;
  kx::Result<std::string> OsPath(std::string_view name, bool for_write) const override;

 private:
  // A name in the source's terms, and relative to the base ("." for the
  // base itself).
  struct BeneathName {
    std::string path, rel;
  };
  // The directory a name lies in, open beneath the base, and its last element.
  struct InParent {
    int fd = -1;  // owned by the caller
    std::string path, name;
  };

  kx::Result<std::string> Real(std::string_view op, std::string_view name) const;
  kx::Result<BeneathName> Beneath(std::string_view op, std::string_view name) const;
  kx::Result<int> OpenBeneath(std::string_view op, const BeneathName& b, int flags,
                              uint32_t perm) const;
  kx::Result<InParent> Parent(std::string_view op, std::string_view name) const;

  std::shared_ptr<Fs> source_;
  std::string base_;  // cleaned
  bool os_ = false;         // links confined, over the operating system's files
  bool read_only_ = false;  // through a read-only view
};

// Makes every view resolve names one element at a time with no link
// followed, as it does where the kernel cannot resolve beneath a directory.
void SetBeneathWalkOnlyForTesting(bool on);

std::shared_ptr<BasePathFs> NewBasePathFs(std::shared_ptr<Fs> source, std::string_view path,
                                          bool confine_links = false);

// A view of source that reads through and refuses every write.
std::shared_ptr<Fs> NewReadOnlyFs(std::shared_ptr<Fs> source);

// FullBaseFsPath: the operating-system path of name through nested views.
kx::Result<std::string> FullBaseFsPath(const Fs& fs, std::string_view name);

// WalkFunc(path, info, error): info is null when the status of path failed.
using WalkFunc = std::function<kxerr::Error(const std::string& path, const FileInfo* info, const kxerr::Error& err)>;
// Walk visits root and everything below it in lexical order, links not
// followed; kxfs::SkipDir skips a directory, any other error ends the walk.
[[nodiscard]] kxerr::Error Walk(const Fs& fs, std::string_view root, const WalkFunc& fn);

}  // namespace orvane::kxafero
