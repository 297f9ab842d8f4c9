// The API server's shared error values, the rules by which a request
// handler's error becomes the gRPC status of its answer on the transaction
// stream or of a unary call, and the cap on the client text that an
// answer's message quotes.
//
// Thread safety: values are immutable; the functions are pure.
#pragma once

#include <grpcpp/support/status.h>

#include <optional>
#include <string>
#include <string_view>

#include "util/kxerr/kxerr.h"

namespace orvane::core::apiserver {

// "metadata: a key is not found"; matches the engine's not-exists error, so
// it is answered NotFound.
extern const kxerr::Error ErrMetadataKeyNotExist;
// "wrong local resource ID": a client chose a new resource's identifier
// that is not local or carries the wrong root bit.
extern const kxerr::Error ErrWrongLocalResourceID;

// The status of any call the database refused for its disk (an error
// matching db::ErrWriteRefused: full, read-only, or failing):
// RESOURCE_EXHAUSTED with the refusal's own text, "database "<path>": <why>",
// however the call wrapped it. Nothing for every other error.
std::optional<grpc::Status> diskRefusalStatus(const kxerr::Error& err);

// A refusal of the database's disk is diskRefusalStatus's; a status error
// keeps its code and message; an error wrapping one keeps
// that code with the wrapping error's full text; an error matching the
// engine's not-exists error is NotFound; anything else Internal. The
// message is the error's text. REQUIRES: err is not nil.
grpc::Status stdErrCode(const kxerr::Error& err);

// How much of one quoted text, and of a whole message, an answer carries.
inline constexpr size_t kQuotedTextLimit = 256;
inline constexpr size_t kAnswerTextLimit = 2048;

// The message as an answer carries it. Messages quote what clients sent
// (names, keys, fields) and a client may send megabytes: each quoted text
// keeps its first kQuotedTextLimit bytes and is marked "…(cut N bytes)"
// before its closing quote, and a message still above kAnswerTextLimit
// bytes is cut there with the same mark. Cuts fall between characters and
// escapes, never inside one. Shorter messages are returned unchanged.
std::string capAnswerText(std::string_view message);
// status with its message capped; every status that leaves the server for
// a client passes here.
grpc::Status answerStatus(const grpc::Status& status);
// The status of a failed unary call: a storage conflict that still reached
// the call is ABORTED, which clients retry; a refusal of the database's disk
// is diskRefusalStatus's; a status error keeps its code;
// anything else is Unknown with the error's full text. REQUIRES: err is not
// nil.
grpc::Status unaryStatus(const kxerr::Error& err);

}  // namespace orvane::core::apiserver
