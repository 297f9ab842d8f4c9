// Threads that no object owns: the closes started by bindings. Each is joined
// by a later Spawn once it has ended; the count of live ones is for tests.
#pragma once

#include <functional>

namespace orvane::service::detail {

void SpawnBackground(std::function<void()> fn);
// Threads spawned and not yet ended.
int LiveBackgroundThreads();

}  // namespace orvane::service::detail
