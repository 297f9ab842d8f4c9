// Error traces: the small ephemeral resources by which a resource in error
// records through which fields its error arrived.
#include <string>

#include "platform/core/transaction/error_resources.h"
#include "platform/core/transaction/well_known_errors.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxjson/json.h"

namespace orvane::core::transaction {

namespace {

// Compared with size(), so it counts bytes of the whole name, including the type prefix, the
// quotes and whatever quoting escapes.
constexpr size_t kMaxFieldName = 65535;

// A type not listed here yields "U" instead of an error. The letter becomes part of a field name
// on the trace, so changing one changes the names that new traces carry.
std::string_view TypeLetter(model::FieldType t) {
  if (t == model::FieldTypeInput) return "I";
  if (t == model::FieldTypeOutput) return "O";
  if (t == model::FieldTypeGenericOTW) return "OTW";
  if (t == model::FieldTypeDynamic) return "D";
  if (t == model::FieldTypeGenericMTW) return "MTW";
  if (t == model::FieldTypeService) return "S";
  return "U";
}

}  // namespace

// An input field whose String() is x becomes [I] "x". That prefix and the quotes take 6 bytes, so
// with nothing to escape an input field's text of 65529 bytes just fits (65535), while 65530 falls
// back to the bare field name, which has neither type letter nor resource.
std::string TraceFieldName(model::FieldType type, const model::FieldID& field) {
  std::string name = "[" + std::string(TypeLetter(type)) + "] " + kxfmt::Quote(field.String());
  if (name.size() > kMaxFieldName) return field.Name();
  return name;
}

// Returns preset when there is no data, or when the key is absent or null. Malformed JSON, a
// non-object or a non-string value is an error. An empty string counts as a value and is returned
// in place of preset.
kx::Result<std::string> unmarshalTraceData(const db::Bytes* data, std::string preset) {
  if (!data || data->empty()) return preset;
  auto parsed = kxjson::ParseJson(std::string_view(reinterpret_cast<const char*>(data->data()),
                                                   data->size()));
  if (!parsed) return kx::Err(parsed.error());
  if (!parsed->is_object()) return kx::Err(kxerr::New("error trace data is not a JSON object"));
  auto it = parsed->find("original_resource_type");
  if (it == parsed->end() || it->is_null()) return preset;
  if (!it->is_string()) {
    return kx::Err(kxerr::New("error trace data: \"original_resource_type\" is not a string"));
  }
  return it->get<std::string>();
}

// Makes the trace without fields and unlocked; callers add the error fields and then lock it. rID
// must have a new copy in the working set, because its type is read from there.
kx::Result<model::ResourceID> createErrorTraceResource(Tx& tx, model::ResourceID rID) {
  auto create = [&]() -> kx::Result<model::ResourceID> {
    auto rc = tx.getResourceStateChange(rID);
    if (!rc) return kx::Err(rc.error());
    // The key must match the one unmarshalTraceData looks up; a mismatch would raise no error
    // there, only yield the preset.
    std::string data = "{\"original_resource_type\":";
    kxjson::AppendString(data, (*rc)->New().Type().String());
    data += '}';
    return tx.createRegularResource("Ephemeral", ErrorTraceType,
                                    db::Bytes(data.begin(), data.end()),
                                    &model::NewEphemeralResourceState);
  };
  auto id = create();
  if (!id) return kx::Err(kxerr::Wrap(id.error(), "create error trace resource"));
  return id;
}

// Puts a new trace with a single error field in front of errID and returns the trace's ID. It does
// not set the trace as rID's error; that is left to the caller.
kx::Result<model::ResourceID> linkErrorToResource(Tx& tx, model::ResourceID rID,
                                                  model::ResourceID errID) {
  auto link = [&]() -> kx::Result<model::ResourceID> {
    auto erc = tx.getResourceStateChange(errID);
    if (!erc) return kx::Err(erc.error());
    // A resource that does not exist still comes back as a change, with both copies absent, so
    // this test has to come before New() is read.
    if (!(*erc)->HasNew()) {
      return kx::Err(kxerr::Wrapf(interfaces::itx::ErrResourceNotExists,
                                  "error resource {:?} not exists, cannot create trace error to {:?}",
                                  errID.String(), rID.String()));
    }
    const model::ResourceType& t = (*erc)->New().Type();
    // Traces are accepted as well as errors, so a trace can point to another trace and form a
    // chain.
    if (t != ResourceErrorType && t != ErrorTraceType) {
      return kx::Err(kxerr::Newf(
          "resource {:?} is not valid error trace or error resource: wrong resource type {:?}",
          errID.String(), t.String()));
    }
    // Created only after errID has passed its checks, so a refused errID leaves no stray trace in
    // the working set.
    auto trace = createErrorTraceResource(tx, rID);
    if (!trace) return kx::Err(trace.error());
    auto fid = tx.createResourceErrorField(*trace);
    if (!fid) return kx::Err(fid.error());
    if (kxerr::Error err = tx.AssignFieldError(*fid, errID)) return kx::Err(err);
    // The trace was created live in this writable transaction just above: locking it cannot fail.
    (void)tx.LockInputs(*trace);
    (void)tx.LockOutputs(*trace);
    return *trace;
  };
  auto id = link();
  if (!id) return kx::Err(kxerr::Wrap(id.error(), "failed to create error trace"));
  return id;
}

// Builds one trace with an input field per map entry, in the map's key order; an empty map gives a
// locked trace without fields. If an entry fails, the trace and the fields made before it are not
// undone here.
kx::Result<model::ResourceID> createErrorTrace(
    Tx& tx, model::ResourceID rID, const std::map<model::FieldID, model::ResourceID>& tracesOrError) {
  auto build = [&]() -> kx::Result<model::ResourceID> {
    auto trace = createErrorTraceResource(tx, rID);
    if (!trace) return kx::Err(trace.error());
    for (const auto& [errored, errID] : tracesOrError) {
      // A field marked deleted in this transaction lists its error as 0;
      // the transition would take 0 for a broken invariant.
      if (!errID.IsSet()) {
        return kx::Err(kxerr::Newf("errored field {:?} has no error resource", errored.String()));
      }
      // The map holds only IDs, so the field's type, needed for the letter in the name, is looked
      // up here.
      auto info = tx.GetFieldInfo(errored);
      if (!info) return kx::Err(info.error());
      model::FieldID fid = trace->Field(TraceFieldName(info->FieldType(), errored));
      // The trace's field is an input whatever the errored field's type was; that type survives
      // only as the letter in the name. The false marks this as an internal call, not an external
      // one.
      if (kxerr::Error err = tx.createFieldWithCaller(fid, model::FieldTypeInput, false)) return kx::Err(err);
      if (kxerr::Error err = tx.AssignFieldError(fid, errID)) return kx::Err(err);
      tx.Logger().Debug("add field to trace", kxlog::String("resourceID", rID.String()),
                        kxlog::String("fieldID", fid.String()),
                        kxlog::String("errorID", errID.String()));
    }
    // The trace was created live in this writable transaction just above: locking it cannot fail.
    (void)tx.LockInputs(*trace);
    (void)tx.LockOutputs(*trace);
    tx.Logger().Debug("add error trace", kxlog::String("resourceID", rID.String()),
                      kxlog::String("errorID", trace->String()));
    return *trace;
  };
  auto id = build();
  if (!id) return kx::Err(kxerr::Wrap(id.error(), "failed to add error trace"));
  return id;
}

}  // namespace orvane::core::transaction
