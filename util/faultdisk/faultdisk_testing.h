// Test support: a disk that fails on request (the FUSE program of
// faultdisk.cpp), in two forms. FaultDisk fails at the file level: every
// call of a file on its mount point passes to a backing directory or fails
// as its mode says. BlockDisk is an ext4 on a loop device whose image lies
// on a volatile FaultDisk: its flushes are what keeps data, and a Crash
// drops what the kernel and the disk's cache had not yet made durable, as a
// power cut does. Mounting needs root, /dev/fuse and loop devices; where any
// is refused, Mounted() is false and Why() says why: the test skips.
//
// Thread safety: one test thread owns a disk; Set may be called from any.
// Test binaries only; link orvane::util::kxproc and define ORVANE_FAULTDISK.
#pragma once

#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "util/kxproc/child_testing.h"
#include "util/kxtesting/wait.h"

namespace orvane::faultdisk::testing {

// The modes of the control file (faultdisk.cpp).
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kEio = "eio";
inline constexpr std::string_view kFailWrite = "fail-write";
inline constexpr std::string_view kFailSync = "fail-sync";
inline constexpr std::string_view kCrash = "crash";

class FaultDisk {
 public:
  // Mounts at dir/mnt over dir/backing, controlled by dir/control.
  explicit FaultDisk(const std::string& dir, bool volatileWrites = false) : dir_(dir) {
    std::filesystem::create_directories(dir + "/backing");
    std::filesystem::create_directories(Root());
    Set(kOk);
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      why_ = "no /dev/fuse to open here";
      return;
    }
    std::vector<std::string> args = {ORVANE_FAULTDISK};
    if (volatileWrites) args.push_back("--volatile");
    args.insert(args.end(), {dir + "/control", dir + "/backing", Root()});
    auto started = kxproc::testing::Child::Start({.args = args, .err = dir + "/faultdisk.err"});
    if (!started) {
      why_ = std::string(started.error().Text());
      return;
    }
    child_ = std::move(*started);
    // Not asserted: a disk that does not mount is the test's skip, with why_.
    (void)kxtesting::WaitUntil(
        "the FUSE file system to mount",
        [&] {
          struct statfs st {};
          mounted_ = ::statfs(Root().c_str(), &st) == 0 && st.f_type == kFuseMagic;
          return mounted_ || !child_->Running();
        },
        std::chrono::seconds(10));
    if (mounted_) return;
    why_ = "the FUSE file system did not mount: " + ReadAll(dir + "/faultdisk.err");
  }
  ~FaultDisk() {
    if (mounted_) ::umount2(Root().c_str(), MNT_DETACH);
    if (child_) (void)child_->Stop(SIGTERM);
  }
  FaultDisk(const FaultDisk&) = delete;
  FaultDisk& operator=(const FaultDisk&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }
  std::string Root() const { return dir_ + "/mnt"; }
  // From the next call of the file system on.
  void Set(std::string_view mode) const {
    const std::string tmp = dir_ + "/control.next";
    std::ofstream(tmp) << mode << "\n";
    std::filesystem::rename(tmp, dir_ + "/control");
  }

  static std::string ReadAll(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

 private:
  static constexpr long kFuseMagic = 0x65735546;

  std::string dir_;
  std::string why_;
  bool mounted_ = false;
  std::unique_ptr<kxproc::testing::Child> child_;
};

class BlockDisk {
 public:
  // An ext4 of sizeMiB mounted at root (dir/disk when empty), its image on a
  // volatile FaultDisk in dir/fault.
  BlockDisk(const std::string& dir, int sizeMiB, const std::string& root = {})
      : dir_(dir), root_(root.empty() ? dir + "/disk" : root), fault_(dir + "/fault", true) {
    if (!fault_.Mounted()) {
      why_ = fault_.Why();
      return;
    }
    std::filesystem::create_directories(Root());
    const std::string make = "truncate -s " + std::to_string(sizeMiB) + "M " + Image() +
                             " && mkfs.ext4 -q -F -E nodiscard " + Image() + " >" + dir + "/mkfs.log 2>&1";
    if (std::system(make.c_str()) != 0) {
      why_ = "cannot make an ext4 image: " + FaultDisk::ReadAll(dir + "/mkfs.log");
      return;
    }
    mounted_ = Mount();
    if (!mounted_) why_ = "cannot mount a loop device (needs root): " + FaultDisk::ReadAll(dir + "/mount.log");
  }
  ~BlockDisk() {
    if (mounted_) ::umount2(Root().c_str(), MNT_DETACH);
  }
  BlockDisk(const BlockDisk&) = delete;
  BlockDisk& operator=(const BlockDisk&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }
  const std::string& Root() const { return root_; }
  // The mode of the disk below the ext4.
  void Set(std::string_view mode) const { fault_.Set(mode); }

  // The machine stops: what the ext4 and the disk's cache held unsynced is
  // gone. Then the disk comes back, checked as after a power cut (e2fsck),
  // and mounted again. REQUIRES: nothing on the disk is open any more (the
  // processes that used it were killed).
  bool Crash() {
    fault_.Set(kCrash);
    // Its write-back goes nowhere; the loop device goes with the mount.
    if (::umount2(Root().c_str(), 0) != 0) return false;
    mounted_ = false;
    fault_.Set(kOk);
    (void)std::system(("e2fsck -fy " + Image() + " >" + dir_ + "/fsck.log 2>&1").c_str());
    mounted_ = Mount();
    return mounted_;
  }
  // Unmounted cleanly, checked (e2fsck -fy) and mounted again.
  bool Remount() {
    if (::umount2(Root().c_str(), 0) != 0) return false;
    mounted_ = false;
    (void)std::system(("e2fsck -fy " + Image() + " >" + dir_ + "/fsck.log 2>&1").c_str());
    mounted_ = Mount();
    return mounted_;
  }

 private:
  std::string Image() const { return fault_.Root() + "/ext4.img"; }
  bool Mount() const {
    return std::system(("mount -o loop " + Image() + " " + Root() + " >" + dir_ + "/mount.log 2>&1").c_str()) == 0;
  }

  std::string dir_;
  std::string root_;
  FaultDisk fault_;
  std::string why_;
  bool mounted_ = false;
};

}  // namespace orvane::faultdisk::testing
