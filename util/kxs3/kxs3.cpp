/*
 * Classifies storage errors and builds options that change how requests are signed and sent. The
 * error classes put their cause into their text and keep it for chain lookups; the predicates
 * search that chain for a sentinel, a status or a code, and TypedError turns their answers into
 * sentinels mixed into the error. The client options edit ClientOptions when applied, and some of
 * them queue further functions that edit the step lists of a Stack. Signing can be wrapped so that
 * chosen headers are hidden from the inner signer.
 */
#include "util/kxs3/kxs3.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace orvane::kxs3 {

ResponseError::ResponseError(int status_code, kxerr::Error cause)
    : status_(status_code),
      text_(fmt::format("https response error StatusCode: {}, {}", status_code, cause.Text())),
      cause_{std::move(cause)} {
  // An empty cause is dropped here, so code that walks the causes meets real errors only. The text
  // was formatted from cause before the move, which requires text_ to be declared ahead of cause_.
  std::erase_if(cause_, [](const kxerr::Error& e) { return !e; });
}

// The text is built from the members, since the parameters have been moved from by then; code_ and
// message_ must be declared before text_.
APIError::APIError(std::string code, std::string message)
    : code_(std::move(code)), message_(std::move(message)), text_(fmt::format("api error {}: {}", code_, message_)) {}

OperationError::OperationError(std::string service, std::string operation, kxerr::Error cause)
    : text_(fmt::format("operation error {}: {}, {}", service, operation, cause.Text())), cause_{std::move(cause)} {
  std::erase_if(cause_, [](const kxerr::Error& e) { return !e; });
}

kxerr::Error NewResponseError(int status_code, kxerr::Error cause) {
  return kxerr::Error(std::make_shared<ResponseError>(status_code, std::move(cause)));
}
kxerr::Error NewAPIError(std::string code, std::string message) {
  return kxerr::Error(std::make_shared<APIError>(std::move(code), std::move(message)));
}
kxerr::Error NewOperationError(std::string service, std::string operation, kxerr::Error cause) {
  return kxerr::Error(std::make_shared<OperationError>(std::move(service), std::move(operation), std::move(cause)));
}

// Zero stands for an error with no ResponseError in its chain, so it matches none of the statuses
// tested here.
int StatusCode(const kxerr::Error& err) {
  const auto* re = kxerr::As<ResponseError>(err);
  return re ? re->StatusCode() : 0;
}

bool IsNotFound(const kxerr::Error& err) { return kxerr::Is(err, ErrNotFound) || StatusCode(err) == 404; }

bool IsPermissionError(const kxerr::Error& err) {
  return kxerr::Is(err, ErrPermission) || StatusCode(err) == 403;
}

bool IsCredentialsError(const kxerr::Error& err) {
  if (kxerr::Is(err, ErrCredentials)) return true;
  if (const auto* api = kxerr::As<APIError>(err)) {
    if (api->ErrorCode() == "InvalidAccessKeyId" || api->ErrorCode() == "SignatureDoesNotMatch") return true;
  }
  // The phrase counts only together with an OperationError in the chain, so other errors that
  // happen to contain the same words are not taken for credential failures.
  return kxerr::As<OperationError>(err) != nullptr &&
         err.Text().find("get identity: get credentials:") != std::string_view::npos;
}

// The three classes are judged independently, so one error can gain several sentinels: status 403
// with code "InvalidAccessKeyId" passes both ErrCredentials and ErrPermission. Classes that do not
// match pass an empty error.
kxerr::Error TypedError(const kxerr::Error& err) {
  if (!err) return {};
  return kxerr::Mixin(err, IsCredentialsError(err) ? ErrCredentials : kxerr::Error(),
                      IsNotFound(err) ? ErrNotFound : kxerr::Error(),
                      IsPermissionError(err) ? ErrPermission : kxerr::Error());
}

namespace {

constexpr std::string_view kThrottlingCodes[] = {
    "Throttling",         "ThrottlingException",         "ThrottledException",
    "RequestThrottledException", "TooManyRequestsException", "ProvisionedThroughputExceededException",
    "TransactionInProgressException", "RequestLimitExceeded", "BandwidthLimitExceeded",
    "LimitExceededException", "RequestThrottled", "SlowDown", "PriorRequestNotComplete",
    "EC2ThrottledException"};
constexpr std::string_view kTransientCodes[] = {"RequestTimeout", "RequestTimeoutException",
                                                "InternalError"};
constexpr int kTransientStatuses[] = {500, 502, 503, 504};

// The comparison is exact, including case, and an error without an APIError is in no list.
template <size_t N>
bool CodeIn(const kxerr::Error& err, const std::string_view (&codes)[N]) {
  const auto* api = kxerr::As<APIError>(err);
  return api && std::find(std::begin(codes), std::end(codes), api->ErrorCode()) != std::end(codes);
}

}  // namespace

// Either a listed code or a listed status is enough: "SlowDown" with status 400 is retryable, and
// so is a 503 with no code, while a plain 404 is not.
bool IsRetryableAnswer(const kxerr::Error& err) {
  if (!err) return false;
  const int status = StatusCode(err);
  return CodeIn(err, kThrottlingCodes) || CodeIn(err, kTransientCodes) ||
         std::find(std::begin(kTransientStatuses), std::end(kTransientStatuses), status) !=
             std::end(kTransientStatuses);
}

// Upper-cases the first letter and every letter right after a hyphen and lower-cases the rest:
// "x-amz-DATE" becomes "X-Amz-Date".
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

namespace {

// Takes the listed headers out of the request, lets the inner signer sign what remains, then puts
// them back, so they are sent but not covered by the signature.
class NoSignHeaders : public Signer {
 public:
  NoSignHeaders(std::shared_ptr<Signer> signer, std::vector<std::string> headers)
      : signer_(std::move(signer)), ignore_headers_(std::move(headers)) {
    // Names are brought to the canonical form once, as SignHTTP looks them up and compares them
    // with "Content-Length" in that spelling.
    for (auto& h : ignore_headers_) h = CanonicalHeaderKey(h);
  }

  kxerr::Error SignHTTP(const kxctx::Context& ctx, const Credentials& creds, Request& req,
                        std::string_view payload_hash, std::string_view service, std::string_view region,
                        std::chrono::system_clock::time_point signing_time) override {
    std::vector<std::pair<std::string, std::vector<std::string>>> aside;
    int64_t content_length = req.content_length;
    for (const auto& name : ignore_headers_) {
      auto it = req.header.find(name);
      if (it == req.header.end() || it->second.empty()) continue;
      // The values are moved out before the entry is erased. A name listed twice is therefore
      // found once and not restored twice.
      aside.emplace_back(name, std::move(it->second));
      req.header.erase(it);
      // The length is also held in a field of its own, so removing the header alone would still
      // show it to the signer.
      if (name == "Content-Length") req.content_length = 0;
    }
    if (auto err = signer_->SignHTTP(ctx, creds, req, payload_hash, service, region, signing_time)) return err;
    for (auto& [name, values] : aside) {
      auto& dst = req.header[name];
      // Appending keeps any values the signer itself set under this name, ahead of the restored
      // ones.
      dst.insert(dst.end(), values.begin(), values.end());
    }
    if (content_length != 0) req.content_length = content_length;
    return {};
  }

 private:
  std::shared_ptr<Signer> signer_;
  std::vector<std::string> ignore_headers_;
};

// Removes every occurrence; a step that is absent is no error.
void RemoveStep(std::vector<std::string>& phase, std::string_view name) {
  std::erase(phase, std::string(name));
}

}  // namespace

std::shared_ptr<Signer> DontSignHeaders(std::shared_ptr<Signer> signer, std::vector<std::string> headers) {
  return std::make_shared<NoSignHeaders>(std::move(signer), std::move(headers));
}

APIOption DisableChecksumCalculation() {
  return [](Stack& s) {
    RemoveStep(s.initialize, kStepChecksumSetup);
    RemoveStep(s.build, kStepChecksumMetrics);
    RemoveStep(s.finalize, kStepChecksumCompute);
    RemoveStep(s.finalize, kStepChecksumTrailer);
    // The content MD5 step goes to the front of the build phase, ahead of the steps already there.
    s.build.insert(s.build.begin(), std::string(kStepContentMD5));
  };
}

ClientOption WithUnsignedPayload() {
  return [](ClientOptions& o) {
    o.api_options.push_back([](Stack& s) { RemoveStep(s.finalize, kStepComputePayloadHash); });
    o.api_options.push_back([](Stack& s) {
      // The check keeps a single unsigned-payload step when the option is applied more than once.
      if (std::find(s.finalize.begin(), s.finalize.end(), kStepUnsignedPayload) == s.finalize.end()) {
        s.finalize.insert(s.finalize.begin(), std::string(kStepUnsignedPayload));
      }
    });
    o.api_options.push_back(DisableChecksumCalculation());
  };
}

ClientOption WithPathStyle(bool value) {
  return [value](ClientOptions& o) { o.use_path_style = value; };
}

ClientOption WithDontSignHeaders(std::vector<std::string> headers) {
  return [headers = std::move(headers)](ClientOptions& o) {
    // This runs when the option is applied, not when it is created, so a signer must be set by an
    // earlier step.
    if (!o.signer) kxerr::Raise(kxerr::New("kxs3.WithSkipSignHeaders: empty HTTPSignerV4"));
    // Wraps whatever signer is current, so applying the option again nests the wrappers and both
    // header lists are left unsigned. The list is copied, which keeps the option reusable.
    o.signer = DontSignHeaders(o.signer, headers);
  };
}

}  // namespace orvane::kxs3
