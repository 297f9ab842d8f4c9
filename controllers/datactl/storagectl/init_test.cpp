// The start-up checks of a storage controller before it registers: the
// index cache period of an Active storage, the directories of a file-system
// storage, the S3 storages' refusals, bucket test and credential hints.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "controllers/datactl/shared/s3c/s3_test_server.h"
#include "controllers/datactl/storagectl/controller_impl.h"
#include "controllers/datactl/storagectl/s3_driver.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxlog/capture.h"
#include "util/kxs3/kxs3.h"

namespace orvane::datactl::storagectl {
namespace {

using datactl::shared::s3c::testing::S3TestServer;

// Yields the permission bits along with setuid, setgid and sticky. A path that cannot be read
// gives 0, so a missing directory fails the comparison with a mode such as 0750.
uint32_t modeBits(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs a controller's start only as far as BeforeRegister(): FSConfig() or S3Config() builds a
// config, Start() consumes it. s3_ is not started, and s3_client_ stays null, until a test calls
// Bucket().
class StorageStartup : public ::testing::Test {
 protected:
  // RootPath names a directory inside dir_ that does not exist yet, so a test can see the start
  // create it.
  Config FSConfig(cfg::StorageMode mode, bool workdirManager) {
    Config c;
    c.common.LoadDefaults();
    c.service.ID = "main";
    c.service.Type = cfg::StorageType::FS;
    c.service.FS.RootPath = dir_.Path() + "/root";
    c.service.LoadDefaults();
    Main(c, mode, workdirManager);
    return c;
  }
  // Endpoint and bucket name are read from the server while the config is built, so the server is
  // started first, in Bucket(). Passing another secret spoils the credentials and leaves the
  // access key right.
  Config S3Config(cfg::StorageMode mode, const std::string& secret = std::string("static:") + S3TestServer::kSecretKey) {
    Config c;
    c.common.LoadDefaults();
    c.common.Timeouts->Request = std::chrono::seconds(10);
    c.service.ID = "main";
    c.service.Type = cfg::StorageType::S3;
    c.service.S3.Service.Endpoint = s3_.Endpoint();
    c.service.S3.Service.BucketName = s3_.Bucket();
    c.service.S3.Service.Region = "us-east-1";
    c.service.S3.Service.Key = std::string("static:") + S3TestServer::kAccessKey;
    c.service.S3.Service.Secret = secret;
    c.service.S3.KeyPrefix = "pre/";
    c.service.LoadDefaults();
    Main(c, mode, false);
    return c;
  }
  // "main" gets the mode under test and "other" is a primary that takes the working directory role
  // when "main" does not. A second call on the same config replaces the first answer.
  static void Main(Config& c, cfg::StorageMode mode, bool workdirManager) {
    cfg::MainConfig main;
    main.Storages["main"] = {mode, cfg::UploadMode::OnDelete, false};
    main.Storages["other"] = {cfg::StorageMode::Primary, cfg::UploadMode::OnDelete, false};
    main.WorkdirManager = workdirManager ? "main" : "other";
    // The lambda holds its own copy of the main config, as the local is gone when the controller
    // asks for it. It answers at once, so the start does not wait.
    c.wait_main_config = [main](const kxctx::Context&) { return kx::Result<cfg::MainConfig>(main); };
  }
  // Gives the started controller or the error of BeforeRegister(). Only the logger of the
  // environment is set; the other two entries are null, so the start paths tested here have to do
  // without them.
  kx::Result<std::shared_ptr<Controller>> Start(Config c) {
    auto ctl = std::make_shared<Controller>(ctlsdk::ControllerEnv{capture_.first, nullptr, nullptr}, std::move(c));
    if (kxerr::Error err = ctl->BeforeRegister(kxctx::Context::Background())) return kx::Err(err);
    return ctl;
  }
  // A bucket of the S3 server, made through a driver of its own.
  void Bucket() {
    ASSERT_EQ(s3_.Start(), "");
    auto c = S3Config(cfg::StorageMode::Active);
    // Only this config asks for the bucket to be created. The later S3 starts rely on it being
    // there already.
    c.service.S3.CreateBucket = true;
    auto started = Start(c);
    ASSERT_TRUE(started) << started.error().Text();
    auto ctl = *started;
    // The cast holds because the config's type is S3. The shared pointer keeps the client usable
    // after this controller is released at the end of the function.
    s3_client_ = std::dynamic_pointer_cast<drvS3>(ctl->Driver())->Client();
  }

  kxfs::testing::TempDir dir_;
  S3TestServer s3_;
  std::shared_ptr<datactl::shared::s3c::Client> s3_client_;
  // The first half logs for the controllers of a test, the second collects their records. Records
  // add up over several Start() calls, so a count covers the whole test so far.
  std::pair<kxlog::Logger, std::shared_ptr<kxlog::Capture>> capture_ = kxlog::NewCaptureLogger();
};

TEST_F(StorageStartup, IndexCachePeriodOfActiveStorages) {
  using std::chrono::nanoseconds;
  const auto minute = std::chrono::minutes(1);
  // A zero period stands for unset. An empty err means the start must succeed, and only then is
  // want compared.
  struct Case {
    const char* name;
    cfg::StorageMode mode;
    bool workdir_manager, skip_check;
    nanoseconds period, want;
    const char* err;
  };
  // Zero is replaced by a default, one hour for the working directory manager and one minute for
  // another active storage, but -1m is refused like 30s. With the check off, zero stays zero even
  // for the manager.
  const Case cases[] = {
      {"working-directory manager, unset", cfg::StorageMode::Active, true, false, {}, std::chrono::hours(1), ""},
      {"another active storage, unset", cfg::StorageMode::Active, false, false, {}, minute, ""},
      {"exactly the minimum", cfg::StorageMode::Active, false, false, minute, minute, ""},
      {"below the minimum", cfg::StorageMode::Active, false, false, std::chrono::seconds(30), {},
       "active storage needs indexCachePeriod to be at least 1m0s"},
      {"negative", cfg::StorageMode::Active, false, false, -minute, {},
       "active storage needs indexCachePeriod to be at least 1m0s"},
      {"check switched off", cfg::StorageMode::Active, true, true, {}, {}, ""},
      {"passive storages get no default", cfg::StorageMode::Passive, false, false, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = FSConfig(c.mode, c.workdir_manager);
    // Set after FSConfig(), whose LoadDefaults() has already run, so the controller's start meets
    // exactly the period of the row.
    cfg.service.IndexCachePeriod = c.period;
    if (c.skip_check) cfg.service.SkipCacheRequirementsCheck();
    auto ctl = Start(cfg);
    // One comparison serves both outcomes: a successful start gives an empty string, which equals
    // the empty err of its row.
    EXPECT_EQ(ctl ? std::string() : std::string(ctl.error().Text()), c.err);
    if (!*c.err && ctl) {
      // Read from the controller's own config: Start() took a copy, so a default filled in there
      // does not show in cfg.
      EXPECT_EQ((*ctl)->Cfg().service.IndexCachePeriod, c.want);
    }
  }
  // The two refused rows, 30s and -1m, log this once each. A new row that is refused raises the
  // count.
  EXPECT_EQ(capture_.second->WithMessage("incorrect storage configuration").size(), 2u);
}

// The blocks share dir_ and depend on their order: the first must find no root, and its check that
// archive is absent has to come before the second block makes that directory.
TEST_F(StorageStartup, FileSystemDirectories) {
  {
    auto started = Start(FSConfig(cfg::StorageMode::Passive, false));
    ASSERT_TRUE(started) << started.error().Text();
    auto ctl = *started;
    EXPECT_EQ(modeBits(dir_.Path() + "/root"), 0750u);
    EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/root/archive"));
  }
  {
    ASSERT_FALSE(kxfs::MkdirAll(dir_.Path() + "/root/archive", 0755));
    auto started = Start(FSConfig(cfg::StorageMode::Active, true));
    ASSERT_TRUE(started) << started.error().Text();
    auto ctl = *started;
    EXPECT_EQ(modeBits(dir_.Path() + "/root/archive"), 0755u) << "an existing directory is left as it is";
    EXPECT_EQ(modeBits(dir_.Path() + "/root/workdirs"), 0700u);
  }
  {
    // A root that is a file: neither directory can be made, and both say so.
    auto cfg = FSConfig(cfg::StorageMode::Active, true);
    cfg.service.FS.RootPath = dir_.Path() + "/file";
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // the start tries to use it as a directory.
    std::ofstream(cfg.service.FS.RootPath) << "x";
    auto ctl = Start(cfg);
    ASSERT_FALSE(ctl);
    const std::string text(ctl.error().Text());
    // Only the beginning is fixed; the two directory names are looked for separately in what
    // follows.
    EXPECT_TRUE(text.starts_with("failed to init FS storage \"main\": failed to initialize storage for commands "
                                 "working directories: "))
        << text;
    EXPECT_NE(text.find("archive"), std::string::npos) << text;
    EXPECT_NE(text.find("workdirs"), std::string::npos) << text;
  }
}

TEST_F(StorageStartup, S3Storages) {
  Bucket();
  {
    auto c = S3Config(cfg::StorageMode::Active);
    // S3Config() gives the working directory role to "other", so the main config is replaced to
    // give it to "main".
    Main(c, cfg::StorageMode::Active, true);
    auto ctl = Start(c);
    ASSERT_FALSE(ctl);
    EXPECT_EQ(ctl.error().Text(),
              "module misconfiguration: storage \"main\" has type \"S3\" and is set as working directory manager. "
              "\"S3\" storage does not provide working directories API and cannot meet the requirement, set in "
              "'main' module. Please, euther choose another storage type for \"main\", or mark another storage as "
              "workdir manager.");
  }
  {
    // Left by an earlier start that was cut short.
    const std::string key(kBucketAccessTestObject);
    // The bucket test of the coming start meets an object already at its own key. It must still
    // succeed, and the object must be gone afterwards.
    ASSERT_TRUE(s3_client_->PutObject(kxctx::Context::Background(), {.key = key, .body = "old"}));
    auto started = Start(S3Config(cfg::StorageMode::Primary));
    ASSERT_TRUE(started) << started.error().Text();
    auto ctl = *started;
    auto exists = s3_client_->ObjectExists(kxctx::Context::Background(), key);
    ASSERT_TRUE(exists) << exists.error().Text();
    EXPECT_FALSE(*exists);
    // The records since the start of the test are searched, so this has to stand before the starts
    // below that are meant to fail.
    EXPECT_TRUE(capture_.second->WithMessage("S3 bucket access issue: cannot create test object").empty());
  }
  // Credentials that cannot be loaded fail the bucket test's first request.
  // (A wrong key pair fails it too, but the answer to that existence test
  // carries no error document to tell credentials from permissions.)
  const std::string unloadable = "env:ORVANE_TEST_UNSET_SECRET";
  {
    auto ctl = Start(S3Config(cfg::StorageMode::Primary, unloadable));
    ASSERT_FALSE(ctl);
    const kxerr::Error err = ctl.error();
    const std::string text(err.Text());
    EXPECT_TRUE(text.starts_with("\n\nPlease, check credentials set for the storage.")) << text;
    EXPECT_NE(text.find("'--primary-storage-s3-key' and '--primary-storage-s3-secret'"), std::string::npos);
    // The hint is added without hiding the cause: the error is still recognised as a credentials
    // error.
    EXPECT_TRUE(kxs3::IsCredentialsError(err));
  }
  {
    // This secret loads but does not match the server's, so the failure comes from the listing
    // request a passive start makes. The hint names the data library options instead of the
    // primary storage ones.
    auto ctl = Start(S3Config(cfg::StorageMode::Passive, "static:wrong"));
    ASSERT_FALSE(ctl);
    const std::string text(ctl.error().Text());
    EXPECT_TRUE(text.starts_with("missing credentials while listing \"main\" storage: \n\nPlease")) << text;
    EXPECT_NE(text.find("--data-library-s3-key"), std::string::npos);
  }
  {
    auto ctl = Start(S3Config(cfg::StorageMode::Active, unloadable));
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a successful start.
    EXPECT_TRUE(ctl) << "an Active storage is neither written nor listed at start: " << ctl.error().Text();
  }
}

// Active and Empty give an empty text, not a general hint. The wording for Primary is checked
// through a real start in S3Storages.
TEST(CredentialsHint, OnlyForTheModesTheCommandLineSets) {
  EXPECT_NE(credentialsErrorMsg({cfg::StorageMode::Passive}).find("'--data-library-s3-secret'"), std::string::npos);
  EXPECT_EQ(credentialsErrorMsg({cfg::StorageMode::Active}), "");
  EXPECT_EQ(credentialsErrorMsg({cfg::StorageMode::Empty}), "");
}

}  // namespace
}  // namespace orvane::datactl::storagectl
