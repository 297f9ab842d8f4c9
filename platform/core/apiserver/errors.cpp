/*
 * Maps internal errors to the gRPC statuses that clients see and keeps the texts of those statuses
 * short. Both stdErrCode and unaryStatus look for a refused disk write before a carried status,
 * but only unaryStatus looks for a conflict, and it does so first. Shortening is a separate step,
 * done by answerStatus on a finished status.
 */
#include "platform/core/apiserver/errors.h"

#include <fmt/format.h>

#include <cctype>
#include <string>

#include "platform/db/storage.h"
#include "platform/interfaces/itx/itx.h"
#include "util/kxgrpc/status.h"

namespace orvane::core::apiserver {

// Wraps ErrNotExists, so stdErrCode answers it with NotFound.
const kxerr::Error ErrMetadataKeyNotExist = kxerr::Wrap(interfaces::itx::ErrNotExists, "metadata");
const kxerr::Error ErrWrongLocalResourceID = kxerr::New("wrong local resource ID");

namespace {

// The node that carries the refusal's text: the one that hides
// ErrWriteRefused among its own errors.
const kxerr::Error* refusalNode(const kxerr::Error& err) {
  // Direct children are tested before any descent, so the node returned is the immediate parent of
  // ErrWriteRefused. The search then goes depth first and stops at the first hit.
  for (const kxerr::Error& w : err.Unwrap()) {
    if (w == db::ErrWriteRefused) return &err;
  }
  for (const kxerr::Error& w : err.Unwrap()) {
    if (!w) continue;
    if (const kxerr::Error* found = refusalNode(w)) return found;
  }
  return nullptr;
}

}  // namespace

std::optional<grpc::Status> diskRefusalStatus(const kxerr::Error& err) {
  if (!kxerr::Is(err, db::ErrWriteRefused)) return std::nullopt;
  // Context added by outer wrappers is left out of the answer. If err is ErrWriteRefused itself,
  // it has no parent node and its own text is used.
  const kxerr::Error* node = refusalNode(err);
  // The client may try again once the disk takes writes; nothing was written.
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, std::string(node ? node->Text() : err.Text()));
}

grpc::Status stdErrCode(const kxerr::Error& err) {
  if (auto refused = diskRefusalStatus(err)) return *refused;
  if (const auto* s = kxgrpc::StatusOf(err)) {
    // A status that is the error itself gives its bare message. One found deeper keeps its code,
    // but the text is that of the whole error, so the context around it is not lost.
    if (s == err.Node()) return grpc::Status(s->Code(), s->Message());
    return grpc::Status(s->Code(), std::string(err.Text()));
  }
  if (kxerr::Is(err, interfaces::itx::ErrNotExists)) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, std::string(err.Text()));
  }
  return grpc::Status(grpc::StatusCode::INTERNAL, std::string(err.Text()));
}

namespace {

std::string cutMark(size_t bytes) { return fmt::format("\u2026(cut {} bytes)", bytes); }

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of what starts at text[i] inside a quoted text: an escape with
// its operand, or one UTF-8 character.
size_t tokenLength(std::string_view text, size_t i) {
  size_t n = 1;
  if (text[i] == '\\') {
    if (i + 1 == text.size()) return 1;
    const char kind = text[i + 1];
    size_t operand = 0;
    if (kind == 'x') operand = 2;
    if (kind == 'u') operand = 4;
    if (kind == 'U') operand = 8;
    if (kind >= '0' && kind <= '7') operand = 2;
    n = 2;
    // Stops early at a character that is not a digit or at the end, so a truncated escape never
    // reaches past the text.
    while (operand > 0 && i + n < text.size() &&
           std::isxdigit(static_cast<unsigned char>(text[i + n]))) {
      ++n;
      --operand;
    }
    return n;
  }
  while (i + n < text.size() && isContinuation(text[i + n])) ++n;
  return n;
}

}  // namespace

std::string capAnswerText(std::string_view message) {
  if (message.size() <= kQuotedTextLimit) return std::string(message);
  std::string out;
  size_t i = 0;
  while (i < message.size()) {
    if (message[i] != '"') {
      out.push_back(message[i++]);
      continue;
    }
    out.push_back(message[i++]);
    size_t kept = 0;
    size_t cut = 0;
    while (i < message.size() && message[i] != '"') {
      const size_t n = tokenLength(message, i);
      // After the first token that does not fit, all later ones are cut too, even short ones, so
      // what is kept is an unbroken beginning. With 3 bytes of room left, a 4-byte \x41 is dropped
      // whole.
      if (cut == 0 && kept + n <= kQuotedTextLimit) {
        out.append(message.substr(i, n));
        kept += n;
      } else {
        cut += n;
      }
      i += n;
    }
    // The mark goes inside the quotes, before the closing one, which may be absent if the message
    // ends early.
    if (cut > 0) out.append(cutMark(cut));
    if (i < message.size()) out.push_back(message[i++]);
  }
  if (out.size() > kAnswerTextLimit) {
    // Moves back to the start of a character, so that the cut does not split a UTF-8 sequence.
    size_t at = kAnswerTextLimit;
    while (at > 0 && isContinuation(out[at])) --at;
    const size_t cut = out.size() - at;
    out.resize(at);
    out.append(cutMark(cut));
  }
  return out;
}

// Code and details stay as they are; only a long message is rewritten.
grpc::Status answerStatus(const grpc::Status& status) {
  if (status.ok() || status.error_message().size() <= kQuotedTextLimit) return status;
  return grpc::Status(status.error_code(), capAnswerText(status.error_message()),
                      status.error_details());
}

grpc::Status unaryStatus(const kxerr::Error& err) {
  // Checked before a carried status: the conflict is the cause that a
  // client can act on.
  if (kxerr::Is(err, interfaces::itx::ErrConflict)) {
    return grpc::Status(grpc::StatusCode::ABORTED, std::string(err.Text()));
  }
  if (auto refused = diskRefusalStatus(err)) return *refused;
  return kxgrpc::ToStatus(err);
}

}  // namespace orvane::core::apiserver
