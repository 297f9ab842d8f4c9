// The framework runs every callback-API call of a process on one shared
// completion queue that it creates with the process's first callback user and
// tears down when the last one goes. A channel or server made while that
// teardown runs can meet the queue half shut down, and the framework aborts
// the process ("prior > 0"). A client that reconnects (a controller after a
// core restart) drops its last channel and makes the next one at once, so
// the queue is held for the life of the process instead.
#pragma once

namespace orvane::kxgrpc {

// Makes sure the shared callback queue lives until the process ends. Cheap
// after the first call; any thread.
void KeepCallbackQueue();

}  // namespace orvane::kxgrpc
