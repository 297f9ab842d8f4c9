// The commit stage that carries errors through a resource: broken inputs
// become the resource's error (as a trace of the inputs' errors), and a
// resource that became broken hands its error to every output still without
// a value.
#include <vector>

#include "platform/core/transaction/error_resources.h"
#include "platform/core/transaction/tx.h"
#include "platform/core/transaction/well_known_errors.h"
#include "platform/interfaces/lifecycle/lifecycle.h"

namespace orvane::core::transaction {

// Errors of Input and Service fields are gathered into one trace, and the trace becomes the
// resource's own error. This changes the status of rc, so the step towards the outputs can follow
// in the same pass.
kxerr::Error Tx::propagateErrorToResource(ResourceStateChange& rc) {
  auto errors = collectFieldErrors(rc, {model::FieldTypeInput, model::FieldTypeService});
  if (!errors) return errors.error();
  auto trace = createErrorTrace(*this, rc.ResourceID(), *errors);
  if (!trace) return trace.error();
  return SetResourceError(rc.ResourceID(), *trace);
}

// All fields are loaded first, since rc may hold only those this transaction touched, and an
// untouched output needs the error too. Outputs with a value keep it.
kxerr::Error Tx::propagateErrorToAllOutputs(ResourceStateChange& rc) {
  if (!rc.ResourceFeatures().IO()) return {};
  auto loaded = loadAllFieldsForResource(rc.ResourceID());
  if (!loaded) return loaded.error();
  auto errID = GetResourceErrorID(rc.ResourceID());
  if (!errID) return errID.error();
  // Assigning an error may add changes; the list is taken first.
  std::vector<FieldStateChange*> fields = rc.FieldChanges();
  for (FieldStateChange* fc : fields) {
    if (fc->FieldType() != model::FieldTypeOutput || fc->New().HasResolvedValue()) continue;
    if (kxerr::Error err = assignOutputError(*fc, *errID)) return err;
  }
  return {};
}

// The same rule for one output already at hand, without loading the others. A field of another
// type or one with a value is left alone without an error.
kxerr::Error Tx::propagateErrorToSingleOutput(FieldStateChange& fc) {
  if (fc.FieldType() != model::FieldTypeOutput || fc.New().HasResolvedValue()) return {};
  auto errID = GetResourceErrorID(fc.FieldID().ResourceID());
  if (!errID) return errID.error();
  return assignOutputError(fc, *errID);
}

kxerr::Error Tx::assignOutputError(FieldStateChange& fc, model::ResourceID errID) {
  return updateFieldValue(fc.FieldID(), [&](model::FieldState& field,
                                            model::ResourceState&) -> kx::Result<bool> {
    // Checked again on the state handed to the callback, so a resolved value is never replaced by
    // an error.
    if (field.HasResolvedValue()) return kx::Err(interfaces::itx::ErrFieldHasValue);
    interfaces::lifecycle::SetFieldError(field, errID);
    logger_.Debug("field error assigned", kxlog::String("fieldID", fc.FieldID().String()),
                  kxlog::String("errorID", errID.String()));
    return true;
  });
}

kxerr::Error Tx::postHandleResourceError() {
  logger_.Debug("handling resource errors");
  // Creating a trace may add entries to the map, which would upset a loop over it. The pointers
  // stay good because the map owns each change through a smart pointer.
  std::vector<ResourceStateChange*> changes;
  changes.reserve(resource_state_changes_.size());
  for (auto& [id, rc] : resource_state_changes_) changes.push_back(rc.get());
  auto handle = [&](ResourceStateChange& rc) -> kxerr::Error {
    const model::ResourceType& type = rc.ResourceType();
    // Errors and traces are themselves resources; skipping them keeps them from being given a
    // trace of their own.
    if (type == ResourceErrorType || type == ErrorTraceType) return {};
    // A resource whose status already turned to error in this commit keeps that error, and no
    // trace is built from its inputs.
    if (rc.GotErrorInputs() && !rc.GotErrorStatus()) {
      if (kxerr::Error err = propagateErrorToResource(rc)) {
        return kxerr::Wrap(err, "failed to propagate error from resource's inputs to resource itself");
      }
    }
    // Tested after the inputs were handled, so an error set just above counts as well as one set
    // directly. Only the change into error passes, so a resource that was already broken does not
    // visit its outputs again.
    if (!model::IsError(rc.Old().Status()) && model::IsError(rc.New().Status())) {
      if (kxerr::Error err = propagateErrorToAllOutputs(rc)) {
        return kxerr::Wrap(err, "failed to propagate error from resource to its outputs");
      }
    }
    return {};
  };
  for (ResourceStateChange* rc : changes) {
    if (!rc->HasNew() || rc->New().IsDeleted() || !rc->GotErrorState()) continue;
    if (kxerr::Error err = handle(*rc)) return kxerr::Wrap(err, "failed to handle resource errors");
  }
  return {};
}

}  // namespace orvane::core::transaction
