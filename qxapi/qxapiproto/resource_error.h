// The JSON data of error resources ("json/resourceError"): ResourceError, the
// plain form {"message"} that the client writes, with a byte cap on the
// encoded message, and StackedError, the form in which the server describes
// an error with the chain of input fields it travelled through. Plain values;
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/kxerr/kxerr.h"

namespace orvane::qxapiproto {

struct ResourceError {
  std::string message;
  // Cap in bytes of the encoded message; 0 or less: no cap. Never written.
  int64_t max_length = 0;

  const std::string& Error() const noexcept { return message; }
  // {"message":"..."} without blanks. Over the cap the message is cut and
  // ends in "..."; escapes count toward the length, and the kept message is
  // never longer than the cap.
  kx::Result<std::string> Marshal() const;
  // Reads "message" of a JSON object; other keys are ignored and the cap is
  // left as it is.
  [[nodiscard]] kxerr::Error Unmarshal(std::string_view data);
};

struct ErrorTrace {
  std::string original_field_id;       // "n": the input field it came through
  std::string original_resource_type;  // "rt": the type of the resource it came from
};

struct ErrorWithStack {
  uint64_t resource_id = 0;                     // "id"
  std::string message;                          // "message"
  std::vector<std::vector<ErrorTrace>> stacks;  // "stacks"

  // One line "<field>: has input errors:" per named trace, each stack from
  // its last trace to its first, then the message.
  std::string Error() const;
};

struct StackedError {
  std::vector<ErrorWithStack> errs;  // "errs"

  // The errors' texts joined by line feeds; no cap.
  std::string Error() const;
  [[nodiscard]] kxerr::Error Unmarshal(std::string_view data);
};

}  // namespace orvane::qxapiproto
