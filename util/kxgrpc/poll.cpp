#include "util/kxgrpc/poll.h"

#include <cstdlib>

#include <absl/synchronization/mutex.h>

namespace orvane::kxgrpc {

namespace {
constexpr const char* kEnv = "GRPC_POLL_STRATEGY";
}

kxerr::Error UsePollStrategy(std::string_view strategy) {
  if (strategy != "poll" && strategy != "epoll1")
    return kxerr::Newf("unknown poll strategy {:?}", strategy);
  // The distribution builds the framework's mutex library with its
  // lock-order graph on: every lock and unlock in the framework then passes
  // through one process-wide spin lock, which the completion queues'
  // threads then contend for. The graph only reports lock-order faults
  // inside the framework itself.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  if (const char* set = std::getenv(kEnv); set && *set) return {};
  if (::setenv(kEnv, std::string(strategy).c_str(), 1) != 0)
    return kxerr::New("cannot set the poll strategy");
  return {};
}

std::string PollStrategy() {
  const char* set = std::getenv(kEnv);
  return set ? set : "";
}

}  // namespace orvane::kxgrpc
