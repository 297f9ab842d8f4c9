// orvane_faultdisk: a disk that fails on request, for tests. A FUSE file
// system that passes every call through to a backing directory, except what
// its control file asks for:
//
//   ok          everything passes (also an empty or missing file)
//   eio         every read, write, sync and change of the tree fails with EIO
//   fail-write  writes fail with EIO
//   fail-sync   fsync and fdatasync fail with EIO (the writes before land)
//   crash       the writes not yet synced are dropped, and so is every write
//               from now on, reported as done: the power went
//
// With --volatile, written data stays in this program's memory until the
// file is synced, as in a disk's write cache: a crash loses it. A loop
// device over an image file on such a mount is a block device whose flushes
// are what keeps data, which an ext4 on it relies on.
//
// Usage: orvane_faultdisk [--volatile] CONTROL BACKING MOUNTPOINT
// Runs in the foreground until the mount point is unmounted. Files are
// opened with direct I/O, so that the kernel caches none of their pages and
// what a crash dropped is not read back from memory.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

enum class Mode { kOk, kEio, kFailWrite, kFailSync, kCrash };

constexpr size_t kBlock = 4096;

struct State {
  std::string control;
  std::string backing;
  bool volatile_writes = false;

  std::mutex mu;
  // guarded by mu: the control file as last read, by its change time.
  struct timespec control_time {};
  off_t control_size = -1;
  Mode mode = Mode::kOk;
  // guarded by mu: the unsynced blocks of each open file (volatile only),
  // by descriptor, and the size each file has with them.
  std::map<int, std::map<uint64_t, std::vector<char>>> dirty;
  std::map<int, off_t> dirty_size;
};

State* state() { return static_cast<State*>(fuse_get_context()->private_data); }

std::string Backing(const char* path) { return state()->backing + path; }

// The mode, from the control file when it changed.
Mode CurrentMode(State& s) {
  struct stat st {};
  std::lock_guard l(s.mu);
  if (::stat(s.control.c_str(), &st) != 0) {
    s.mode = Mode::kOk;
    s.control_size = -1;
    return s.mode;
  }
  if (st.st_ctim.tv_sec == s.control_time.tv_sec && st.st_ctim.tv_nsec == s.control_time.tv_nsec &&
      st.st_size == s.control_size) {
    return s.mode;
  }
  s.control_time = st.st_ctim;
  s.control_size = st.st_size;
  std::string word;
  if (FILE* f = std::fopen(s.control.c_str(), "r")) {
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, f)) word = buf;
    std::fclose(f);
  }
  while (!word.empty() && (word.back() == '\n' || word.back() == ' ')) word.pop_back();
  Mode next = Mode::kOk;
  if (word == "eio") next = Mode::kEio;
  if (word == "fail-write") next = Mode::kFailWrite;
  if (word == "fail-sync") next = Mode::kFailSync;
  if (word == "crash") next = Mode::kCrash;
  if (next == Mode::kCrash && s.mode != Mode::kCrash) {
    s.dirty.clear();
    s.dirty_size.clear();
  }
  s.mode = next;
  return s.mode;
}

// Calls that change the tree fail in eio mode and do nothing after a crash.
int Change(int (*f)(const char*, const char*), const char* a, const char* b) {
  Mode m = CurrentMode(*state());
  if (m == Mode::kEio) return -EIO;
  if (m == Mode::kCrash) return 0;
  return f(a, b) == 0 ? 0 : -errno;
}

int DoGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  State& s = *state();
  int r = fi ? ::fstat(static_cast<int>(fi->fh), st) : ::lstat(Backing(path).c_str(), st);
  if (r != 0) return -errno;
  if (fi && s.volatile_writes) {
    std::lock_guard l(s.mu);
    auto it = s.dirty_size.find(static_cast<int>(fi->fh));
    if (it != s.dirty_size.end() && it->second > st->st_size) st->st_size = it->second;
  }
  return 0;
}

int DoReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
              enum fuse_readdir_flags) {
  DIR* d = ::opendir(Backing(path).c_str());
  if (!d) return -errno;
  while (struct dirent* e = ::readdir(d)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(e->d_type) << 12;
    if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  ::closedir(d);
  return 0;
}

int DoMkdir(const char* path, mode_t mode) {
  Mode m = CurrentMode(*state());
  if (m == Mode::kEio) return -EIO;
  if (m == Mode::kCrash) return 0;
  return ::mkdir(Backing(path).c_str(), mode) == 0 ? 0 : -errno;
}

int Unlink1(const char* a, const char*) { return ::unlink(a); }
int Rmdir1(const char* a, const char*) { return ::rmdir(a); }
int Rename2(const char* a, const char* b) { return ::rename(a, b); }
int Link2(const char* a, const char* b) { return ::link(a, b); }
int Symlink2(const char* a, const char* b) { return ::symlink(a, b); }

int DoUnlink(const char* path) { return Change(Unlink1, Backing(path).c_str(), nullptr); }
int DoRmdir(const char* path) { return Change(Rmdir1, Backing(path).c_str(), nullptr); }
int DoRename(const char* from, const char* to, unsigned int flags) {
  if (flags != 0) return -EINVAL;
  return Change(Rename2, Backing(from).c_str(), Backing(to).c_str());
}
int DoLink(const char* from, const char* to) { return Change(Link2, Backing(from).c_str(), Backing(to).c_str()); }
int DoSymlink(const char* target, const char* at) { return Change(Symlink2, target, Backing(at).c_str()); }

int DoReadlink(const char* path, char* buf, size_t size) {
  ssize_t n = ::readlink(Backing(path).c_str(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int DoChmod(const char* path, mode_t mode, struct fuse_file_info*) {
  Mode m = CurrentMode(*state());
  if (m == Mode::kEio) return -EIO;
  if (m == Mode::kCrash) return 0;
  return ::chmod(Backing(path).c_str(), mode) == 0 ? 0 : -errno;
}

int DoChown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info*) {
  return ::lchown(Backing(path).c_str(), uid, gid) == 0 ? 0 : -errno;
}

int DoTruncate(const char* path, off_t size, struct fuse_file_info* fi) {
  State& s = *state();
  Mode m = CurrentMode(s);
  if (m == Mode::kEio || m == Mode::kFailWrite) return -EIO;
  if (m == Mode::kCrash) return 0;
  int r = fi ? ::ftruncate(static_cast<int>(fi->fh), size) : ::truncate(Backing(path).c_str(), size);
  return r == 0 ? 0 : -errno;
}

int DoUtimens(const char* path, const struct timespec tv[2], struct fuse_file_info*) {
  return ::utimensat(AT_FDCWD, Backing(path).c_str(), tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int Opened(int fd, struct fuse_file_info* fi) {
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  fi->direct_io = 1;
  return 0;
}

int DoOpen(const char* path, struct fuse_file_info* fi) {
  Mode m = CurrentMode(*state());
  if (m == Mode::kEio) return -EIO;
  return Opened(::open(Backing(path).c_str(), fi->flags & ~O_DIRECT), fi);
}

int DoCreate(const char* path, mode_t mode, struct fuse_file_info* fi) {
  Mode m = CurrentMode(*state());
  if (m == Mode::kEio) return -EIO;
  return Opened(::open(Backing(path).c_str(), (fi->flags & ~O_DIRECT) | O_CREAT, mode), fi);
}

// The bytes of one block as the file holds them with its unsynced writes.
// REQUIRES: s.mu held.
std::vector<char>& DirtyBlock(State& s, int fd, uint64_t index) {
  auto& blocks = s.dirty[fd];
  auto it = blocks.find(index);
  if (it != blocks.end()) return it->second;
  std::vector<char> b(kBlock, 0);
  ssize_t n = ::pread(fd, b.data(), kBlock, static_cast<off_t>(index * kBlock));
  (void)n;  // past the end: zeros
  return blocks.emplace(index, std::move(b)).first->second;
}

int DoRead(const char*, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  State& s = *state();
  if (CurrentMode(s) == Mode::kEio) return -EIO;
  const int fd = static_cast<int>(fi->fh);
  ssize_t n = ::pread(fd, buf, size, off);
  if (n < 0) return -errno;
  if (!s.volatile_writes) return static_cast<int>(n);
  std::lock_guard l(s.mu);
  auto sz = s.dirty_size.find(fd);
  size_t got = static_cast<size_t>(n);
  if (sz != s.dirty_size.end() && sz->second > off) {
    got = std::max(got, std::min(size, static_cast<size_t>(sz->second - off)));
    if (got > static_cast<size_t>(n)) std::memset(buf + n, 0, got - static_cast<size_t>(n));
  }
  auto blocks = s.dirty.find(fd);
  if (blocks == s.dirty.end()) return static_cast<int>(got);
  for (size_t done = 0; done < got;) {
    const uint64_t at = static_cast<uint64_t>(off) + done;
    const uint64_t index = at / kBlock, within = at % kBlock;
    const size_t len = std::min(got - done, static_cast<size_t>(kBlock - within));
    auto b = blocks->second.find(index);
    if (b != blocks->second.end()) std::memcpy(buf + done, b->second.data() + within, len);
    done += len;
  }
  return static_cast<int>(got);
}

int DoWrite(const char*, const char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  State& s = *state();
  Mode m = CurrentMode(s);
  if (m == Mode::kEio || m == Mode::kFailWrite) return -EIO;
  if (m == Mode::kCrash) return static_cast<int>(size);
  const int fd = static_cast<int>(fi->fh);
  if (!s.volatile_writes) {
    ssize_t n = ::pwrite(fd, buf, size, off);
    return n < 0 ? -errno : static_cast<int>(n);
  }
  std::lock_guard l(s.mu);
  for (size_t done = 0; done < size;) {
    const uint64_t at = static_cast<uint64_t>(off) + done;
    const uint64_t index = at / kBlock, within = at % kBlock;
    const size_t len = std::min(size - done, static_cast<size_t>(kBlock - within));
    std::memcpy(DirtyBlock(s, fd, index).data() + within, buf + done, len);
    done += len;
  }
  off_t& end = s.dirty_size[fd];
  end = std::max(end, static_cast<off_t>(off + static_cast<off_t>(size)));
  return static_cast<int>(size);
}

// Writes the unsynced blocks of fd out. REQUIRES: s.mu held.
int WriteBack(State& s, int fd) {
  auto blocks = s.dirty.find(fd);
  if (blocks == s.dirty.end()) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -errno;
  const off_t size = std::max(st.st_size, s.dirty_size[fd]);
  for (const auto& [index, b] : blocks->second) {
    const off_t at = static_cast<off_t>(index * kBlock);
    const size_t len = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(kBlock), size - at));
    if (::pwrite(fd, b.data(), len, at) != static_cast<ssize_t>(len)) return -EIO;
  }
  s.dirty.erase(blocks);
  s.dirty_size.erase(fd);
  return 0;
}

int DoFsync(const char*, int datasync, struct fuse_file_info* fi) {
  State& s = *state();
  Mode m = CurrentMode(s);
  if (m == Mode::kEio || m == Mode::kFailSync) return -EIO;
  if (m == Mode::kCrash) return 0;
  const int fd = static_cast<int>(fi->fh);
  if (s.volatile_writes) {
    std::lock_guard l(s.mu);
    if (int r = WriteBack(s, fd)) return r;
  }
  int r = datasync ? ::fdatasync(fd) : ::fsync(fd);
  return r == 0 ? 0 : -errno;
}

int DoFlush(const char*, struct fuse_file_info*) {
  return CurrentMode(*state()) == Mode::kEio ? -EIO : 0;
}

int DoRelease(const char*, struct fuse_file_info* fi) {
  State& s = *state();
  const int fd = static_cast<int>(fi->fh);
  {
    // A file closed without a sync keeps its data only in the cache: a
    // disk writes it back some time later; here, at the close.
    std::lock_guard l(s.mu);
    if (s.mode != Mode::kCrash) (void)WriteBack(s, fd);
    s.dirty.erase(fd);
    s.dirty_size.erase(fd);
  }
  ::close(fd);
  return 0;
}

int DoFallocate(const char*, int mode, off_t off, off_t len, struct fuse_file_info* fi) {
  Mode m = CurrentMode(*state());
  if (m == Mode::kEio || m == Mode::kFailWrite) return -EIO;
  if (m == Mode::kCrash) return 0;
  return ::fallocate(static_cast<int>(fi->fh), mode, off, len) == 0 ? 0 : -errno;
}

off_t DoLseek(const char*, off_t off, int whence, struct fuse_file_info* fi) {
  off_t r = ::lseek(static_cast<int>(fi->fh), off, whence);
  return r < 0 ? -errno : r;
}

int DoStatfs(const char*, struct statvfs* st) {
  return ::statvfs(state()->backing.c_str(), st) == 0 ? 0 : -errno;
}

int DoAccess(const char* path, int mask) { return ::access(Backing(path).c_str(), mask) == 0 ? 0 : -errno; }

void* DoInit(struct fuse_conn_info*, struct fuse_config* cfg) {
  // The kernel asks again every time: a file changed by the backing
  // directory or by a crash is seen as it is.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->use_ino = 1;
  return fuse_get_context()->private_data;
}

}  // namespace

int main(int argc, char** argv) {
  State s;
  int i = 1;
  if (i < argc && std::strcmp(argv[i], "--volatile") == 0) {
    s.volatile_writes = true;
    ++i;
  }
  if (argc - i != 3) {
    std::fprintf(stderr, "usage: %s [--volatile] CONTROL BACKING MOUNTPOINT\n", argv[0]);
    return 2;
  }
  s.control = argv[i];
  s.backing = argv[i + 1];
  static struct fuse_operations ops {};
  ops.init = DoInit;
  ops.getattr = DoGetattr;
  ops.readdir = DoReaddir;
  ops.mkdir = DoMkdir;
  ops.unlink = DoUnlink;
  ops.rmdir = DoRmdir;
  ops.rename = DoRename;
  ops.link = DoLink;
  ops.symlink = DoSymlink;
  ops.readlink = DoReadlink;
  ops.chmod = DoChmod;
  ops.chown = DoChown;
  ops.truncate = DoTruncate;
  ops.utimens = DoUtimens;
  ops.open = DoOpen;
  ops.create = DoCreate;
  ops.read = DoRead;
  ops.write = DoWrite;
  ops.fsync = DoFsync;
  ops.flush = DoFlush;
  ops.release = DoRelease;
  ops.fallocate = DoFallocate;
  ops.lseek = DoLseek;
  ops.statfs = DoStatfs;
  ops.access = DoAccess;
  std::vector<char*> args = {argv[0], const_cast<char*>("-f"), const_cast<char*>("-o"),
                             const_cast<char*>("default_permissions"), argv[i + 2]};
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, &s);
}
