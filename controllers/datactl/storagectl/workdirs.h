// The working directories of the working-directory manager storage: their
// creation, fill and save. Notification handlers decide and acknowledge on
// the loop's thread; creation and fill run as tasks of the queue "Manage",
// each body on a thread of its own; a save runs whole in the notification's
// transaction.
//
// Every path a fill or a save touches inside a working directory is resolved
// by the kernel beneath that directory: a command that ran there may have
// left links and special files behind, and cleaning a path's text does not
// see them.
//
// Thread safety: a task's fields are set before it is queued; Stop and Wait
// may come from any thread. The fill functions keep no state.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "controllers/datactl/cfg/storage.h"
#include "controllers/shared/ctlsdk/tasks/tasks.h"
#include "qxapi/kinds/blob.h"
#include "qxapi/kinds/workdir_fill.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"
#include "util/service/service.h"

namespace orvane::datactl::storagectl {

class Controller;

// The directory below the storage root that holds every working directory.
inline constexpr std::string_view kWorkdirsDir = "workdirs";
// The largest "content" file a save turns into a value.
inline constexpr int64_t kMaxContentSize = 3 * 1024 * 1024;

// A task whose body runs once on a thread of its own, under a context of its
// own that Stop cancels with a cause. The queue's worker waits for it.
class WorkdirTask final : public ctlsdk::tasks::SimpleTask, public service::StopWaiter {
 public:
  using Body = std::function<void(const kxctx::Context& ctx)>;
  // ctx: the task's own context, cancelled by cancel.
  WorkdirTask(std::string name, kxctx::Context ctx, kxctx::CancelCauseFunc cancel, Body body);
  ~WorkdirTask() override;
  WorkdirTask(const WorkdirTask&) = delete;
  WorkdirTask& operator=(const WorkdirTask&) = delete;

  std::string Name() const override { return name_; }
  // Starts the body once; later calls do nothing.
  void Start() override;
  void Stop(kxerr::Error cause) override;
  // Nil once the body ended (or when it never started); ctx's error when
  // ctx ends first.
  [[nodiscard]] kxerr::Error Wait(const kxctx::Context& ctx) override;
  bool Started() const { return started_.load(); }

 private:
  const std::string name_;
  const kxctx::Context ctx_;
  const kxctx::CancelCauseFunc cancel_;
  Body body_;
  std::atomic<bool> started_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;    // guarded by mu_
  std::jthread thread_;  // joined at destruction
};

// A task's own context: it carries the span of from, has no deadline and
// ends only when cancelled, so that the work outlives the handler.
std::pair<kxctx::Context, kxctx::CancelCauseFunc> workdirTaskContext(const kxctx::Context& from);

// A file mode's permission bits in the ten-character form of a directory
// listing, always with a leading dash ("-rwx------" for 0700).
std::string modeText(uint32_t mode);

// A size in units of powers of 1024, largest first, one part per non-zero
// unit: 3MiB for 3145728, 3MiB5B for five bytes more.
std::string sizeText(int64_t n);

// "workdirs/0x<ID>" for the request id.
std::string workdirLocation(qxapi::ResourceID requestID);

// Makes (or reuses, when empty) the working directory of the request below
// the storage root; its location.
kx::Result<std::string> createWorkdir(const cfg::FSStorageConfig& fs, qxapi::ResourceID requestID);

// The real paths every rule of one save is resolved against, found once for
// the save: the storage root and the working directory (or why either could
// not be found, which each rule then reports).
struct SavePlaces {
  kx::Result<std::string> root;
  kx::Result<std::string> own;
};

// ---- Fill rules.

// What a fill needs beside the request: the storage settings, the logger of
// the task, and where the reports of broken blobs go.
struct FillEnv {
  const cfg::FSStorageConfig* fs = nullptr;
  std::string storage_id;  // the storage's ID, as a lost blob's error names it
  kxlog::Logger logger = kxlog::Nop();
  // Reports the blob broken with err; the fill does not wait for it.
  std::function<void(qxapi::ResourceID blob, const kxerr::Error& err)> report_broken;
};

struct FillResult {
  kinds::WorkdirV1 workdir;                        // the result working directory (no id)
  std::map<std::string, qxapi::ResourceID> holds;  // "resource-<id>" -> blob
};

// Applies the request's rules in order and lists the directory afterwards.
kx::Result<FillResult> fillWorkdir(const FillEnv& env,
                                   const std::map<std::string, kinds::StorageBlobV1>& blobs,
                                   const std::map<std::string, std::vector<uint8_t>>& data,
                                   const kinds::WorkdirFillStorageV1& request);

// The hold field name of a placed blob.
std::string holdFieldName(qxapi::ResourceID blob);

}  // namespace orvane::datactl::storagectl
