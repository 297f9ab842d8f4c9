/*
 * Puts several file systems behind one interface: the operating system's own, a layer that refuses
 * changes, and a view that keeps names below a base directory. A view first checks a name by its
 * text. When it sits on the operating system, directly or through read-only layers, and link
 * confinement is on, it also resolves the name itself, by openat2 or by a walk over its elements,
 * and acts on the descriptor it got. Otherwise, and for changes under a read-only layer, it hands
 * the joined path to its source. A process-wide test switch forces the walk. Walk visits a tree
 * through the same interface.
 */
#include "util/kxafero/fs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace orvane::kxafero {
namespace {

// chainOf knows the operating system by this very type: another Fs over kernel paths would not
// make a BasePathFs resolve names itself.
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
    // A string_view may hold a NUL, but the kernel stops reading at it: a name of "a", NUL, "b"
    // would make the directory "a".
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
  kx::Result<std::string> OsPath(std::string_view name, bool) const override {
    // The path goes on to the kernel or a command's arguments, which would
    // both read it cut at its first NUL.
    if (name.find('\0') != std::string_view::npos) return kx::Err(kxos::PathErrno("open", name, EINVAL));
    return std::string(name);
  }
};

// Each changing method is refused here before source_ sees it, so a new one on Fs needs its own
// refusal. Nothing is looked up first: removing a name that does not exist answers EPERM too, not
// ENOENT.
class ReadOnlyFs final : public Fs {
 public:
  explicit ReadOnlyFs(std::shared_ptr<Fs> source) : source_(std::move(source)) {}

  std::string Name() const override { return "ReadOnlyFs"; }
  kx::Result<FileInfo> Stat(std::string_view name) const override { return source_->Stat(name); }
  kx::Result<FileInfo> Lstat(std::string_view name) const override { return source_->Lstat(name); }
  kx::Result<FilePtr> OpenFile(std::string_view name, int flags, uint32_t perm) override {
    // O_RDONLY is zero and cannot be tested for, so the flags that write, create or empty a file
    // are. O_CREAT and O_TRUNC count by themselves, because Linux lets them change the tree even
    // with O_RDONLY.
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
    // What is done with a path once it is handed out passes this layer by, so a caller that means
    // to write gets none.
    if (for_write) return kx::Err(Refuse("open", name));
    return source_->OsPath(name, false);
  }

  // The pointer is borrowed and lasts as long as this layer holds its source.
  const Fs* Source() const { return source_.get(); }

 private:
  static kxerr::Error Refuse(std::string_view op, std::string_view name) { return kxos::PathErrno(op, name, EPERM); }

  std::shared_ptr<Fs> source_;
};

// The operating system under a view, reached through read-only layers only:
// such a view resolves its names itself, beneath its base.
struct OsChain {
  bool os = false;
  bool read_only = false;
};

// Follows the sources down to an OsFs. A ReadOnlyFs over an OsFs gives {os, read_only} both true;
// a bare OsFs gives os alone. Any other layer on the way, another BasePathFs for one, gives both
// false, since its names need not be kernel paths and must go through its own methods.
OsChain chainOf(const Fs* fs) {
  OsChain c;
  while (fs != nullptr) {
    if (dynamic_cast<const OsFs*>(fs) != nullptr) {
      c.os = true;
      return c;
    }
    auto ro = dynamic_cast<const ReadOnlyFs*>(fs);
    if (ro == nullptr) return OsChain{};
    c.read_only = true;
    fs = ro->Source();
  }
  return OsChain{};
}

// The mask must stay equal to the one in ReadOnlyFs::OpenFile. BasePathFs::OpenFile sends to the
// source just what this answers true for, and opens the rest itself: a flag missing here would go
// round the read-only layer.
bool writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_APPEND | O_CREAT | O_TRUNC)) != 0; }

// Read at each openBeneath, so a change applies to existing views from their next call. It guards
// no other data, which is why a relaxed load is enough.
std::atomic<bool> walk_only{false};

// A descriptor closed at the end of its scope.
struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f = -1) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  // The source is left at -1, so that one of the two closes the descriptor and the other does
  // nothing.
  OwnedFd(OwnedFd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The answer of a resolution that would leave the base: a name that leads
// outside through a link names nothing, as one that leads there by "..".
constexpr int kOutside = -1000000;

// Answers like a system call, -1 with errno set. Built without the system call number it reports
// ENOSYS, the same as an old kernel, and openBeneath then takes the walk in both cases.
int openat2Beneath(int dirfd, const std::string& rel, int flags, uint32_t perm) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a mode with EINVAL when the flags create nothing, where open would ignore it.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? perm : 0;
  // RESOLVE_BENEATH refuses any step above dirfd and also every absolute link, even one whose
  // target lies below the base. The second flag refuses links such as those in /proc/self/fd,
  // which jump to a file without a path to check.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how));
#else
  (void)dirfd, (void)rel, (void)flags, (void)perm;
  errno = ENOSYS;
  return -1;
#endif
}

bool isLinkAt(int dirfd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Where the kernel cannot resolve beneath a directory: one element at a time,
// no link followed at all.
int walkBeneath(int root, const std::string& rel, int flags, uint32_t perm) {
  // Empty and "." elements are dropped: "a//b/./c" gives a, b, c. An element ".." would be opened
  // like any other name, so rel must come already cleaned and contained, as it does from RealPath.
  std::vector<std::string> parts;
  for (size_t from = 0; from <= rel.size();) {
    size_t slash = rel.find('/', from);
    if (slash == std::string::npos) slash = rel.size();
    std::string part = rel.substr(from, slash - from);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    from = slash + 1;
  }
  // A rel of "." names the base itself, which has no last element to open in a parent.
  if (parts.empty()) {
    int fd = ::openat(root, ".", flags | O_CLOEXEC, perm);
    return fd < 0 ? -errno : fd;
  }
  // A copy, because cur closes what it holds at each step while root still belongs to the caller.
  OwnedFd cur(::dup(root));
  if (cur.fd < 0) return -errno;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // O_PATH asks for no read permission on the directories passed through, only for search, as an
    // ordinary path lookup does.
    int fd = ::openat(cur.fd, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      // With O_DIRECTORY and O_NOFOLLOW a link fails just as a plain file in the middle of the
      // path does. The second look tells them apart: a link answers kOutside, a file keeps its
      // ENOTDIR.
      return (e == ENOTDIR || e == ELOOP) && isLinkAt(cur.fd, parts[i]) ? kOutside : -e;
    }
    OwnedFd next(fd);
    // After the swap next holds the directory just left and closes it at the end of the turn.
    std::swap(cur.fd, next.fd);
  }
  const std::string& last = parts.back();
  int fd = ::openat(cur.fd, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, perm);
  if (fd < 0) {
    int e = errno;
    return (e == ELOOP || e == ENOTDIR) && isLinkAt(cur.fd, last) ? kOutside : -e;
  }
  struct stat st;
  // O_PATH opens a link itself rather than refusing it.
  if ((flags & O_PATH) != 0 && ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
    ::close(fd);
    return kOutside;
  }
  return fd;
}

// Opens rel below the directory base without leaving it: links are followed
// only while they stay below base. Answers the descriptor, kOutside, or a
// negated errno.
int openBeneath(const std::string& base, const std::string& rel, int flags, uint32_t perm) {
  // Links in the path of base itself are followed: confinement starts at the directory they lead
  // to. base is opened anew at each call, so a missing base shows up here as -ENOENT.
  OwnedFd root(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return -errno;
  if (!walk_only.load(std::memory_order_relaxed)) {
    // The tries are bounded so that a tree under constant renames cannot hold the call forever;
    // after the last one the walk decides.
    for (int attempt = 0; attempt < 64; ++attempt) {
      int fd = openat2Beneath(root.fd, rel, flags, perm);
      if (fd >= 0) return fd;
      const int e = errno;
      // A rename elsewhere below base while resolving: the kernel asks for
      // another try.
      if (e == EINTR || e == EAGAIN) continue;
      // EXDEV is the kernel's answer to a step out of the base, ELOOP to a refused magic link or
      // too many links in a row. Neither goes on to the walk.
      if (e == EXDEV || e == ELOOP) return kOutside;
      // No openat2 here (an old kernel, or a filter that refuses it).
      if (e == ENOSYS || e == EPERM) break;
      return -e;
    }
  }
  return walkBeneath(root.fd, rel, flags, perm);
}

}  // namespace

void SetBeneathWalkOnlyForTesting(bool on) { walk_only.store(on); }

kx::Result<FilePtr> Fs::Open(std::string_view name) { return OpenFile(name, O_RDONLY, 0); }
// The check gets the file already opened, so the open itself must not wait: without O_NONBLOCK,
// opening a FIFO for reading blocks until a writer comes.
kx::Result<FilePtr> Fs::OpenRegular(std::string_view name) {
  return kxfs::CheckRegular(OpenFile(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0), name);
}
// An existing file is emptied, and 0666 is cut by the process's umask when a new one is made on
// the operating system.
kx::Result<FilePtr> Fs::Create(std::string_view name) { return OpenFile(name, O_RDWR | O_CREAT | O_TRUNC, 0666); }

std::shared_ptr<Fs> NewOsFs() { return std::make_shared<OsFs>(); }
std::shared_ptr<Fs> NewReadOnlyFs(std::shared_ptr<Fs> source) { return std::make_shared<ReadOnlyFs>(std::move(source)); }

// base_ is cleaned once here; the prefix test in RealPath and the offsets in Beneath count on it
// having no slash at its end, unless it is "/".
BasePathFs::BasePathFs(std::shared_ptr<Fs> source, std::string base, bool confine_links)
    : source_(std::move(source)), base_(kxfs::Clean(base)) {
  const OsChain c = chainOf(source_.get());
  // os_ selects the methods' own resolution by descriptor. Without it a name is checked by its
  // text alone, and links are left to the source.
  os_ = confine_links && c.os;
  read_only_ = c.read_only;
}

std::shared_ptr<BasePathFs> NewBasePathFs(std::shared_ptr<Fs> source, std::string_view path, bool confine_links) {
  return std::make_shared<BasePathFs>(std::move(source), std::string(path), confine_links);
}

// Joins and checks text without touching the disk, so it sees no links. Its errors are bare; Real
// adds the operation and the name to them.
kx::Result<std::string> BasePathFs::RealPath(std::string_view name) const {
  // The kernel reads a name up to its first NUL: one holding a NUL would
  // name another file (a gRPC string or a decoded "%00" may hold one).
  if (name.find('\0') != std::string_view::npos) return kx::Err(kxos::ErrnoError(EINVAL));
  // base_ is never empty, so the join is never empty either.
  std::string path = kxfs::Join(base_, name);
  // Containment is by whole elements: a base of /a/b does not hold /a/bc.
  bool inside;
  if (base_ == ".") {
    // In a relative view "..data" is an ordinary name and stays inside, while ".." and "../x" lead
    // out.
    inside = path != ".." && !path.starts_with("../");
  } else {
    // With base "/a/b", of 4 characters, the path "/a/bc" has the same first 4, but its character
    // at index 4 is "c" and not a slash, so it is outside. "/" needs its own case because its
    // slash is already part of the prefix.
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

// Declares var and returns from the calling method on failure. It expands to two statements, so it
// cannot be the body of an if without braces.
#define KX_REAL(var, op, name)         \
  auto var = Real(op, name);           \
  if (!var) return kx::Err(var.error())
// The same for methods that return a plain Error instead of a Result.
#define KX_REAL_E(var, op, name) \
  auto var = Real(op, name);     \
  if (!var) return var.error()

// Splits a checked name into the full path, used in errors, and the part below base_, used for
// resolution. Base "/srv" with path "/srv/x/y" gives rel "x/y", from offset 5; base "/" with "/x"
// gives "x", from offset 1; the base itself gives ".".
kx::Result<BasePathFs::BeneathName> BasePathFs::Beneath(std::string_view op,
                                                        std::string_view name) const {
  auto p = Real(op, name);
  if (!p) return kx::Err(p.error());
  BeneathName b{*p, "."};
  if (base_ == ".") {
    b.rel = *p;
  } else if (p->size() > base_.size()) {
    b.rel = p->substr(base_ == "/" ? 1 : base_.size() + 1);
  }
  return b;
}

// The caller owns the descriptor on success.
kx::Result<int> BasePathFs::OpenBeneath(std::string_view op, const BeneathName& b, int flags,
                                        uint32_t perm) const {
  int fd = openBeneath(base_, b.rel, flags, perm);
  // Tested before the general case: kOutside is negative too, and would otherwise be reported as
  // errno 1000000.
  if (fd == kOutside) return kx::Err(kxos::PathError(op, b.path, kxos::ErrNotExist));
  if (fd < 0) return kx::Err(kxos::PathErrno(op, b.path, -fd));
  return fd;
}

// Opens the directory that holds the name and leaves the last element unresolved: for "x/y" a
// descriptor of x and the name "y". The caller must close out.fd, and its *at call then acts on
// the entry itself, in that directory even if the directory is renamed meanwhile.
kx::Result<BasePathFs::InParent> BasePathFs::Parent(std::string_view op,
                                                    std::string_view name) const {
  auto b = Beneath(op, name);
  if (!b) return kx::Err(b.error());
  InParent out;
  out.path = b->path;
  BeneathName dir{kxfs::Dir(b->path), kxfs::Dir(b->rel)};
  out.name = kxfs::Base(b->rel);
  auto fd = OpenBeneath(op, dir, O_PATH | O_DIRECTORY, 0);
  if (!fd) return kx::Err(fd.error());
  out.fd = *fd;
  return out;
}

kx::Result<FileInfo> BasePathFs::Stat(std::string_view name) const {
  if (!os_) {
    KX_REAL(p, "stat", name);
    return source_->Stat(*p);
  }
  auto b = Beneath("stat", name);
  if (!b) return kx::Err(b.error());
  // O_PATH needs no permission to read the file and does not set off a device or wait on a FIFO;
  // fstat works on such a descriptor.
  auto fd = OpenBeneath("stat", *b, O_PATH, 0);
  if (!fd) return kx::Err(fd.error());
  OwnedFd c(*fd);
  struct stat st;
  if (::fstat(*fd, &st) < 0) return kx::Err(kxos::PathErrno("stat", b->path, errno));
  return kxfs::InfoFromStat(kxfs::Base(b->path), st);
}
kx::Result<FileInfo> BasePathFs::Lstat(std::string_view name) const {
  if (!os_) {
    KX_REAL(p, "lstat", name);
    return source_->Lstat(*p);
  }
  auto b = Beneath("lstat", name);
  if (!b) return kx::Err(b.error());
  // The base has no parent beneath itself to look it up in.
  if (b->rel == ".") return Stat(name);
  auto d = Parent("lstat", name);
  if (!d) return kx::Err(d.error());
  OwnedFd c(d->fd);
  struct stat st;
  if (::fstatat(d->fd, d->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0)
    return kx::Err(kxos::PathErrno("lstat", d->path, errno));
  return kxfs::InfoFromStat(d->name, st);
}
// Reads under a read-only layer are opened here directly, so that they get the same confinement as
// those on a bare OsFs.
kx::Result<FilePtr> BasePathFs::OpenFile(std::string_view name, int flags, uint32_t perm) {
  // A read-only layer refuses a write as it always has.
  if (!os_ || (read_only_ && writes(flags))) {
    KX_REAL(p, "openfile", name);
    return source_->OpenFile(*p, flags, perm);
  }
  auto b = Beneath("openfile", name);
  if (!b) return kx::Err(b.error());
  auto fd = OpenBeneath("open", *b, flags, perm);
  if (!fd) return kx::Err(fd.error());
  return kxio::OsFile::Adopt(*fd, b->path);
}
kx::Result<std::vector<FileInfo>> BasePathFs::ReadDir(std::string_view name) const {
  if (!os_) {
    KX_REAL(p, "readdir", name);
    return source_->ReadDir(*p);
  }
  auto b = Beneath("readdir", name);
  if (!b) return kx::Err(b.error());
  // Listing needs a descriptor open for reading; one from O_PATH cannot be read.
  auto fd = OpenBeneath("open", *b, O_RDONLY | O_DIRECTORY, 0);
  if (!fd) return kx::Err(fd.error());
  return kxfs::ReadDirFd(*fd, b->path);
}
// This method and the other changing ones test read_only_ as well as os_. The calls on descriptors
// below do not pass through source_, so without that test they would change files under a
// ReadOnlyFs.
kxerr::Error BasePathFs::Mkdir(std::string_view name, uint32_t perm) {
  if (!os_ || read_only_) {
    KX_REAL_E(p, "mkdir", name);
    return source_->Mkdir(*p, perm);
  }
  auto d = Parent("mkdir", name);
  if (!d) return d.error();
  OwnedFd c(d->fd);
  if (::mkdirat(d->fd, d->name.c_str(), static_cast<mode_t>(perm)) < 0) return kxos::PathErrno("mkdir", d->path, errno);
  return {};
}
kxerr::Error BasePathFs::MkdirAll(std::string_view name, uint32_t perm) {
  if (!os_ || read_only_) {
    KX_REAL_E(p, "mkdir", name);
    return source_->MkdirAll(*p, perm);
  }
  auto b = Beneath("mkdir", name);
  if (!b) return b.error();
  // The base is the view's own: it is made as the operating system's paths
  // are, when missing.
  if (kxerr::Error err = source_->MkdirAll(base_, perm)) return err;
  // Each element in turn, from the base down: an existing one must be a
  // directory below the base, a missing one is made in its parent.
  std::string prefix;
  // For rel "x/y" the prefixes are "x" and then "x/y"; from then becomes 4, past the size of 3,
  // and the loop ends. A rel of "." makes nothing beyond the base.
  for (size_t from = 0; from <= b->rel.size();) {
    size_t slash = b->rel.find('/', from);
    if (slash == std::string::npos) slash = b->rel.size();
    prefix = b->rel.substr(0, slash);
    from = slash + 1;
    if (prefix.empty() || prefix == ".") continue;
    // An error names the element that failed, not the whole path asked for.
    std::string shown = base_ == "." ? prefix : kxfs::Join(base_, prefix);
    int fd = openBeneath(base_, prefix, O_PATH | O_DIRECTORY, 0);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    if (fd == kOutside) return kxos::PathError("mkdir", shown, kxos::ErrNotExist);
    if (fd != -ENOENT) return kxos::PathErrno("mkdir", shown, -fd);
    // Mkdir takes a name of the view and joins base_ itself, hence prefix and not shown. ErrExist
    // is passed over because another process may have made the directory since the open above.
    if (kxerr::Error err = Mkdir(prefix, perm); err && !kxerr::Is(err, kxos::ErrExist)) return err;
  }
  return {};
}
// A link at the end of the name is followed while it stays below the base, or refused by the walk,
// so the mode is never set on a file outside. fchmod does not accept an O_PATH descriptor, which
// is why the change goes through /proc.
kxerr::Error BasePathFs::Chmod(std::string_view name, uint32_t mode) {
  if (!os_ || read_only_) {
    KX_REAL_E(p, "chmod", name);
    return source_->Chmod(*p, mode);
  }
  auto b = Beneath("chmod", name);
  if (!b) return b.error();
  auto fd = OpenBeneath("chmod", *b, O_PATH, 0);
  if (!fd) return fd.error();
  OwnedFd c(*fd);
  // The descriptor's own inode, whatever its path has become since.
  const std::string self = "/proc/self/fd/" + std::to_string(*fd);
  if (::chmod(self.c_str(), static_cast<mode_t>(mode)) < 0) return kxos::PathErrno("chmod", b->path, errno);
  return {};
}
kxerr::Error BasePathFs::Remove(std::string_view name) {
  if (!os_ || read_only_) {
    KX_REAL_E(p, "remove", name);
    return source_->Remove(*p);
  }
  auto b = Beneath("remove", name);
  if (!b) return b.error();
  // The base cannot be removed through a parent beneath it, so its own path goes to the source.
  if (b->rel == ".") return source_->Remove(b->path);
  auto d = Parent("remove", name);
  if (!d) return d.error();
  OwnedFd c(d->fd);
  if (::unlinkat(d->fd, d->name.c_str(), 0) == 0) return {};
  int e = errno;
  // Tried as a file first, then as a directory. For a directory that is not empty the second
  // call's ENOTEMPTY is reported; for a plain file the second call says ENOTDIR and the first
  // error stands.
  if (::unlinkat(d->fd, d->name.c_str(), AT_REMOVEDIR) == 0) return {};
  // The unlink error tells more unless the path is a directory.
  if (errno != ENOTDIR) e = errno;
  return kxos::PathErrno("remove", d->path, e);
}
kxerr::Error BasePathFs::RemoveAll(std::string_view name) {
  if (!os_ || read_only_) {
    KX_REAL_E(p, "remove_all", name);
    return source_->RemoveAll(*p);
  }
  auto b = Beneath("remove_all", name);
  if (!b) return b.error();
  if (b->rel == ".") return source_->RemoveAll(b->path);
  auto d = Parent("remove_all", name);
  // A missing parent holds nothing to remove.
  if (!d) return kxerr::Is(d.error(), kxos::ErrNotExist) ? kxerr::Error() : d.error();
  OwnedFd c(d->fd);
  return kxfs::RemoveAllAt(d->fd, d->name, d->path);
}
// Both parents stay open until renameat is done, so neither place can be redirected by a link put
// in its path in between. A last element that is a link is renamed itself.
kxerr::Error BasePathFs::Rename(std::string_view old_name, std::string_view new_name) {
  if (!os_ || read_only_) {
    KX_REAL_E(o, "rename", old_name);
    KX_REAL_E(n, "rename", new_name);
    return source_->Rename(*o, *n);
  }
  auto o = Parent("rename", old_name);
  if (!o) return o.error();
  OwnedFd co(o->fd);
  auto n = Parent("rename", new_name);
  if (!n) return n.error();
  OwnedFd cn(n->fd);
  if (::renameat(o->fd, o->name.c_str(), n->fd, n->name.c_str()) < 0)
    return kxos::LinkError("rename", o->path, n->path, kxos::ErrnoError(errno));
  return {};
}
kxerr::Error BasePathFs::Symlink(std::string_view old_name, std::string_view new_name) {
  // The target text is stored as given; only the link's own place is confined.
  if (old_name.find('\0') != std::string_view::npos)
    return kxos::LinkError("symlink", old_name, new_name, kxos::ErrnoError(EINVAL));
  if (!os_ || read_only_) {
    KX_REAL_E(n, "symlink", new_name);
    return source_->Symlink(old_name, *n);
  }
  // A link to a place outside the base can be made here; opening it through this view later
  // answers ErrNotExist.
  auto n = Parent("symlink", new_name);
  if (!n) return n.error();
  OwnedFd c(n->fd);
  const std::string target(old_name);
  if (::symlinkat(target.c_str(), n->fd, n->name.c_str()) < 0)
    return kxos::LinkError("symlink", old_name, n->path, kxos::ErrnoError(errno));
  return {};
}
kx::Result<std::string> BasePathFs::Readlink(std::string_view name) const {
  if (!os_) {
    KX_REAL(p, "readlink", name);
    return source_->Readlink(*p);
  }
  auto d = Parent("readlink", name);
  if (!d) return kx::Err(d.error());
  OwnedFd c(d->fd);
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(d->fd, d->name.c_str(), buf.data(), buf.size());
    if (n < 0) return kx::Err(kxos::PathErrno("readlink", d->path, errno));
    // readlinkat cuts a long target without an error, so a full buffer may mean a cut one. A
    // target of exactly 256 bytes fills the first buffer and is read again with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}
kx::Result<std::string> BasePathFs::OsPath(std::string_view name, bool for_write) const {
  KX_REAL(p, "realpath", name);
  if (os_) {
    // The path is used by its text, so it is checked as it stands now: it,
    // or its nearest existing parent, must lie beneath the base.
    auto b = Beneath("realpath", name);
    if (!b) return kx::Err(b.error());
    // A name about to be created does not exist yet: for "x/y/z" with only x present, x/y/z and
    // x/y answer ENOENT and x ends the search. The step at "." stops the loop when even the base
    // is missing.
    for (std::string rel = b->rel;; rel = kxfs::Dir(rel)) {
      int fd = openBeneath(base_, rel, O_PATH, 0);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      if (fd == kOutside) return kx::Err(kxos::PathError("realpath", name, kxos::ErrNotExist));
      if (fd != -ENOENT || rel == ".") break;
    }
  }
  // The source has the last word, so a read-only layer still refuses a path asked for writing.
  return source_->OsPath(*p, for_write);
}

#undef KX_REAL
#undef KX_REAL_E

kx::Result<std::string> FullBaseFsPath(const Fs& fs, std::string_view name) { return fs.OsPath(name, false); }

namespace {

// Calls fn for the entry before its children. Depth comes from recursion, and a link is not
// entered, because its own status is not that of a directory.
kxerr::Error WalkOne(const Fs& fs, const std::string& path, const FileInfo& info, const WalkFunc& fn) {
  if (auto err = fn(path, &info, {})) {
    if (info.IsDir() && err == kxfs::SkipDir) return {};
    return err;
  }
  if (!info.IsDir()) return {};
  auto entries = fs.ReadDir(path);
  // fn hears of the same directory a second time, now with the error, and its answer decides
  // whether the walk goes on.
  if (!entries) return fn(path, &info, entries.error());
  for (const auto& e : *entries) {
    std::string child = kxfs::Join(path, e.name);
    // The listing's status is the link-less one the walk wants.
    if (auto err = WalkOne(fs, child, e, fn)) {
      // SkipDir from a directory leaves out that directory alone. From a file it ends the listing
      // the file is in: for "r/a/f" the call for r/a returns SkipDir, and the loop over r goes on
      // with the entry after a.
      if (!e.IsDir() || err != kxfs::SkipDir) return err;
    }
  }
  return {};
}

}  // namespace

kxerr::Error Walk(const Fs& fs, std::string_view root, const WalkFunc& fn) {
  std::string r(root);
  auto info = fs.Lstat(r);
  // info is null in this one call, so fn must look at the error before using it.
  if (!info) return fn(r, nullptr, info.error());
  return WalkOne(fs, r, *info, fn);
}

}  // namespace orvane::kxafero
