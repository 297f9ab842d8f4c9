// Threads that no object owns: the waits and closes of bindings. Each is
// joined once it has ended, by a later spawn or at exit; the count of live
// ones is for tests.
#pragma once

#include <functional>

namespace orvane::service::detail {

void SpawnBackground(std::function<void()> fn);
// Threads spawned and not yet ended.
int LiveBackgroundThreads();

}  // namespace orvane::service::detail
