// What the S3 access layer adds to the S3 client: the classification of S3
// failures into three well-known errors that callers test for, and client
// settings for S3-compatible services that reject parts of the newest request
// format (checksum headers, signed headers, signed payload hashes).
//
// Thread safety: every function is stateless; a DontSignHeaders signer may
// sign requests of several threads at once, each call on its own request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"

namespace orvane::kxs3 {

inline const kxerr::Error ErrCredentials = kxerr::New("S3 credentials error");
inline const kxerr::Error ErrNotFound = kxerr::New("S3 not found error");
inline const kxerr::Error ErrPermission = kxerr::New("S3 permission error");

// The HTTP response of a failed S3 request: "https response error
// StatusCode: <code>, <cause>".
class ResponseError final : public kxerr::ErrorNode {
 public:
  ResponseError(int status_code, kxerr::Error cause);
  int StatusCode() const noexcept { return status_; }
  std::string_view Text() const noexcept override { return text_; }
  std::span<const kxerr::Error> Unwrap() const noexcept override { return cause_; }

 private:
  int status_;
  std::string text_;
  std::vector<kxerr::Error> cause_;
};

// The error document of an S3 answer: "api error <Code>: <Message>".
class APIError final : public kxerr::ErrorNode {
 public:
  APIError(std::string code, std::string message);
  const std::string& ErrorCode() const noexcept { return code_; }
  const std::string& ErrorMessage() const noexcept { return message_; }
  std::string_view Text() const noexcept override { return text_; }

 private:
  std::string code_, message_, text_;
};

// A failed client operation: "operation error <service>: <op>, <cause>".
class OperationError final : public kxerr::ErrorNode {
 public:
  OperationError(std::string service, std::string operation, kxerr::Error cause);
  std::string_view Text() const noexcept override { return text_; }
  std::span<const kxerr::Error> Unwrap() const noexcept override { return cause_; }

 private:
  std::string text_;
  std::vector<kxerr::Error> cause_;
};

kxerr::Error NewResponseError(int status_code, kxerr::Error cause);
kxerr::Error NewAPIError(std::string code, std::string message);
kxerr::Error NewOperationError(std::string service, std::string operation, kxerr::Error cause);

// The HTTP status of the response error in err's chain; 0 when none.
int StatusCode(const kxerr::Error& err);
bool IsNotFound(const kxerr::Error& err);
bool IsPermissionError(const kxerr::Error& err);
bool IsCredentialsError(const kxerr::Error& err);
// err (its text unchanged) that also matches each of the three errors whose
// predicate holds; nil for nil.
kxerr::Error TypedError(const kxerr::Error& err);

// The answers that the S3 SDKs' standard retry mode tries again: a
// throttling error code ("SlowDown", "Throttling", "RequestLimitExceeded",
// ...), a transient one ("RequestTimeout", "InternalError", ...) or the HTTP
// status 500, 502, 503 or 504. A refusal (403, 404, 507, a quota) is final.
// Failures of the connection itself are the transport's to tell.
bool IsRetryableAnswer(const kxerr::Error& err);

// Header names in canonical form: each dash-separated word capitalised.
std::string CanonicalHeaderKey(std::string_view name);

// A request as the signer sees it: headers under canonical names, and what
// the signature covers besides them.
struct Request {
  std::map<std::string, std::vector<std::string>> header;
  int64_t content_length = 0;
  std::string method;  // "GET", "PUT", ...
  // The path as sent on the wire, percent-escaped; empty is "/".
  std::string path;
  // Unescaped names and values in the order they are sent; a presigning
  // signer appends its own.
  std::vector<std::pair<std::string, std::string>> query;
};

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
};

class Signer {
 public:
  virtual ~Signer() = default;
  virtual kxerr::Error SignHTTP(const kxctx::Context& ctx, const Credentials& creds, Request& req,
                                std::string_view payload_hash, std::string_view service,
                                std::string_view region,
                                std::chrono::system_clock::time_point signing_time) = 0;
};

// A signer that signs without the given headers: they are taken off the
// request for the signing and put back afterwards, and "Content-Length" is
// hidden by a zero content length.
std::shared_ptr<Signer> DontSignHeaders(std::shared_ptr<Signer> signer,
                                        std::vector<std::string> headers);

// The named steps of the client's request pipeline, by phase.
struct Stack {
  std::vector<std::string> initialize, build, finalize;
};
// Step names the compatibility settings edit.
inline constexpr std::string_view kStepChecksumSetup = "AWSChecksum:SetupInputContext";
inline constexpr std::string_view kStepChecksumMetrics = "AWSChecksum:RequestMetricsTracking";
inline constexpr std::string_view kStepChecksumCompute = "AWSChecksum:ComputeInputPayloadChecksum";
inline constexpr std::string_view kStepChecksumTrailer = "addInputChecksumTrailer";
inline constexpr std::string_view kStepContentMD5 = "ContentChecksum";
inline constexpr std::string_view kStepComputePayloadHash = "ComputePayloadSHA256";
inline constexpr std::string_view kStepUnsignedPayload = "UnsignedPayload";

using APIOption = std::function<void(Stack&)>;

// The settings of the S3 client that the options below edit.
struct ClientOptions {
  std::shared_ptr<Signer> signer;
  bool use_path_style = false;
  std::vector<APIOption> api_options;
};
using ClientOption = std::function<void(ClientOptions&)>;

// Requests carry a content MD5 header instead of the newer checksum headers.
APIOption DisableChecksumCalculation();
// The signature covers the unsigned-payload marker instead of the body hash.
ClientOption WithUnsignedPayload();
ClientOption WithPathStyle(bool value);
// REQUIRES: the options hold a signer (a fault otherwise).
ClientOption WithDontSignHeaders(std::vector<std::string> headers);

}  // namespace orvane::kxs3
