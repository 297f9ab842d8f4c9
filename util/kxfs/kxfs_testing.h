// Test support for code that works on real files: a fresh directory per test,
// removed with everything in it when the test ends. Test binaries only.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/kxfs/kxfs.h"

namespace orvane::kxfs::testing {

class TempDir {
 public:
  // Makes the directory under parent ($TMPDIR or /tmp when empty).
  explicit TempDir(std::string parent = "") {
    if (parent.empty()) {
      const char* t = std::getenv("TMPDIR");
      parent = t && *t ? t : "/tmp";
    }
    std::string tmpl = parent + "/kxtest-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) kxerr::Raise(kxos::PathError("mkdtemp", tmpl, kxos::LastError()));
    path_ = tmpl;
  }
  ~TempDir() {
    // Read-only directories left by a test would stop the removal.
    (void)WalkDir(path_, [](const std::string& prefix, const std::string& rel, const FileInfo* e,
                            const kxerr::Error&) -> kxerr::Error {
      if (e && e->IsDir()) (void)Chmod(prefix + rel, 0755);
      return {};
    });
    (void)RemoveAll(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }
  std::string Sub(std::string_view rel) const { return *this / rel; }
  // Writes data to rel in the directory (WriteFile, 0644); its path.
  std::string Write(std::string_view rel, std::string_view data) const;

 private:
  std::string path_;
};

// WriteFile creates path with content and mode (exact, umask undone).
inline void WriteFile(const std::string& path, std::string_view content, uint32_t mode = 0644) {
  auto f = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  kxerr::Must(f ? kxerr::Error() : f.error(), "write test file");
  kxerr::Must((*f)->Write(content).err, "write test file");
  kxerr::Must((*f)->Close(), "write test file");
  kxerr::Must(Chmod(path, mode), "write test file");
}

inline std::string TempDir::Write(std::string_view rel, std::string_view data) const {
  WriteFile(Sub(rel), data);
  return Sub(rel);
}

inline std::string ReadFile(const std::string& path) {
  auto f = OpenFile(path, O_RDONLY, 0);
  if (!f) return "<" + f.error().String() + ">";
  std::string out;
  char buf[4096];
  while (true) {
    auto r = (*f)->Read(buf);
    out.append(buf, static_cast<size_t>(r.n));
    if (r.err) break;
  }
  return out;
}

// Makes path a sparse file of length bytes: each piece's data at its
// offset and holes between them (what `truncate` and a seek make).
inline void WriteSparse(const std::string& path, int64_t length,
                        const std::vector<std::pair<int64_t, std::string>>& pieces) {
  auto f = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  kxerr::Must(f ? kxerr::Error() : f.error(), "write sparse test file");
  for (const auto& [offset, data] : pieces) {
    if (::pwrite((*f)->Fd(), data.data(), data.size(), offset) != static_cast<ssize_t>(data.size()))
      kxerr::Raise(kxos::PathError("write", path, kxos::LastError()));
  }
  if (::ftruncate((*f)->Fd(), length) != 0) kxerr::Raise(kxos::PathError("truncate", path, kxos::LastError()));
  kxerr::Must((*f)->Close(), "write sparse test file");
}

// What path takes on the disk: its blocks, not its length; -1 when it
// cannot be read.
inline int64_t DiskBytes(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_blocks) * 512;
}

// What another program may leave in a directory: a FIFO "fifo" that no one
// writes, a bound unix socket "sock" and the device node "null" (c 1 3,
// which needs root). When it goes, openers still waiting on the FIFO are let
// go, so that a test of that fault still ends.
class SpecialFiles {
 public:
  explicit SpecialFiles(const std::string& dir) : fifo_(dir + "/fifo") {
    if (::mkfifo(fifo_.c_str(), 0644) < 0) kxerr::Raise(kxos::PathError("mkfifo", fifo_, kxos::LastError()));
    sock_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string sock = dir + "/sock";
    if (sock_ < 0 || sock.size() >= sizeof sa.sun_path) kxerr::Raise(kxerr::Newf("cannot bind a socket at {}", sock));
    std::memcpy(sa.sun_path, sock.c_str(), sock.size() + 1);
    if (::bind(sock_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
      kxerr::Raise(kxos::PathError("bind", sock, kxos::LastError()));
    const std::string null = dir + "/null";
    if (::mknod(null.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) < 0)
      kxerr::Raise(kxos::PathError("mknod", null, kxos::LastError()));
  }
  ~SpecialFiles() {
    for (int i = 0; i < 1000; ++i) {
      const int w = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
      if (w < 0) break;
      ::close(w);
    }
    if (sock_ >= 0) ::close(sock_);
  }
  SpecialFiles(const SpecialFiles&) = delete;
  SpecialFiles& operator=(const SpecialFiles&) = delete;

 private:
  std::string fifo_;
  int sock_ = -1;
};

}  // namespace orvane::kxfs::testing
