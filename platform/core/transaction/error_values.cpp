// Error values: created as value resources, put on fields and resources,
// and read back as one error with a readable text.
#include <string>
#include <vector>

#include "platform/core/transaction/error_resources.h"
#include "platform/core/transaction/singletons.h"
#include "platform/core/transaction/well_known_errors.h"
#include "platform/interfaces/lifecycle/lifecycle.h"
#include "util/kxjson/json.h"

namespace orvane::core::transaction {

namespace {

constexpr std::string_view kInputErrors = "has input errors:";

std::string ErrorText(const std::string& type, const std::string& message) {
  return type.empty() ? message : type + ": " + message;
}

// The step's PrevTraceID is left out, so a reader of the JSON gets the field name and resource
// type but cannot tell from them which trace resource the step came from.
void AppendTraceStep(std::string& out, const ErrorTraceStep& s) {
  out += "{\"n\":";
  kxjson::AppendString(out, s.OriginalFieldID);
  out += ",\"rt\":";
  kxjson::AppendString(out, s.OriginalResourceType);
  out += '}';
}

// A resource without data reads as an empty string, so callers need no null check of their own.
std::string ToText(const db::Bytes* data) {
  return data ? std::string(data->begin(), data->end()) : std::string();
}

// Turns the stored JSON of an error value back into its type and message. A resource of another
// type is refused before its data is looked at, so an ordinary resource whose JSON happens to have
// the same keys does not pass as an error.
kx::Result<ResourceErrorValue> resourceErrorFromResource(model::ResourceID id,
                                                         const model::ResourceState& s) {
  if (s.Type() != ResourceErrorType) {
    return kx::Err(kxerr::Newf(
        "resource error trace is not a resource error after unwinding. Resource type is {:?}",
        s.Type().String()));
  }
  auto parsed = kxjson::ParseJson(ToText(s.Data()));
  std::string type, message;
  kxerr::Error err = parsed ? kxerr::Error() : parsed.error();
  if (!err) {
    // A member that is absent or null leaves its string empty: {"message":"boom"} reads as an
    // untyped error "boom". A member of another kind, such as a number, makes get throw, and the
    // catch turns that into an ordinary error, so bad data does not escape as an exception.
    try {
      if (!parsed->is_object()) return kx::Err(kxerr::Newf(
          "failed to parse error resource {:?} data: not a JSON object", id.String()));
      if (auto it = parsed->find("errorType"); it != parsed->end() && !it->is_null())
        type = it->get<std::string>();
      if (auto it = parsed->find("message"); it != parsed->end() && !it->is_null())
        message = it->get<std::string>();
    } catch (const nlohmann::json::exception& e) {
      err = kxerr::New(e.what());
    }
  }
  if (err) return kx::Err(kxerr::Wrapf(err, "failed to parse error resource {:?} data", id.String()));
  return ResourceErrorValue(std::move(type), std::move(message));
}

// The type a visited resource stands for: its own, or for a trace the type
// of the resource the trace describes.
kx::Result<std::string> OriginalType(const model::ResourceState& s) {
  // A trace keeps the type of the resource it describes in its data. If the data is empty, the
  // trace's own type text is the fallback.
  if (s.Type() == ErrorTraceType) return unmarshalTraceData(s.Data(), s.Type().String());
  return s.Type().String();
}

// Wraps the same not-exists error that GetError gives for a missing starting resource, so a caller
// testing for it need not know how deep in the chain the gap was.
kxerr::Error MissingInChain(model::ResourceID id) {
  return kxerr::Wrapf(interfaces::itx::ErrResourceDoesNotExists, "resource {:?} of the error chain",
                      id.String());
}

// One visit still to be made. errorValue is the resource to read next, which may be a further
// trace as well as an error value; the other members tell how it was reached: the field followed,
// the trace holding that field and the type that trace stands for. The starting entry has an empty
// field name and no previous trace.
struct traceInfo {
  std::string original_resource_type;
  std::string originalFieldIDWithType;
  model::ResourceID prev;
  model::ResourceID errorValue;
};

// Collects what the unwinding finds. The chain takes its type from the first typed error added,
// and an untyped one leaves it open.
struct StackedBuilder {
  std::string type;
  std::vector<ResourceErrorWithStack> errs;

  void addError(model::ResourceID id, const ResourceErrorValue& e,
                const std::vector<ErrorTraceStep>& path) {
    // The entry is given the chain's type, while its message is the value's full text, with the
    // value's own type in front if it has one. The path is copied as the entry's single stack.
    if (type.empty()) type = e.Type();
    errs.push_back(ResourceErrorWithStack{id, type, std::string(e.Text()), {path}});
  }
};

// Depth first from rID; only the first error value reached is reported.
// Returns the type of the last resource read.
kx::Result<std::string> unwindErrorTraces(Tx& tx, model::ResourceID rID, StackedBuilder& out) {
  auto start = tx.getResourceStateRef(rID);
  if (!start) return kx::Err(start.error());
  if (!*start) return kx::Err(MissingInChain(rID));
  // The start is resolved before the loop because its own entry needs a type, and no parent trace
  // has been read that could supply one.
  auto startType = OriginalType(**start);
  if (!startType) return kx::Err(startType.error());
  std::string lastType = (*start)->Type().String();
  // Example: trace T has field "a" in error with trace U, whose "resourceError" holds value V. The
  // visits are T, U, V, and the path ends as two steps, "" for T and "a" for U. The field that
  // leads straight to V adds no step, as V is reported before the push.
  std::vector<traceInfo> stack{{*startType, "", {}, rID}};
  std::vector<ErrorTraceStep> path;
  while (!stack.empty()) {
    traceInfo item = std::move(stack.back());
    stack.pop_back();
    auto rc = tx.getResourceStateChange(item.errorValue);
    if (!rc) return kx::Err(rc.error());
    // New() may only be read once the new copy is known to be present, so this check has to come
    // first.
    if (!(*rc)->HasNew()) return kx::Err(MissingInChain(item.errorValue));
    lastType = (*rc)->New().Type().String();
    if ((*rc)->New().Type() == ResourceErrorType) {
      auto e = resourceErrorFromResource(item.errorValue, (*rc)->New());
      if (!e) return kx::Err(e.error());
      out.addError(item.errorValue, *e, path);
      return lastType;
    }
    // The step is added only for resources that are not error values, before their fields are
    // followed, so that whatever is found below already has this step in its path.
    path.push_back(
        ErrorTraceStep{item.originalFieldIDWithType, item.original_resource_type, item.prev});
    auto fields = tx.GetFields(item.errorValue);
    if (!fields) return kx::Err(fields.error());
    auto again = tx.getResourceStateRef(item.errorValue);
    if (!again) return kx::Err(again.error());
    if (!*again) return kx::Err(MissingInChain(item.errorValue));
    auto itemType = OriginalType(**again);
    if (!itemType) return kx::Err(itemType.error());
    // Fields without an error lead nowhere and are skipped. The stack is last in, first out: if
    // GetFields lists "a" then "b" and both carry errors, "b" is followed first, and "a" is read
    // only if nothing under "b" ends in an error value.
    for (const model::FieldInfo& f : *fields) {
      if (!f.HasError()) continue;
      stack.push_back(traceInfo{*itemType, f.ID().Name(), item.errorValue, f.Error()});
    }
  }
  return lastType;
}

}  // namespace

// ---- The error kinds ---------------------------------------------------

ResourceErrorValue::ResourceErrorValue(std::string type, std::string message)
    : type_(std::move(type)), message_(std::move(message)), text_(ErrorText(type_, message_)) {}

// The fixed member order matters beyond looks: CreateTypedError stores these bytes as the
// resource's data, so the same type and message give the same data. An untyped "boom" becomes
// {"errorType":"","message":"boom"}.
std::string ResourceErrorValue::JSON() const {
  std::string out = "{\"errorType\":";
  kxjson::AppendString(out, type_);
  out += ",\"message\":";
  kxjson::AppendString(out, message_);
  out += '}';
  return out;
}

std::string ResourceErrorWithStack::Error() const {
  std::string out;
  for (const auto& stack : Stacks) {
    if (!out.empty()) out += "\n---\n";
    for (const ErrorTraceStep& s : stack) {
      // The starting step has no name, and a "resourceError" link only ties a trace to its error,
      // so neither tells the reader which input failed. Steps "", "a" and "resourceError" with the
      // message "boom" give "a: has input errors:", a line break and "boom".
      if (s.OriginalFieldID.empty() || s.OriginalFieldID.starts_with(kResourceErrorField)) continue;
      out += s.OriginalFieldID;
      out += ": ";
      out += kInputErrors;
      out += '\n';
    }
  }
  out += Message;
  return out;
}

std::string StackedErrorText(const std::string& type,
                             const std::vector<ResourceErrorWithStack>& errs) {
  std::string out;
  if (!type.empty()) out = type + ": ";
  std::string longest;
  for (const ResourceErrorWithStack& e : errs) {
    if (!out.empty()) out += '\n';
    std::string text = e.Error();
    out += text;
    // The text is moved away here, after it was appended to out; it must not be used further down
    // in the loop. On equal length the earlier entry stays the longest.
    if (text.size() > longest.size()) longest = std::move(text);
    // The limit is tested after each entry, on the whole text including the type prefix. Once it
    // is passed, the text is rebuilt from the prefix and the longest entry seen so far, and later
    // entries are not looked at. The cut counts the entry's bytes alone, so a typed result can
    // exceed the limit by the length of its prefix.
    if (out.size() > MaxErrorMessageSize) {
      out.clear();
      if (!type.empty()) out = type + ": ";
      out.append(longest, 0, MaxErrorMessageSize);
      break;
    }
  }
  return out;
}

// text_ is computed from the members type_ and errs_, not from the parameters, which have been
// moved from by then. This relies on the class declaring text_ last, since members are initialised
// in declaration order.
StackedError::StackedError(std::string type, std::vector<ResourceErrorWithStack> errs)
    : type_(std::move(type)), errs_(std::move(errs)), text_(StackedErrorText(type_, errs_)) {}

// Keeps the path as data: "message" is the error value's own text without the "has input errors:"
// lines, and the steps stand under "stacks". The size limit of StackedErrorText does not apply to
// this form.
std::string StackedError::JSON() const {
  std::string out = "{\"errorType\":";
  kxjson::AppendString(out, type_);
  out += ",\"errs\":[";
  for (size_t i = 0; i < errs_.size(); ++i) {
    const ResourceErrorWithStack& e = errs_[i];
    if (i) out += ',';
    out += "{\"id\":" + std::to_string(e.ResourceID.Uint64()) + ",\"errorType\":";
    kxjson::AppendString(out, e.Type);
    out += ",\"message\":";
    kxjson::AppendString(out, e.Message);
    out += ",\"stacks\":[";
    for (size_t j = 0; j < e.Stacks.size(); ++j) {
      if (j) out += ',';
      out += '[';
      for (size_t k = 0; k < e.Stacks[j].size(); ++k) {
        if (k) out += ',';
        AppendTraceStep(out, e.Stacks[j][k]);
      }
      out += ']';
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

// ---- Creating error values ----------------------------------------------

kx::Result<model::ResourceID> CreateTypedError(Tx& tx, std::string_view errorType,
                                               const std::string& message) {
  // A temporary ResourceErrorValue does the encoding, so the writing side shares its format with
  // the kind that resourceErrorFromResource reads back.
  std::string data = ResourceErrorValue(std::string(errorType), message).JSON();
  return tx.CreateValueResource(
      ResourceErrorType, interfaces::itx::CreateSingletonResourceOptions{false, db::Bytes(data.begin(), data.end())});
}

kx::Result<model::ResourceID> Tx::CreateError(const std::string& message) {
  return CreateTypedError(*this, "", message);
}

kx::Result<model::ResourceID> createCIDConflictErrorResource(Tx& tx,
                                                             const model::ResourceType& rType,
                                                             const model::FieldID& field,
                                                             const model::CanonicalID& current,
                                                             const model::CanonicalID& next) {
  std::string message = fmt::format(
      "CID conflict in field {:?} (resource type {:?}). Current field CID: {:?}, new field CID: "
      "{:?}",
      field.String(), rType.String(), current.String(), next.String());
  // Logged before the resource is created, so the conflict shows up in the log even when creating
  // it fails.
  tx.Logger().Error("CID conflict", kxlog::String("error", message));
  auto id = CreateTypedError(tx, CIDConflictErrorType, message);
  if (!id) return kx::Err(kxerr::Wrap(id.error(), "cannot create CID conflict error resource"));
  return id;
}

kx::Result<model::ResourceID> createReferenceErrorResource(Tx& tx, const model::FieldID& field,
                                                           model::ResourceID target,
                                                           std::string_view message) {
  // Source field and target are both part of the message, and therefore of the value's data: the
  // same refusal on two fields gives two different error values.
  auto id = CreateTypedError(tx, ReferenceErrorType,
                             fmt::format("reference to {:?} is not allowed from field {:?}: {}",
                                         target.String(), field.String(), message));
  if (!id) return kx::Err(kxerr::Wrap(id.error(), "cannot create reference error resource"));
  return id;
}

kx::Result<model::ResourceID> createDeduplicationErrorResource(Tx& tx, model::ResourceID rid,
                                                               const model::ResourceType& rType,
                                                               std::string_view description) {
  auto id = CreateTypedError(tx, DeduplicationErrorType,
                             fmt::format("deduplication error in resource {:?} ({}): {}",
                                         rid.String(), rType.String(), description));
  if (!id) {
    return kx::Err(kxerr::Wrap(id.error(), "cannot create deduplication error value resource"));
  }
  return id;
}

// ---- Errors on fields and resources -------------------------------------

kxerr::Error setFieldCIDConflictError(Tx& tx, FieldStateChange& fc, const model::CanonicalID& next) {
  const model::ResourceType& rType = fc.ResourceChange().ResourceType();
  // A deleted field has no identity to compare, so the message shows an empty current CID for it.
  model::CanonicalID current = fc.New().IsDeleted() ? model::CanonicalID() : fc.New().CanonicalID();
  auto id = createCIDConflictErrorResource(tx, rType, fc.FieldID(), current, next);
  // The error value must exist before the field is touched; returning here leaves the field's new
  // copy as it was.
  if (!id) return id.error();
  interfaces::lifecycle::SetFieldError(fc.MutableNew(), *id);
  return {};
}

kxerr::Error setFieldReferenceError(Tx& tx, FieldStateChange& fc, model::ResourceID target,
                                    std::string_view message) {
  auto id = createReferenceErrorResource(tx, fc.FieldID(), target, message);
  if (!id) return id.error();
  interfaces::lifecycle::SetFieldError(fc.MutableNew(), *id);
  return {};
}

kxerr::Error setFieldNotInOriginalError(Tx& tx, FieldStateChange& fc, model::ResourceID original) {
  // Created without a type, so the text read back is the bare message with no prefix.
  auto id = CreateTypedError(tx, "",
                             fmt::format("field {:?} does not exist in original resource {:?}",
                                         fc.FieldID().String(), original.String()));
  if (!id) return id.error();
  interfaces::lifecycle::SetFieldError(fc.MutableNew(), *id);
  return {};
}

kxerr::Error setResourceDeduplicationError(Tx& tx, model::ResourceID rid,
                                           std::string_view description) {
  auto rc = tx.getResourceStateChange(rid);
  if (!rc) return kxerr::Newf("cannot get resource {:?} state: {}", rid.String(), rc.error());
  auto id = createDeduplicationErrorResource(tx, rid, (*rc)->ResourceType(), description);
  if (!id) return kxerr::Newf("failed to create deduplication error resource: {}", id.error());
  // Going through SetResourceError gives the resource the trace and the Error status too, not just
  // the value created above.
  return tx.SetResourceError(rid, *id);
}

kx::Result<model::ResourceID> Tx::GetResourceErrorID(model::ResourceID rID) {
  auto info = GetFieldInfo(rID.Field(std::string(kResourceErrorField)));
  if (!info) {
    // A resource that never got the error field is the normal case, so it yields an unset ID and
    // no error. Other failures are passed on, which keeps "no error" apart from "could not tell".
    if (kxerr::Is(info.error(), interfaces::itx::ErrFieldNotExists)) return model::ResourceID();
    return kx::Err(kxerr::Wrap(info.error(), "cannot get resource error"));
  }
  return info->Error();
}

// Accepts an error value or a trace, but the field ends up with a trace either way. For a value V,
// a trace T is made for rID that carries V, and rID's "resourceError" field gets T; a trace is
// assigned as it is.
kxerr::Error Tx::SetResourceError(model::ResourceID rID, model::ResourceID errRID) {
  auto rc = getResourceStateChange(rID);
  if (!rc) return kxerr::Newf("cannot get resource {:?} state: {}", rID.String(), rc.error());
  if (!(*rc)->HasNew()) return interfaces::itx::ErrResourceNotExists;
  auto fid = createResourceErrorField(rID);
  if (!fid) return fid.error();
  auto erc = getResourceStateChange(errRID);
  if (!erc) return erc.error();
  if (!(*erc)->HasNew()) {
    return kxerr::Wrapf(interfaces::itx::ErrResourceNotExists, "error resource {:?} not exists, cannot set error to {:?}",
                        errRID.String(), rID.String());
  }
  const model::ResourceType& errType = (*erc)->New().Type();
  // GetError can only end at a resource of the error type, so other types are turned away here,
  // before they can become part of a chain.
  if (errType != ResourceErrorType && errType != ErrorTraceType) {
    return kxerr::Newf("resource {:?} is not valid orvane error resource: wrong resource type {:?}",
                       errRID.String(), errType.String());
  }
  model::ResourceID assigned = errRID;
  if (errType == ResourceErrorType) {
    auto trace = linkErrorToResource(*this, rID, errRID);
    if (!trace) return trace.error();
    assigned = *trace;
  }
  // The Error status is set only after the assignment succeeded, so a resource is not marked as
  // failed by this method without a trace to explain it.
  if (kxerr::Error err = AssignFieldError(*fid, assigned)) {
    return kxerr::Newf("failed to assign value to error field {:?}: {}", fid->String(), err);
  }
  (*rc)->MutableNew().SetStatusError();
  logger_.Debug("resource error set", kxlog::String("resourceKind", (*rc)->ResourceKind().String()),
                kxlog::String("resourceType", (*rc)->ResourceType().String()),
                kxlog::String("resourceID", rID.String()),
                kxlog::String("errorID", assigned.String()));
  return {};
}

// ---- Reading errors back --------------------------------------------------

kxerr::Error Tx::GetError(model::ResourceID rID) {
  auto rc = getResourceStateChange(rID);
  if (!rc) return kxerr::Wrapf(rc.error(), "failed to read error resource {:?}", rID.String());
  if (!(*rc)->HasNew()) {
    return kxerr::Wrapf(interfaces::itx::ErrResourceDoesNotExists, "failed to read error resource {:?}",
                        rID.String());
  }
  logger_.Debug("getting error description",
                kxlog::String("resourceKind", (*rc)->ResourceKind().String()),
                kxlog::String("resourceType", (*rc)->ResourceType().String()),
                kxlog::String("errorID", rID.String()));
  if ((*rc)->New().Type() == ResourceErrorType) {
    auto e = resourceErrorFromResource(rID, (*rc)->New());
    if (!e) return e.error();
    return kxerr::Error(std::make_shared<ResourceErrorValue>(std::move(*e)));
  }
  StackedBuilder out;
  auto lastType = unwindErrorTraces(*this, rID, out);
  if (!lastType) return lastType.error();
  logger_.Debug("error description loaded",
                kxlog::String("resourceKind", (*rc)->ResourceKind().String()),
                kxlog::String("resourceType", *lastType), kxlog::String("errorID", rID.String()));
  // Reached when the walk ran out of fields without meeting an error value, for example on a trace
  // none of whose fields carries an error.
  if (out.errs.empty()) {
    return kxerr::Newf("resource error trace is empty. Resource id is {:?}", rID.String());
  }
  return kxerr::Error(std::make_shared<StackedError>(std::move(out.type), std::move(out.errs)));
}

// Presents a whole chain as if it were one error value. The state is put together in memory and
// handed out under the trace's own ID; no resource is created for it here.
kx::Result<model::ResourceInfo> Tx::ConvertTraceToValueResourceState(model::ResourceID traceID) {
  auto convert = [&]() -> kx::Result<model::ResourceInfo> {
    kxerr::Error got = GetError(traceID);
    // A plain error value is refused too, since there is no chain to flatten. The message names
    // which kind came back, and a read failure from GetError stays wrapped inside.
    const StackedError* stacked = kxerr::As<StackedError>(got);
    if (!stacked) {
      std::string_view typeName = kxerr::As<ResourceErrorValue>(got) ? "transaction.ResourceErrorValue"
                                                                     : "kxerr.Error";
      return kx::Err(kxerr::Wrapf(got, "unexpected error type: {}", typeName));
    }
    // With formattedErrors the data is the structured JSON with its stacks. Otherwise it has the
    // shape of a normal error value, with the flattened text of the chain as its message.
    std::string data = settings_.formattedErrors
                           ? stacked->JSON()
                           : ResourceErrorValue(stacked->Type(), std::string(stacked->Text())).JSON();
    SingletonLookup found = getSingletonResourceID(*this, ResourceErrorType,
                                                   db::Bytes(data.begin(), data.end()));
    // Only the canonical data and CID of the lookup are used, so it does not matter that no such
    // value is stored yet; any other lookup error ends the conversion.
    if (found.err && !kxerr::Is(found.err, interfaces::itx::ErrResourceNotExists)) return kx::Err(found.err);
    model::ResourceState state =
        model::NewValueResourceState(ResourceErrorType, found.canonical_data, found.cid, now());
    return state.ToResourceInfo(traceID);
  };
  auto info = convert();
  if (!info) return kx::Err(kxerr::Wrap(info.error(), "cannot get resource error from traces"));
  return info;
}

}  // namespace orvane::core::transaction
