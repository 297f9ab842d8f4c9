// AWS Signature Version 4 for the S3 client: header signing of requests
// (SigV4Signer, a kxs3::Signer, so that kxs3's signer wrappers apply to it)
// and query presigning of URLs that other programs fetch.
//
// Thread safety: stateless; one signer may sign requests of several threads,
// each call on its own request.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/kxs3/kxs3.h"

namespace orvane::datactl::shared::s3c {

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// Signs with the headers of the request (and its host, which must be among
// them as "Host"): sets "X-Amz-Date", "X-Amz-Content-Sha256",
// "X-Amz-Security-Token" when the credentials carry one, and "Authorization".
class SigV4Signer final : public kxs3::Signer {
 public:
  kxerr::Error SignHTTP(const kxctx::Context& ctx, const kxs3::Credentials& creds,
                        kxs3::Request& req, std::string_view payload_hash, std::string_view service,
                        std::string_view region,
                        std::chrono::system_clock::time_point signing_time) override;
};

// Appends the presigning query (algorithm, credential, date, expiry, signed
// headers, token, signature) to req.query; the payload is unsigned unless a
// payload hash is given.
// REQUIRES: req.header holds "Host".
void Presign(const kxs3::Credentials& creds, kxs3::Request& req, std::string_view service,
             std::string_view region, std::chrono::system_clock::time_point signing_time,
             std::chrono::seconds expires, std::string_view payload_hash = kUnsignedPayload);

// RFC 3986 escaping as the signature wants it: unreserved characters stay,
// everything else is %XX; '/' stays when keep_slash.
std::string URIEscape(std::string_view s, bool keep_slash);
// The query in the order given, escaped as URIEscape does.
std::string EncodeQuery(const kxs3::Request& req);
std::string SHA256Hex(std::string_view data);
// Lower-case hexadecimal of raw bytes.
std::string HexOf(std::string_view raw);

}  // namespace orvane::datactl::shared::s3c
