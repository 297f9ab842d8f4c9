// The transfer task: copies the data of one storage blob from the source
// storage of a transfer pair into its destination and answers the copy
// request. The item name is chosen once and kept in the request's metadata,
// so that a task resumed after a restart writes to the same item. What
// touches the storages goes through a transfer driver chosen by the pair's
// storage types.
//
// Thread safety: the run executes on a thread of its own; Stop and Wait may
// come from any thread at any time. The progress writer has its own lock.
// Item removals run on threads of their own and are never awaited.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <tuple>

#include "controllers/datactl/cfg/service.h"
#include "controllers/shared/ctlsdk/tasks/tasks.h"
#include "qxapi/kinds/blob_copy.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxio/progress.h"
#include "util/kxio/stream.h"
#include "util/kxlog/kxlog.h"

namespace orvane::qxapi {
class Qx;
class Tx;
}  // namespace orvane::qxapi

namespace orvane::datactl::transfer {

inline constexpr std::string_view kTransferMetadataKey = "ctl/file/transfer/metadata";
// The multipart upload that a failed copy left open in the destination, as
// {"ItemName", "UploadID"}: written with the copy's error, deleted once the
// upload is aborted, and aborted by a later start's restore while it stays.
inline constexpr std::string_view kLeftUploadKey = "ctl/file/transfer/leftUpload";

class transferDriver {
 public:
  virtual ~transferDriver() = default;
  // A fresh item name in the destination for the copy.
  virtual kx::Result<std::string> ItemName(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                           const kinds::BlobCopyV1& request) = 0;
  // Removes a whole or partial copy.
  [[nodiscard]] virtual kxerr::Error Remove(const kxlog::Logger& logger, const std::string& item) = 0;
  // Whether the source data still exists and reads.
  virtual kx::Result<bool> SourceIsValid(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                         const kinds::BlobCopyV1& request) = 0;
  // Copies the source into item; a cancelled ctx gives an error matching
  // kxctx::Canceled.
  [[nodiscard]] virtual kxerr::Error Transfer(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                              const std::shared_ptr<kxio::ProgressWriter>& progress,
                                              const kinds::BlobCopyV1& request, const std::string& item) = 0;
  // The id of the multipart upload that the last Transfer left open in the
  // destination; empty when it left none or the destination has none.
  virtual std::string OpenUpload() const { return {}; }
  // Aborts exactly the upload uploadID of item, never another upload of the
  // same name; an upload already gone counts as aborted.
  [[nodiscard]] virtual kxerr::Error AbortUpload(const kxlog::Logger& logger, const std::string& item,
                                                 const std::string& uploadID) {
    (void)logger, (void)item, (void)uploadID;
    return {};
  }
};

// What a task reads of the transfer controller that owns it.
struct TaskEnv {
  std::shared_ptr<qxapi::Qx> Qx;
  cfg::Common Ctl;  // with defaults
  cfg::StorageID DstStorageID;
  std::chrono::nanoseconds IndexCachePeriod{0};  // of the linked copy; 0: not cached
  qxapi::ResourceType copy_type;
};

class taskTransfer final : public ctlsdk::tasks::SimpleTask,
                           public std::enable_shared_from_this<taskTransfer> {
 public:
  taskTransfer(TaskEnv env, const kxlog::Logger& logger,
               std::shared_ptr<kxio::ProgressWriter> progress, std::shared_ptr<transferDriver> drv,
               kinds::BlobCopyV1 blobCopy);
  ~taskTransfer() override;

  std::string Name() const override { return task_name_; }
  // The first call starts the run on a thread of its own; later ones only
  // warn.
  void Start() override;
  // Cancels the run with a cause that also matches kxctx::Canceled.
  void Stop(kxerr::Error cause) override;
  [[nodiscard]] kxerr::Error Wait(const kxctx::Context& ctx) override;

  const std::shared_ptr<kxio::ProgressWriter> Progress;

 private:
  struct InitResult {
    bool done = false;
    std::string item;
    kxerr::Error err;
    // No item name is stored yet: the destination is asked for one with no
    // transaction open, since it may be a store that takes its time.
    bool needs_name = false;
  };
  struct Existing {
    bool found = false;
    kinds::StorageBlobV1 blob;
  };

  void run();
  InitResult init(const kxctx::Context& ctx, int attempt);
  // Runs step in an init transaction of its own under the request limit,
  // discarded after it (a commit of step's stays).
  InitResult inInitTx(const kxctx::Context& actx, const kxlog::Logger& logger,
                      const std::function<InitResult(qxapi::Tx&, const kxlog::Logger&)>& step);
  // sourceValid: the source check after a failed transfer, made before the
  // transaction opens; none when the transfer succeeded.
  kxerr::Error sendResult(const kxctx::Context& ctx, int attempt, const std::string& item,
                          const kxerr::Error& transferErr, const std::optional<kx::Result<bool>>& sourceValid);
  kx::Result<Existing> tryGetExistingIncarnation(qxapi::Tx& tx, const kxlog::Logger& logger);
  kxerr::Error sendIncarnation(qxapi::Tx& tx, const kinds::StorageBlobV1& blob);
  kxerr::Error sendError(qxapi::Tx& tx, const kxerr::Error& err);
  void cleanup(const kxerr::Error& err, const kxlog::Logger& logger, const std::string& item);
  // Removes item in the background; with uploadID, that upload is aborted
  // first and the copy's record of it deleted once it is gone.
  void removeInBackground(const std::string& item, const std::string& uploadID = {});
  std::string txName(std::string_view step) const;

  const TaskEnv env_;
  const kxlog::Logger logger_;
  const std::string task_name_;
  const std::shared_ptr<transferDriver> drv_;
  kinds::BlobCopyV1 blob_copy_;  // written only by the run's thread
  kxctx::Context ctx_;
  kxctx::CancelCauseFunc cancel_;
  std::atomic<bool> started_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
};

std::shared_ptr<taskTransfer> newTaskTransfer(TaskEnv env, const kxlog::Logger& logger,
                                              std::shared_ptr<kxio::ProgressWriter> progress,
                                              std::shared_ptr<transferDriver> drv,
                                              kinds::BlobCopyV1 blobCopy);

// Closes closer; a failure is logged with message and kept in *replaceIfNil
// when that is given and holds no error yet.
void closeAndLog(kxio::Closer& closer, kxerr::Error* replaceIfNil, const kxlog::Logger& logger,
                 std::string_view message);

// Removes item through the driver, backing off between attempts; a final
// failure is only logged. Blocks: callers that must not wait run it on a
// thread of their own.
void safeRemoveItem(const std::shared_ptr<transferDriver>& drv, const kxlog::Logger& logger,
                    const std::string& item);

// On a thread of its own: aborts the upload that the copy's record
// (kLeftUploadKey's value) names, backing off between attempts as a removal
// does, and deletes the record once the upload is gone. A record that does
// not parse is logged and left.
void abortLeftUpload(std::shared_ptr<transferDriver> drv, const TaskEnv& env, const kxlog::Logger& logger,
                     qxapi::ResourceID copy, const std::string& record);

}  // namespace orvane::datactl::transfer
