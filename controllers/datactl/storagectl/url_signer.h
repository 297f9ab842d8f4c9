// The signer of the addresses that a file-system storage serves itself:
// query presigning of AWS Signature Version 4 with the service "fs", the
// region "qx" and a secret that the file-system driver makes anew at every
// start, so that addresses signed before a restart no longer verify.
//
// Thread safety: a signer holds constant data once made and is shared by
// every request thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "controllers/datactl/shared/s3c/credentials.h"
#include "controllers/datactl/storagectl/driver.h"

namespace orvane::kxhttp {
struct Request;
}  // namespace orvane::kxhttp

namespace orvane::datactl::storagectl {

inline constexpr std::string_view kSignerService = "fs";
inline constexpr std::string_view kSignerRegion = "qx";

struct signerConfiguration {
  std::chrono::nanoseconds presignedURLExpireIn{0};
};

// One secret, an empty access key identifier, never expiring.
struct staticCredsProvider {
  static constexpr std::string_view kProviderName = "qx-static";
  std::string secret;

  kx::Result<kxs3::Credentials> Retrieve() const { return kxs3::Credentials{"", secret, ""}; }
  bool IsExpired() const { return false; }
};

class awsV4Signer {
 public:
  awsV4Signer(datactl::shared::s3c::CredentialsProvider creds, signerConfiguration cfg)
      : creds_(std::move(creds)), cfg_(cfg) {}

  // A presigned GET of url, valid for presignedURLExpireIn from signedTime,
  // covering the host and signedHeaders (sent under their canonical names)
  // and the hash of an empty payload. Gives the address and the headers the
  // client must send (signedHeaders; empty when none). Errors: "failed to
  // create request for presigning: ...", "failed to presign URL: ...".
  kx::Result<SignedURL> Sign(std::string_view url, const HTTPHeader& signedHeaders,
                             std::chrono::system_clock::time_point signedTime) const;

  // Whether req's address carries a valid signature: the address is signed
  // again, as Sign does, for the host req was sent to, its path, and the
  // signing time and expiry that the address states, and the two signatures
  // are compared in constant time. False without error for a mismatch; an
  // error for an address that cannot be checked or has expired ("presign URL
  // was expired").
  kx::Result<bool> IsValid(const kxhttp::Request& req,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

  const signerConfiguration& Config() const { return cfg_; }

 private:
  kx::Result<SignedURL> sign(std::string_view url, const HTTPHeader& signedHeaders,
                             std::chrono::system_clock::time_point signedTime, std::chrono::seconds expires) const;

  datactl::shared::s3c::CredentialsProvider creds_;
  signerConfiguration cfg_;
};

awsV4Signer newURLSigner(datactl::shared::s3c::CredentialsProvider credsProvider,
                         signerConfiguration cfg);

// The signature that a signed address carries ("X-Amz-Signature",
// hex-decoded). Errors: "extract signature from url: ...".
kx::Result<std::string> extractSignatureFromURL(std::string_view method, std::string_view url);

// "content-type" -> "Content-Type".
std::string canonicalHeaderKey(std::string_view name);

}  // namespace orvane::datactl::storagectl
