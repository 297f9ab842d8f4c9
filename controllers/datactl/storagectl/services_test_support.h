// Test fixtures of the client-facing services of a file-system storage
// "main": a real core, the controller over a temporary root, and a real
// in-process gRPC server hosting every service that GRPC() returns.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "controllers/datactl/shared/schemas.h"
#include "controllers/datactl/storagectl/controller_impl.h"
#include "controllers/datactl/storagectl/graph_test_support.h"
#include "controllers/shared/ctltesting/controller_kit.h"
#include "qxapi/kinds/blob.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/kinds/streams.h"
#include "qxapi/kinds/workdir.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/tx_test_support.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxgrpc/server.h"
#include "util/kxgrpc/status.h"
#include "util/kxnet/kxnet.h"
#include "util/kxtesting/wait.h"

namespace orvane::datactl::storagectl::testing {

using namespace std::chrono_literals;
using qxapi::ResourceID;

// Threads of this process that run a stream, and files open below dir.
inline int streamThreads() {
  // Thread names come from the comm files under /proc/self/task. A thread that ends between the
  // listing and the open leaves name empty and is not counted.
  int n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "qx-stream") ++n;
  }
  return n;
}
// Resolves the links in /proc/self/fd, one per open descriptor, and compares their targets with
// dir as a plain text prefix. The kernel reports resolved paths, so dir must be one too, as root_
// is.
inline int openFilesBelow(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(f.path(), ec);
    // A descriptor closed since the listing makes read_symlink set ec, and the entry is passed
    // over instead of ending the count.
    if (!ec && target.string().starts_with(dir)) ++n;
  }
  return n;
}

// Waits at most 10 seconds for done to hold. The result can go straight into ASSERT_TRUE or
// EXPECT_TRUE.
inline ::testing::AssertionResult eventually(const std::function<bool()>& done) {
  return kxtesting::WaitUntil("the service to get there", done, 10s);
}

// Puts the code name and the message into one string, so a case can check both with a single
// comparison.
inline std::string answer(const grpc::Status& st) {
  return st.ok() ? "OK" : kxgrpc::CodeName(st.error_code()) + " " + st.error_message();
}

// SetUp builds the chain from core to controller to gRPC server to channel. Cases then fill the
// storage through Write, Blob and StreamWD and call the services over channel_.
class ServiceFixture : public ctltesting::ControllerTest {
 protected:
  // What a case changes of the settings before the controller is made.
  virtual void Adjust(Config&, cfg::MainConfig&) {}

  void SetUp() override {
    ASSERT_NE(qx_, nullptr);
    auto schemas = shared::StorageSchemas("main");
    // The schemas of a second storage are registered too, so that Blob can make blobs of a storage
    // this controller does not serve.
    auto other = shared::StorageSchemas("other");
    schemas.insert(schemas.end(), other.begin(), other.end());
    schemas.push_back(*kinds::WorkdirV1Schema);
    auto reg = qx_->ControllerRegister(kxctx::Context::Background(), "services-test", {}, schemas);
    ASSERT_TRUE(reg.has_value()) << reg.error().Text();
    root_ = std::filesystem::canonical(dir_.Path()).string();
    Config c;
    c.common.LoadDefaults();
    c.common.CleanupDelay = std::chrono::milliseconds(200);
    c.service.ID = "main";
    c.service.Type = cfg::StorageType::FS;
    c.service.FS.RootPath = root_;
    cfg::MainConfig main;
    main.Storages["main"] = {cfg::StorageMode::Passive, cfg::UploadMode::OnDelete, true};
    main.WorkdirManager = "main";
    // Adjust runs after the common defaults and before the service's own. It must also come before
    // the callback below copies main, since a later change to main would not reach the controller.
    Adjust(c, main);
    c.service.LoadDefaults();
    c.wait_main_config = [main](const kxctx::Context&) { return kx::Result<cfg::MainConfig>(main); };
    ctl_ = std::make_shared<Controller>(ctlsdk::ControllerEnv{kxlog::Nop(), nullptr, qx_}, c);
    ASSERT_FALSE(ctl_->BeforeRegister(kxctx::Context::Background()));
    ASSERT_FALSE(ctl_->AfterRegister(kxctx::Context::Background()));
    grpc_ = ctl_->GRPC();
    kxgrpc::Options opts;
    for (const auto& s : grpc_.Services) opts.GRPC.push_back(s.host);
    server_ = kxgrpc::NewServer(kxlog::Nop(), kxnet::NamedInProc("services.test"), {opts});
    ASSERT_FALSE(server_->Start());
    channel_ = *server_->Dialer()->Channel(nullptr, {});
  }
  void TearDown() override {
    // A failed ASSERT in SetUp returns early and leaves server_ null, yet TearDown still runs.
    if (server_) server_->Stop({});
    ControllerTest::TearDown();
  }
  // The service object of GRPC() serving name.
  template <class T>
  T* Service(std::string_view name) {
    // The cast is unchecked: T must be the class of the object registered under name. grpc_ shares
    // ownership of the object, so the caller must not delete it.
    for (const auto& s : grpc_.Services)
      if (s.Desc == name) return static_cast<T*>(s.Impl.get());
    return nullptr;
  }

  void Write(const std::string& rel, const std::string& data, bool append = false) {
    std::filesystem::create_directories(std::filesystem::path(root_ + "/" + rel).parent_path());
    std::ofstream f(root_ + "/" + rel, append ? std::ios::app | std::ios::binary : std::ios::binary);
    f << data;
  }
  std::vector<ResourceID> Make(const std::function<std::vector<ResourceID>(qxapi::Tx&)>& fill) {
    return MakeHeld(srv_, *qx_, fill);
  }
  // A storage blob of storage at path, with data written there.
  ResourceID Blob(const std::string& path, const std::string& data, const std::string& storage = "main") {
    Write(path, data);
    return Make([&](qxapi::Tx& tx) {
      // The digest is a counter, not a hash of data: the first blob gets "0001", the tenth "000a".
      // Two blobs with equal data therefore still differ in digest.
      auto b = kinds::CreateStorageBlobV1(tx, storage, false,
                                          {"Content/SHA256", kxjson::Hex(fmt::format("{:04x}", ++n_))},
                                          {path, kxjson::BigUInt<uint64_t>(data.size()), ""});
      EXPECT_TRUE(b) << b.error().Text();
      return std::vector<ResourceID>{b ? b->id : ResourceID()};
    })[0];
  }
  // A stream of file in the working directory at location.
  ResourceID StreamWD(const std::string& location, const std::string& file) {
    return Make([&](qxapi::Tx& tx) {
      auto place = kinds::CreateStorageWorkdirV1(tx, "main", location);
      EXPECT_TRUE(place) << place.error().Text();
      auto wd = kinds::CreateWorkdirV1(tx, {}, *place, ResourceID(), ResourceID());
      EXPECT_TRUE(wd) << wd.error().Text();
      auto s = kinds::CreateStreamWorkdirV1(tx, "main", *wd, file);
      EXPECT_TRUE(s.has_value()) << s.error().Text();
      return std::vector<ResourceID>{s ? s->id : ResourceID()};
    })[0];
  }

  // Members are destroyed in reverse order, so the directory outlives the channel, the server and
  // the controller that work in it. Keep dir_ first.
  kxfs::testing::TempDir dir_;
  std::string root_;
  std::shared_ptr<Controller> ctl_;
  ctlsdk::GRPC grpc_;
  std::shared_ptr<kxgrpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  int n_ = 0;
};

}  // namespace orvane::datactl::storagectl::testing
