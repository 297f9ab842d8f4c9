// The fill itself: the rules of a fill request applied to the working
// directory on the storage's file system, in order, then the directory
// listed. Blobs are placed as copies of their stored files (clones where the
// file system shares extents), never as links: nothing a command does in
// its directory reaches stored data.
//
// A working directory is reused after commands ran in it, so any name in it
// may be a link or a special file that a command planted. Every target that
// a rule creates, writes or changes the mode of is resolved by the kernel
// beneath the working directory; zip entries are written into a new file
// beside their target and renamed over it, so that a link there (a placed
// blob among them) is replaced, never written through.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

#include "controllers/datactl/shared/blob_item.h"
#include "controllers/datactl/storagectl/driver.h"
#include "controllers/datactl/storagectl/workdirs.h"
#include "util/kxafero/kxafero.h"
#include "util/kxarchive/kxarchive.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/kxfs.h"
#include "util/kxfs/path.h"
#include "util/kxfs/sparse.h"
#include "util/kxio/kxio.h"
#include "util/kxio/os_file.h"
#include "util/kxos/kxos.h"

namespace orvane::datactl::storagectl {
namespace {

using kxfmt::Quote;

std::atomic<uint64_t> tmpCounter{0};

// A name whose resolution leaves the working directory.
const kxerr::Error errLeadsOut = kxerr::New("path leads out of the working directory");

class FdGuard {
 public:
  explicit FdGuard(int fd = -1) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  FdGuard(FdGuard&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FdGuard& operator=(FdGuard&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The working directory as a root that names are resolved beneath.
class ConfinedDir {
 public:
  explicit ConfinedDir(std::string abs) : abs_(std::move(abs)) {}

  const std::string& Abs() const { return abs_; }

  // name resolved beneath the root with flags (links followed as far as
  // they stay inside).
  kx::Result<FdGuard> Open(const std::string& name, int flags, uint32_t mode = 0) {
    if (auto err = root()) return kx::Err(err);
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long r;
    do {
      r = ::syscall(SYS_openat2, root_.get(), name.c_str(), &how, sizeof how);
    } while (r < 0 && (errno == EINTR || errno == EAGAIN));
    if (r < 0) return kx::Err(failure("open", name, errno));
    return FdGuard(static_cast<int>(r));
  }

  // The directory that holds name, resolved beneath the root, and the
  // last element.
  kx::Result<std::pair<FdGuard, std::string>> Parent(const std::string& name) {
    auto fd = Open(kxfs::Dir(name), O_PATH | O_DIRECTORY);
    if (!fd) return kx::Err(fd.error());
    return std::make_pair(std::move(*fd), kxfs::Base(name));
  }

  // Whether something exists at name, links followed beneath the root.
  kx::Result<bool> Exists(const std::string& name) {
    auto fd = Open(name, O_PATH);
    if (fd) return true;
    if (kxos::ErrnoOf(fd.error()) == ENOENT) return false;
    return kx::Err(fd.error());
  }

  // The status of name itself (a final link is not followed).
  kx::Result<struct stat> Lstat(const std::string& name) {
    auto p = Parent(name);
    if (!p) return kx::Err(p.error());
    struct stat st{};
    if (::fstatat(p->first.get(), p->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0)
      return kx::Err(kxos::PathErrno("lstat", join(name), errno));
    return st;
  }

  // Sets the mode of what name resolves to beneath the root.
  kxerr::Error Chmod(const std::string& name, uint32_t mode) {
    auto fd = Open(name, O_PATH);
    if (!fd) return fd.error();
    // An O_PATH descriptor takes no fchmod; its magic link names the very
    // inode that the confined resolution found.
    const std::string self = "/proc/self/fd/" + std::to_string(fd->get());
    if (::chmod(self.c_str(), static_cast<mode_t>(mode)) < 0) return kxos::PathErrno("chmod", join(name), errno);
    return {};
  }

  // The operating-system path of a directory resolved beneath the root:
  // what the kernel found, with no link left in it.
  kx::Result<std::string> RealPath(int dirfd, const std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(dirfd);
    std::string buf(4096, '\0');
    ssize_t n = ::readlink(self.c_str(), buf.data(), buf.size());
    if (n < 0) return kx::Err(kxos::PathErrno("readlink", join(name), errno));
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  // Makes name and its missing parents; each prefix is resolved beneath the
  // root again, so a link on the way is followed only while it stays inside.
  kxerr::Error MkdirAll(const std::string& name, uint32_t perm) {
    if (name == "." || name.empty()) return {};
    std::string prefix;
    size_t pos = 0;
    while (pos <= name.size()) {
      size_t slash = name.find('/', pos);
      if (slash == std::string::npos) slash = name.size();
      const std::string parent = prefix.empty() ? "." : prefix;
      const std::string elem = name.substr(pos, slash - pos);
      prefix = prefix.empty() ? elem : prefix + "/" + elem;
      pos = slash + 1;
      auto have = Open(prefix, O_PATH | O_DIRECTORY);
      if (have) continue;
      if (kxos::ErrnoOf(have.error()) != ENOENT) return have.error();
      auto pfd = Open(parent, O_PATH | O_DIRECTORY);
      if (!pfd) return pfd.error();
      // mkdirat never follows a final link: a link there is EEXIST, and the
      // next resolution judges where it leads.
      if (::mkdirat(pfd->get(), elem.c_str(), static_cast<mode_t>(perm)) < 0 && errno != EEXIST)
        return kxos::PathErrno("mkdir", join(prefix), errno);
      auto made = Open(prefix, O_PATH | O_DIRECTORY);
      if (!made) return made.error();
    }
    return {};
  }

  std::string join(const std::string& name) const { return name == "." ? abs_ : abs_ + "/" + name; }

 private:
  kxerr::Error root() {
    if (root_.get() >= 0) return {};
    int fd = ::open(abs_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return kxos::PathErrno("open", abs_, errno);
    root_ = FdGuard(fd);
    return {};
  }
  kxerr::Error failure(const char* op, const std::string& name, int e) const {
    // The kernel reports an escape as EXDEV (and refuses absolute links
    // outright the same way).
    if (e == EXDEV) return kxos::PathError(op, join(name), errLeadsOut);
    return kxos::PathErrno(op, join(name), e);
  }

  std::string abs_;
  FdGuard root_;
};

// "." for the directory itself, else the relative path.
std::string relJoin(const std::string& a, const std::string& b) {
  if (a == "." || a.empty()) return b;
  if (b == "." || b.empty()) return a;
  return kxfs::Clean(a + "/" + b);
}

std::string stripRoot(std::string p) {
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  return p.empty() ? "." : p;
}

struct RuleCtx {
  const FillEnv& env;
  ConfinedDir& dir;
  const std::string& location;
  const std::map<std::string, kinds::StorageBlobV1>& blobs;
  const std::map<std::string, std::vector<uint8_t>>& data;
};

kxerr::Error setPerms(RuleCtx& c, const std::string& path, uint32_t perms) {
  const uint32_t mode = perms & 0777;
  if (kxerr::Error err = c.dir.Chmod(path, mode)) {
    return kxerr::Wrapf(err, "failed to set permissions on {} inside workdir {} to {}", Quote(path),
                        Quote(c.location), Quote(modeText(mode)));
  }
  return {};
}

kxerr::Error addDirToWorkdir(RuleCtx& c, const std::string& path,
                             const kinds::WorkdirFillRule& rule) {
  auto exists = c.dir.Exists(path);
  if (!exists) {
    return kxerr::Wrapf(exists.error(), "failed to check if dir {} in workdir {} exists", Quote(path),
                        Quote(c.location));
  }
  if (!*exists) {
    auto made = [&]() -> kxerr::Error {
      auto p = c.dir.Parent(path);
      if (!p) return p.error();
      if (::mkdirat(p->first.get(), p->second.c_str(), static_cast<mode_t>(rule.Permissions & 0777)) < 0)
        return kxos::PathErrno("mkdir", c.dir.join(path), errno);
      return {};
    }();
    if (made) return kxerr::Wrapf(made, "failed to create dir {} in workdir {}", Quote(path), Quote(c.location));
  }
  return setPerms(c, path, rule.Permissions);
}

kxerr::Error writeNewFile(RuleCtx& c, const std::string& path, const std::vector<uint8_t>& bytes,
                          uint32_t perms) {
  auto p = c.dir.Parent(path);
  if (!p) return p.error();
  // O_EXCL with O_NOFOLLOW: only a file this rule makes is written.
  int fd = ::openat(p->first.get(), p->second.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(perms & 0777));
  if (fd < 0) return kxos::PathErrno("open", c.dir.join(path), errno);
  FdGuard guard(fd);
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return kxos::PathError("write", c.dir.join(path), kxos::WriteAll(fd, data).err);
}

kxerr::Error addContentToWorkdir(RuleCtx& c, const std::string& path,
                                 const std::vector<uint8_t>& bytes, uint32_t perms) {
  auto exists = c.dir.Exists(path);
  if (!exists) {
    return kxerr::Wrapf(exists.error(), "failed to check if file {} in workdir {} exists", Quote(path),
                        Quote(c.location));
  }
  if (!*exists) {
    if (kxerr::Error err = writeNewFile(c, path, bytes, perms))
      return kxerr::Wrapf(err, "failed to write data to file {} in workdir {}", Quote(path), Quote(c.location));
  }
  return setPerms(c, path, perms);
}

// The bytes of src into dst, holes kept: in the kernel where it can copy
// between them (a clone sharing the stored extents, of which a write to
// either later copies what it touches), else through a buffer.
kxerr::Error cloneOrCopy(kxio::OsFile& src, kxio::OsFile& dst) {
  kxfs::KernelCopy k = kxfs::CopyInKernel(src, dst, kxfs::kWholeFile, [](int64_t) { return kxerr::Error(); });
  if (!k.unsupported) return k.err;
  kxfs::SparseWriter sparse(dst);
  if (kxerr::Error err = kxio::CopyBufferSize(sparse, src, int64_t{1} << 20).err) return err;
  return sparse.Finish();
}

// Whether the status names the stored file's own inode.
bool isStored(const struct stat& st, const struct stat& stored) {
  return stored.st_ino != 0 && st.st_dev == stored.st_dev && st.st_ino == stored.st_ino;
}

// Places a copy of the blob's file at path; the cleaned path. Commands run
// as root, so no mode keeps them from the stored inode: a hard or symbolic
// link to it would let a command's chmod or write reach stored data. The
// copy is made beside the target and linked into place, so that a fill cut
// short leaves no partial file for the next fill to keep.
kx::Result<std::string> placeFileOptional(RuleCtx& c, const std::string& path,
                                          const kinds::StorageBlobV1& blob, const std::string& src) {
  const std::string& item = blob.path;
  const std::string target = c.dir.join(path);
  // What is kept in place needs no readable source; a placement does. The
  // stored file is opened through the storage's view, so that a link put in
  // the storage in its place never brings an outside file into the directory.
  auto opened = c.env.fs->FSReadOnly()->OpenRegular(item);
  const int inFd = opened ? (*opened)->Fd() : -1;
  kxerr::Error unreadable;
  struct stat stored{};
  if (!opened) {
    unreadable = kxerr::Wrapf(opened.error(), "failed to copy {} to {}", Quote(src), Quote(target));
  } else if (::fstat(inFd, &stored) < 0) {
    unreadable = kxerr::Wrapf(kxos::PathErrno("open", src, errno), "failed to copy {} to {}", Quote(src),
                              Quote(target));
    stored = {};
  }
  // Links followed: what a command left there stays. A link that an
  // earlier fill made (a hard link, or a symbolic one out of the directory
  // into the storage) to the stored file is replaced by a copy; another
  // final link into the storage is looked at, never written. One that
  // leads out of the storage fails.
  bool replace = false;
  auto exists = c.dir.Exists(path);
  if (!exists && kxerr::Is(exists.error(), errLeadsOut)) {
    auto st = c.dir.Lstat(path);
    if (st && S_ISLNK(st->st_mode)) {
      auto p = c.dir.Parent(path);
      if (!p) return kx::Err(p.error());
      const std::string self = "/proc/self/fd/" + std::to_string(p->first.get()) + "/" + p->second;
      char real[PATH_MAX], root[PATH_MAX];
      struct stat pointed{};
      if (::realpath(self.c_str(), real) == nullptr) {
        if (errno != ENOENT) return kx::Err(kxos::PathErrno("realpath", target, errno));
        exists = false;
      } else if (::realpath(c.env.fs->AbsPath({}).c_str(), root) != nullptr &&
                 std::string_view(real).starts_with(std::string(root) + "/")) {
        if (::stat(real, &pointed) < 0 || !isStored(pointed, stored)) return path;
        exists = false;
        replace = true;
      }
    }
  }
  if (!exists) {
    return kx::Err(kxerr::Wrapf(exists.error(), "failed to check if file {} in workdir {} exists", Quote(path),
                                Quote(c.dir.Abs())));
  }
  if (*exists) {
    auto st = c.dir.Lstat(path);
    if (!st || !S_ISREG(st->st_mode) || !isStored(*st, stored)) return path;
    replace = true;
  }
  // What is copied is checked against the blob first (shared::CheckBlobItem).
  if (!opened && kxerr::Is(opened.error(), kxfs::ErrNotExist)) {
    return kx::Err(shared::CheckBlobItem(c.env.logger, c.env.storage_id, blob.ID(), item,
                                         blob.size_bytes.Value(), kx::Err(opened.error())));
  }
  if (unreadable) return kx::Err(unreadable);
  if (kxerr::Error err = shared::CheckBlobItem(c.env.logger, c.env.storage_id, blob.ID(), item,
                                               blob.size_bytes.Value(), static_cast<uint64_t>(stored.st_size))) {
    return kx::Err(err);
  }
  auto p = c.dir.Parent(path);
  if (!p) return kx::Err(p.error());
  const int pfd = p->first.get();
  const std::string& base = p->second;
  std::string tmp;
  std::shared_ptr<kxio::OsFile> out;
  for (int attempt = 0;; ++attempt) {
    tmp = "." + base + ".fill-" + std::to_string(::getpid()) + "-" + std::to_string(tmpCounter.fetch_add(1));
    const int fd = ::openat(pfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      out = kxio::OsFile::Adopt(fd, c.dir.join(relJoin(kxfs::Dir(path), tmp)));
      break;
    }
    if (errno != EEXIST || attempt > 8)
      return kx::Err(kxos::PathErrno("open", c.dir.join(relJoin(kxfs::Dir(path), tmp)), errno));
  }
  auto drop = [&] { (void)::unlinkat(pfd, tmp.c_str(), 0); };  // the failure before is the one reported
  if (kxerr::Error err = cloneOrCopy(**opened, *out)) {
    drop();
    return kx::Err(kxerr::Wrapf(err, "failed to copy {} to {}", Quote(src), Quote(target)));
  }
  if (kxerr::Error err = out->Close()) {
    // The descriptor is gone either way; a failed close may have lost data.
    drop();
    return kx::Err(kxerr::Wrapf(err, "failed to copy {} to {}", Quote(src), Quote(target)));
  }
  // A new name must stay new: what appeared there meanwhile is kept.
  const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
  if (::renameat2(pfd, tmp.c_str(), pfd, base.c_str(), flags) < 0) {
    const int e = errno;
    drop();
    if (e == EEXIST) return path;
    return kx::Err(kxerr::Wrapf(kxos::PathErrno("rename", target, e), "failed to copy {} to {}", Quote(src),
                                Quote(target)));
  }
  return path;
}

kxerr::Error addFileToWorkdir(RuleCtx& c, const std::string& path,
                              const kinds::WorkdirFillRule& rule) {
  auto it = c.blobs.find(rule.BlobKey);
  if (it == c.blobs.end()) return kxerr::Newf("file with key {} not found in files map", Quote(rule.BlobKey));
  const kinds::StorageBlobV1& blob = it->second;
  const std::string src = c.env.fs->AbsPath({blob.path});
  auto placed = placeFileOptional(c, path, blob, src);
  if (!placed) {
    // A planted link that leads out is the directory's fault, not the
    // stored data's.
    if (!kxerr::Is(placed.error(), errLeadsOut)) {
      c.env.report_broken(blob.ID(),
                          kxerr::Wrapf(placed.error(), "workdir {} fill: data in storage is broken",
                                       Quote(c.location)));
    }
    return kxerr::Wrapf(placed.error(), "failed to put file {} into workdir {} with name {}", Quote(blob.path),
                        Quote(c.location), Quote(path));
  }
  auto st = c.dir.Lstat(path);
  if (!st) {
    if (kxos::ErrnoOf(st.error()) == ENOENT) return {};
    return st.error();
  }
  if (S_ISLNK(st->st_mode)) return {};
  return setPerms(c, path, rule.Permissions);
}

// One zip entry into dst (relative to the working directory): a directory,
// or a new file beside dst renamed over it.
kxerr::Error extractEntry(RuleCtx& c, const kxarchive::ZipFile& entry, const std::string& dst,
                          uint32_t dirMode, uint32_t fileMode) {
  if (entry.Name().ends_with("/")) return c.dir.MkdirAll(dst, dirMode & 0777);
  if (kxerr::Error err = c.dir.MkdirAll(kxfs::Dir(dst), dirMode & 0777)) return err;
  auto p = c.dir.Parent(dst);
  if (!p) return p.error();
  const int pfd = p->first.get();
  const std::string& base = p->second;
  auto real = c.dir.RealPath(pfd, kxfs::Dir(dst));
  if (!real) return real.error();
  struct stat existing{};
  const bool regular = ::fstatat(pfd, base.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode);
  std::string tmp;
  for (int attempt = 0;; ++attempt) {
    tmp = "." + base + ".fill-" + std::to_string(::getpid()) + "-" + std::to_string(tmpCounter.fetch_add(1));
    int fd = ::openat(pfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(fileMode & 0777));
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    if (errno != EEXIST || attempt > 8) return kxos::PathErrno("open", c.dir.join(relJoin(kxfs::Dir(dst), tmp)), errno);
  }
  auto drop = [&] { (void)::unlinkat(pfd, tmp.c_str(), 0); };  // the failure before is the one reported
  if (kxerr::Error err = kxarchive::ExtractItemFromZip(entry, *real + "/" + tmp, dirMode, fileMode)) {
    drop();
    return err;
  }
  if (regular && ::fchmodat(pfd, tmp.c_str(), existing.st_mode & 07777, 0) < 0) {
    const int e = errno;
    drop();
    return kxos::PathErrno("chmod", c.dir.join(dst), e);
  }
  if (::renameat(pfd, tmp.c_str(), pfd, base.c_str()) < 0) {
    const int e = errno;
    drop();
    return kxos::PathErrno("rename", c.dir.join(dst), e);
  }
  return {};
}

kxerr::Error extractZipArchiveToDirectory(RuleCtx& c, const std::string& path,
                                          const kinds::WorkdirFillRule& rule,
                                          const kinds::StorageBlobV1& blob) {
  const std::string src = c.env.fs->AbsPath({blob.path});
  // Refused by its storage name before the archive reader opens it by path.
  if (auto f = c.env.fs->FSReadOnly()->OpenRegular(blob.path); !f && kxerr::Is(f.error(), kxfs::ErrNotRegular)) {
    return kxerr::Wrapf(f.error(), "failed to open archive with key {}", Quote(rule.BlobKey));
  } else if (f) {
    (void)(*f)->Close();  // only its type was wanted
  }
  // An archive cut or grown at its end can still read as a whole one: it is
  // the blob's data lost all the same, as a stored file's is.
  auto info = c.env.fs->FSReadOnly()->Stat(blob.path);
  if (kxerr::Error lost = shared::CheckBlobItem(
          c.env.logger, c.env.storage_id, blob.ID(), blob.path, blob.size_bytes.Value(),
          info ? kx::Result<uint64_t>(static_cast<uint64_t>(info->size)) : kx::Result<uint64_t>(kx::Err(info.error())))) {
    c.env.report_broken(blob.ID(),
                        kxerr::Wrapf(lost, "workdir {} fill: archive in storage is broken", Quote(c.dir.Abs())));
    return kxerr::Wrapf(lost, "archive {}", Quote(rule.BlobKey));
  }
  auto zip = kxarchive::ZipReader::Open(src);
  if (!zip) return kxerr::Wrapf(zip.error(), "failed to open archive with key {}", Quote(rule.BlobKey));
  auto run = [&]() -> kxerr::Error {
    const auto& rules = rule.ExtractRules;
    if (!rules || rules->empty()) {
      for (const kxarchive::ZipFile& f : (*zip)->Files()) {
        const std::string name = kxfs::CleanPathRooted(f.Name());
        if (name.starts_with("/"))
          return kxerr::Newf("wrong zip archive contents: found absolute file name {}", Quote(f.Name()));
        if (kxerr::Error err = extractEntry(c, f, relJoin(path, name), 0777, 0666)) {
          if (!kxerr::Is(err, errLeadsOut)) {
            c.env.report_broken(blob.ID(),
                                kxerr::Wrapf(err, "workdir {} fill: archive in storage is broken",
                                             Quote(c.dir.Abs())));
          }
          return kxerr::Wrapf(err, "archive {}", Quote(rule.BlobKey));
        }
      }
      return {};
    }
    std::vector<const kinds::ArchiveExtractRule*> dirRules;
    std::map<std::string, const kinds::ArchiveExtractRule*> fileRules;
    std::set<const kinds::ArchiveExtractRule*> matched;
    for (const auto& r : *rules) {
      if (r.src_path.ends_with("/")) {
        dirRules.push_back(&r);
      } else {
        fileRules[r.src_path] = &r;
      }
    }
    for (const kxarchive::ZipFile& f : (*zip)->Files()) {
      const kinds::ArchiveExtractRule* hit = nullptr;
      std::string dst;
      if (auto it = fileRules.find(kxfs::Clean(f.Name())); it != fileRules.end()) {
        hit = it->second;
        dst = kxfs::CleanPathRooted(hit->dst_path);
      } else {
        for (const auto* r : dirRules) {
          if (!f.Name().starts_with(r->src_path)) continue;
          hit = r;
          const std::string head = kxfs::CleanPathRooted(r->dst_path);
          const std::string rest = kxfs::CleanPathRooted(f.Name().substr(r->src_path.size()));
          dst = kxfs::Clean(head + "/" + rest);
          if (head.starts_with("/")) dst = "/" + stripRoot(dst);
          break;
        }
      }
      if (!hit || dst == ".") continue;
      matched.insert(hit);
      const std::string target = dst.starts_with("/") ? stripRoot(dst) : relJoin(path, dst);
      const uint32_t dirMode = hit->dir_perms ? hit->dir_perms : 0777;
      const uint32_t fileMode = hit->file_perms ? hit->file_perms : 0666;
      if (kxerr::Error err = extractEntry(c, f, target, dirMode, fileMode)) return err;
    }
    std::vector<kxerr::Error> missing;
    for (const auto& r : *rules) {
      if (!matched.count(&r)) missing.push_back(kxerr::Newf("{} not found in archive", Quote(r.src_path)));
    }
    return kxerr::JoinList(missing);
  }();
  kxerr::Error cerr = (*zip)->Close();
  return kxerr::Join(run, cerr);
}

kxerr::Error addArchiveToWorkdir(RuleCtx& c, const std::string& path,
                                 const kinds::WorkdirFillRule& rule) {
  auto it = c.blobs.find(rule.BlobKey);
  if (it == c.blobs.end()) return kxerr::Newf("archive with key {} not found in files map", Quote(rule.BlobKey));
  if (rule.ArchiveType != "zip") {
    return kxerr::Newf("archive type {} is not supported by controller (not implemented)", Quote(rule.ArchiveType));
  }
  return extractZipArchiveToDirectory(c, path, rule, it->second);
}

// What an applied rule placed.
struct AppliedRule {
  std::string blob_key;  // empty for the types that place no blob
  std::string path;      // cleaned
};

kx::Result<AppliedRule> applyWorkdirRule(RuleCtx& c, const kinds::WorkdirFillRule& rule) {
  const std::string path = kxfs::CleanPathRooted(rule.Path);
  auto placed = [&path](std::string blobKey, const kxerr::Error& err) -> kx::Result<AppliedRule> {
    if (err) return kx::Err(err);
    return AppliedRule{std::move(blobKey), path};
  };
  if (rule.Type == "dir") return placed("", addDirToWorkdir(c, path, rule));
  if (rule.Type == "content") {
    static const std::vector<uint8_t> kEmpty;
    return placed(
        "", addContentToWorkdir(c, path, rule.Content ? *rule.Content : kEmpty, rule.Permissions));
  }
  if (rule.Type == "value") {
    auto it = c.data.find(rule.ValueKey);
    if (it == c.data.end())
      return kx::Err(kxerr::Newf("value with key {} not found in data map", Quote(rule.ValueKey)));
    return placed("", addContentToWorkdir(c, path, it->second, rule.Permissions));
  }
  if (rule.Type == "file") return placed(rule.BlobKey, addFileToWorkdir(c, path, rule));
  if (rule.Type == "archive") return placed(rule.BlobKey, addArchiveToWorkdir(c, path, rule));
  return kx::Err(kxerr::Newf("unknown workdir rule type {}", Quote(rule.Type)));
}

}  // namespace

std::string holdFieldName(qxapi::ResourceID blob) { return "resource-" + blob.String(); }

kx::Result<FillResult> fillWorkdir(const FillEnv& env,
                                   const std::map<std::string, kinds::StorageBlobV1>& blobs,
                                   const std::map<std::string, std::vector<uint8_t>>& data,
                                   const kinds::WorkdirFillStorageV1& request) {
  FillResult out;
  out.workdir = request.Workdir.Copy();
  const std::string& location = request.Workdir.Storage.Location;
  auto fail = [&](const kxerr::Error& err) {
    return kx::Err(kxerr::Wrapf(err, "failed to fill working directory {}", Quote(location)));
  };
  std::shared_ptr<kxafero::Fs> fs = env.fs->FS();
  auto st = fs->Stat(location);
  if (!st) {
    if (kxerr::Is(st.error(), kxfs::ErrNotExist))
      return fail(kxerr::Newf("working directory {} does not exist", Quote(location)));
    return fail(st.error());
  }
  if (!st->IsDir())
    return fail(kxerr::Newf("path {} cannot be used as working directory: not a directory", Quote(location)));

  ConfinedDir dir(env.fs->AbsPath({location}));
  RuleCtx c{env, dir, location, blobs, data};
  std::vector<kinds::WorkdirFilePath> paths = out.workdir.Paths.value_or(std::vector<kinds::WorkdirFilePath>{});
  for (const kinds::WorkdirFillRule& rule : request.Rules.Rules) {
    auto applied = applyWorkdirRule(c, rule);
    if (!applied) return fail(applied.error());
    if (!rule.PathKey.empty()) paths.push_back({rule.PathKey, applied->path});
    if (!applied->blob_key.empty()) {
      auto it = request.Blobs.find(applied->blob_key);
      if (it != request.Blobs.end()) out.holds[holdFieldName(it->second)] = it->second;
    }
  }
  std::stable_sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  out.workdir.Paths = paths;
  auto [files, werr] = kxafero::ListFiles(*fs, location);
  if (werr) return fail(werr);
  std::sort(files.begin(), files.end());
  out.workdir.Files = files;
  return out;
}

}  // namespace orvane::datactl::storagectl
