// The transfer controller: one per transfer pair of the data configuration,
// the framework controller "File/Transfer/<src>-><dst>" that serves the copy
// requests "BlobCopy/<src>To<dst>". Each ready request becomes a transfer
// task with the driver of the pair's storage types, run on the queue
// "Transfer"; a deleted request cancels its task; a restart queues again
// every ready request without a result. It also answers the progress of its
// copies. The data family's group makes it here; its class is the package's
// own (controller_impl.h).
#pragma once

#include <memory>
#include <string>

#include "controllers/datactl/cfg/service.h"
#include "controllers/shared/ctlsdk/controller_fwd.h"
#include "util/kxerr/kxerr.h"

namespace orvane::datactl::transfer {

// "File/Transfer/<src>-><dst>".
std::string ControllerType(const cfg::StorageID& src, const cfg::StorageID& dst);

struct Config {
  cfg::Common common;           // with defaults
  cfg::TransferConfig service;  // with defaults
};

// The controller, not started. A missing logger discards everything.
kx::Result<std::shared_ptr<ctlsdk::IBasicController>> New(const ctlsdk::ControllerEnv& env, Config config);

}  // namespace orvane::datactl::transfer
