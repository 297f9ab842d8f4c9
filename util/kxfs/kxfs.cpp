/*
 * Wraps the POSIX file calls so that a failed call comes back as an error value naming the
 * operation and the path. A few helpers carry the rest: Stat and Lstat share StatWith, the link
 * calls share LinkCall, and tree removal runs through RemoveAllAt and RemoveChildren. Mv and
 * TryLink compare device numbers before they act, and ForceLink uses Mv to put its temporary link
 * in place. Nothing is remembered between calls, but errno must be read or saved before the next
 * system call can overwrite it.
 */
#include "util/kxfs/kxfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "util/kxfmt/kxfmt.h"

namespace orvane::kxfs {

using kxfmt::Q;
using kxos::ErrnoError;
using kxos::PathErrno;

namespace {

// A path with a NUL byte would be cut short at the system call; it is
// refused as an invalid argument instead, naming the operation.
bool HasNul(std::string_view p) { return p.find('\0') != std::string_view::npos; }

// Repeats a system call that a signal interrupted. f must return a negative number on failure with
// the reason in errno, which the caller can still read after Retry returns.
template <class F>
auto Retry(F&& f) {
  decltype(f()) r;
  do {
    r = f();
  } while (r < 0 && errno == EINTR);
  return r;
}

// A string_view need not end in a NUL, so the path is copied before the system call. follow also
// picks the operation name shown in the error.
kx::Result<FileInfo> StatWith(std::string_view path, bool follow) {
  const char* op = follow ? "stat" : "lstat";
  if (HasNul(path)) return kx::Err(PathErrno(op, path, EINVAL));
  std::string p(path);
  struct stat st;
  int r = Retry([&] { return follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st); });
  if (r < 0) return kx::Err(PathErrno(op, path, errno));
  return InfoFromStat(Base(path), st);
}

// For a symbolic link old_path is only the text stored in the link and may name nothing; a hard
// link needs it to exist.
kxerr::Error LinkCall(const char* op, std::string_view old_path, std::string_view new_path, bool sym) {
  if (HasNul(old_path) || HasNul(new_path)) return kxos::LinkError(op, old_path, new_path, ErrnoError(EINVAL));
  std::string o(old_path), n(new_path);
  int r = Retry([&] { return sym ? ::symlink(o.c_str(), n.c_str()) : ::link(o.c_str(), n.c_str()); });
  if (r < 0) return kxos::LinkError(op, old_path, new_path, ErrnoError(errno));
  return {};
}

// Removes everything inside the directory open at fd; fd is consumed.
kxerr::Error RemoveChildren(int fd, const std::string& path) {
  // On success the stream owns fd and closedir closes it. On failure fd is closed by hand, after
  // errno is saved, since close may change it.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return PathErrno("open", path, e);
  }
  kxerr::Error first;
  // The names are collected before the first removal, because readdir may skip entries when the
  // directory changes under it.
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  for (const auto& n : names) {
    std::string child = path + "/" + n;
    // Each entry is tried as a file first, which also removes a symbolic link itself. ENOENT means
    // the entry is already gone, which serves as well.
    if (::unlinkat(::dirfd(d), n.c_str(), 0) == 0 || errno == ENOENT) continue;
    // Linux answers EISDIR when a directory is unlinked, POSIX names EPERM; only these two lead on
    // to the directory branch. Other failures are noted and the siblings are still removed.
    if (errno != EISDIR && errno != EPERM) {
      if (!first) first = PathErrno("unlinkat", child, errno);
      continue;
    }
    // O_NOFOLLOW makes the open fail if the entry has become a symbolic link since, so the
    // recursion does not descend into the link's target.
    int cfd = ::openat(::dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (cfd < 0) {
      if (!first) first = PathErrno("openat", child, errno);
      continue;
    }
    // The recursive call takes over cfd. One directory stream stays open per level, so the depth
    // of the tree counts against the process's descriptor limit.
    if (auto err = RemoveChildren(cfd, child); err && !first) first = err;
    // Tried even when a child could not be removed; the failure that then follows is not recorded,
    // since first already holds the cause.
    if (::unlinkat(::dirfd(d), n.c_str(), AT_REMOVEDIR) < 0 && errno != ENOENT && !first) {
      first = PathErrno("unlinkat", child, errno);
    }
  }
  ::closedir(d);
  return first;
}

// The nearest existing parent answers for a missing path; any other failure,
// or none found up to the root, keeps the path's own error.
kx::Result<FileInfo> StatAllowAbsent(std::string_view path, bool allow_absent) {
  // With only /data present, a lookup of /data/a/b tries /data/a and then returns the status of
  // /data. The result then describes the parent, so it suits a question such as which device, not
  // the size or name.
  auto st = Stat(path);
  if (st || !allow_absent || !kxerr::Is(st.error(), ErrNotExist)) return st;
  std::string p(path);
  while (true) {
    std::string parent = Dir(p);
    // A path that is its own parent is the top, so the climb ends here instead of looping forever.
    if (parent == p) return st;
    p = parent;
    auto pst = Stat(p);
    if (pst) return pst;
    if (!kxerr::Is(pst.error(), ErrNotExist)) return st;
  }
}

}  // namespace

bool FileInfo::IsDir() const noexcept { return S_ISDIR(mode); }
bool FileInfo::IsSymlink() const noexcept { return S_ISLNK(mode); }
bool FileInfo::IsRegular() const noexcept { return S_ISREG(mode); }

FileInfo InfoFromStat(std::string name, const struct stat& st) {
  FileInfo fi;
  fi.name = std::move(name);
  fi.size = st.st_size;
  fi.mode = st.st_mode;
  // Seconds and nanoseconds are added before the cast, which drops whatever is finer than the
  // system clock's tick.
  fi.mod_time = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  fi.dev = st.st_dev;
  fi.ino = st.st_ino;
  return fi;
}

kx::Result<FileInfo> Stat(std::string_view path) { return StatWith(path, true); }
kx::Result<FileInfo> Lstat(std::string_view path) { return StatWith(path, false); }

// ---- Files.

kx::Result<FilePtr> OpenFile(std::string_view name, int flags, uint32_t perm) {
  if (HasNul(name)) return kx::Err(PathErrno("open", name, EINVAL));
  return kxio::OsFile::Open(std::string(name), flags, perm);
}

kx::Result<FileInfo> StatFile(const File& f) {
  struct stat st;
  // A negative descriptor is reported as ErrClosed instead of the EBADF that fstat would give.
  if (f.Fd() < 0) return kx::Err(kxos::PathError("stat", f.Name(), ErrClosed));
  if (::fstat(f.Fd(), &st) < 0) return kx::Err(PathErrno("stat", f.Name(), errno));
  return InfoFromStat(Base(f.Name()), st);
}

namespace {

// mode holds type and permission bits together, and the macros look at the type field alone. The
// bare S_IFSOCK that CheckRegular passes therefore works too.
std::string_view TypeName(uint32_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISLNK(mode)) return "symbolic link";
  return "special file";
}

}  // namespace

// ErrNotRegular is mixed in so that callers such as CopyFile can match it with kxerr::Is while the
// text names the actual type.
kxerr::Error NotRegular(std::string_view name, uint32_t mode) {
  return kxerr::Mixin(kxerr::Newf("{} is a {}, not a regular file", Q{name}, TypeName(mode)), ErrNotRegular);
}

kx::Result<FilePtr> CheckRegular(kx::Result<FilePtr> file, std::string_view name) {
  if (!file) {
    // A socket cannot be opened at all; it is refused as what it is.
    if (kxos::ErrnoOf(file.error()) == ENXIO) return kx::Err(NotRegular(name, S_IFSOCK));
    return file;
  }
  // The open descriptor is examined, not the path, so the file tested is the file read even if the
  // path is replaced meanwhile.
  const int fd = (*file)->Fd();
  struct stat st;
  if (::fstat(fd, &st) < 0) {
    // Built before Close, which may overwrite errno.
    kxerr::Error err = PathErrno("stat", (*file)->Name(), errno);
    (void)(*file)->Close();  // the status error is the one reported
    return kx::Err(err);
  }
  if (!S_ISREG(st.st_mode)) {
    (void)(*file)->Close();  // refused: nothing was read
    return kx::Err(NotRegular(name, st.st_mode));
  }
  // The current flags are fetched first so that clearing O_NONBLOCK leaves the other status flags
  // as they were.
  const int flags = ::fcntl(fd, F_GETFL);
  // Only a FIFO's open needed the flag; reads that stay non-blocking are still correct, only busier.
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

kx::Result<FilePtr> OpenRegular(std::string_view path, std::string_view name) {
  // With O_NONBLOCK the open of a FIFO that has no writer returns at once, and CheckRegular then
  // refuses it by type.
  return CheckRegular(OpenFile(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0), name.empty() ? path : name);
}

kx::Result<std::string> ReadRegularFile(std::string_view path) {
  // Opening a directory read-only succeeds, so its type is tested afterwards, ahead of
  // CheckRegular, to report EISDIR. If that fstat fails, the file goes on to CheckRegular, which
  // repeats the call and reports a failure.
  auto opened = OpenFile(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  // A directory fails as its read would.
  if (struct stat st; opened && ::fstat((*opened)->Fd(), &st) == 0 && S_ISDIR(st.st_mode)) {
    (void)(*opened)->Close();  // refused: nothing was read
    return kx::Err(kxerr::Mixin(PathErrno("read", path, EISDIR), ErrNotRegular));
  }
  auto f = CheckRegular(std::move(opened), path);
  if (!f) return kx::Err(f.error());
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    // Reads until the end of the file and ignores the size in its status, so a file that grows
    // meanwhile, or one under /proc that reports size 0, is still read through.
    const ssize_t n = ::read((*f)->Fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      kxerr::Error err = PathErrno("read", path, errno);
      (void)(*f)->Close();  // the read error is the one reported
      return kx::Err(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  (void)(*f)->Close();  // read-only: nothing is lost when close fails
  return out;
}

// ---- Directories and removal.

kxerr::Error MkdirAll(std::string_view path, uint32_t perm) {
  if (HasNul(path)) return PathErrno("mkdir", path, EINVAL);
  // Only a path that can be looked up is decided here; after any Stat failure the mkdir below
  // gives the answer.
  if (auto st = Stat(path)) {
    if (st->IsDir()) return {};
    return PathErrno("mkdir", path, ENOTDIR);
  }
  // Trailing slashes go first, so that the parent of a/b/ is a and not a/b.
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  size_t slash = trimmed.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    // Parents are made from the top down: for /a/b/c the recursion reaches /a/b and then /a, whose
    // slash at index 0 ends it, and the mkdir calls run on the way back.
    if (auto err = MkdirAll(trimmed.substr(0, slash), perm)) return err;
  }
  std::string p(path);
  if (::mkdir(p.c_str(), static_cast<mode_t>(perm)) < 0) {
    // Saved because Lstat below may overwrite errno, and the mkdir failure is the one to report.
    int e = errno;
    // Made meanwhile by someone else: as good as made here.
    if (auto st = Lstat(path); st && st->IsDir()) return {};
    return PathErrno("mkdir", path, e);
  }
  return {};
}

kxerr::Error Remove(std::string_view path) {
  if (HasNul(path)) return PathErrno("remove", path, EINVAL);
  std::string p(path);
  // unlink takes files and links, rmdir takes empty directories. For a directory with entries on
  // Linux, unlink gives EISDIR and rmdir then gives ENOTEMPTY, which is reported. When rmdir says
  // ENOTDIR, the unlink error stands.
  if (::unlink(p.c_str()) == 0) return {};
  int e = errno;
  if (::rmdir(p.c_str()) == 0) return {};
  // The unlink error tells more unless the path is a directory.
  if (errno != ENOTDIR) e = errno;
  return PathErrno("remove", path, e);
}

kxerr::Error RemoveAll(std::string_view path) {
  if (path.empty()) return {};
  // AT_FDCWD makes a relative path count from the working directory; an absolute path ignores it.
  return RemoveAllAt(AT_FDCWD, path, path);
}

kxerr::Error RemoveAllAt(int dirfd, std::string_view name, std::string_view path) {
  if (HasNul(name)) return PathErrno("unlinkat", path, EINVAL);
  std::string n(name), p(path);
  // A file or link is gone after this one call. Any failure but ENOENT leads to the open below,
  // which accepts only a real directory.
  if (::unlinkat(dirfd, n.c_str(), 0) == 0 || errno == ENOENT) return {};
  int fd = ::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return PathErrno("unlinkat", path, errno);
  }
  // RemoveChildren takes over fd. The directory itself is tried even after an error inside it, but
  // the earlier error is the one returned.
  auto err = RemoveChildren(fd, p);
  if (::unlinkat(dirfd, n.c_str(), AT_REMOVEDIR) < 0 && errno != ENOENT) {
    if (!err) err = PathErrno("unlinkat", path, errno);
  }
  return err;
}

kxerr::Error Rename(std::string_view from, std::string_view to) {
  if (HasNul(from) || HasNul(to)) return kxos::LinkError("rename", from, to, ErrnoError(EINVAL));
  std::string f(from), t(to);
  // rename replaces an existing file at the new name in one step but fails with EXDEV across file
  // systems, which is why Mv compares devices first.
  if (::rename(f.c_str(), t.c_str()) < 0) return kxos::LinkError("rename", from, to, ErrnoError(errno));
  return {};
}

kxerr::Error Chmod(std::string_view path, uint32_t mode) {
  if (HasNul(path)) return PathErrno("chmod", path, EINVAL);
  std::string p(path);
  if (Retry([&] { return ::chmod(p.c_str(), static_cast<mode_t>(mode)); }) < 0) return PathErrno("chmod", path, errno);
  return {};
}

kx::Result<std::string> Readlink(std::string_view path) {
  if (HasNul(path)) return kx::Err(PathErrno("readlink", path, EINVAL));
  std::string p(path);
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return kx::Err(PathErrno("readlink", path, errno));
    // readlink cuts a long target short without an error and adds no NUL. A completely filled
    // buffer may therefore hold only a part: a target of 256 bytes is read again with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

kx::Result<std::vector<FileInfo>> ReadDir(std::string_view path) {
  if (HasNul(path)) return kx::Err(PathErrno("open", path, EINVAL));
  std::string p(path);
  // O_DIRECTORY makes the open itself refuse anything but a directory. From here on fd belongs to
  // ReadDirFd.
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return kx::Err(PathErrno("open", path, errno));
  return ReadDirFd(fd, path);
}

kx::Result<std::vector<FileInfo>> ReadDirFd(int fd, std::string_view path) {
  std::string p(path);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return kx::Err(PathErrno("open", path, e));
  }
  std::vector<FileInfo> out;
  kxerr::Error err;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    // The lookup is relative to the open directory, so it stays right if path is renamed
    // meanwhile; path only serves the error text.
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
      // Removed since it was listed: the listing goes on without it.
      if (errno == ENOENT) continue;
      err = PathErrno("lstat", p + "/" + std::string(n), errno);
      break;
    }
    out.push_back(InfoFromStat(std::string(n), st));
  }
  ::closedir(d);
  // A failed status gives up the whole listing, and the entries gathered so far are dropped.
  if (err) return kx::Err(err);
  // readdir returns names in the file system's own order; WalkEntry relies on this sort for its
  // lexical walk.
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return out;
}

// ---- Copy, move, link.

kxerr::Error CopyFile(std::string_view src_path, std::string_view dst_path) {
  auto src = OpenRegular(src_path);
  // A refusal for the file's type keeps its mark through Wrapf. Other open failures become new
  // text without the cause, so kxerr::Is cannot find ErrNotExist in them.
  if (!src && kxerr::Is(src.error(), ErrNotRegular))
    return kxerr::Wrapf(src.error(), "failed to open {} to copy to {}", Q{src_path}, Q{dst_path});
  if (!src) return kxerr::Newf("failed to open {} to copy to {}", Q{src_path}, Q{dst_path});
  auto st = StatFile(**src);
  if (!st) return kxerr::Wrapf(st.error(), "failed to read permissions of {}", Q{src_path});
  // A newly created copy starts as 0600, so that other users cannot open it while it is being
  // filled. An existing file is truncated and keeps its own mode until the Chmod below.
  auto dst = OpenFile(dst_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!dst) return kxerr::Newf("failed to open {} to copy data from {}", Q{dst_path}, Q{src_path});
  // A plain copy: its failures carry no side marks.
  std::vector<char> buf(32 * 1024);
  while (true) {
    auto r = (*src)->Read(buf);
    // The data is written before the error is looked at, so bytes delivered together with the end
    // of file are not lost.
    if (r.n > 0) {
      if (auto w = (*dst)->Write(std::string_view(buf.data(), static_cast<size_t>(r.n))); w.err) {
        return kxerr::Wrapf(w.err, "failed to copy data from {} to {}", Q{src_path}, Q{dst_path});
      }
    }
    if (r.err == kxio::ErrEOF) break;
    if (r.err) return kxerr::Wrapf(r.err, "failed to copy data from {} to {}", Q{src_path}, Q{dst_path});
  }
  // A mode given to open would pass through the umask: 0664 under 022 would become 0644. Perm
  // keeps the low nine bits, so set-ID and sticky bits are not copied.
  if (auto err = Chmod(dst_path, st->Perm())) {
    return kxerr::Wrapf(err, "failed to restore permissions on {}", Q{dst_path});
  }
  // Both files are closed before either result is judged, so a failed close of the source does not
  // keep the copy open. The copy's result matters because some file systems report a failed write
  // only at close.
  auto src_err = (*src)->Close();
  auto dst_err = (*dst)->Close();
  if (src_err) return kxerr::Newf("failed to close {} after copy: {}", Q{src_path}, Q{src_err.Text()});
  if (dst_err) return kxerr::Newf("failed to close {} after copy: {}", Q{dst_path}, Q{dst_err.Text()});
  return {};
}

kxerr::Error CopySymlink(std::string_view src, std::string_view dst) {
  auto target = Readlink(src);
  if (!target) return kxerr::Wrapf(target.error(), "failed to resolve symlink {}", Q{src});
  // The target text is taken over unchanged, so a relative target counts from dst's directory and
  // may name a different file there.
  if (auto err = Symlink(*target, dst)) {
    return kxerr::Wrapf(err, "failed to create copy of symlink {} in {}", src, dst);
  }
  return {};
}

kxerr::Error Link(std::string_view old_path, std::string_view new_path) {
  return LinkCall("link", old_path, new_path, false);
}

kxerr::Error Symlink(std::string_view old_path, std::string_view new_path) {
  return LinkCall("symlink", old_path, new_path, true);
}

kx::Result<bool> IsSameFS(std::string_view p1, std::string_view p2, bool allow_absent) {
  auto s1 = StatAllowAbsent(p1, allow_absent);
  auto s2 = StatAllowAbsent(p2, allow_absent);
  // Both paths have been looked up by now, so one error can name both failures; the path that
  // worked adds an empty error.
  if (!s1 || !s2) {
    kxerr::Error e1 = s1 ? kxerr::Error() : kxerr::Wrap(s1.error(), "path 1");
    kxerr::Error e2 = s2 ? kxerr::Error() : kxerr::Wrap(s2.error(), "path 2");
    return kx::Err(kxerr::Wrap(kxerr::Join(e1, e2), "failed to check if files are on the same FS"));
  }
  return s1->dev == s2->dev;
}

// A missing path is allowed because dst need not exist yet; its nearest existing parent tells the
// device.
kx::Result<bool> CanHardlink(std::string_view src, std::string_view dst) { return IsSameFS(src, dst, true); }

kx::Result<bool> TryLink(std::string_view new_path, std::string_view orig) {
  auto same = IsSameFS(new_path, orig, true);
  if (!same) return kx::Err(kxerr::Wrapf(same.error(), "failed to hardlink {} to {}", Q{orig}, Q{new_path}));
  // Different devices are an answer, not an error, which leaves the caller free to copy instead.
  // Equal devices do not promise success: Link still fails when new_path exists, and that error is
  // returned.
  if (!*same) return false;
  if (auto err = Link(orig, new_path)) {
    return kx::Err(kxerr::Wrapf(err, "failed to hardlink {} to {}", Q{orig}, Q{new_path}));
  }
  return true;
}

kxerr::Error ForceLink(std::string_view old_path, std::string_view new_path) {
  auto link_err = Link(old_path, new_path);
  // Only an existing new_path leads to the replacement; success and other failures return at once.
  if (!link_err || !kxerr::Is(link_err, ErrExist)) return link_err;
  // The temporary link lies in new_path's own directory, so that a rename can swap it in. For /d/f
  // it is /d/.f_tmp_link.
  std::string tmp = Join(Dir(new_path), "." + Base(new_path) + "_tmp_link");
  if (auto err = Link(old_path, tmp)) return kxerr::Join(link_err, err);
  if (auto mv_err = Mv(tmp, new_path)) {
    return kxerr::Join(link_err, mv_err, Remove(tmp));
  }
  // Renaming one link of a file onto another link of the same file succeeds
  // without removing the source: the temporary link would stay behind.
  if (Lstat(tmp)) {
    if (auto err = Remove(tmp)) return err;
  }
  return {};
}

kxerr::Error Mv(std::string_view from, std::string_view to) {
  auto same = IsSameFS(from, to, true);
  kxerr::Error err;
  if (!same) {
    err = same.error();
  } else if (*same) {
    err = Rename(from, to);
  } else {
    // CopyFile takes regular files only, so a directory cannot be moved across devices. If
    // removing the source fails, both files exist and the error is returned.
    err = CopyFile(from, to);
    if (!err) err = Remove(from);
  }
  // Success passes through here too and relies on Wrapf handing back an empty error as empty.
  return kxerr::Wrapf(err, "failed to move {} to {}", Q{from}, Q{to});
}

// ---- Create.

kx::Result<FilePtr> Create(std::string_view name, uint32_t dir_mode, uint32_t file_mode) {
  std::string dir = Dir(name);
  // These two directories exist already, so nothing has to be made for them.
  if (dir != "." && dir != "/") {
    if (auto err = MkdirAll(dir, dir_mode)) {
      return kx::Err(kxerr::Wrapf(err, "failed to create directory for {}", Q{name}));
    }
  }
  return OpenFile(name, O_RDWR | O_CREAT | O_TRUNC, file_mode);
}

kxerr::Error CreateWithPreallocation(std::string_view name, int64_t size) {
  // Files get 0666 like any created file; execute bits are not for data.
  auto f = Create(name, 0777, 0666);
  if (!f) return kxerr::Wrapf(f.error(), "unable to create file {}", Q{name});
  if (size > 0) {
    // One byte written at the last position sets the length: for size 10 the write lands at offset
    // 9. The gap before it reads as zeros, and the file system may leave it without disk blocks. A
    // size of 0 or less leaves the file empty.
    if (auto pos = (*f)->Seek(size - 1, kxio::Whence::kStart); !pos) return pos.error();
    // The explicit length is needed, since a view made from the bare literal would stop at the NUL
    // and be empty.
    if (auto w = (*f)->Write(std::string_view("\0", 1)); w.err) return w.err;
  }
  // Not reported: the content is already in place.
  (void)(*f)->Close();
  return {};
}

// ---- Status tests.

kx::Result<bool> Exists(std::string_view path) {
  auto st = Stat(path);
  // Stat follows links, so a symbolic link whose target is missing counts as not existing.
  if (st) return true;
  if (kxerr::Is(st.error(), ErrNotExist)) return false;
  return kx::Err(st.error());
}

kx::Result<bool> IsDir(std::string_view path, IsDirOpts opts) {
  auto st = Stat(path);
  if (st) return st->IsDir();
  // Only an error matching ErrNotExist is turned into false, and only on request; a lookup that
  // was denied still fails.
  if (opts.SkipNotExist && kxerr::Is(st.error(), ErrNotExist)) return false;
  return kx::Err(kxerr::Wrap(st.error(), "IsDir check failed"));
}

kx::Result<bool> DirExists(std::string_view path) { return IsDir(path, IsDirOpts{.SkipNotExist = true}); }

kx::Result<bool> IsRegular(std::string_view path) {
  auto st = Lstat(path);
  if (!st) return kx::Err(st.error());
  return st->IsRegular();
}

kx::Result<bool> IsSymlink(std::string_view path) {
  auto st = Lstat(path);
  if (!st) return kx::Err(kxerr::Wrapf(st.error(), "failed to check if path {} is symlink", Q{path}));
  return st->IsSymlink();
}

kx::Result<bool> IsReadable(std::string_view path) {
  auto st = Stat(path);
  if (!st) return kx::Err(st.error());
  // Tests the owner's bit alone, whoever is asking: a file of mode 0600 owned by root answers true
  // for another user as well.
  return (st->mode & 0400) != 0;
}

kx::Result<bool> IsExecutable(std::string_view path) {
  auto st = Stat(path);
  if (!st) {
    // A missing path answers false here, whereas IsReadable returns it as an error.
    if (kxerr::Is(st.error(), ErrNotExist)) return false;
    return kx::Err(st.error());
  }
  return (st->mode & 0100) != 0;
}

kx::Result<bool> DirWritable(std::string_view path) {
  if (HasNul(path)) return kx::Err(PathErrno("open", path, EINVAL));
  std::string tmpl = std::string(path) + "/XXXXXXXX";
  // mkstemp writes the name it chose into tmpl, so the same string serves the removal below.
  // Really creating a file also takes read-only mounts into account, which mode bits would not
  // show.
  int fd = ::mkstemp(tmpl.data());
  kxerr::Error err;
  if (fd < 0) {
    err = PathErrno("open", tmpl, errno);
  } else {
    if (::close(fd) < 0) err = PathErrno("close", tmpl, errno);
    // The file is removed even when its close failed, and the close error then takes precedence.
    if (auto rm = Remove(tmpl); rm && !err) err = rm;
  }
  if (!err) return true;
  if (kxerr::Is(err, ErrPermission)) return false;
  return kx::Err(err);
}

kx::Result<int64_t> FileSize(std::string_view path) {
  auto st = Stat(path);
  if (!st) return kx::Err(kxerr::Wrap(st.error(), "failed to get file size"));
  return st->size;
}

// ---- Paths.

std::string CleanPathRooted(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  // The leading slash gives Clean a root that .. cannot pass, and substr takes it off again:
  // ../../a becomes /../../a, then /a, then a.
  std::string rooted = "/";
  rooted.append(p);
  std::string out = Clean(rooted).substr(1);
  return out.empty() ? "." : out;
}

std::string SanitizePath(std::string_view name) {
  std::string out(name);
  // Works byte by byte and leaves slashes alone, so a whole path may be given: d/a b?.txt becomes
  // d/a-b_.txt.
  for (char& c : out) {
    switch (c) {
      case '<': case '>': case '"': case '|': case '?': case '*': c = '_'; break;
      case ' ': c = '-'; break;
      default: break;
    }
  }
  return out;
}

std::vector<std::string> FractionName(std::string_view name, int group_size, int group_count) {
  if (group_size == 0 || group_count == 0) return {std::string(name)};
  // Negative numbers are ruled out before the casts, which would turn them into huge sizes. Zero
  // was handled above, so a zero beside a negative number returns the name alone.
  if (group_size < 0 || group_count < 0 ||
      name.size() < static_cast<size_t>(group_size) * static_cast<size_t>(group_count)) {
    kxerr::Raise(kxerr::Newf("cannot fraction name {} into {} groups by {} symbols: name is too short", Q{name},
                             group_count, group_size));
  }
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(group_count) + 1);
  for (int i = 0; i < group_count; ++i) {
    // For abcdef with groups of 2 and a count of 2 the pieces are ab and cd, and the full name
    // follows as the last element.
    out.emplace_back(name.substr(static_cast<size_t>(i) * group_size, static_cast<size_t>(group_size)));
  }
  out.emplace_back(name);
  return out;
}

std::string Ext(std::string_view path, int depth) {
  size_t pos = std::string_view::npos;
  // Scans backwards and stops at a slash, so dots in directory names do not count. For d/a.tar.gz
  // depth 1 gives .gz and depth 2 gives .tar.gz. A larger depth, or one of 0 or less, takes
  // everything from the first dot of the file name.
  for (size_t i = path.size(); i-- > 0 && path[i] != '/';) {
    if (path[i] == '.') {
      pos = i;
      if (--depth == 0) break;
    }
  }
  if (pos == std::string_view::npos) return "";
  return std::string(path.substr(pos));
}

std::string TrimPathSepR(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// ---- Walks.

namespace {

kxerr::Error WalkEntry(const std::string& prefix, const std::string& path, const std::string& rel,
                       const FileInfo& info, const WalkFunc& fn) {
  // The callback sees a directory before its entries are read, so SkipDir returned here saves
  // reading them. Returned for anything else, it goes up to the loop of the directory that holds
  // the entry.
  auto err = fn(prefix, rel, &info, {});
  if (err || !info.IsDir()) {
    if (err == SkipDir && info.IsDir()) return {};
    return err;
  }
  auto entries = ReadDir(path);
  if (!entries) {
    // An unreadable directory is given to the callback a second time, now with the error. An empty
    // answer lets the walk go on with the next sibling.
    if (auto e = fn(prefix, rel, &info, entries.error())) {
      if (e == SkipDir) return {};
      return e;
    }
    return {};
  }
  for (const auto& entry : *entries) {
    // The root directory already ends in a slash, so its children are joined without another one.
    std::string child = path == "/" ? "/" + entry.name : path + "/" + entry.name;
    std::string child_rel = rel.empty() ? entry.name : rel + "/" + entry.name;
    if (auto e = WalkEntry(prefix, child, child_rel, entry, fn)) {
      // Ends only this directory's loop: the siblings sorted after the entry are skipped, and the
      // parent goes on as after a success. SkipAll takes the line below and unwinds every level.
      if (e == SkipDir) break;
      return e;
    }
  }
  return {};
}

}  // namespace

kxerr::Error WalkDir(std::string_view root, const WalkFunc& fn) {
  std::string clean = Clean(root);
  // The prefix ends in exactly one slash: /srv gives /srv/, and for / the trim leaves nothing, so
  // the result is / again.
  std::string prefix = TrimPathSepR(clean) + "/";
  auto info = Lstat(clean);
  kxerr::Error err;
  if (!info) {
    // The callback decides whether a root without a status is an error; an empty answer makes the
    // walk succeed.
    err = fn(prefix, "", nullptr, info.error());
  } else {
    err = WalkEntry(prefix, clean, "", *info, fn);
  }
  // Both marks can reach the top, SkipDir for instance from a root that is no directory, and must
  // not look like failures to the caller.
  if (err == SkipDir || err == SkipAll) return {};
  return err;
}

std::pair<std::vector<std::string>, kxerr::Error> ListFiles(std::string_view root) {
  std::vector<std::string> out;
  auto err = WalkDir(root, [&](const std::string&, const std::string& rel, const FileInfo* entry,
                               const kxerr::Error& werr) -> kxerr::Error {
    // This test must come first, because entry is null when the root's status failed.
    if (werr) return werr;
    if (!entry->IsDir()) out.push_back(rel);
    return {};
  });
  return {std::move(out), err};
}

// ---- Removal.

kxerr::Error SafeRemoveFn(const RemoveFunc& remove, std::string_view location,
                          kxbackoff::BackoffStrategy& /*backoff*/, int max_attempts) {
  if (max_attempts <= 0) return {};
  return remove(location);
}

kxerr::Error SafeRemove(std::string_view location, kxbackoff::BackoffStrategy& backoff, int max_attempts) {
  // Uses Remove, not RemoveAll, so a directory that still has entries is reported as an error and
  // keeps them.
  return SafeRemoveFn([](std::string_view p) { return Remove(p); }, location, backoff, max_attempts);
}

}  // namespace orvane::kxfs
