// The client library's error values and the three classes its callers test
// with kxerr::Is / kxerr::As: retryable (ErrRetryable: the retry runners act
// only on these), permanent (ErrPermanent: retrying cannot help) and not fatal
// (a notFatalError in the chain: the transaction goes on after it). Also the
// retry settings record and the mixing of gRPC statuses into errors.
//
// Thread safety: error values are immutable; every function is pure.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include <grpcpp/support/status_code_enum.h>

#include "qxapi/qxapi/ids.h"
#include "util/kxerr/kxerr.h"

namespace orvane::qxapi {

// notFatalError reads "not fatal: " and its cause, and unwraps to the cause.
// An error with one of these in its chain does not end a transaction.
class notFatalError final : public kxerr::ErrorNode {
 public:
  explicit notFatalError(kxerr::Error err);
  std::string_view Text() const noexcept override { return text_; }
  std::span<const kxerr::Error> Unwrap() const noexcept override { return {&err_, 1}; }

 private:
  kxerr::Error err_;
  std::string text_;
};

namespace detail {
// The values below read as main and also match each of hidden. Made once, so
// that nothing ever mixes further errors into them.
kxerr::Error mixed(std::string_view main, const kxerr::Error& hidden);
kxerr::Error notFatal(std::string_view text);
}  // namespace detail

inline const kxerr::Error ErrRetryable = kxerr::New("retryable error");
inline const kxerr::Error ErrCommitConflict =
    detail::mixed("conflicted commit occurred", ErrRetryable);
inline const kxerr::Error ErrTooManyAttempts = kxerr::New("too many attempts");
inline const kxerr::Error ErrPermanent = kxerr::New("permanent error");
inline const kxerr::Error ErrWrongResourceType = detail::mixed("wrong resource type", ErrPermanent);
inline const kxerr::Error ErrWrongResourceData = detail::mixed("wrong resource data", ErrPermanent);
inline const kxerr::Error ErrAlreadyLocked =
    detail::mixed("resource already is locked", ErrPermanent);
inline const kxerr::Error ErrNotExist = detail::notFatal("not exist");
inline const kxerr::Error ErrResourceDoesNotExist =
    detail::mixed("resource does not exist", ErrNotExist);
inline const kxerr::Error ErrResourceNameDoesNotExist =
    detail::mixed("resource name does not exist", ErrNotExist);
inline const kxerr::Error ErrSubcriptionDoesNotExist =
    detail::mixed("subscription does not exist", ErrNotExist);
inline const kxerr::Error ErrMetadataDoesNotExist =
    detail::mixed("failed to get metadata", ErrNotExist);
inline const kxerr::Error ErrPersistentIDNotExists = kxerr::New("a persistent id does not exists");
inline const kxerr::Error ErrFieldsNotLoaded = kxerr::New("fields were not loaded");
inline const kxerr::Error ErrFieldNotExists = kxerr::New("resource does not have field");
inline const kxerr::Error ErrFieldIsEmpty = kxerr::New("field is empty");
inline const kxerr::Error errStreamClosed = kxerr::New("stream was closed");

// RetryOpts: Limit further attempts after the first, each after a pause of
// Delay spread uniformly over Delay * (1 -+ Jitter/2). No spread for Jitter
// 0, no pause for Delay 0.
struct RetryOpts {
  int Limit = 0;
  std::chrono::nanoseconds Delay{0};
  double Jitter = 0;
};

// err with its text unchanged that also matches ErrPermanent; err itself when
// it already does; nil for nil.
kxerr::Error NewPermanentError(const kxerr::Error& err);
// "\"name:version\" is not a <humanReadableTypeName> resource", matching
// ErrWrongResourceType and so ErrPermanent.
kxerr::Error NewResourceTypeError(const ResourceType& rType,
                                  std::string_view humanReadableTypeName);
bool IsRetryableError(const kxerr::Error& err);

// An error of one gRPC status code mixed with the error the caller attaches
// to that code, such as {NOT_FOUND: ErrResourceDoesNotExist}.
using StatusMixins = std::map<grpc::StatusCode, kxerr::Error>;

// err with its text unchanged that also matches mixins[code] when err
// carries a gRPC status whose code is in mixins; otherwise err itself.
kxerr::Error statusErr(const kxerr::Error& err, const StatusMixins& mixins);
// When *err carries the status CANCELLED (or DEADLINE_EXCEEDED) anywhere in
// its chain, replaces it by an error with the same text that also matches
// kxctx::Canceled (or kxctx::DeadlineExceeded). Otherwise leaves it alone.
void mixinContextError(kxerr::Error* err);

}  // namespace orvane::qxapi
