// The index of the batch processes of one runner, keyed by the run command
// each serves: a run command found here gets no second job, and a deletion
// finds the process to cancel here. It is empty at every start; the restore
// and new run commands fill it. Entries leave only through CancelProcess, so
// a process that ended by itself stays until its run command goes.
//
// Thread safety: every method may be called from any thread. The map has
// one lock, and no process operation runs while it is held.
#pragma once

#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "controllers/runner/jobs/process.h"
#include "qxapi/qxapi/ids.h"
#include "util/kxlog/kxlog.h"
#include "util/kxmaps/lockable.h"
#include "util/service/state.h"

namespace orvane::runner::jobs {

class Manager {
 public:
  // An absent logger drops everything.
  explicit Manager(std::optional<kxlog::Logger> logger = std::nullopt);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  [[nodiscard]] kxerr::Error Start();
  // Tells every indexed process to stop following its job (the jobs keep
  // running) and returns without waiting for them to end.
  void Stop(kxerr::Error cause);
  [[nodiscard]] kxerr::Error Wait(const kxctx::Context& ctx);

  // Ends when the index is stopped: lookups of existing jobs end with it.
  const kxctx::Context& ProcessCtx() const { return state_.Ctx(); }

  std::pair<std::shared_ptr<Process>, bool> GetProcess(qxapi::ResourceID id);
  // Registering another process over an entry is a broken invariant of the
  // runner and raises a fault.
  void RegisterProcess(qxapi::ResourceID id, std::shared_ptr<Process> process);
  void CancelProcess(const kxlog::Logger& logger, qxapi::ResourceID id, kxerr::Error cause);

  // Whether the indexed process of id came from a lookup of an existing job
  // (found) rather than being made new; set once, at its registration.
  void SetFound(qxapi::ResourceID id, bool found);
  bool Found(qxapi::ResourceID id) const;
  // True for the one caller that is to start (or watch) id's process: a
  // registration whose transaction failed leaves a process no caller has
  // started yet, and the retry starts it once.
  bool TryMarkStarted(qxapi::ResourceID id);
  bool Started(qxapi::ResourceID id) const;

 private:
  void cleanupProcessIndex(const kxlog::Logger& logger, qxapi::ResourceID id,
                           const std::shared_ptr<Process>& process);

  service::State state_;
  kxlog::Logger logger_;
  kxmaps::Lockable<qxapi::ResourceID, std::shared_ptr<Process>> processes_;

  struct Mark {
    bool found = false;
    bool started = false;
  };
  mutable std::mutex marks_mu_;
  std::unordered_map<qxapi::ResourceID, Mark> marks_;  // guarded by marks_mu_; taken after processes_' lock, never before
};

}  // namespace orvane::runner::jobs
