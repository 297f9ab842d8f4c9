// The answers that every family of request handlers forms the same way: a
// failed check, an error through the standard mapping, an empty body; and
// the resource a request's identifier names.
//
// Thread safety: pure functions.
#pragma once

#include <string>

#include "platform/core/apiserver/handlers.h"

namespace orvane::core::apiserver {

// The resource a request's identifier names.
inline model::ResourceID rid(uint64_t v) { return model::ResourceID(v); }

// InvalidArgument with the check's text.
template <class T>
Answer<T> invalid(const kxerr::Error& err) {
  return {std::nullopt, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(err.Text()))};
}

// The error's status by stdErrCode.
template <class T>
Answer<T> failed(const kxerr::Error& err) {
  return {std::nullopt, stdErrCode(err)};
}

// The empty answer, or the error's.
template <class T>
Answer<T> emptyOr(const kxerr::Error& err) {
  if (err) return failed<T>(err);
  return {T(), grpc::Status::OK};
}

// A multi-message answer that failed before its first item.
template <class T>
MultiAnswer<T> failedList(const kxerr::Error& err) {
  return {nullptr, stdErrCode(err)};
}
template <class T>
MultiAnswer<T> invalidList(const kxerr::Error& err) {
  return {nullptr, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(err.Text()))};
}

}  // namespace orvane::core::apiserver
