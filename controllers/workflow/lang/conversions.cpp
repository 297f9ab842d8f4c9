#include "controllers/workflow/lang/conversions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

#include "controllers/workflow/lang/display.h"
#include "controllers/workflow/lang/record.h"
#include "controllers/workflow/lang/strict_map.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/path.h"
#include "virla/containers.h"
#include "virla/conversions.h"
#include "virla/errors.h"
#include "virla/values.h"

namespace orvane::workflow::lang {

using virla::Obj;
using virla::ObjResult;

namespace {

kxerr::Error ArgErr(std::string name, std::string expected, const Obj& found) {
  return virla::ErrInvalidArgumentType::Make(std::move(name), std::move(expected), Display(found));
}

using Record = RecordBuilder;

kx::Result<std::string> FieldTypeText(qxapi::FieldType t) {
  switch (t.Value()) {
    case 1:
      return std::string("input");
    case 2:
      return std::string("output");
    case 3:
      return std::string("dynamic");
    case 4:
      return std::string("OTW");
    case 6:
      return std::string("service");
    default:
      break;
  }
  return kx::Err(virla::ErrInvalidArgumentType::Make("field type", "field id", t.String()));
}

}  // namespace

kx::Result<std::string> virlaToString(const Obj& value, const std::string& name) {
  auto s = virla::ToString(value);
  if (!s) return kx::Err(ArgErr(name, "string", value));
  return std::move(*s);
}

kx::Result<std::string> virlaToBytes(const Obj& value, const std::string& name) {
  if (auto* b = virla::As<virla::Bytes>(value)) return b->Value();
  if (auto* s = virla::As<virla::Str>(value)) return s->Value();
  return kx::Err(ArgErr(name, "[]byte", value));
}

kx::Result<bool> virlaToBool(const Obj& value, const std::string& name) {
  if (value && value->kind() == virla::Kind::kBool) return value.get() == virla::TrueValue.get();
  return kx::Err(ArgErr(name, "bool", value));
}

ObjResult virlaToVirlaMap(const Obj& value, const std::string& name) {
  if (virla::As<virla::Map>(value)) return value;
  return kx::Err(ArgErr(name, "virla.Map", value));
}

kx::Result<int64_t> virlaToInt(const Obj& value) {
  const virla::Kind k = value ? value->kind() : virla::Kind::kUndefined;
  if (k == virla::Kind::kInt || k == virla::Kind::kChar || k == virla::Kind::kFloat ||
      k == virla::Kind::kBool) {
    if (auto v = virla::ToInt(value)) return *v;
  }
  if (auto* s = virla::As<virla::Str>(value)) {
    // Only an optional sign and digits: no base prefixes, no blanks.
    std::string_view t = s->Value();
    std::string_view digits = t;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    const bool plain = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
    if (plain) {
      int64_t v = 0;
      std::string_view parse = t[0] == '+' ? t.substr(1) : t;
      auto [p, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), v);
      if (ec == std::errc() && p == parse.data() + parse.size()) return v;
    }
  }
  return kx::Err(ArgErr("resource id", "int64", value));
}

kx::Result<qxapi::ResourceID> virlaToResourceID(const Obj& value) {
  auto v = virlaToInt(value);
  if (!v) return kx::Err(v.error());
  if (*v == 0) return kx::Err(kxerr::Newf("resource ID '0x{:X}' can't be equal to zero", 0));
  return qxapi::ResourceID(static_cast<uint64_t>(*v));
}

kx::Result<qxapi::FieldID> virlaToFieldID(const Obj& value) {
  auto parse = [&]() -> kx::Result<qxapi::FieldID> {
    const StrictMap* m = AsStrictMap(value);
    if (!m) return kx::Err(ArgErr("field id", "map of ResourceID and Name", value));
    const auto& e = m->Value();
    auto rid = e.find("ResourceID");
    if (rid == e.end())
      return kx::Err(
          virla::ErrInvalidArgumentType::Make("field id[resource id]", "ResourceID", ""));
    auto id = virlaToResourceID(rid->second);
    if (!id) return kx::Err(id.error());
    auto name = e.find("Name");
    if (name == e.end())
      return kx::Err(virla::ErrInvalidArgumentType::Make("Name", "field id [name]", ""));
    auto text = virlaToString(name->second, kFieldIDNameArg);
    if (!text) return kx::Err(text.error());
    return qxapi::FieldID{std::move(*text), *id};
  };
  auto r = parse();
  if (!r) return kx::Err(kxerr::Wrapf(r.error(), "cannot parse virla object to field ID"));
  return r;
}

kx::Result<qxapi::FieldType> virlaToFieldType(const Obj& value) {
  auto text = virla::ToString(value);
  if (!text) return kx::Err(ArgErr("field type", "string", value));
  static const std::pair<const char*, qxapi::FieldType> kTypes[] = {
      {"input", qxapi::FieldTypeInput},     {"output", qxapi::FieldTypeOutput},
      {"dynamic", qxapi::FieldTypeDynamic}, {"OTW", qxapi::FieldTypeOneTimeWritable},
      {"service", qxapi::FieldTypeService},
  };
  for (const auto& [t, type] : kTypes) {
    if (*text == t) return type;
  }
  return kx::Err(virla::ErrInvalidArgumentType::Make("field type", "string", *text));
}

kx::Result<qxapi::EventFilter> virlaToEventFilter(const Obj& value) {
  auto m = virlaToVirlaMap(value, "eventFilter");
  if (!m) return kx::Err(m.error());
  qxapi::EventFilter f;
  const std::pair<const char*, bool qxapi::EventFilter::*> kEvents[] = {
      {"fieldcreated", &qxapi::EventFilter::FieldCreated},
      {"fieldgoterror", &qxapi::EventFilter::FieldGotError},
      {"inputslocked", &qxapi::EventFilter::InputsLocked},
      {"outputslocked", &qxapi::EventFilter::OutputsLocked},
      {"inputset", &qxapi::EventFilter::InputSet},
      {"allinputsset", &qxapi::EventFilter::AllInputsSet},
      {"resourceready", &qxapi::EventFilter::ResourceReady},
      {"resourceduplicate", &qxapi::EventFilter::ResourceDuplicate},
      {"resourceerror", &qxapi::EventFilter::ResourceError},
      {"outputset", &qxapi::EventFilter::OutputSet},
      {"alloutputsset", &qxapi::EventFilter::AllOutputsSet},
      {"genericotwset", &qxapi::EventFilter::GenericOTWSet},
      {"dynamicchanged", &qxapi::EventFilter::DynamicChanged},
  };
  for (const auto& [key, v] : virla::As<virla::Map>(*m)->Value()) {
    auto on = virlaToBool(v, "turn on event type");
    if (!on) return kx::Err(kxerr::Wrapf(on.error(), "eventType {}", kxfmt::Quote(key)));
    if (!*on) continue;
    std::string lower = key;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool found = false;
    for (const auto& [name, flag] : kEvents) {
      if (lower == name) {
        f.*flag = true;
        found = true;
        break;
      }
    }
    if (!found)
      return kx::Err(virla::ErrInvalidArgumentType::Make("event type", "existed event type", key));
  }
  return f;
}

Obj fieldIDToVirla(const qxapi::FieldID& id) {
  return Record().Id("ResourceID", id.Resource).Str("Name", id.Name).Done();
}

Obj resourceFieldToVirla(const qxapi::FieldValue& fv, const std::string& name,
                         qxapi::ResourceID resourceID) {
  return Record()
      .Put("ID", fieldIDToVirla(qxapi::FieldID{name, resourceID}))
      .Id("Value", fv.Value)
      .Id("Error", fv.Error)
      .Bool("IsSet", fv.IsSet())
      .Done();
}

Obj resourceFieldsMapToVirla(const qxapi::FieldMap& fields, qxapi::ResourceID resourceID) {
  Record r;
  for (const auto& [name, fv] : fields) {
    if (fv) r.Put(name, resourceFieldToVirla(*fv, name, resourceID));
  }
  return r.Done();
}

Obj resourceToVirla(const qxapi::ResourceInfo& info) {
  auto allSet = [&](const qxapi::FieldMap& m, bool locked) {
    if (!info.AllFieldsLoaded || !locked) return false;
    for (const auto& [n, fv] : m) {
      if (!fv || !fv->IsSet()) return false;
    }
    return true;
  };
  const std::string data = info.Data.value_or("");
  return Record()
      .Id("ID", info.ID)
      .Str("Kind", info.Kind.String())
      .Put("CanonicalID", virla::NewBytes(info.CanonicalID.ToBinary()))
      .Put("Data", virla::NewBytes(data))
      .Put("Type", Record().Str("Name", info.Type.Name).Str("Version", info.Type.Version).Done())
      .Put("Features", Record().Bool("ephemeral", info.Features.Ephemeral).Done())
      .Put("Fields", resourceFieldsMapToVirla(info.Fields, info.ID))
      .Put("Inputs", resourceFieldsMapToVirla(info.Inputs, info.ID))
      .Put("Outputs", resourceFieldsMapToVirla(info.Outputs, info.ID))
      .Put("DynamicFields", resourceFieldsMapToVirla(info.DynamicFields, info.ID))
      .Put("OneTimeWritables", resourceFieldsMapToVirla(info.OneTimeWritables, info.ID))
      .Put("ServiceFields", resourceFieldsMapToVirla(info.ServiceFields, info.ID))
      .Bool("ResourceReady", info.ResourceReady)
      .Bool("IsFinal", info.IsFinal)
      .Bool("AllFieldsLoaded", info.AllFieldsLoaded)
      .Bool("AllInputsSet", allSet(info.Inputs, info.InputsLocked))
      .Bool("AllOutputsSet", allSet(info.Outputs, info.OutputsLocked))
      .Bool("IsDuplicate", info.IsDuplicate())
      .Bool("InputsLocked", info.InputsLocked)
      .Bool("OutputsLocked", info.OutputsLocked)
      .Bool("HasErrors", info.HasErrors)
      .Done();
}

ObjResult fieldToVirla(const qxapi::Field& field) {
  auto type = FieldTypeText(field.Type);
  if (!type) return kx::Err(type.error());
  return Record()
      .Put("ID", fieldIDToVirla(field.ID))
      .Str("Type", *type)
      .Put("Features", Record().Bool("ephemeral", field.Features.Ephemeral).Done())
      .Id("Value", field.Value)
      .Id("Error", field.Error)
      .Bool("IsSet", field.IsSet())
      .Done();
}

ObjResult fieldChangeToVirla(const qxapi::FieldChange& change) {
  Record r;
  if (change.Old) {
    auto old = fieldToVirla(*change.Old);
    if (!old) return old;
    r.Put("Old", *old);
  }
  if (change.New) {
    auto nw = fieldToVirla(*change.New);
    if (!nw) return nw;
    r.Put("New", *nw);
  }
  return r.Done();
}

ObjResult notificationToVirla(const qxapi::Notification& n) {
  Record r;
  r.Int("SubscriptionID", static_cast<int64_t>(n.SubscriptionID))
      .Int("EventID", static_cast<int64_t>(n.EventID))
      .Id("ResourceID", n.ResourceID)
      .Bool("ResourceReady", n.ResourceReady)
      .Bool("ResourceDuplicate", n.ResourceDuplicate)
      .Bool("ResourceError", n.ResourceError)
      .Bool("InputsLocked", n.InputsLocked)
      .Bool("OutputsLocked", n.OutputsLocked)
      .Bool("FieldCreated", n.FieldCreated)
      .Bool("FieldGotError", n.FieldGotError)
      .Bool("InputSet", n.InputSet)
      .Bool("AllInputsSet", n.AllInputsSet)
      .Bool("OutputSet", n.OutputSet)
      .Bool("AllOutputsSet", n.AllOutputsSet)
      .Bool("GenericOTWSet", n.GenericOTWSet)
      .Bool("DynamicChanged", n.DynamicChanged)
      .Str("FilterName", n.FilterName);
  if (auto args = n.Payload.find("args"); args != n.Payload.end()) {
    auto m = newStrictMap();
    if (auto err = m->UnmarshalJSON(args->second)) return kx::Err(err);
    r.Put("Args", m);
  }
  if (n.FieldChanges && !n.FieldChanges->empty()) {
    Record changes;
    for (const auto& [name, c] : *n.FieldChanges) {
      auto v = fieldChangeToVirla(c);
      if (!v) return v;
      changes.Put(name, *v);
    }
    r.Put("FieldChanges", changes.Done());
  }
  return r.Done();
}

namespace {

// The default escaped form of a decoded path, by the URL parser's own path
// characters.
std::string EscapePath(std::string_view path) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || kKeep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace

Obj urlToVirla(const kxnet::kxurl::URL& url) {
  std::string port;
  if (auto colon = url.host.rfind(':'); colon != std::string::npos) {
    std::string_view rest = std::string_view(url.host).substr(colon + 1);
    if (std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
      port = rest;
  }
  // Values keep the order of their pairs; names the order they first appear
  // in is not observable (the query is a map).
  std::vector<std::pair<std::string, std::vector<Obj>>> params;
  std::string_view q = url.raw_query;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto key = kxnet::kxurl::QueryUnescape(pair.substr(0, eq));
    auto val = kxnet::kxurl::QueryUnescape(eq == std::string_view::npos ? std::string_view()
                                                                        : pair.substr(eq + 1));
    if (!key || !val) continue;
    auto it =
        std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.first == *key; });
    if (it == params.end()) it = params.insert(params.end(), {std::move(*key), {}});
    it->second.push_back(virla::NewString(std::move(*val)));
  }
  Record query;
  for (auto& [k, vals] : params)
    query.Put(k, virla::MakeRef<virla::ImmutableArray>(std::move(vals)));
  return Record()
      .Str("Scheme", url.scheme)
      .Str("Host", url.host)
      .Str("Port", port)
      .Str("Path", url.path)
      .Str("RawPath",
           !url.raw_path.empty() && url.raw_path != EscapePath(url.path) ? url.raw_path : "")
      .Put("Query", query.Done())
      .Done();
}

namespace {

kx::Result<std::string> JoinPath(std::span<const Obj> args, const char* argName) {
  std::string joined;
  for (const Obj& a : args) {
    auto s = virlaToString(a, argName);
    if (!s) return kx::Err(s.error());
    if (s->empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += *s;
  }
  if (joined.empty()) return joined;
  return kxfs::Clean(joined);
}

ObjResult Prefixed(kxerr::Error err, const char* prefix) {
  return kx::Err(kxerr::Wrapf(err, "{}", prefix));
}

}  // namespace

ObjResult filepathJoin(std::span<const Obj> args) {
  auto r = JoinPath(args, "filepathJoinElem");
  if (!r) return Prefixed(r.error(), "cannot filepath join");
  return virla::NewString(std::move(*r));
}

ObjResult filepathCanonize(std::span<const Obj> args) {
  if (args.empty()) return Prefixed(virla::ErrWrongNumArguments, "filepathCanonize");
  auto r = JoinPath(args, "filepathCanonizeElem");
  if (!r) return Prefixed(r.error(), "filepathCanonize");
  return virla::NewString(kxfs::Clean(*r));
}

ObjResult regexpQuoteMeta(std::span<const Obj> args) {
  if (args.size() != 1) return Prefixed(virla::ErrWrongNumArguments, "cannot regexp quote meta");
  auto s = virlaToString(args[0], "basePath");
  if (!s) return Prefixed(s.error(), "cannot regexp quote meta");
  std::string out;
  out.reserve(s->size() * 2);
  for (char c : *s) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return virla::NewString(std::move(out));
}

ObjResult urlParse(std::span<const Obj> args) {
  if (args.size() != 1) return Prefixed(virla::ErrWrongNumArguments, "cannot parse url");
  auto s = virlaToString(args[0], "url");
  if (!s) return Prefixed(s.error(), "cannot parse url");
  auto u = kxnet::kxurl::Parse(*s);
  if (!u) return Prefixed(u.error(), "cannot parse url");
  return urlToVirla(*u);
}

}  // namespace orvane::workflow::lang
