// The software package controller on the real core in-process: what it
// registers, how its registration fails, how it routes notifications (a
// deletion before anything else), its shared operations and the locations
// of the packages storage.
#include "controllers/packagectl/softctl/controller_impl.h"

#include <gtest/gtest.h>

#include "controllers/shared/ctlsdk/graph_fixture_test.h"
#include "controllers/shared/ctltesting/fast_settings.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/qxapi/tx.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxlog/capture.h"

namespace orvane::packagectl::softctl {
namespace {

using kxfs::testing::TempDir;
using qxapi::ResourceID;

// LoadDefaults runs first, so the fast settings, the storage root and the registries set after it
// stand whatever it fills in. The two-second request setting replaces the one the fast settings
// would otherwise use.
Config configOf(const std::string& root, std::vector<cfg::SoftwareRegistry> regs) {
  Config c;
  c.common.LoadDefaults();
  ctltesting::UseFastSettings(c.common.shared, {.request = std::chrono::seconds(2)});
  c.service.PackagesRoot = root;
  c.service.registries = std::move(regs);
  return c;
}

// A registry with a single local endpoint at path. An endpoint entry holds its kind, then the
// local settings, then the URL settings, so the third slot stays empty here, while the "web"
// registry below fills the third and leaves the second empty.
cfg::SoftwareRegistry localRegistry(std::string name, std::string path) {
  return {std::move(name), false, {{std::string(cfg::kEndpointLocal), {std::move(path)}, {}}}};
}

// The package's graph fixture, with the client shared as the controller
// takes it.
class ControllerOnCore : public ctlsdk::testing::GraphTest {
 protected:
  // The deleter does nothing because the fixture's qx_ stays the owner. Copies of qx_shared_
  // therefore do not keep the client alive, and a controller that holds one must be finished
  // before the fixture goes away.
  void SetUp() override {
    GraphTest::SetUp();
    qx_shared_ = std::shared_ptr<qxapi::Qx>(qx_.get(), [](qxapi::Qx*) {});
  }
  // Declaring Create here hides the base class's function of that name, hence the qualified call.
  // The base's first argument is left empty for every resource these tests make.
  ResourceID Create(const qxapi::ResourceType& type) { return GraphTest::Create({}, type); }

  std::shared_ptr<qxapi::Qx> qx_shared_;
  TempDir root_;
  TempDir source_;
  // The first half goes into each ControllerEnv; the second half reads back what was logged
  // through it.
  std::pair<kxlog::Logger, std::shared_ptr<kxlog::Capture>> log_ = kxlog::NewCaptureLogger();
};

TEST_F(ControllerOnCore, RegistersItsFiltersAndSchemas) {
  Config c = configOf(root_.Path(), {localRegistry("main", source_.Path())});
  // The .invalid top-level domain is reserved and does not resolve, so the start meets an
  // unreachable host. The address also carries a user, a password and a query, which the check of
  // the logged configuration looks for.
  c.service.registries.push_back(
      {"web", false, {{"url", {}, {"https://user:pw@no-such-host.invalid/repo/?token=s3cret"}}}});
  c.common.signature_key = std::vector<std::string>{"key-one"};
  auto impl = std::make_shared<Controller>(ctlsdk::ControllerEnv{log_.first, nullptr, qx_shared_}, c);

  // The two flags are ResourceReady and ResourceDeleted. The three cleanup filters wait for
  // deletions alone, and packageUse is the one filter that leaves deletions out.
  const std::map<std::string, std::pair<qxapi::ResourceType, std::pair<bool, bool>>> want = {
      {"binaryGet", {{"BinaryGet", "1"}, {true, true}}},
      {"executableCleanup", {{"ExecutableInfo", "1"}, {false, true}}},
      {"packagesCleanup", {{"PackageInstalled", "1"}, {false, true}}},
      {"archivesCleanup", {{"PackageArchive", "1"}, {false, true}}},
      {"packageGet", {{"PackageGet", "1"}, {true, true}}},
      {"packageInstall", {{"PackageInstall", "1"}, {true, true}}},
      {"packageUse", {{"PackageUse", "1"}, {true, false}}},
  };
  const auto filters = impl->Filters();
  ASSERT_EQ(filters.size(), want.size());
  for (const auto& [name, f] : filters) {
    ASSERT_TRUE(want.contains(name)) << name;
    EXPECT_EQ(f.ResourceType(), want.at(name).first) << name;
    // Only the two expected flags are set on a fresh EventFilter and the whole filter is compared,
    // so an additional event switched on in the controller fails here as well.
    qxapi::EventFilter events;
    events.ResourceReady = want.at(name).second.first;
    events.ResourceDeleted = want.at(name).second.second;
    EXPECT_EQ(static_cast<const qxapi::EventFilter&>(f), events) << name;
    EXPECT_TRUE(f.Payload.empty()) << name;
  }
  std::vector<std::string> schemas;
  for (const auto& s : impl->Schemas()) schemas.push_back(s.Type.String());
  // Compared as a vector, so the order of the schemas counts, unlike that of the filters, which
  // are looked up by name.
  EXPECT_EQ(schemas, (std::vector<std::string>{"BinaryGet:1", "PackageGet:1", "PackageInstall:1",
                                               "PackageUse:1", "PackageInstalled:1"}));

  auto ctl = ctlsdk::NewController(qx_shared_, impl);
  kxerr::Error err = ctl->Run(kxctx::Context::Background());
  ASSERT_FALSE(err) << err.Text() << " (a host that does not resolve does not stop the start)";
  EXPECT_EQ(impl->Info().Type, "Runner/Software");
  EXPECT_NE(impl->Info().SubscriptionID, 0u);
  EXPECT_NE(impl->Registry("main"), nullptr);
  EXPECT_NE(impl->Registry("web"), nullptr);

  const auto started = log_.second->WithMessage("controller configuration");
  ASSERT_EQ(started.size(), 1u);
  // A missing field becomes an empty string, in which none of the secrets would be found either.
  // The last check, which needs the masked address to be present, is what keeps that case from
  // passing.
  const std::string shown = started[0].Text("config").value_or("");
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("pw"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("key-one"), std::string::npos) << shown;
  EXPECT_NE(shown.find("https://***@no-such-host.invalid/repo/?***"), std::string::npos) << shown;

  // Run has already started the controller, so a second Start must be refused, with the module
  // type in front of the error and a single log record.
  err = impl->Start();
  ASSERT_TRUE(err);
  EXPECT_TRUE(std::string(err.Text()).starts_with("Runner/Software module: ")) << err.Text();
  EXPECT_EQ(log_.second->WithMessage("failed to start Runner/Software module").size(), 1u);

  // An ordinary stop is not a failure: the cause given to Stop must not come back from Wait.
  ctl->Stop(kxerr::New("test over"));
  err = ctl->Wait(kxctx::Context::Background());
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(log_.second->WithMessage("waiting for active actions to finsh").size(), 1u);
}

TEST_F(ControllerOnCore, RegistrationFailsOnRegistriesThatCannotServe) {
  struct Case {
    const char* name;
    std::vector<cfg::SoftwareRegistry> regs;
    std::string want;
  };
  // Each want is a fragment to be found in the error text, since the system's own words follow it.
  // In the second case a working registry comes first, so the error must name the one that failed,
  // "bad", and its endpoint by index, 0.
  const Case cases[] = {
      {"none", {}, "software loader controller is useless: registries list is empty"},
      {"a missing local directory",
       {localRegistry("main", source_.Path()), localRegistry("bad", source_.Path() + "/none")},
       "failed to init software registry \"bad\": local endpoint 0 (" + source_.Path() +
           "/none): failed to initialize local registry endpoint: packages source check failed: "},
  };
  for (const auto& c : cases) {
    auto impl = std::make_shared<Controller>(ctlsdk::ControllerEnv{log_.first, nullptr, qx_shared_}, configOf(root_.Path(), c.regs));
    auto ctl = ctlsdk::NewController(qx_shared_, impl);
    kxerr::Error err = ctl->Run(kxctx::Context::Background());
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(std::string(err.Text()).find(c.want), std::string::npos)
        << c.name << ": " << err.Text();
    // A zero ID shows that the registries are checked before the controller registers with the
    // core.
    EXPECT_EQ(impl->Info().ID, 0u) << c.name << ": nothing registered";
    ctl->Stop(kxerr::New("test over"));
    (void)ctl->Wait(kxctx::Context::Background());  // the failed start's own error
  }
  const auto records = log_.second->WithMessage("Failed to init software registry");
  // The capture is not emptied between the cases, so one record in total also means that the empty
  // list fails without logging this message.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Text("registryName"), "bad");
}

TEST_F(ControllerOnCore, ADeletionIsTestedBeforeAnythingElse) {
  auto impl = std::make_shared<Controller>(ctlsdk::ControllerEnv{log_.first, nullptr, qx_shared_},
                  configOf(root_.Path(), {localRegistry("main", source_.Path())}));
  for (const auto& type :
       {kinds::PackageGetV1Type, kinds::PackageInstallV1Type, kinds::BinaryGetV1Type}) {
    const uint64_t sub = Subscribe(type);
    const ResourceID r = Create(type);
    auto n = NotificationOf(sub, r);
    ASSERT_TRUE(n) << type.String();
    // The flags are rewritten in the local copy only. Ready and deleted are set together, so a
    // dispatcher that looked at ready first would take the change path and be caught below.
    n->ResourceCreated = false;
    n->ResourceReady = true;
    n->ResourceDeleted = true;
    // Emptied for each type, so that the counts below cover this one ProcessNotification call.
    log_.second->TakeAll();
    kxerr::Error err = impl->ProcessNotification(kxctx::Context::Background(), *n);
    ASSERT_FALSE(err) << type.String() << ": " << err.Text();
    EXPECT_FALSE(StillPending(*n)) << type.String();
    // The cancellation path ran (it acknowledges in its own transaction);
    // the change path, which refuses a deletion, never did.
    const auto acked = log_.second->WithMessage(type == kinds::PackageGetV1Type
                                                    ? "package get request was canceled"
                                                : type == kinds::PackageInstallV1Type
                                                    ? "package install request was canceled"
                                                    : "new binary get request");
    ASSERT_EQ(acked.size(), 1u) << type.String();
    EXPECT_EQ(acked[0].logger, "software.Notification") << type.String();
    EXPECT_TRUE(log_.second->WithMessage("new package get request").empty()) << type.String();
    EXPECT_TRUE(log_.second->WithMessage("new package install request").empty()) << type.String();
  }
}

TEST_F(ControllerOnCore, UnknownTypesAreOnlyAcknowledged) {
  auto impl = std::make_shared<Controller>(ctlsdk::ControllerEnv{log_.first, nullptr, qx_shared_},
                  configOf(root_.Path(), {localRegistry("main", source_.Path())}));
  // None of the controller's filters names this type. Its notification must still be acknowledged
  // without an error, or it would stay pending.
  const qxapi::ResourceType other{"test/packagectlOther", "1"};
  const uint64_t sub = Subscribe(other);
  const ResourceID r = Create(other);
  auto n = NotificationOf(sub, r);
  ASSERT_TRUE(n);
  ASSERT_FALSE(impl->ProcessNotification(kxctx::Context::Background(), *n));
  EXPECT_FALSE(StillPending(*n));
}

TEST_F(ControllerOnCore, SendErrorWritesSkipsTheDeletedAndTakesCancellationAsDone) {
  auto impl = std::make_shared<Controller>(ctlsdk::ControllerEnv{log_.first, nullptr, qx_shared_},
                  configOf(root_.Path(), {localRegistry("main", source_.Path())}));
  const ResourceID r = Create(kinds::PackageGetV1Type);
  // The absent ID is listed first, so sendError has to pass over it to reach r.
  const ResourceID gone(r.Uint64() + 0x1000);  // never made
  ASSERT_FALSE(impl->sendError(kxctx::Context::Background(), log_.first, "Test.SendError",
                               kxerr::New("bad package"), {gone, r}));
  // The error is read back through a transaction of its own, so sendError must have committed it
  // before returning.
  auto tx = Open(false);
  auto s = tx->GetStruct(r, true);
  ASSERT_TRUE(s) << s.error().Text();
  auto errID = s->GetErrorID();
  ASSERT_TRUE(errID && !errID->IsEmpty());
  EXPECT_EQ(tx->GetError(*errID).Text(), "bad package");
  tx->Discard();

  // The context is cancelled before the call, so sendError cannot do its work; it must log the
  // operation's name and report no error.
  auto [ctx, cancel] = kxctx::WithCancel(kxctx::Context::Background());
  cancel();
  EXPECT_FALSE(impl->sendError(ctx, log_.first, "Test.Canceled", kxerr::New("x"), {r}));
  EXPECT_EQ(log_.second->WithMessage("Test.Canceled was canceled").size(), 1u);
}

TEST(PackageStorageLocations, ArchivesKeepTheExtensionInstalledDropIt) {
  struct Case {
    const char* name;
    const char* archive;
    const char* installed;
  };
  // The unique suffix goes between the stem and a known extension: "tool.tgz" gives "tool" +
  // ".0x2A" + ".tgz" as an archive, and the installed directory drops ".tgz". ".tar.gz" is taken
  // whole, not as ".gz". Matching is case-sensitive, so "tool.TGZ" has no known extension and gets
  // the suffix at its end. For ".tgz" the stem is empty.
  const Case cases[] = {
      {"tools/aligner-macosx-x64.tar.gz", "archives/main/tools/aligner-macosx-x64.0x2A.tar.gz",
       "installed/main/tools/aligner-macosx-x64.0x2A"},
      {"tool.tgz", "archives/main/tool.0x2A.tgz", "installed/main/tool.0x2A"},
      {"tool.tar", "archives/main/tool.0x2A.tar", "installed/main/tool.0x2A"},
      {"tool", "archives/main/tool.0x2A", "installed/main/tool.0x2A"},
      {"tool.TGZ", "archives/main/tool.TGZ.0x2A", "installed/main/tool.TGZ.0x2A"},
      {"pkg.zip", "archives/main/pkg.0x2A.zip", "installed/main/pkg.0x2A"},
      {".tgz", "archives/main/.0x2A.tgz", "installed/main/.0x2A"},
  };
  // The leading dot belongs to the suffix the caller passes; neither location function adds one.
  const std::string suffix = "." + ResourceID(0x2A).PathString();
  for (const auto& c : cases) {
    EXPECT_EQ(ArchiveLocation("main", c.name, suffix), c.archive) << c.name;
    EXPECT_EQ(installedLocation("main", c.name, suffix), c.installed) << c.name;
  }
}

}  // namespace
}  // namespace orvane::packagectl::softctl
