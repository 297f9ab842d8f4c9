/*
 * Converts a loop's settings and its progress record to and from JSON. Each JsonFields overload
 * binds the members of one struct to their keys, and the encode and decode functions at the end
 * hand whole records to qxapi, which works from those lists. Nothing is kept between calls.
 */
#include "platform/core/inserver/forloop/settings.h"

#include "qxapi/qxapi/json_record.h"

namespace orvane::core::inserver::forloop {

// The unnamed pointer only selects the overload by type; its value is never read.
qxapi::JsonFieldList<BodyResourceType> JsonFields(const BodyResourceType*) {
  return qxapi::JsonFieldsOf<BodyResourceType>(qxapi::JsonField(&BodyResourceType::name, "name"),
                                               qxapi::JsonField(&BodyResourceType::version, "version"));
}

qxapi::JsonFieldList<ForLoopSettings> JsonFields(const ForLoopSettings*) {
  using S = ForLoopSettings;
  // The key strings are what clients write, so a member can be renamed freely but a changed key no
  // longer matches their data.
  return qxapi::JsonFieldsOf<S>(
      qxapi::JsonField(&S::output_names, "outputNames"), qxapi::JsonField(&S::body_ephemeral, "bodyEphemeral"),
      qxapi::JsonField(&S::body_resource_type, "bodyResourceType"), qxapi::JsonField(&S::body_data, "bodyData"),
      qxapi::JsonField(&S::dynamic_arg_field_name, "dynamicArgFieldName"), qxapi::JsonField(&S::mode, "mode"),
      qxapi::JsonField(&S::nested_field_name, "nestedFieldName,omitempty"));
}

qxapi::JsonFieldList<ForLoopKVState> JsonFields(const ForLoopKVState*) {
  using S = ForLoopKVState;
  // With omitempty on all five keys, a state with no flag set and no processed argument writes
  // none of them.
  return qxapi::JsonFieldsOf<S>(
      qxapi::JsonField(&S::dynamic_args_filter_exists, "dynamicArgsFilterExists,omitempty"),
      qxapi::JsonField(&S::static_args_inputs_locked_filter_exists, "staticArgsInputsLockedFilterExists,omitempty"),
      qxapi::JsonField(&S::static_args_input_set_filter_exists, "staticArgsInputSetFilterExists,omitempty"),
      qxapi::JsonField(&S::nested_static_args_filter_exists, "nestedStaticArgsFilterExists,omitempty"),
      qxapi::JsonField(&S::processed_dynamic_args, "processedDynamicArgs,omitempty"));
}

namespace {

template <class T>
kx::Result<std::string> encode(const T& v) {
  std::string out;
  // On failure the partly built text is dropped and the caller gets only the error.
  if (kxerr::Error err = qxapi::EncodeJsonValue(out, v)) return kx::Err(err);
  return out;
}

}  // namespace

kxerr::Error DecodeSettings(std::string_view data, ForLoopSettings& s) { return qxapi::DecodeJson(data, s); }
kx::Result<std::string> EncodeSettings(const ForLoopSettings& s) { return encode(s); }
kxerr::Error DecodeState(std::string_view data, ForLoopKVState& s) { return qxapi::DecodeJson(data, s); }
kx::Result<std::string> EncodeState(const ForLoopKVState& s) { return encode(s); }

}  // namespace orvane::core::inserver::forloop
