#include "util/kxarchive/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace orvane::kxarchive {
namespace {

// The kernel reports an escape from the root as EXDEV; to the caller it is
// the same refusal as a name that leaves the view lexically.
kxerr::Error Failure(const char* op, const std::string& name, int e) {
  if (e == EXDEV) return kxos::PathError(op, name, kxos::ErrNotExist);
  return kxos::PathErrno(op, name, e);
}

int Openat2(int dirfd, const std::string& name, int flags, uint32_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long r;
  do {
    r = ::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
  } while (r < 0 && (errno == EINTR || errno == EAGAIN));
  return static_cast<int>(r);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Beneath::~Beneath() {
  if (root_fd_ >= 0) ::close(root_fd_);
}

kxerr::Error Beneath::Root() {
  if (root_fd_ >= 0) return {};
  int fd = ::open(root_path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return kxos::PathErrno("open", root_path_, errno);
  root_fd_ = fd;
  return {};
}

kx::Result<int> Beneath::OpenBeneath(const std::string& name, int flags, uint32_t mode, const char* op) {
  if (auto err = Root()) return kx::Err(err);
  if (name.find('\0') != std::string::npos) return kx::Err(kxos::PathErrno(op, name, EINVAL));
  int fd = Openat2(root_fd_, name, flags, mode);
  if (fd < 0) return kx::Err(Failure(op, name, errno));
  return fd;
}

kx::Result<BeneathFile> Beneath::CreateFile(const std::string& name, const char* op) {
  auto fd = OpenBeneath(name, O_RDWR | O_CREAT | O_TRUNC, 0666, op);
  if (!fd) return kx::Err(fd.error());
  return BeneathFile(*fd, root_path_ + "/" + name);
}

BeneathFile::~BeneathFile() {
  // Dropped: the extraction closes explicitly where the result matters.
  if (fd_ >= 0) ::close(fd_);
}

kxerr::Error BeneathFile::Write(std::string_view data) {
  if (fd_ < 0) return kxos::PathError("write", name_, kxos::ErrClosed);
  return kxos::PathError("write", name_, kxos::WriteAll(fd_, data).err);
}

kxerr::Error BeneathFile::Chmod(uint32_t mode) {
  if (fd_ < 0) return kxos::PathError("chmod", name_, kxos::ErrClosed);
  if (::fchmod(fd_, static_cast<mode_t>(mode)) < 0) return kxos::PathErrno("chmod", name_, errno);
  return {};
}

kxerr::Error BeneathFile::Close() {
  if (fd_ < 0) return kxos::PathError("close", name_, kxos::ErrClosed);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) < 0 && errno != EINTR) return kxos::PathErrno("close", name_, errno);
  return {};
}

kxerr::Error Beneath::MkdirAll(const std::string& name, uint32_t perm, const char* op) {
  if (auto err = Root()) return err;
  if (name == ".") return {};
  // Each prefix is resolved from the root again, so a link met on the way
  // is followed only as far as it stays inside.
  std::string prefix;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t slash = name.find('/', pos);
    if (slash == std::string::npos) slash = name.size();
    std::string parent = prefix.empty() ? "." : prefix;
    std::string elem = name.substr(pos, slash - pos);
    prefix = prefix.empty() ? elem : prefix + "/" + elem;
    pos = slash + 1;
    auto have = OpenBeneath(prefix, O_PATH | O_DIRECTORY, 0, op);
    if (have) {
      ::close(*have);
      continue;
    }
    if (kxos::ErrnoOf(have.error()) != ENOENT) return have.error();
    auto pfd = OpenBeneath(parent, O_PATH | O_DIRECTORY, 0, op);
    if (!pfd) return pfd.error();
    Fd guard(*pfd);
    // mkdirat never follows a final link: an existing link here is EEXIST.
    if (::mkdirat(guard.get(), elem.c_str(), static_cast<mode_t>(perm)) < 0 && errno != EEXIST) {
      return Failure(op, prefix, errno);
    }
    auto made = OpenBeneath(prefix, O_PATH | O_DIRECTORY, 0, op);
    if (!made) return made.error();
    ::close(*made);
  }
  return {};
}

kxerr::Error Beneath::ChmodDir(const std::string& name, uint32_t mode, const char* op) {
  auto fd = OpenBeneath(name, O_RDONLY | O_DIRECTORY, 0, op);
  if (!fd) return fd.error();
  Fd guard(*fd);
  if (::fchmod(guard.get(), static_cast<mode_t>(mode)) < 0) return kxos::PathErrno(op, name, errno);
  return {};
}

kxerr::Error Beneath::Symlink(const std::string& target, const std::string& name, const char* op) {
  auto pfd = OpenBeneath(kxfs::Dir(name), O_PATH | O_DIRECTORY, 0, op);
  if (!pfd) return pfd.error();
  Fd guard(*pfd);
  std::string base = kxfs::Base(name);
  if (target.find('\0') != std::string::npos) return kxos::PathErrno(op, name, EINVAL);
  // A target that is lexically inside can still leave the tree through links
  // made earlier ("d" -> "." then "y" -> "d/.."): let the kernel walk it.
  if (auto err = CheckLinkTarget(target, name, op)) return err;
  if (::symlinkat(target.c_str(), guard.get(), base.c_str()) < 0) return Failure(op, name, errno);
  links_.push_back(MadeLink{name, target});
  return {};
}

kxerr::Error Beneath::CheckLinkTarget(const std::string& target, const std::string& name, const char* op) {
  if (target.empty() || target.front() == '/') return {};  // refused lexically by the caller
  const std::string dir = kxfs::Dir(name);
  const std::string probe = dir == "." ? target : dir + "/" + target;
  int fd = Openat2(root_fd_, probe, O_PATH, 0);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  // A target that does not exist yet is allowed (links often come before
  // their targets); CheckLinks looks again once the tree is complete.
  if (errno == EXDEV) return Failure(op, name, EXDEV);
  return {};
}

kxerr::Error Beneath::CheckLinks(const char* op) {
  // Every link is looked at, not only up to the first bad one: nothing may
  // be left behind that a later reader of the tree would follow out.
  kxerr::Error first;
  for (const MadeLink& l : links_) {
    if (auto err = CheckLinkTarget(l.target, l.name, op)) {
      auto pfd = OpenBeneath(kxfs::Dir(l.name), O_PATH | O_DIRECTORY, 0, op);
      if (pfd) {
        Fd guard(*pfd);
        (void)::unlinkat(guard.get(), kxfs::Base(l.name).c_str(), 0);  // the error above is the one to report
      }
      if (!first) first = err;
    }
  }
  return first;
}

kxerr::Error Beneath::Link(const std::string& old_name, const std::string& new_name, const char* op) {
  auto ofd = OpenBeneath(kxfs::Dir(old_name), O_PATH | O_DIRECTORY, 0, op);
  if (!ofd) return ofd.error();
  Fd oguard(*ofd);
  auto nfd = OpenBeneath(kxfs::Dir(new_name), O_PATH | O_DIRECTORY, 0, op);
  if (!nfd) return nfd.error();
  Fd nguard(*nfd);
  std::string obase = kxfs::Base(old_name), nbase = kxfs::Base(new_name);
  int r;
  do {
    r = ::linkat(oguard.get(), obase.c_str(), nguard.get(), nbase.c_str(), 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Failure(op, new_name, errno);
  return {};
}

}  // namespace orvane::kxarchive
