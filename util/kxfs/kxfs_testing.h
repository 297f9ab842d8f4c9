// Test support for code that works on real files: a fresh directory per test,
// removed with everything in it when the test ends. Test binaries only.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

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

}  // namespace orvane::kxfs::testing
