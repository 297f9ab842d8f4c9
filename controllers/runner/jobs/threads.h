// The threads a runner component starts for work of its own (a job's
// watcher, a deletion, a start after a commit): the process's one list of
// background work, with a bound far above the jobs a runner's queues let
// run at once.
//
// Thread safety: as service::Background's.
#pragma once

#include "util/service/background.h"

namespace orvane::runner::jobs {

class Threads : public service::Background {
 public:
  Threads() : Background({.name = "runner-bg", .max_threads = 256}) {}
};

}  // namespace orvane::runner::jobs
