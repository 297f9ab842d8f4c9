// The API server's shared error values and the rule by which a request
// handler's error becomes the gRPC status of its answer on the transaction
// stream or of a unary call.
//
// Thread safety: values are immutable; the functions are pure.
#pragma once

#include <grpcpp/support/status.h>

#include "util/kxerr/kxerr.h"

namespace orvane::core::apiserver {

// "metadata: a key is not found"; matches the engine's not-exists error, so
// it is answered NotFound.
extern const kxerr::Error ErrMetadataKeyNotExist;
// "wrong local resource ID": a client chose a new resource's identifier
// that is not local or carries the wrong root bit.
extern const kxerr::Error ErrWrongLocalResourceID;

// A status error keeps its code and message; an error wrapping one keeps
// that code with the wrapping error's full text; an error matching the
// engine's not-exists error is NotFound; anything else Internal. The
// message is the error's text. REQUIRES: err is not nil.
grpc::Status stdErrCode(const kxerr::Error& err);

// The status of a failed unary call: a storage conflict that still reached
// the call is ABORTED, which clients retry; a status error keeps its code;
// anything else is Unknown with the error's full text. REQUIRES: err is not
// nil.
grpc::Status unaryStatus(const kxerr::Error& err);

}  // namespace orvane::core::apiserver
