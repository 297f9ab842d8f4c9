// Script values to and from the API's records, for the runtime modules: the
// argument converters (each failure an ErrInvalidArgumentType record naming
// the argument), field ids, field types and event filters given by scripts,
// and the strict-map forms of resources, fields, field changes,
// notifications and URLs. Plain functions: they keep no state.
#pragma once

#include <string>
#include <vector>

#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/notification.h"
#include "qxapi/qxapi/resource_view.h"
#include "util/kxerr/kxerr.h"
#include "util/kxnet/kxurl/kxurl.h"
#include "virla/object.h"

namespace orvane::workflow::lang {

// The argument name of a field id whose "Name" entry is undefined.
inline constexpr const char* kFieldIDNameArg = "field id[name]";

kx::Result<std::string> virlaToString(const virla::Obj& value, const std::string& name);
kx::Result<std::string> virlaToBytes(const virla::Obj& value, const std::string& name);
kx::Result<bool> virlaToBool(const virla::Obj& value, const std::string& name);
// A plain Map only; the result is the same map.
virla::ObjResult virlaToVirlaMap(const virla::Obj& value, const std::string& name);
kx::Result<int64_t> virlaToInt(const virla::Obj& value);
// What virlaToInt takes, except 0; the integer's 64 bits.
kx::Result<qxapi::ResourceID> virlaToResourceID(const virla::Obj& value);

kx::Result<qxapi::FieldID> virlaToFieldID(const virla::Obj& value);
kx::Result<qxapi::FieldType> virlaToFieldType(const virla::Obj& value);
kx::Result<qxapi::EventFilter> virlaToEventFilter(const virla::Obj& value);

// The script form of a field id: {"ResourceID", "Name"}.
virla::Obj fieldIDToVirla(const qxapi::FieldID& id);
virla::Obj resourceToVirla(const qxapi::ResourceInfo& info);
virla::Obj resourceFieldsMapToVirla(const qxapi::FieldMap& fields, qxapi::ResourceID resourceID);
virla::Obj resourceFieldToVirla(const qxapi::FieldValue& fieldValue, const std::string& name,
                                qxapi::ResourceID resourceID);
virla::ObjResult fieldToVirla(const qxapi::Field& field);
virla::ObjResult fieldChangeToVirla(const qxapi::FieldChange& change);
virla::ObjResult notificationToVirla(const qxapi::Notification& n);
virla::Obj urlToVirla(const kxnet::kxurl::URL& url);

// The qxapi functions over paths, patterns and URLs.
virla::ObjResult filepathJoin(std::span<const virla::Obj> args);
virla::ObjResult filepathCanonize(std::span<const virla::Obj> args);
virla::ObjResult regexpQuoteMeta(std::span<const virla::Obj> args);
virla::ObjResult urlParse(std::span<const virla::Obj> args);

}  // namespace orvane::workflow::lang
