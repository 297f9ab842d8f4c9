/*
 * Converts between errors and gRPC statuses and splits full method names. Success is the empty
 * error on one side and OK on the other; failures travel as a StatusError, which StatusOf finds
 * again, and errors without one count as UNKNOWN.
 */
#include "util/kxgrpc/status.h"

#include <array>

#include "util/kxctx/kxctx.h"

namespace orvane::kxgrpc {

std::string CodeName(grpc::StatusCode code) {
  // Indexed by the numeric code, so the order is fixed: 5 gives "NotFound". A number past the
  // table, such as 17, gives "Code(17)".
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",           "Unknown", "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange", "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated"};
  auto n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(kNames.size())) return std::string(kNames[n]);
  return fmt::format("Code({})", n);
}

StatusError::StatusError(grpc::StatusCode code, std::string message)
    : code_(code),
      message_(std::move(message)),
      text_(fmt::format("rpc error: code = {} desc = {}", CodeName(code), message_)) {}

kxerr::Error Status(grpc::StatusCode code, std::string message) {
  if (code == grpc::StatusCode::OK) return {};
  return kxerr::Error(std::make_shared<StatusError>(code, std::move(message)));
}

// Carries code and message only; the status's binary details are dropped.
kxerr::Error FromStatus(const grpc::Status& st) { return Status(st.error_code(), st.error_message()); }

const StatusError* StatusOf(const kxerr::Error& err) { return kxerr::As<StatusError>(err); }

grpc::Status ToStatus(const kxerr::Error& err) {
  if (!err) return grpc::Status::OK;
  // Sends the bare message without the "rpc error" prefix, so repeated conversions do not pile up
  // prefixes.
  if (const auto* s = StatusOf(err)) return grpc::Status(s->Code(), s->Message());
  return grpc::Status(grpc::StatusCode::UNKNOWN, std::string(err.Text()));
}

grpc::StatusCode Code(const kxerr::Error& err) {
  if (!err) return grpc::StatusCode::OK;
  if (const auto* s = StatusOf(err)) return s->Code();
  return grpc::StatusCode::UNKNOWN;
}

bool IsCanceled(const kxerr::Error& err) {
  return kxerr::Is(err, kxctx::Canceled) || Code(err) == grpc::StatusCode::CANCELLED;
}

// Always yields a failure, INTERNAL unless a context error matches. A code that err already
// carries is not looked up.
kxerr::Error StdErrCode(const kxerr::Error& err, std::string_view msg) {
  std::string text = msg.empty() ? std::string(err.Text()) : fmt::format("{}: {}", msg, err.Text());
  grpc::StatusCode code = grpc::StatusCode::INTERNAL;
  if (kxerr::Is(err, kxctx::DeadlineExceeded)) {
    code = grpc::StatusCode::DEADLINE_EXCEEDED;
  } else if (kxerr::Is(err, kxctx::Canceled)) {
    code = grpc::StatusCode::CANCELLED;
  }
  return Status(code, std::move(text));
}

// "/a.Svc/Do" gives "a.Svc" and "Do"; "/Do" gives nullopt. Later slashes stay in the method. The
// views point into the argument's text, which must outlive them.
std::optional<std::pair<std::string_view, std::string_view>> SplitFullMethod(std::string_view fullMethod) {
  while (!fullMethod.empty() && fullMethod.front() == '/') fullMethod.remove_prefix(1);
  size_t slash = fullMethod.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::pair{fullMethod.substr(0, slash), fullMethod.substr(slash + 1)};
}

std::string FullServiceName(std::string_view fullMethod) {
  auto parts = SplitFullMethod(fullMethod);
  return parts ? std::string(parts->first) : std::string();
}

std::string MethodName(std::string_view fullMethod) {
  auto parts = SplitFullMethod(fullMethod);
  return parts ? std::string(parts->second) : std::string();
}

}  // namespace orvane::kxgrpc
