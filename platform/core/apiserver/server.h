// The API server: the service "Velmorin.QX.API.Platform" over the core
// object. It serves the transaction stream Tx, TxSync and Ping; the other
// calls answer as the default part does. The Core service registers one
// server per gRPC server it is given.
//
// Thread safety: options are applied while the server is built; afterwards
// every method may run concurrently on the framework's threads.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/apiserver/options.h"
#include "platform/core/transaction/itx/itx.h"
#include "qxapi/qxapiproto/platform.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::core::qx {
class Qx;
}

namespace orvane::core::apiserver {

namespace api = ::Velmorin::QX::API;

class Server;
class txStream;

// Opens the engine transaction of a stream.
using TxFactory = std::function<kx::Result<std::unique_ptr<transaction::itx::Tx>>(
    const kxctx::Context& ctx, std::string_view name, bool writable, bool enableFormattedErrors)>;


class Server final : public qxapiproto::UnimplementedPlatformServer {
 public:
  // REQUIRES: core is not null (a fault otherwise); core outlives the server.
  Server(kxlog::Logger logger, qx::Qx* core, std::vector<ServerOption> options);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Returns once every stream has ended; at once when none runs.
  void Wait();
  // Every running Tx call ends at once, and every later one as soon as it
  // starts, with "server was stopped: <cause>". Unary calls go on.
  void ForceStop(kxerr::Error cause);

  qxapiproto::TxReactor* Tx(grpc::CallbackServerContext* ctx) override;
  grpc::ServerUnaryReactor* Ping(grpc::CallbackServerContext* ctx, const api::MaintenanceAPI::Ping::Request* req,
                                 api::MaintenanceAPI::Ping::Response* resp) override;
  grpc::ServerUnaryReactor* TxSync(grpc::CallbackServerContext* ctx, const api::TxAPI::Sync::Request* req,
                                   api::TxAPI::Sync::Response* resp) override;

  // Runs one stream whose transaction factory is given.
  qxapiproto::TxReactor* tx(grpc::CallbackServerContext* ctx, TxFactory factory);

  // The number of streams not yet ended.
  size_t RunningStreams();

 private:
  friend class txStream;
  friend ServerOption WithTxMsgBufferSize(int);
  friend ServerOption WithCoreVersionNumber(std::string);
  friend ServerOption WithCoreFullVersion(std::string);
  friend ServerOption WithServerInfo(std::string);
  friend ServerOption WithCompression(std::string);
  friend ServerOption WithInstanceID(std::string);

  // The call's status when the server was stopped, or OK while it runs.
  grpc::Status stoppedStatus() const;
  void streamStarted(txStream* s);
  void streamEnded(txStream* s);

  kxctx::Context ctx_;
  kxctx::CancelCauseFunc force_stop_;
  std::string core_version_;
  std::string core_full_version_;
  std::string server_info_;
  std::string compression_;
  std::string instance_id_;
  kxlog::Logger logger_;
  qx::Qx* core_;
  size_t tx_buffer_size_ = 0;

  std::recursive_mutex mu_;
  std::condition_variable_any streams_ended_;
  std::set<txStream*> streams_;  // guarded by mu_
};

}  // namespace orvane::core::apiserver
