// A duplicate takes over its original's results instead of computing them:
// every output of the original (created on the duplicate when missing), each
// output's identity, value and error where the duplicate's has none, the
// original's resource error, its Error status and its locks. Values arrive
// as references and are resolved, with all their checks, by the same
// commit's reference resolution. A copy that fails becomes a deduplication
// error on the duplicate, so that its controller hears why.
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/transaction/error_resources.h"
#include "platform/core/transaction/tx.h"
#include "platform/interfaces/lifecycle/lifecycle.h"

namespace orvane::core::transaction {

kxerr::Error Tx::copyField(FieldStateChange& from, model::ResourceID to) {
  const model::FieldID target = to.Field(from.FieldName());
  auto run = [&]() -> kxerr::Error {
    // An internal call: a duplicate may take outputs that a client could not
    // create on it. A live field stays as it is.
    if (kxerr::Error err = createFieldWithCaller(target, from.FieldType(), false)) return err;
    auto fc = getFieldStateChange(target);
    if (!fc) return fc.error();
    interfaces::lifecycle::UpdateFieldFromOriginal((*fc)->MutableNew(), from.New());
    return {};
  };
  return kxerr::Wrapf(run(), "failed to copy field {:?} to resource {:?}", from.FieldID().String(),
                      to.String());
}

Tx::CopiedOutputs Tx::copyAllOutputs(ResourceStateChange& from, model::ResourceID to) {
  CopiedOutputs out;
  const std::vector<FieldStateChange*> fields = from.FieldChanges();
  for (FieldStateChange* fc : fields) {
    if (fc->FieldType() != model::FieldTypeOutput) continue;
    out.names.push_back(fc->FieldName());
    // Every output is tried: the description lists each failure.
    if (kxerr::Error err = copyField(*fc, to)) out.errors.push_back(err);
  }
  return out;
}

kxerr::Error Tx::copyResourceError(ResourceStateChange& from, model::ResourceID to) {
  const model::FieldID errField = from.ResourceID().Field(std::string(kResourceErrorField));
  auto fc = getFieldStateChange(errField);
  if (!fc) {
    return kxerr::Wrapf(fc.error(), "failed to copy field {:?} to resource {:?}", errField.String(),
                        to.String());
  }
  if (!(*fc)->HasNew()) return {};
  return copyField(**fc, to);
}

kxerr::Error Tx::setErrorToAllExcessDuplicateOutputs(ResourceStateChange& rc,
                                                     const std::vector<std::string>& skipNames) {
  auto loaded = loadAllFieldsForResource(rc.ResourceID());
  if (!loaded) return loaded.error();
  const std::vector<FieldStateChange*> fields = rc.FieldChanges();
  for (FieldStateChange* fc : fields) {
    if (fc->FieldType() != model::FieldTypeOutput) continue;
    if (std::find(skipNames.begin(), skipNames.end(), fc->FieldName()) != skipNames.end()) continue;
    // The original's outputs are locked: it will never produce this one.
    if (kxerr::Error err = setFieldNotInOriginalError(*this, *fc, rc.OriginalResourceID()))
      return err;
  }
  return {};
}

kxerr::Error Tx::updateDuplicateFromOriginal(ResourceStateChange& rc) {
  const model::ResourceID dupID = rc.ResourceID();
  const model::ResourceID originalID =
      rc.HasNew() ? rc.New().OriginalResourceID() : model::ResourceID();
  const kxlog::Logger log = logger_.With(kxlog::String("resourceID", dupID.String()),
                                         kxlog::String("originalResourceID", originalID.String()));
  if (rc.New().IsDeleted()) {
    log.Debug("update from original was skipped for duplicate: resource is deleted");
    return {};
  }
  if (!originalID.IsSet()) log.Panic("cannot copy state from original: resource has no original");

  auto run = [&]() -> kxerr::Error {
    auto loaded = loadAllFieldsForResource(originalID);
    if (!loaded) return loaded.error();
    ResourceStateChange& original = **loaded;
    // From now on the original's changes notify its duplicates.
    if (!original.New().IsDeleted()) original.MutableNew().SetHasOriginalListeners();

    CopiedOutputs copied = copyAllOutputs(original, dupID);
    log.Debug("output fields were copied to duplicate resource",
              kxlog::Strings("outputs", copied.names));
    if (original.New().LockedOutputs()) {
      if (kxerr::Error err = setErrorToAllExcessDuplicateOutputs(rc, copied.names)) return err;
      log.Debug("all excess outputs of duplicate were set to error");
    }
    if (kxerr::Error err = copyResourceError(original, dupID)) copied.errors.push_back(err);

    if (!copied.errors.empty()) {
      std::vector<std::string> texts;
      std::string description =
          fmt::format("failed to copy fields from original resource {:?}:", originalID.String());
      for (const kxerr::Error& err : copied.errors) {
        texts.push_back(err.String());
        description += "\n\t - " + texts.back();
      }
      log.Error("failed to copy fields from original resource",
                kxlog::Strings("fieldErrors", texts));
      // The duplicate's status and locks are not taken over in this update.
      return setResourceDeduplicationError(*this, dupID, description);
    }
    interfaces::lifecycle::UpdateResourceFromOriginal(rc.MutableNew(), original.New());
    return {};
  };
  return kxerr::Wrapf(run(), "cannot copy state from original resource {:?} to {:?}",
                      originalID.String(), dupID.String());
}

}  // namespace orvane::core::transaction
