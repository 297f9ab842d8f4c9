// The publication of the main data configuration and the wait for it,
// against the real API server, as the main manager and a storage controller
// see them from their own clients.
#include "controllers/datactl/shared/mainconfig.h"

#include <gtest/gtest.h>

#include <future>

#include "qxapi/kinds/kinds_test_fixture.h"
#include "qxapi/qxapi/errors.h"

namespace orvane::datactl::shared {
namespace {

using namespace std::chrono_literals;

// Samples made with different primaries compare unequal, so a test can tell by equality which
// publication was read. The primary must not be "archive": both entries are keyed by name, and the
// second assignment would replace the first.
cfg::MainConfig Sample(const std::string& primary) {
  cfg::MainConfig c;
  c.Storages[primary] = {cfg::StorageMode::Primary, cfg::UploadMode::OnDelete, true};
  c.Storages["archive"] = {cfg::StorageMode::Passive, cfg::UploadMode::Immediately, false};
  c.UploadManager = primary;
  c.WorkdirManager = primary;
  c.DefaultDownloadable = primary;
  c.Transfers = {{"archive", primary}};
  return c;
}

// Publishes through qx_ and waits through waiter_, so a configuration can reach the wait only by
// way of the server. owner_ is the resource whose field receives each publication.
class MainConfigTest : public kinds::testing::KindsFixture {
 protected:
  std::vector<qxapi::ResourceSchema> Schemas() const override { return {}; }

  // The base set-up comes first because registration goes through qx_. The registered controller's
  // own resource becomes the owner, and a failed registration stops the test before its body runs.
  void SetUp() override {
    KindsFixture::SetUp();
    auto reg = qx_->ControllerRegister(kxctx::Context::Background(), "main-data-test", {}, {});
    ASSERT_TRUE(reg.has_value()) << reg.error().Text();
    owner_ = qxapi::ResourceID(reg->controller_id);
  }

  // The waiting controller's own client.
  kx::Result<cfg::MainConfig> Wait(const kxctx::Context& ctx) {
    return WaitForMainConfig(ctx, *waiter_, std::string(kMainConfigResourceName), 10ms, 0.5);
  }

  qxapi::ResourceID owner_;
  // Initialized while the fixture is constructed, so before SetUp runs; this relies on srv_ being
  // ready as soon as the base class is built.
  std::unique_ptr<qxapi::Qx> waiter_ = srv_.Client();
};

TEST_F(MainConfigTest, WaitEndsWithThePublishedConfigAndSeesRepublication) {
  // Bounded, so that a failed check below cannot leave the wait running.
  auto [bounded, release] = kxctx::WithTimeout(kxctx::Context::Background(), 30s);
  // The task keeps its own copy of the context. The future of std::async blocks in its destructor
  // until the task ends, so leaving the test early at a failed assertion still waits here, for as
  // long as the deadline allows.
  auto waiting = std::async(std::launch::async, [&, ctx = bounded] { return Wait(ctx); });
  // A timeout is the passing result: 100 ms on, the wait is still running rather than ending with
  // an error for the missing name.
  ASSERT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "nothing published yet";

  ASSERT_FALSE(
      CreateMainConfigResource(kxctx::Context::Background(), *qx_, owner_, Sample("main")));
  // Shorter than the 30 s of the context, so a wait that is ready here was not ended by its
  // deadline.
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  auto got = waiting.get();
  release();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, Sample("main"));

  // A second publication replaces both the name's target and the field.
  ASSERT_FALSE(
      CreateMainConfigResource(kxctx::Context::Background(), *qx_, owner_, Sample("fast")));
  auto again = Wait(kxctx::Context::Background());
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(*again, Sample("fast"));

  // The owner's field and the global name are read in one transaction and must give the same
  // resource, the one of the second publication.
  auto tx = NewTx(false);
  auto field = tx->GetFieldValue(owner_.FieldID(std::string(kMainConfigField)));
  ASSERT_TRUE(field.has_value()) << field.error().Text();
  auto named = tx->ResourceNameGet(std::string(kMainConfigResourceName));
  ASSERT_TRUE(named.has_value()) << named.error().Text();
  EXPECT_EQ(*field, *named);
  auto value = tx->GetValue(*named);
  ASSERT_TRUE(value.has_value()) << value.error().Text();
  EXPECT_EQ(value->Type(), MainConfigType());
  // The server keeps JSON data in its canonical form: compared as read.
  auto stored = cfg::MainConfig::UnmarshalJSON(value->Data().value_or(""));
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  EXPECT_EQ(*stored, Sample("fast"));
  tx->Discard();
}

// The wait gets a context without a deadline, so its ending at all shows that a parse failure is
// not retried like a missing name.
TEST_F(MainConfigTest, WaitEndsAtOnceOnAnUnreadableConfig) {
  auto tx = NewTx();
  // Valid JSON of the right resource type, but a string where the configuration is expected, so
  // that only the parsing of the data can fail.
  const qxapi::ResourceID bad = RawValue(*tx, MainConfigType(), R"("not a config")");
  tx->ResourceNameSet(std::string(kMainConfigResourceName), bad);
  const qxapi::ResourceID root = tx->CreateRoot({"test/kindsRoot", "1"});
  tx->CreateField(root.FieldID("cfg"), qxapi::FieldTypeDynamic);
  tx->SetFieldToResource(root.FieldID("cfg"), bad);
  // The waiter has a client of its own and sees the name only once this transaction is committed.
  Commit(*tx);

  auto got = Wait(kxctx::Context::Background());
  ASSERT_FALSE(got.has_value());
  // Only the prefix is compared; what follows is the parser's own text.
  EXPECT_TRUE(got.error().Text().starts_with("failed to parse resource data: "))
      << got.error().Text();
  EXPECT_TRUE(kxerr::Is(got.error(), qxapi::ErrPermanent));
}

// The configuration is published before the wait starts, so an attempt could succeed; the
// cancelled context must still decide the result, and with the cause given to cancel rather than a
// general cancellation error.
TEST_F(MainConfigTest, EndedContextWinsOverWhatTheAttemptFound) {
  ASSERT_FALSE(
      CreateMainConfigResource(kxctx::Context::Background(), *qx_, owner_, Sample("main")));
  auto [ctx, cancel] = kxctx::WithCancelCause(kxctx::Context::Background());
  cancel(kxerr::New("controller stopping"));
  auto got = Wait(ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "controller stopping");

  // Nothing published under this name: the wait ends with the deadline.
  auto [short_ctx, release] = kxctx::WithTimeout(kxctx::Context::Background(), 100ms);
  auto none = WaitForMainConfig(short_ctx, *waiter_, "ctl/file/none", 10ms, 0);
  release();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(kxerr::Is(none.error(), kxctx::DeadlineExceeded)) << none.error().Text();
}

}  // namespace
}  // namespace orvane::datactl::shared
