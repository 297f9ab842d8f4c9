// Errors are resources: an error value is a value resource of the
// resource-error type holding {"errorType","message"}; a resource in error
// points through its field "resourceError" at an error trace, and traces
// lead back through the fields the error came by to the error values. This
// header gives the error values as errors of their own, the engine's typed
// errors, and the traces that carry them.
//
// Thread safety: the error kinds are immutable values; the operations are
// the transaction's own (its thread only).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/transaction/tx.h"
#include "util/kxerr/kxerr.h"

namespace orvane::core::transaction {

// The type of error value resources and of error-trace resources.
inline const model::ResourceType ResourceErrorType{"json/resourceError", "1"};
inline const model::ResourceType ErrorTraceType{"json/errorTrace", "1"};

// The most an error text of a chain gives: past it, only the longest entry
// is kept, cut to this many bytes.
inline constexpr size_t MaxErrorMessageSize = 1048576;

inline constexpr std::string_view CIDConflictErrorType = "CIDConflictError";
inline constexpr std::string_view ReferenceErrorType = "ReferenceError";
inline constexpr std::string_view DeduplicationErrorType = "DeduplicationError";

// One error value, read back: its text is the type, ": " and the message,
// or the message alone for an untyped error.
class ResourceErrorValue final : public kxerr::ErrorNode {
 public:
  ResourceErrorValue(std::string type, std::string message);
  const std::string& Type() const { return type_; }
  const std::string& Message() const { return message_; }
  std::string_view Text() const noexcept override { return text_; }
  // {"errorType","message"}, both always written, in this order.
  std::string JSON() const;

 private:
  std::string type_;
  std::string message_;
  std::string text_;
};

// One step of the path by which an error reached a resource.
struct ErrorTraceStep {
  std::string OriginalFieldID;       // "n": the trace field gone through
  std::string OriginalResourceType;  // "rt"
  model::ResourceID PrevTraceID;     // not written
};

struct ResourceErrorWithStack {
  model::ResourceID ResourceID;
  std::string Type;
  std::string Message;  // the error value's own text
  std::vector<std::vector<ErrorTraceStep>> Stacks;

  // Each path's trace fields as "<name>: has input errors:" lines, paths
  // apart by "\n---\n", then the message.
  std::string Error() const;
};

// The error of a chain of traces.
class StackedError final : public kxerr::ErrorNode {
 public:
  StackedError(std::string type, std::vector<ResourceErrorWithStack> errs);
  const std::string& Type() const { return type_; }
  const std::vector<ResourceErrorWithStack>& Errs() const { return errs_; }
  std::string_view Text() const noexcept override { return text_; }
  // {"errorType","errs"}.
  std::string JSON() const;

 private:
  std::string type_;
  std::vector<ResourceErrorWithStack> errs_;
  std::string text_;
};

// The text of a chain's entries, with the size cap applied.
std::string StackedErrorText(const std::string& type, const std::vector<ResourceErrorWithStack>& errs);

// Creates (or finds the equal) error value.
kx::Result<model::ResourceID> CreateTypedError(Tx& tx, std::string_view errorType,
                                               const std::string& message);
kx::Result<model::ResourceID> createCIDConflictErrorResource(Tx& tx,
                                                             const model::ResourceType& rType,
                                                             const model::FieldID& field,
                                                             const model::CanonicalID& current,
                                                             const model::CanonicalID& next);
kx::Result<model::ResourceID> createReferenceErrorResource(Tx& tx, const model::FieldID& field,
                                                           model::ResourceID target,
                                                           std::string_view message);
kx::Result<model::ResourceID> createDeduplicationErrorResource(Tx& tx, model::ResourceID rid,
                                                               const model::ResourceType& rType,
                                                               std::string_view description);

// Put an error on a field's new copy; the first failure leaves the field
// unchanged. REQUIRES: a present new copy.
[[nodiscard]] kxerr::Error setFieldCIDConflictError(Tx& tx, FieldStateChange& fc,
                                                    const model::CanonicalID& next);
[[nodiscard]] kxerr::Error setFieldReferenceError(Tx& tx, FieldStateChange& fc,
                                                  model::ResourceID target,
                                                  std::string_view message);
[[nodiscard]] kxerr::Error setFieldNotInOriginalError(Tx& tx, FieldStateChange& fc,
                                                      model::ResourceID original);
[[nodiscard]] kxerr::Error setResourceDeduplicationError(Tx& tx, model::ResourceID rid,
                                                         std::string_view description);

// The resource's error field: reserved for clients, made by the engine.
inline constexpr std::string_view kResourceErrorField = "resourceError";

// A bare error trace for the resource (ephemeral, data holding the type).
kx::Result<model::ResourceID> createErrorTraceResource(Tx& tx, model::ResourceID rID);
// A trace for rID whose "resourceError" field carries errID (an error value
// or another trace); the trace is locked.
kx::Result<model::ResourceID> linkErrorToResource(Tx& tx, model::ResourceID rID,
                                                  model::ResourceID errID);
// A trace for rID with one Input field per errored field, carrying that
// field's error. An entry without error resource (0) is refused before
// anything is assigned.
kx::Result<model::ResourceID> createErrorTrace(
    Tx& tx, model::ResourceID rID, const std::map<model::FieldID, model::ResourceID>& tracesOrError);
// The name of a propagation trace's field: "[<letter>] <quoted field>", or
// the field's own name when that would be longer than 65535 bytes.
std::string TraceFieldName(model::FieldType type, const model::FieldID& field);
// The resource type text a trace's data names; empty data keeps preset.
kx::Result<std::string> unmarshalTraceData(const db::Bytes* data, std::string preset);

}  // namespace orvane::core::transaction
