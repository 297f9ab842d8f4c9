// TLS helpers of the server program: the self-signed certificate it writes
// when asked to run with TLS but given none, and pools of PEM certificates
// (allowed client CAs, trusted LDAP roots).
//
// Thread safety: the functions may be called from any thread; a CertPool is
// filled by one thread and read by many afterwards.
#pragma once

#include <chrono>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "util/kxerr/kxerr.h"

namespace orvane::kxtls {

// A set of X.509 certificates, kept as PEM blocks.
class CertPool {
 public:
  // Adds every PEM "CERTIFICATE" block of pem; returns how many were added.
  size_t AppendCertsFromPEM(std::string_view pem);
  size_t Size() const { return certs_.size(); }
  // All certificates as one PEM text (what TLS settings take as roots).
  std::string PEM() const;
  // The DER encoding of each certificate, in the order added.
  const std::vector<std::string>& DER() const { return certs_; }

 private:
  std::vector<std::string> certs_;
};

struct GenerateSelfSignedOpts {
  std::string OrgName;               // "Default Organization" when empty
  std::vector<std::string> Domains;  // DNS names
  std::vector<std::string> IPs;      // entries that are no IP address are skipped
  std::string CertPath;
  std::ostream* CertDest = nullptr;  // used instead of CertPath when set
  std::string KeyPath;
  std::ostream* KeyDest = nullptr;   // used instead of KeyPath when set
  std::chrono::nanoseconds Validity{0};  // 0 means 365 days
};

// Writes an RSA 2048 self-signed server certificate ("CERTIFICATE" PEM block)
// and its private key ("RSA PRIVATE KEY", PKCS #1; a file of mode 0600).
// A failure after the certificate was written leaves it written.
kxerr::Error GenerateSelfSigned(const GenerateSelfSignedOpts& opts);

// Reads each file whole, in order, adding every PEM certificate it holds.
// The first unreadable file stops it: "item %d: failed to read certificate".
kxerr::Error ReadToPool(CertPool& pool, std::span<const std::string> files);
kx::Result<CertPool> NewPEMFilesPool(std::span<const std::string> files);

}  // namespace orvane::kxtls
