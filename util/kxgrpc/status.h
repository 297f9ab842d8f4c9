// gRPC statuses as system errors, and the mapping of errors to status codes
// used by the API client library and by the storage and transaction code.
// Also the split of full method names ("/<service>/<method>").
//
// Thread safety: every function is pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <grpcpp/support/status.h>

#include "util/kxerr/kxerr.h"

namespace orvane::kxgrpc {

// An error that carries a gRPC status; its text is
// "rpc error: code = <Name> desc = <message>".
class StatusError final : public kxerr::ErrorNode {
 public:
  StatusError(grpc::StatusCode code, std::string message);
  grpc::StatusCode Code() const noexcept { return code_; }
  const std::string& Message() const noexcept { return message_; }
  std::string_view Text() const noexcept override { return text_; }

 private:
  grpc::StatusCode code_;
  std::string message_;
  std::string text_;
};

// The standard name of a code ("NotFound"); "Code(n)" for others.
std::string CodeName(grpc::StatusCode code);

// A status error; OK gives nil.
kxerr::Error Status(grpc::StatusCode code, std::string message);
template <class... Args>
kxerr::Error Statusf(grpc::StatusCode code, fmt::format_string<Args...> format, Args&&... args) {
  return Status(code, fmt::format(format, std::forward<Args>(args)...));
}
kxerr::Error FromStatus(const grpc::Status& st);
// The status to answer with: the carried status, else Unknown with the text.
grpc::Status ToStatus(const kxerr::Error& err);
// The status carried by err or an error it wraps; nullptr when none.
const StatusError* StatusOf(const kxerr::Error& err);

// OK for nil; the carried status's code; otherwise Unknown.
grpc::StatusCode Code(const kxerr::Error& err);
// The chain holds the context cancellation, or Code gives Canceled.
bool IsCanceled(const kxerr::Error& err);
// A status error with msg, ": " and err's text (err's text alone for an empty
// msg): DeadlineExceeded or Canceled for the context errors, else Internal.
// REQUIRES: err is not nil.
kxerr::Error StdErrCode(const kxerr::Error& err, std::string_view msg);
template <class... Args>
kxerr::Error StdErrCodef(const kxerr::Error& err, fmt::format_string<Args...> format, Args&&... args) {
  if (!err) return {};
  return StdErrCode(err, fmt::format(format, std::forward<Args>(args)...));
}

// Removes every leading "/" and splits at the first remaining "/" (the method
// keeps further slashes). nullopt for a name without a second part: such a
// name can come from any client through the forwarding handler.
std::optional<std::pair<std::string_view, std::string_view>> SplitFullMethod(std::string_view fullMethod);
// The parts of SplitFullMethod; empty for a malformed name.
std::string FullServiceName(std::string_view fullMethod);
std::string MethodName(std::string_view fullMethod);

}  // namespace orvane::kxgrpc
