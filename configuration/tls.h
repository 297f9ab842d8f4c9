// The TLS records that every section of the server configuration shares: the
// server side (TLSServer) and the client side (TLSClient) under the key "tls",
// with their defaults, validation and patching. Validation reports every
// problem of a record, one per line, each prefixed by its key and position
// so that the enclosing section can prefix its own.
//
// Thread safety: plain values; a record is changed by one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/kxerr/kxerr.h"

namespace orvane::configuration {

// The file format of a certificate entry; the only supported one is "x509".
using TLSFileFormat = std::string;
inline constexpr std::string_view kTLSFileFormatX509 = "x509";

// YAML keys: "format", "certFile", "keyFile".
struct TLSCertificate {
  // YAML "format". Default "x509" once any field is set. The only format read.
  TLSFileFormat format;
  // YAML "certFile". Default empty. The PEM certificate (chain); must be a
  // readable regular file.
  std::string certFile;
  // YAML "keyFile". Default empty. The PEM private key of certFile; must be a
  // readable regular file.
  std::string keyFile;

  // All three values empty: defaults and validation leave it alone.
  bool IsEmpty() const { return format.empty() && certFile.empty() && keyFile.empty(); }
  void LoadDefaults();
  kxerr::Error Validate() const;
};

// How client certificates are treated. Names (AuthType numbers): "NoAuth" 0,
// "RequestAnyCert" 1, "RequireAnyCert" 2, "RequestValidCert" 3,
// "RequireValidCert" 4.
struct TLSClientAuthMode {
  // One of the five names above, as stored by UnmarshalText.
  std::string value;

  // Any letter case; the empty text is "NoAuth". Stores the canonical name.
  kxerr::Error UnmarshalText(std::string_view text);
  // Success only for one of the five names spelled exactly.
  kxerr::Error Validate() const;
  // The number of the mode; -1 for any other text.
  int AuthType() const;
  friend bool operator==(const TLSClientAuthMode&, const TLSClientAuthMode&) = default;
};

// YAML keys: "clientAuthMode", "certificates", "allowedCACerts".
struct TLSServer {
  // YAML "clientAuthMode". Default "NoAuth" once the record is not empty.
  // Whether client certificates are asked for and checked.
  TLSClientAuthMode clientAuthMode;
  // YAML "certificates". Default absent. The server's key pairs. Absent and
  // present-but-empty differ for Patch.
  std::optional<std::vector<TLSCertificate>> certificates;
  // YAML "allowedCACerts". Default absent. PEM files of the CAs that client
  // certificates are checked against; each must be readable.
  std::optional<std::vector<std::string>> allowedCACerts;

  // No certificates, no allowed CA files and no client-authentication mode.
  bool IsEmpty() const;
  void LoadDefaults();
  kxerr::Error Validate() const;
  // other's lists when present, other's mode when not empty; else this one's.
  TLSServer Patch(const TLSServer& other) const;
};

// YAML keys: "useTls", "certificates".
struct TLSClient {
  // YAML "useTls". Default false. Whether the connection is made over TLS.
  bool useTls = false;
  // YAML "certificates". Default absent. Client key pairs shown to the server.
  std::optional<std::vector<TLSCertificate>> certificates;

  bool IsEmpty() const { return !useTls && (!certificates || certificates->empty()); }
  kxerr::Error Validate() const;
};

// Resolves addr as a TCP address ("host:port"): the resolution error, or
// success. Checks the "listen" and "publicAddr" options.
kxerr::Error ValidateAddr(std::string_view addr);

}  // namespace orvane::configuration
