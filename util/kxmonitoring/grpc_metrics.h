// The per-server and per-client gRPC metrics: "grpc_server_*" and
// "grpc_client_*" families (started, handled, messages received and sent,
// handling time) labelled by "grpc_type", "grpc_service", "grpc_method"
// ("grpc_code" on the handled counters) and the name of the server
// ("server_name") or client ("client_name").
//
// Thread safety: collectors are used by the framework's threads at once.
#pragma once

#include <memory>
#include <string>

#include "util/kxgrpc/call.h"
#include "util/kxgrpc/proxy.h"
#include "util/kxgrpc/server.h"
#include "util/kxlog/kxlog.h"

namespace orvane::kxmonitoring {

class ServerCollector;
class ClientCollector;

struct GRPCServerMetrics {
  std::shared_ptr<ServerCollector> ServerMetrics;

  // Server options that install the collector as a pipeline step. The step
  // serves unary calls and streams alike: installing both puts it in once.
  kxgrpc::ServerOption WithUnaryInterceptor() const;
  kxgrpc::ServerOption WithStreamInterceptor() const;
};

struct GRPCClientMetrics {
  std::shared_ptr<ClientCollector> ClientMetrics;

  // Dial options that count the client's calls; as above, both install one
  // interceptor.
  kxgrpc::DialOption WithUnaryInterceptor() const;
  kxgrpc::DialOption WithStreamInterceptor() const;
};

// Registered in the default registry; a second server of the same name
// stops the process.
GRPCServerMetrics NewGRPCServerMetrics(std::string_view serverName);
// Registered in the default registry; a second client of the same name
// logs "metrics are already registered" and gets a collector whose counts
// are not exposed.
GRPCClientMetrics NewGRPCClientMetrics(const kxlog::Logger& logger, std::string_view clientName);

}  // namespace orvane::kxmonitoring
