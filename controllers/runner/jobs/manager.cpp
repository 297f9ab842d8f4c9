/*
 * Keeps the process of each run command in a locked map and, beside it, marks that tell whether
 * the process was found and whether it was started. RegisterProcess adds an entry; CancelProcess
 * cancels the process, then removes its entry and marks. Stop ends the service context first,
 * which releases the pending waits and also switches that removal off, so entries outlast the
 * stop.
 */
#include "controllers/runner/jobs/manager.h"

#include <thread>
#include <vector>

namespace orvane::runner::jobs {
namespace {

// Copies the command and arguments now, so the field does not depend on the process when the
// logger encodes it.
kxlog::Field processFields(std::string key, const Process& p) {
  return kxlog::ObjectFunc(std::move(key),
                           [cmd = p.Cmd(), args = p.Args()](kxlog::ObjectEncoder& enc) {
                             enc.AddString("cmd", cmd);
                             kxlog::Strings("args", args).AddTo(enc);
                             return kxerr::Error();
                           });
}

}  // namespace

Manager::Manager(std::optional<kxlog::Logger> logger)
    : logger_(logger ? logger->Named("executor") : kxlog::Logger()) {}

kxerr::Error Manager::Start() {
  if (kxerr::Error err = state_.Start())
    return kxerr::Wrap(err, "command executor service failed to start");
  return {};
}

void Manager::Stop(kxerr::Error cause) {
  // Ending the context has to come first: the waits below return through it, and a CancelProcess
  // from here on leaves the index as it is.
  state_.Stop(std::move(cause));
  // Works on a copy, so the index lock is not held while processes are stopped.
  auto all = processes_.Copy();
  {
    // The jobs keep running in the batch system: the processes are only
    // told to stop following them, and each wait ends at once with the
    // index's context, unless its process had ended already.
    std::vector<std::jthread> waits;
    waits.reserve(all.size());
    for (auto& [id, p] : all) {
      p->Stop(kxctx::Canceled);
      // A stopping job ends with its cancellation; only its end is awaited.
      waits.emplace_back([this, p = p] { (void)p->Wait(state_.Ctx()); });
    }
  }
  // The block above has joined its threads by now, as a jthread does when destroyed, so none of
  // them still uses a process.
  state_.Stopped({});
}

kxerr::Error Manager::Wait(const kxctx::Context& ctx) { return state_.Wait(ctx); }

std::pair<std::shared_ptr<Process>, bool> Manager::GetProcess(qxapi::ResourceID id) {
  return processes_.Get(id);
}

void Manager::RegisterProcess(qxapi::ResourceID id, std::shared_ptr<Process> process) {
  auto locked = processes_.GetLocked();
  auto it = locked->find(id);
  if (it == locked->end()) {
    locked->emplace(id, std::move(process));
    return;
  }
  const kxlog::Field rid = kxlog::String("resource_id", id.String());
  if (it->second == process) {
    logger_.Debug("double registration of the same process in executor", rid,
                  kxlog::String("cmd", process->Cmd()), kxlog::Strings("args", process->Args()));
    return;
  }
  // Keeps the process alive past the unlock, after which the iterator must not be used.
  const std::shared_ptr<Process> existing = it->second;
  locked.Unlock();
  // Raises a fault; the entry registered first stays in the index.
  logger_.Panic("exec manager usage error: attempt to register new process on top of existing", rid,
                processFields("new", *process), processFields("existing", *existing));
}

void Manager::CancelProcess(const kxlog::Logger& logger, qxapi::ResourceID id, kxerr::Error cause) {
  auto [p, found] = processes_.Get(id);
  if (!found) {
    logger.Debug("no running process found for resource");
    return;
  }
  // Runs after a stop too; only the removal that follows is then skipped.
  p->Cancel(std::move(cause));
  cleanupProcessIndex(logger, id, p);
}

// Removes the entry only while it still holds this very process: between the caller's lookup and
// the lock taken here, another thread may have removed or replaced it.
void Manager::cleanupProcessIndex(const kxlog::Logger& logger, qxapi::ResourceID id,
                                  const std::shared_ptr<Process>& process) {
  // What is left at the stop is the restore's to find at the next start.
  if (state_.Ctx().Err()) {
    logger.Debug("exec manager got stop signal, process index cleanup was disabled",
                 kxlog::String("cmdID", id.String()));
    return;
  }
  auto locked = processes_.GetLocked();
  auto it = locked->find(id);
  if (it == locked->end()) {
    locked.Unlock();
    logger.Error("exec manager usage error: running command was removed from index before finish");
  } else if (it->second == process) {
    locked->erase(it);
    locked.Unlock();
    {
      std::lock_guard lock(marks_mu_);
      // A later process under the same id then begins with both marks false.
      marks_.erase(id);
    }
    logger.Debug("command was removed from exec manager index");
  } else {
    locked.Unlock();
    logger.Warn("exec manager usage error: running command was replaced in index after start");
  }
}

void Manager::SetFound(qxapi::ResourceID id, bool found) {
  std::lock_guard lock(marks_mu_);
  // Creates the mark if there is none; an existing started value is left alone.
  marks_[id].found = found;
}

bool Manager::Found(qxapi::ResourceID id) const {
  std::lock_guard lock(marks_mu_);
  auto it = marks_.find(id);
  return it != marks_.end() && it->second.found;
}

bool Manager::TryMarkStarted(qxapi::ResourceID id) {
  std::lock_guard lock(marks_mu_);
  // Test and set happen under one lock: of two callers with the same id, the first gets true and
  // the second false.
  Mark& m = marks_[id];
  if (m.started) return false;
  m.started = true;
  return true;
}

bool Manager::Started(qxapi::ResourceID id) const {
  std::lock_guard lock(marks_mu_);
  auto it = marks_.find(id);
  return it != marks_.end() && it->second.started;
}

}  // namespace orvane::runner::jobs
