// The server's TLS material: the self-signed certificate written at start
// when asked for, the key pairs and allowed client CAs of a server TLS
// record, and the transport credentials of a gRPC server made of them.
// Every failure here is a fatal record: a server that cannot set up the TLS
// it was asked for must not start without it.
//
// Thread safety: called by the main thread during start-up.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "configuration/tls.h"
#include "util/kxgrpc/server.h"
#include "util/kxlog/kxlog.h"
#include "util/kxtls/kxtls.h"

namespace orvane::server::tls {

// One certificate with its private key, both as PEM texts.
struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

// Reads both files and checks that the key belongs to the certificate.
kxerr::Error LoadX509KeyPair(const configuration::TLSCertificate& c, KeyPair& out);

// The enabled flag and the record of a core or controllers server.
struct ServerTLS {
  std::optional<bool> enabled;
  configuration::TLSServer tls;
};

// Nothing unless isSelfSigned; otherwise writes a new certificate and key
// to the two paths, their directories made with mode 0700.
void GenerateSelfSigned(const kxlog::Logger& cliLogger, bool isSelfSigned, const std::string& certFile,
                        const std::string& keyFile, const std::string& orgName,
                        const std::vector<std::string>& domains, const std::vector<std::string>& ips);

struct Material {
  std::vector<KeyPair> certificates;
  std::optional<kxtls::CertPool> clientCAs;
};

// Loads the key pairs and the client CA pool of an enabled record; nothing
// when TLS is off. An enabled record without a certificate is refused too:
// every handshake of such a listener would fail.
Material ConfigureServerTLS(const kxlog::Logger& logger, const ServerTLS& config);

// No option when TLS is off; otherwise the credentials with the record's
// client-certificate policy.
std::optional<kxgrpc::ServerOption> NewGrpcTLSConfig(const ServerTLS& config, const Material& material);

}  // namespace orvane::server::tls
