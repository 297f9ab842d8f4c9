// The Core service: the core object as a life-cycle service of the server
// program. New opens (and creates) the database, upgrades its schema, makes
// the "core" tracer and the routing proxy and builds the core object, which
// runs from then on; RegisterServices puts the API and the health service on
// a gRPC server, through its call pipeline; Start starts the one thread that
// waits for the stop and then closes the core object, the database and the
// tracer, in this order.
//
// Thread safety: New, RegisterServices and Start on the program's thread;
// Stop and Wait from any thread.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/apiserver/options.h"
#include "platform/pkg/cfg/core.h"
#include "util/kxerr/kxerr.h"
#include "util/kxgrpc/call.h"
#include "util/kxlog/kxlog.h"
#include "util/service/state.h"

namespace orvane::db::rocksdrv {
class RocksLLDB;
}
namespace orvane::tracing {
class Tracer;
}
namespace orvane::kxgrpc {
class Proxy;
}
namespace orvane::core::qx {
class Qx;
}
namespace orvane::core::apiserver {
class Server;
class HealthServer;
class StagedBytes;
}

namespace orvane::core::coresvc {

class Core final : public ::orvane::service::Service {
 public:
  // Opens the database in config.db.path (made with 0700 when missing; a
  // new temporary directory "rocks..." when empty), applies the pending
  // migrations (the process stops on a migration failure), and builds the
  // core object. Nothing is undone on a failure: an open database stays
  // open until the process ends.
  static kx::Result<std::unique_ptr<Core>> New(kxlog::Logger logger,
                                               const pkg::cfg::Service& config);
  ~Core() override;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Puts a new API server (apiOpts, where a tx_msg_buffer_size left at 0
  // becomes 5 and an absent staged_bytes the staging limits of the section,
  // shared by every API server of the service) and a new health server on
  // registry, the handlers of a server of the system, so that its pipeline
  // wraps every call. REQUIRES: before that server starts; this service
  // outlives it.
  void RegisterServices(kxgrpc::Registry& registry, apiserver::Options apiOpts);

  // The core object (its method name cannot be the class's).
  qx::Qx& CoreObject();
  const std::shared_ptr<kxgrpc::Proxy>& Proxy() const { return proxy_; }
  // The API servers made so far, one per RegisterServices, in order.
  const std::vector<std::unique_ptr<apiserver::Server>>& APIServers() const { return api_servers_; }
  // The database directory in use.
  const std::string& DBPath() const { return db_path_; }

  [[nodiscard]] kxerr::Error Init(const kxctx::Context&) override { return {}; }
  std::string Name() const override { return "Core"; }
  [[nodiscard]] kxerr::Error Start() override;
  // After Start: wakes the stop thread. Before: the service is stopped at
  // once, and nothing is closed.
  void Stop(kxerr::Error cause) override;
  [[nodiscard]] kxerr::Error Wait(const kxctx::Context& ctx) override;
  bool WhenStopped(std::function<void(kxerr::Error)> done) override;

 private:
  Core() = default;
  void stopThread();

  kxlog::Logger logger_;
  pkg::cfg::Service config_;
  ::orvane::service::State state_;
  std::string db_path_;
  std::unique_ptr<db::rocksdrv::RocksLLDB> db_;
  std::unique_ptr<qx::Qx> core_;
  std::shared_ptr<tracing::Tracer> tracer_;
  std::shared_ptr<kxgrpc::Proxy> proxy_;
  // One pair per RegisterServices; they live as long as the service.
  std::vector<std::unique_ptr<apiserver::Server>> api_servers_;
  std::vector<std::unique_ptr<apiserver::HealthServer>> health_servers_;
  // What the open transactions of all API servers hold, under the limits of
  // the section.
  std::shared_ptr<apiserver::StagedBytes> staged_bytes_;
  // Set by the stop thread once it closed everything; read after it is
  // joined.
  bool closed_ = false;
  ::orvane::service::StopThread stopper_;
};

}  // namespace orvane::core::coresvc
