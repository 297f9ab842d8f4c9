// Path resolution confined to one directory, for extraction: every name is
// resolved by the kernel from the directory's descriptor and may not leave it,
// even through symbolic links that the same extraction made earlier. Links
// that stay inside the tree keep working. Names given here are already
// cleaned and relative (no "..", no leading "/"). One thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/kxerr/kxerr.h"
#include "util/kxfs/kxfs.h"

namespace orvane::kxarchive {

// A file created beneath the root, written by the extraction.
class BeneathFile {
 public:
  BeneathFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  BeneathFile(BeneathFile&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }
  BeneathFile(const BeneathFile&) = delete;
  BeneathFile& operator=(const BeneathFile&) = delete;
  BeneathFile& operator=(BeneathFile&&) = delete;
  ~BeneathFile();

  [[nodiscard]] kxerr::Error Write(std::string_view data);
  [[nodiscard]] kxerr::Error Chmod(uint32_t mode);
  // Close closes once; a second call fails with kxos::ErrClosed.
  [[nodiscard]] kxerr::Error Close();

 private:
  int fd_;
  std::string name_;
};

class Beneath {
 public:
  // root_path is opened at the first use; a failure then is every
  // operation's failure.
  explicit Beneath(std::string root_path) : root_path_(std::move(root_path)) {}
  ~Beneath();
  Beneath(const Beneath&) = delete;
  Beneath& operator=(const Beneath&) = delete;

  const std::string& RootPath() const noexcept { return root_path_; }

  // Each failure is a path error naming op and name; a name whose resolution
  // would leave the root matches kxos::ErrNotExist.
  kx::Result<BeneathFile> CreateFile(const std::string& name, const char* op);
  [[nodiscard]] kxerr::Error MkdirAll(const std::string& name, uint32_t perm, const char* op);
  [[nodiscard]] kxerr::Error ChmodDir(const std::string& name, uint32_t mode, const char* op);
  // Symlink refuses a relative target whose resolution from the link's
  // directory would leave the root through existing links.
  [[nodiscard]] kxerr::Error Symlink(const std::string& target, const std::string& name, const char* op);
  // CheckLinks resolves every link made by Symlink again, once the tree is
  // complete; a link that now leads out of the root is removed and reported.
  [[nodiscard]] kxerr::Error CheckLinks(const char* op);
  // Link hard-links old_name at new_name; a final link element of old_name is
  // linked itself, not followed.
  [[nodiscard]] kxerr::Error Link(const std::string& old_name, const std::string& new_name, const char* op);

 private:
  kxerr::Error Root();
  // Opens name (resolved beneath the root) with flags; returns the descriptor.
  kx::Result<int> OpenBeneath(const std::string& name, int flags, uint32_t mode, const char* op);

  kxerr::Error CheckLinkTarget(const std::string& target, const std::string& name, const char* op);

  struct MadeLink {
    std::string name;
    std::string target;
  };
  std::string root_path_;
  int root_fd_ = -1;
  std::vector<MadeLink> links_;  // made by Symlink, in order
};

}  // namespace orvane::kxarchive
