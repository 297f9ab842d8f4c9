// The API test server on a database whose file system stalls (frozen, as a
// snapshot tool or a failing disk holds it): a commit that waits on the
// disk must leave the server's other calls free.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/testserver/client.h"
#include "util/kxtesting/wait.h"

namespace orvane::core::testserver {
namespace {

namespace fs = std::filesystem;

int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A small ext4 file system of the test's own on a loop device, thawed and
// unmounted at the end whatever happened.
class LoopFS {
 public:
  LoopFS() {
    std::string tmpl = (fs::temp_directory_path() / "orvane-stall-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    image_ = dir_ / "fs.img";
    mount_ = dir_ / "mnt";
    fs::create_directories(mount_);
    if (geteuid() != 0) {
      why_ = "not root";
      return;
    }
    if (Sh("truncate -s 256M " + image_.string()) != 0 || Sh("mkfs.ext4 -q -F " + image_.string()) != 0) {
      why_ = "mkfs.ext4 failed";
      return;
    }
    if (Sh("mount -o loop " + image_.string() + " " + mount_.string()) != 0) {
      why_ = "mounting a loop device is refused here";
      return;
    }
    mounted_ = true;
  }
  ~LoopFS() {
    Thaw();
    if (mounted_) (void)Sh("umount -l " + mount_.string());
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& Unavailable() const { return why_; }
  fs::path Mount() const { return mount_; }
  bool Freeze() {
    frozen_ = Sh("fsfreeze -f " + mount_.string()) == 0;
    return frozen_;
  }
  void Thaw() {
    if (frozen_) (void)Sh("fsfreeze -u " + mount_.string());
    frozen_ = false;
  }

 private:
  fs::path dir_, image_, mount_;
  std::string why_;
  bool mounted_ = false;
  bool frozen_ = false;
};

// Whether a thread of pid waits in the kernel without interruption (state
// D): a write that the frozen file system holds.
bool ThreadInDiskWait(pid_t pid) {
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream in(t.path() / "stat");
    std::string line;
    std::getline(in, line);
    const size_t paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'D') return true;
  }
  return false;
}

TEST(DiskStallTest, ACommitWaitingOnAFrozenDiskLeavesOtherCallsFree) {
  LoopFS disk;
  if (!disk.Unavailable().empty()) GTEST_SKIP() << "no file system of the test's own: " << disk.Unavailable();
  // Two queues, so that a commit held on one of them would hold a call in
  // two of every fresh connection.
  const fs::path yaml = disk.Mount() / ".." / "core.yaml";
  std::ofstream(yaml) << "grpc:\n  completionQueues: 2\n";
  ServerProcess server((disk.Mount() / "db").string(), yaml.string());
  ASSERT_FALSE(server.Address().empty());
  auto writer = std::make_unique<Client>(server.Address());
  qxapi::ResourceID root;
  {
    auto tx = writer->Handle().NewTx(kxctx::Context::Background(), {.name = "first", .writable = true});
    ASSERT_TRUE(tx);
    const qxapi::ResourceID local = (*tx)->CreateRoot({"stall/root", "1"});
    kxerr::Error err = (*tx)->Commit();
    ASSERT_FALSE(err) << err.String();
    auto id = (*tx)->ToPersistentID(local);
    ASSERT_TRUE(id);
    root = *id;
  }

  ASSERT_TRUE(disk.Freeze()) << "fsfreeze refused";
  // One commit, its write held by the frozen file system.
  auto pending = std::async(std::launch::async, [&] {
    return writer->TryWrite([](qxapi::Tx& tx) { tx.CreateRoot({"stall/root", "1"}); });
  });
  // Declared after the commit's future, so that a failed assertion thaws
  // the disk before that future waits for the commit.
  struct ThawFirst {
    LoopFS& disk;
    ~ThawFirst() { disk.Thaw(); }
  } thawFirst{disk};
  ASSERT_TRUE(kxtesting::WaitUntil("a write of the server to wait on the frozen disk",
                                   [&] { return ThreadInDiskWait(server.Pid()); }));
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Fresh connections, each spread over the queues by its calls.
  double slowest = 0;
  std::vector<std::unique_ptr<Client>> others;
  for (int i = 0; i < 8; ++i) {
    others.push_back(std::make_unique<Client>(server.Address()));
    Client* c = others.back().get();
    const auto t0 = std::chrono::steady_clock::now();
    auto answered = std::async(std::launch::async, [c, root] {
      kxerr::Error err = c->Handle().Ping(kxctx::Context::Background());
      if (err) return err;
      auto tx = c->Handle().NewTx(kxctx::Context::Background(), {.name = "reader", .writable = false});
      if (!tx) return tx.error();
      auto got = (*tx)->ResourceExists(root);
      if (!got) return got.error();
      if (!*got) return kxerr::New("the committed root is not there");
      (*tx)->Discard();
      return kxerr::Error();
    });
    // Generous: a call held behind the commit waits for the thaw, which
    // comes first, or the call's future would wait for it forever.
    if (answered.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      disk.Thaw();
      FAIL() << "a Ping and a read on a fresh connection wait for the frozen commit";
    }
    kxerr::Error err = answered.get();
    EXPECT_FALSE(err) << err.String();
    slowest = std::max(slowest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::printf("with one commit on the frozen disk: the slowest Ping and read-only transaction took %.1f ms\n",
              slowest);
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the disk was not frozen";

  disk.Thaw();
  kxerr::Error err = pending.get();
  EXPECT_FALSE(err) << "the held commit after the thaw: " << err.String();
  for (auto& c : others) Client::Retire(std::move(c));
  Client::Retire(std::move(writer));
  EXPECT_EQ(server.Kill(SIGTERM), 0);
}

}  // namespace
}  // namespace orvane::core::testserver
