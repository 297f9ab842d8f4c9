// Operations on the local file system shared by the controllers and the
// server: files with their status, copies, moves and hard links with fallbacks
// across file systems, files created with their parents, status tests, path
// cleaning and sharding, walks and removal. Paths are operating-system paths;
// the confined forms are util/kxafero's. Functions keep no state and may be
// called from any thread; an open file belongs to one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/kxbackoff/kxbackoff.h"
#include "util/kxerr/kxerr.h"
#include "util/kxfs/path.h"
#include "util/kxio/os_file.h"
#include "util/kxos/kxos.h"

struct stat;

namespace orvane::kxfs {

// The standard file-system errors under this package's names.
inline const kxerr::Error& ErrInvalid = kxos::ErrInvalid;
inline const kxerr::Error& ErrPermission = kxos::ErrPermission;
inline const kxerr::Error& ErrExist = kxos::ErrExist;
inline const kxerr::Error& ErrNotExist = kxos::ErrNotExist;
inline const kxerr::Error& ErrClosed = kxos::ErrClosed;

// Returned by a walk callback: SkipDir skips the directory it was called for
// (or the rest of the entry's directory), SkipAll ends the walk; neither is
// reported by the walk.
inline const kxerr::Error SkipDir = kxerr::New("skip this directory");
inline const kxerr::Error SkipAll = kxerr::New("skip everything and stop the walk");

// FileInfo is the status of one file.
struct FileInfo {
  std::string name;   // the last element of the path
  int64_t size = 0;
  uint32_t mode = 0;  // the st_mode bits: file type, permissions, set-ID and sticky
  std::chrono::system_clock::time_point mod_time;
  uint64_t dev = 0;
  uint64_t ino = 0;

  bool IsDir() const noexcept;
  bool IsSymlink() const noexcept;
  // No file-type bits: not a directory, link, pipe, socket or device.
  bool IsRegular() const noexcept;
  uint32_t Perm() const noexcept { return mode & 0777; }
};

FileInfo InfoFromStat(std::string name, const struct stat& st);

// Stat follows symbolic links, Lstat does not; failures are path errors
// ("stat <path>: no such file or directory").
kx::Result<FileInfo> Stat(std::string_view path);
kx::Result<FileInfo> Lstat(std::string_view path);

// Files are the byte streams of util/kxio: an open operating-system file
// that reads, writes, seeks and closes (once) with path errors.
using File = kxio::OsFile;
using FilePtr = std::shared_ptr<kxio::OsFile>;

// OpenFile is the platform's open with flags and permission bits perm (the
// process's umask applies when the file is created).
kx::Result<FilePtr> OpenFile(std::string_view name, int flags, uint32_t perm);
// StatFile is the status of an open file.
kx::Result<FileInfo> StatFile(const File& f);

// Mixed into every refusal of a file that is not a regular one (a
// directory, pipe, socket or device) by the regular-file opens below.
inline const kxerr::Error ErrNotRegular = kxerr::New("not a regular file");

// What another program left at a path may be a FIFO, whose open waits for
// a writer, or a device: the opens of outside and client-named files open
// without waiting and refuse anything but a regular file at once.
//
// OpenRegular opens path for reading (O_NONBLOCK during the open only).
// A file of another type fails with ErrNotRegular, shown as "<name> is a
// named pipe, not a regular file"; name is how the error shows the file
// (the path itself when empty). Open failures are path errors of path.
kx::Result<FilePtr> OpenRegular(std::string_view path, std::string_view name = {});
// CheckRegular: for file, opened with O_NONBLOCK, an ErrNotRegular error
// naming it as name unless it is a regular file; the flag is cleared after.
// A refused file is closed. open_err is the open's failure when there is no
// file: one refused for its type (a socket) becomes ErrNotRegular too.
kx::Result<FilePtr> CheckRegular(kx::Result<FilePtr> file, std::string_view name);
// NotRegular is the refusal of a file of type mode (its st_mode) as name.
kxerr::Error NotRegular(std::string_view name, uint32_t mode);
// ReadRegularFile reads the whole regular file at path: a pipe, socket or
// device is refused with ErrNotRegular, and so is a directory, as its read
// fails ("read <path>: is a directory"); read failures are path errors.
// Never throws, never waits for a writer.
kx::Result<std::string> ReadRegularFile(std::string_view path);

// MkdirAll makes path and its missing parents with mode perm; an existing
// directory is success, an existing non-directory fails with ENOTDIR.
[[nodiscard]] kxerr::Error MkdirAll(std::string_view path, uint32_t perm);
// RemoveAll removes path and everything below it; a missing path is success.
[[nodiscard]] kxerr::Error RemoveAll(std::string_view path);
// RemoveAllAt is RemoveAll of name in the directory open at dirfd; path
// names it in errors. Links are removed, never followed.
[[nodiscard]] kxerr::Error RemoveAllAt(int dirfd, std::string_view name, std::string_view path);
// Remove removes one file or empty directory.
[[nodiscard]] kxerr::Error Remove(std::string_view path);
// Rename is the platform's rename; failures are link errors ("rename").
[[nodiscard]] kxerr::Error Rename(std::string_view from, std::string_view to);
// Chmod sets the mode bits of path (links followed).
[[nodiscard]] kxerr::Error Chmod(std::string_view path, uint32_t mode);
kx::Result<std::string> Readlink(std::string_view path);
// ReadDir lists the entries of a directory sorted by name (links not followed).
kx::Result<std::vector<FileInfo>> ReadDir(std::string_view path);
// ReadDirFd is ReadDir of the directory open at fd, which it takes over and
// closes; path names it in errors.
kx::Result<std::vector<FileInfo>> ReadDirFd(int fd, std::string_view path);

// ---- Copy, move, link.

// CopyFile copies a regular file's content and permission bits.
[[nodiscard]] kxerr::Error CopyFile(std::string_view src_path, std::string_view dst_path);
// CopySymlink makes dst a symbolic link with the same target text as src.
[[nodiscard]] kxerr::Error CopySymlink(std::string_view src, std::string_view dst);
// Link and Symlink repeat the call while it is interrupted; other failures are
// link errors ("link" / "symlink", kxos::LinkErrorNode).
[[nodiscard]] kxerr::Error Link(std::string_view old_path, std::string_view new_path);
[[nodiscard]] kxerr::Error Symlink(std::string_view old_path, std::string_view new_path);
// TryLink hard-links orig at new_path when both are on one file system;
// true when the link was made.
kx::Result<bool> TryLink(std::string_view new_path, std::string_view orig);
// ForceLink hard-links old_path at new_path, replacing an existing new_path
// through a temporary link ".<name>_tmp_link" beside it.
[[nodiscard]] kxerr::Error ForceLink(std::string_view old_path, std::string_view new_path);
// Mv renames on one file system; across file systems it copies and removes
// the source only after the copy succeeded.
[[nodiscard]] kxerr::Error Mv(std::string_view from, std::string_view to);
kx::Result<bool> CanHardlink(std::string_view src, std::string_view dst);
// IsSameFS: whether both paths (links followed) are on one device. With
// allow_absent, a missing path answers for its nearest existing parent.
kx::Result<bool> IsSameFS(std::string_view p1, std::string_view p2, bool allow_absent);

// ---- Create.

// Create makes the name's directory with its missing parents (dir_mode) and
// opens name read-write, created with file_mode or truncated.
kx::Result<FilePtr> Create(std::string_view name, uint32_t dir_mode, uint32_t file_mode);
// CreateWithPreallocation creates name (directories 0777, the file 0666, the
// umask applying) and extends it to size bytes; the file is closed after.
[[nodiscard]] kxerr::Error CreateWithPreallocation(std::string_view name, int64_t size);

// ---- Status tests (links followed unless stated).

struct IsDirOpts {
  bool SkipNotExist = false;  // a missing path is false without error
};

kx::Result<bool> Exists(std::string_view path);
kx::Result<bool> IsDir(std::string_view path, IsDirOpts opts = {});
kx::Result<bool> DirExists(std::string_view path);
// IsRegular and IsSymlink look at the path itself.
kx::Result<bool> IsRegular(std::string_view path);
kx::Result<bool> IsSymlink(std::string_view path);
// Owner-read (0400) and owner-execute (0100) bits.
kx::Result<bool> IsReadable(std::string_view path);
kx::Result<bool> IsExecutable(std::string_view path);
// DirWritable creates and removes a temporary file in path; permission
// failures answer false without error.
kx::Result<bool> DirWritable(std::string_view path);
kx::Result<int64_t> FileSize(std::string_view path);

// ---- Paths.

// CleanPathRooted cleans p as if rooted at "/", so ".." never climbs above
// its start; relative stays relative and the empty result is ".".
std::string CleanPathRooted(std::string_view p);
// SanitizePath turns < > " | ? * into "_" and blanks into "-".
std::string SanitizePath(std::string_view name);
// FractionName: group_count pieces of group_size bytes from the front of name,
// then name itself; name alone when either number is 0.
// REQUIRES: name has at least group_size * group_count bytes (else a fault).
std::vector<std::string> FractionName(std::string_view name, int group_size, int group_count);
// Ext: the last depth extensions of the file name, dot included.
std::string Ext(std::string_view path, int depth);
std::string TrimPathSepR(std::string_view path);

// ---- Walks.

// WalkFunc(root prefix, relative path, entry, error): entry is null when the
// root's status failed. Returning an error stops the walk (SkipDir, SkipAll
// steer it instead).
using WalkFunc = std::function<kxerr::Error(const std::string& root_prefix, const std::string& rel_path,
                                            const FileInfo* entry, const kxerr::Error& err)>;
// WalkDir walks root in lexical order without following links; the root is
// visited first with an empty relative path.
[[nodiscard]] kxerr::Error WalkDir(std::string_view root, const WalkFunc& fn);
// ListFiles lists every entry that is not a directory, relative to root; on a
// walk error it returns that error beside the paths found so far.
std::pair<std::vector<std::string>, kxerr::Error> ListFiles(std::string_view root);

// ---- Removal.

using RemoveFunc = std::function<kxerr::Error(std::string_view path)>;
// SafeRemoveFn removes location with remove (Remove or RemoveAll). With
// max_attempts <= 0 nothing is removed and no error is returned. Otherwise a
// failed attempt is followed by backoff's next Delay and another, at most
// max_attempts in all, and the last failure is returned. A failure that no
// retry can mend ends it at once: the location does not exist, a directory
// is not empty, or the failure is a context's end (kxctx::Canceled,
// DeadlineExceeded). Blocks the calling thread for the delays.
[[nodiscard]] kxerr::Error SafeRemoveFn(const RemoveFunc& remove, std::string_view location,
                                        kxbackoff::BackoffStrategy& backoff, int max_attempts);
[[nodiscard]] kxerr::Error SafeRemove(std::string_view location, kxbackoff::BackoffStrategy& backoff,
                                      int max_attempts);

}  // namespace orvane::kxfs
