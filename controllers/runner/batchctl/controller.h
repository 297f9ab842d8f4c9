// The batch runner, the controller "Runner/batch": it runs the commands of
// version "2" run commands as jobs of a batch system instead of local
// processes, through a Driver of that system. The runner family makes it
// here with its driver; its class is the package's own (controller_impl.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controllers/runner/cfg/config.h"
#include "controllers/shared/ctlsdk/controller_fwd.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::runner::jobs {
class Process;
}

namespace orvane::runner::batchctl {

inline constexpr std::string_view kRunnerType = "batch";

// The batch system, as the runner sees it.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual std::pair<std::vector<kxlog::Field>, kxerr::Error> VerifyConfig(
      const kxctx::Context& ctx, const std::string& storageRoot,
      const std::string& packagesRoot) = 0;
  virtual kx::Result<std::shared_ptr<jobs::Process>> Find(const kxctx::Context& ctx,
                                                          uint64_t resourceID,
                                                          const std::string& cmd,
                                                          const std::vector<std::string>& args) = 0;
  virtual kx::Result<std::shared_ptr<jobs::Process>> Process(
      const kxctx::Context& ctx, uint64_t resourceID, const std::string& cmd,
      const std::vector<std::string>& args) = 0;
  // Joins the driver's own threads once its processes are stopped.
  virtual void Stop() {}
};

// Any type with the three operations (and Stop) as a Driver.
template <class D>
class DriverOf final : public Driver {
 public:
  explicit DriverOf(std::shared_ptr<D> d) : d_(std::move(d)) {}
  std::pair<std::vector<kxlog::Field>, kxerr::Error> VerifyConfig(
      const kxctx::Context& ctx, const std::string& storageRoot,
      const std::string& packagesRoot) override {
    return d_->VerifyConfig(ctx, storageRoot, packagesRoot);
  }
  kx::Result<std::shared_ptr<jobs::Process>> Find(const kxctx::Context& ctx, uint64_t id,
                                                  const std::string& cmd,
                                                  const std::vector<std::string>& args) override {
    return d_->Find(ctx, id, cmd, args);
  }
  kx::Result<std::shared_ptr<jobs::Process>> Process(
      const kxctx::Context& ctx, uint64_t id, const std::string& cmd,
      const std::vector<std::string>& args) override {
    return d_->Process(ctx, id, cmd, args);
  }
  void Stop() override { d_->Stop(); }

 private:
  std::shared_ptr<D> d_;
};

struct Config {
  cfg::Common common;
  cfg::Service service;
  // Testing seam. Absent: the Google Batch driver of service.BatchRunner.
  std::shared_ptr<Driver> driver;
};

// The batch runner, not started. The settings are validated again; their
// failure, or the driver's, is returned unchanged.
kx::Result<std::shared_ptr<ctlsdk::IBasicController>> New(const ctlsdk::ControllerEnv& env, Config config);

}  // namespace orvane::runner::batchctl
