// The pieces of the server program that main puts together: the build
// record, the authentication of the public server, and the core with the
// gRPC servers that carry its API.
//
// Thread safety: everything here runs on the main thread during start-up.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/orvane/cfg/config.h"
#include "util/kxcmd/kxcmd.h"
#include "util/kxctx/kxctx.h"
#include "util/kxlog/kxlog.h"
#include "util/service/chain.h"

namespace orvane::auth {
class AuthMethod;
}
namespace orvane::kxgrpc {
class Authenticator;
class Proxy;
}  // namespace orvane::kxgrpc
namespace orvane::kxnet {
class Dialer;
class Network;
}  // namespace orvane::kxnet
namespace orvane::core::coresvc {
class Core;
}

namespace orvane::server {

// The texts stamped into the program when it was built.
kxcmd::VersionInfo GetVersion();

// What the API announces to clients that ask which server they talk to.
inline constexpr std::string_view kServerInfo = "{\"MinimalUIVersion\": \"1\"}\n";

using AuthMethods = std::vector<std::shared_ptr<auth::AuthMethod>>;

// The public server's authenticator and the methods the API lists. ctx
// bounds the watches of htpasswd files. A source that cannot be made is a
// fatal record.
std::pair<std::shared_ptr<kxgrpc::Authenticator>, AuthMethods> configureAuthentication(
    const kxctx::Context& ctx, const kxlog::Logger& logger, bool enabled,
    const std::vector<::orvane::pkg::cfg::AuthConfig>& configs);

struct CoreParts {
  std::shared_ptr<core::coresvc::Core> core;
  std::shared_ptr<kxgrpc::Proxy> router;
  // The in-process server's; none without controllers in the process.
  std::shared_ptr<kxnet::Dialer> dialer;
  AuthMethods authMethods;
};

// Opens the public listener, builds the core and its servers and adds them
// to chain. A database held by another process prints the "another
// instance" text on the standard output and ends the process (status 1).
CoreParts addCore(const kxctx::Context& ctx, const kxlog::Logger& cliLogger, const kxlog::Logger& logger,
                  service::Chain& chain, const cfg::Config& config);

}  // namespace orvane::server
