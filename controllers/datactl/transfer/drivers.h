// The three transfer drivers, one per pair of storage types: file system to
// file system (a hard link where allowed, else a byte copy), file system to
// S3 (one put with its checksum, or a resumable multipart upload) and S3 to
// file system (a download that appends to what an earlier attempt wrote).
// Each task constructor checks the copy request, builds its driver and wraps
// it in a transfer task.
//
// Thread safety: a driver belongs to one task; Transfer runs on the task's
// thread, Remove and AbortUpload on its background threads (OpenUpload from
// any). The random source is shared by every driver of a controller and is
// locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "controllers/datactl/cfg/service.h"
#include "controllers/datactl/transfer/task.h"
#include "util/kxrand/kxrand.h"

namespace orvane::datactl::transfer {

// How long an S3 part or put request of a copy may go with no byte moving
// either way before it fails. It is no total limit: a request that keeps
// moving, however slowly, goes on.
inline constexpr std::chrono::nanoseconds kStallLimit = std::chrono::minutes(5);

// What the drivers read of the controller that makes them.
struct DriverEnv {
  TaskEnv Task;
  cfg::TransferConfig Tr;
  std::shared_ptr<kxrand::RandomIntn> random;
  std::chrono::nanoseconds stall_limit = kStallLimit;  // tests shorten it
};

// The drivers on their own, for a caller that runs their operations itself.
std::shared_ptr<transferDriver> newFStoFSDriver(const DriverEnv& env);
kx::Result<std::shared_ptr<transferDriver>> newFStoS3Driver(const DriverEnv& env,
                                                            const kxlog::Logger& logger);
kx::Result<std::shared_ptr<transferDriver>> newS3toFSDriver(const DriverEnv& env,
                                                            const kxlog::Logger& logger);

using taskResult = kx::Result<std::shared_ptr<taskTransfer>>;

taskResult newTaskFStoFS(const DriverEnv& env, const kxlog::Logger& logger,
                         const kinds::BlobCopyV1& bc);
taskResult newTaskFStoS3(const DriverEnv& env, const kxlog::Logger& logger,
                         const kinds::BlobCopyV1& bc);
taskResult newTaskS3toFS(const DriverEnv& env, const kxlog::Logger& logger,
                         const kinds::BlobCopyV1& bc);

// The part size of a new multipart upload of size bytes under the put-size
// limit: half the limit, at least 5 MiB, and large enough for at most 10000
// parts.
int64_t partSize(int64_t putSizeLimit, int64_t size);

}  // namespace orvane::datactl::transfer
