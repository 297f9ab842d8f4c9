// The transfer task against the real core in-process, with a scripted
// driver standing for the storages: what the task writes for each outcome
// of a copy, and what it leaves for the next start.
#include "controllers/datactl/transfer/task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "controllers/shared/ctltesting/controller_kit.h"
#include "controllers/shared/ctltesting/fast_settings.h"
#include "qxapi/kinds/blob.h"
#include "qxapi/kinds/state_checks.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/tx_test_support.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxlog/capture.h"
#include "util/kxtesting/wait.h"

namespace orvane::datactl::transfer {
namespace {

using qxapi::ResourceID;

// Stands for the storages: names items in turn, records copies and
// removals, and copies the way the test says.
class ScriptedDriver final : public transferDriver {
 public:
  kx::Result<std::string> ItemName(const kxctx::Context&, const kxlog::Logger&, const kinds::BlobCopyV1&) override {
    // A slow storage's answer, not a wait.
    std::this_thread::sleep_for(slow);
    if (name_error) return kx::Err(name_error);
    std::lock_guard lock(mu_);
    names_.push_back("dst/item-" + std::to_string(names_.size() + 1));
    return names_.back();
  }
  kxerr::Error Remove(const kxlog::Logger&, const std::string& item) override {
    std::lock_guard lock(mu_);
    removed_.push_back(item);
    cv_.notify_all();
    return {};
  }
  kx::Result<bool> SourceIsValid(const kxctx::Context&, const kxlog::Logger&, const kinds::BlobCopyV1&) override {
    std::this_thread::sleep_for(slow);
    if (source_error) return kx::Err(source_error);
    return source_valid;
  }
  kxerr::Error Transfer(const kxctx::Context& ctx, const kxlog::Logger&,
                        const std::shared_ptr<kxio::ProgressWriter>& progress, const kinds::BlobCopyV1&,
                        const std::string& item) override {
    {
      std::lock_guard lock(mu_);
      transfers_.push_back(item);
      cv_.notify_all();
    }
    if (copy) return copy(ctx);
    progress->SetBytesWritten(progress->Progress().TotalSize);
    return {};
  }

  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    return names_;
  }
  std::vector<std::string> Transfers() {
    std::lock_guard lock(mu_);
    return transfers_;
  }
  // The removals once there are n of them (or what there is after 20 s).
  std::vector<std::string> Removed(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, qxapi::testing::kWaitLimit, [&] { return removed_.size() >= n; });
    return removed_;
  }
  void WaitTransfers(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, qxapi::testing::kWaitLimit, [&] { return transfers_.size() >= n; });
  }

  std::function<kxerr::Error(const kxctx::Context&)> copy;  // empty: the copy succeeds
  bool source_valid = true;
  kxerr::Error source_error, name_error;  // what the checks fail with; none: they answer
  // How long the storage takes to name an item or check the source, a
  // store that takes its time: stands still for the caller.
  std::chrono::milliseconds slow{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> names_, transfers_, removed_;
};

// A copy that goes on until the task is stopped.
kxerr::Error untilCancelled(const kxctx::Context& ctx) {
  ctx.Wait();
  return kxerr::Mixin(kxerr::New("copy interrupted"), kxctx::Canceled);
}

const kinds::BlobV1Data kData{"Content/SHA256", kxjson::Hex("0a0b0c")};

class TransferTaskTest : public ctltesting::ControllerTest {
 protected:
  void SetUp() override {
    ASSERT_NE(qx_, nullptr);
    auto reg = qx_->ControllerRegister(kxctx::Context::Background(), "transfer-test", {},
                                       {kinds::BlobCopyV1Schema("src", "dst")});
    ASSERT_TRUE(reg.has_value()) << reg.error().Text();
    Write([&](qxapi::Tx& tx) {
      auto src = kinds::CreateStorageBlobV1(tx, "src", false, kData, {"data/a.bin", kxjson::BigUInt<uint64_t>(5), "bin"});
      ASSERT_TRUE(src) << src.error().Text();
      auto copy = kinds::CreateBlobCopyV1(tx, "src", "dst", qxapi::Reference{src->ID(), {}}, {});
      ASSERT_TRUE(copy) << copy.error().Text();
      const ResourceID holder = tx.CreateRoot({"test/holder", "1"});
      tx.CreateField(holder.FieldID("copy"), qxapi::FieldTypeDynamic);
      tx.SetFieldToResource(holder.FieldID("copy"), copy->ID());
      holder_ = holder;
      copy_id_ = copy->ID();
      source_id_ = src->ID();
    });
    holder_ = *Persistent(holder_);
    copy_id_ = *Persistent(copy_id_);
    source_id_ = *Persistent(source_id_);
  }

  std::optional<ResourceID> Persistent(ResourceID id) {
    if (!id.IsLocal()) return id;
    return persistent_.at(id.Uint64());
  }

  // One committed write; local identifiers it made are mapped afterwards.
  void Write(const std::function<void(qxapi::Tx&)>& fill) {
    auto opened = qxapi::OpenTransaction(kxctx::Context::Background(), *qx_, "fixture", true);
    ASSERT_TRUE(opened) << opened.error().Text();
    auto [tx, n] = std::move(*opened);
    fill(*tx);
    const std::vector<ResourceID> locals = {holder_, copy_id_, source_id_, extra_};
    auto [cerr, msgs] = srv_.Finish(*qx_, *tx);
    ASSERT_FALSE(cerr) << cerr.Text();
    for (ResourceID id : locals) {
      if (id.IsLocal()) persistent_[id.Uint64()] = tx->ToPersistentID(id).value_or(ResourceID());
    }
  }

  kinds::BlobCopyV1 Request() {
    auto opened = qxapi::OpenTransaction(kxctx::Context::Background(), *qx_, "read", false);
    EXPECT_TRUE(opened) << opened.error().Text();
    auto [tx, n] = std::move(*opened);
    auto copy = kinds::GetBlobCopyV1(*tx, copy_id_, std::nullopt);
    EXPECT_TRUE(copy) << copy.error().Text();
    tx->Discard();
    return copy ? copy->record : kinds::BlobCopyV1{};
  }

  struct Seen {
    ResourceID incarnation;
    std::string incarnation_path, error, source_error, item_name;
  };
  // Each read in a transaction of its own: a failed read ends its
  // transaction.
  template <class F>
  void Read(F&& f) {
    auto opened = qxapi::OpenTransaction(kxctx::Context::Background(), *qx_, "look", false);
    ASSERT_TRUE(opened) << opened.error().Text();
    auto [tx, n] = std::move(*opened);
    f(*tx);
    tx->Discard();
  }
  // The request's own error; empty when it holds none.
  std::string CopyError() {
    std::string text;
    Read([&](qxapi::Tx& tx) {
      auto has = kinds::ResourceHasErrors(true)(tx, copy_id_, std::nullopt);
      text = has.result ? has.err.Text() : "";
    });
    return text;
  }
  Seen Look() {
    Seen s;
    Read([&](qxapi::Tx& tx) {
      if (auto v = tx.GetFieldValue(copy_id_.FieldID("incarnation"))) s.incarnation = *v;
    });
    if (!s.incarnation.IsEmpty()) {
      Read([&](qxapi::Tx& tx) {
        auto read = kinds::GetStorageBlobV1(tx, s.incarnation);
        if (read) s.incarnation_path = read->record.path;
      });
    }
    auto errorOf = [&](ResourceID id) {
      std::string text;
      Read([&](qxapi::Tx& tx) {
        auto has = kinds::ResourceHasErrors(true)(tx, id, std::nullopt);
        text = has.result ? has.err.Text() : "";
      });
      return text;
    };
    s.error = errorOf(copy_id_);
    // The source's own error shows through the request's input, which the
    // core fills with the events of the task's commit: it may lag the task.
    (void)kxtesting::WaitUntil(  // the callers compare what came
        "the source's error on the request",
        [&] {
          Read([&](qxapi::Tx& tx) { s.source_error = tx.GetFieldError(copy_id_.FieldID("source")).Text(); });
          return !s.source_error.empty() || s.error.empty();
        },
        std::chrono::seconds(10));
    Read([&](qxapi::Tx& tx) {
      if (auto kv = tx.ResourceKeyValueGetIfExists(copy_id_, std::string(kTransferMetadataKey)); kv && *kv)
        s.item_name = **kv;
    });
    return s;
  }

  TaskEnv Env(std::shared_ptr<qxapi::Qx> qx = nullptr, std::chrono::nanoseconds request = std::chrono::seconds(5)) {
    TaskEnv e;
    e.Qx = qx ? qx : qx_;
    e.Ctl.LoadDefaults();
    ctltesting::UseFastSettings(e.Ctl.Timeouts, e.Ctl.Retry, {.request = request, .retry_limit = 2});
    e.DstStorageID = "dst";
    e.IndexCachePeriod = std::chrono::hours(1);
    e.copy_type = kinds::BlobCopyV1Type("src", "dst");
    return e;
  }

  // A task started over the request, once its copy runs.
  std::shared_ptr<taskTransfer> StartedCopy() {
    auto task = newTaskTransfer(Env(), capture_.first, std::make_shared<kxio::ProgressWriter>("Transfer", 5, 0), drv_,
                                Request());
    task->Start();
    drv_->WaitTransfers(drv_->Transfers().size() + 1);
    return task;
  }

  // One whole run of a task over the request.
  std::shared_ptr<taskTransfer> Run(std::shared_ptr<qxapi::Qx> qx = nullptr,
                                    std::chrono::nanoseconds request = std::chrono::seconds(5)) {
    auto task = newTaskTransfer(Env(std::move(qx), request), capture_.first,
                                std::make_shared<kxio::ProgressWriter>("Transfer", 5, 0), drv_, Request());
    task->Start();
    auto [ctx, cancel] = kxctx::WithTimeout(kxctx::Context::Background(), qxapi::testing::kWaitLimit);
    kxerr::Error err = task->Wait(ctx);
    EXPECT_FALSE(err) << err.Text();
    return task;
  }

  std::shared_ptr<ScriptedDriver> drv_ = std::make_shared<ScriptedDriver>();
  ResourceID holder_, copy_id_, source_id_, extra_;
  std::map<uint64_t, ResourceID> persistent_;
};

TEST_F(TransferTaskTest, DataAlreadyInTheDestinationIsLinked) {
  Write([&](qxapi::Tx& tx) {
    auto there = kinds::CreateStorageBlobV1(tx, "dst", false, kData, {"dst/old", kxjson::BigUInt<uint64_t>(5), "bin"});
    ASSERT_TRUE(there) << there.error().Text();
    extra_ = there->ID();
    tx.CreateField(holder_.FieldID("there"), qxapi::FieldTypeDynamic);
    tx.SetFieldToResource(holder_.FieldID("there"), there->ID());
  });
  auto task = Run();
  const Seen s = Look();
  EXPECT_EQ(s.incarnation, *Persistent(extra_));
  EXPECT_EQ(s.error, "");
  EXPECT_TRUE(drv_->Transfers().empty()) << "no copy runs";
  const kxio::ProgressReport p = task->Progress->Progress();
  EXPECT_TRUE(p.Done);
  EXPECT_FALSE(p.Err);
  EXPECT_EQ(p.BytesWritten, 5);

  // A second task for the answered request ends at once.
  Run();
  EXPECT_TRUE(drv_->Transfers().empty());
}

TEST_F(TransferTaskTest, ACopyKeepsItsItemNameAcrossRestarts) {
  // The first start chose and stored the name, then the process went down
  // before the copy ended.
  drv_->copy = untilCancelled;
  auto first = StartedCopy();
  first->Stop(kxerr::New("controller is stopping"));
  ASSERT_FALSE(first->Wait(kxctx::Context::Background()));
  EXPECT_EQ(drv_->Removed(1), std::vector<std::string>{"dst/item-1"}) << "the partial copy goes";
  EXPECT_EQ(Look().item_name, R"({"ItemName":"dst/item-1"})");
  EXPECT_EQ(Look().incarnation, ResourceID());

  drv_->copy = nullptr;
  Run();
  EXPECT_EQ(drv_->Names().size(), 1u) << "no second name is chosen";
  EXPECT_EQ(drv_->Transfers(), (std::vector<std::string>{"dst/item-1", "dst/item-1"}));
  EXPECT_EQ(capture_.second->WithMessage("itemName for BlobCopy was already generated").size(), 1u);
  const Seen s = Look();
  EXPECT_FALSE(s.incarnation.IsEmpty());
  EXPECT_EQ(s.incarnation_path, "dst/item-1");
}

TEST_F(TransferTaskTest, DeletionDuringTheCopyWritesNothing) {
  drv_->copy = untilCancelled;
  auto task = StartedCopy();
  Write([&](qxapi::Tx& tx) { tx.RemoveField(holder_.FieldID("copy")); });
  const std::string cause = "BlobCopy resource " + kxfmt::Quote(copy_id_.String()) + " was deleted";
  task->Stop(kxerr::New(cause));
  ASSERT_FALSE(task->Wait(kxctx::Context::Background()));
  const kxio::ProgressReport p = task->Progress->Progress();
  EXPECT_TRUE(p.Done);
  EXPECT_TRUE(std::string(p.Err.Text()).ends_with(cause)) << p.Err.Text();
  EXPECT_EQ(drv_->Removed(1), std::vector<std::string>{"dst/item-1"});
  EXPECT_EQ(capture_.second->WithMessage("Transfer task was interrupted, intermediate file was scheduled for removal")
                .size(),
            1u);
}

TEST_F(TransferTaskTest, AFailedCopyFromAMissingSource) {
  drv_->copy = [](const kxctx::Context&) { return kxerr::New("source object is gone"); };
  drv_->source_valid = false;
  auto task = Run();
  const Seen s = Look();
  const std::string broken = R"(transfer: data "data/a.bin" in source storage "src" seems to be broken)";
  EXPECT_NE(s.source_error.find(broken), std::string::npos) << s.source_error;
  EXPECT_NE(s.error.find("source object is gone"), std::string::npos) << s.error;
  EXPECT_NE(s.error.find(broken), std::string::npos) << s.error;
  EXPECT_EQ(s.incarnation, ResourceID());
  EXPECT_EQ(drv_->Removed(1), std::vector<std::string>{"dst/item-1"});
  const kxio::ProgressReport p = task->Progress->Progress();
  EXPECT_TRUE(p.Done);
  EXPECT_NE(std::string(p.Err.Text()).find(broken), std::string::npos);
}

// A storage call that outlasts the core's request limit (a store slow to
// answer) runs with no transaction open: the error it ends with is written
// to the request in a transaction opened after it, which has its whole
// limit, so the request gets its answer now rather than at the next start.
TEST_F(TransferTaskTest, ANameTheStorageFailsToGiveLateIsStillWrittenAsTheError) {
  drv_->name_error = kxerr::New("no answer from the store");
  drv_->slow = std::chrono::milliseconds(600);
  Run(nullptr, std::chrono::milliseconds(300));
  const std::string error = CopyError();
  EXPECT_NE(error.find("failed to find free item name in destination storage: no answer from the store"),
            std::string::npos)
      << error;
}

TEST_F(TransferTaskTest, ASourceCheckThatFailsLateAfterAFailedCopyIsStillWrittenAsTheError) {
  drv_->copy = [](const kxctx::Context&) { return kxerr::New("transfer stalled"); };
  drv_->source_error = kxerr::New("no answer from the store");
  drv_->slow = std::chrono::milliseconds(600);
  Run(nullptr, std::chrono::milliseconds(300));
  const std::string error = CopyError();
  EXPECT_NE(error.find("transfer stalled"), std::string::npos) << error;
  EXPECT_NE(error.find("failed to check data source after transfer failure: no answer from the store"),
            std::string::npos)
      << error;
  EXPECT_TRUE(capture_.second->WithMessage("failed to send result to BlobCopy resource").empty());
}

TEST_F(TransferTaskTest, ACoreOutageDuringTheResultLeavesTheRequestForTheNextStart) {
  std::shared_ptr<qxapi::Qx> lost = srv_.Client();
  ASSERT_NE(lost, nullptr);
  drv_->copy = [lost](const kxctx::Context&) {
    EXPECT_FALSE(lost->Close());
    return kxerr::Error();
  };
  auto task = Run(lost);
  const kxio::ProgressReport p = task->Progress->Progress();
  EXPECT_TRUE(p.Done);
  EXPECT_TRUE(p.Err) << "a copy that left no answer is not reported as a success";
  EXPECT_EQ(capture_.second->WithMessage("failed to send result to BlobCopy resource").size(), 1u);
  Seen s = Look();
  EXPECT_EQ(s.incarnation, ResourceID());
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.item_name, R"({"ItemName":"dst/item-1"})");

  // The next start's task for the same request.
  drv_->copy = nullptr;
  Run();
  s = Look();
  EXPECT_EQ(s.incarnation_path, "dst/item-1");
  EXPECT_EQ(drv_->Transfers(), (std::vector<std::string>{"dst/item-1", "dst/item-1"}));
}

TEST_F(TransferTaskTest, AStopBeforeTheStartEndsThroughTheCleanUp) {
  auto task = newTaskTransfer(Env(), capture_.first, std::make_shared<kxio::ProgressWriter>("Transfer", 5, 0), drv_,
                              Request());
  task->Stop(kxerr::New("stopping"));
  task->Start();
  task->Start();
  ASSERT_FALSE(task->Wait(kxctx::Context::Background()));
  EXPECT_EQ(capture_.second->WithMessage("attempt to start the same transfer task twice!").size(), 1u);
  EXPECT_EQ(capture_.second->WithMessage("Transfer task was interrupted").size(), 1u);
  EXPECT_TRUE(drv_->Transfers().empty());
  EXPECT_TRUE(task->Progress->Progress().Err);
}

}  // namespace
}  // namespace orvane::datactl::transfer
