/*
 * Converts strict maps to and from JSON and gives scripts an index access that fails on a missing
 * key. Writing goes through ToPlain and reading through FromPlain, each recursing one level at a
 * time under the same depth limit and adding context to errors on the way out. Types JSON lacks
 * travel as objects with a marker member, and an object without a usable marker is a strict map.
 * Indexing and iteration borrow the ordinary map's behaviour by wrapping the same store, so
 * nothing is copied and writes land in the strict map itself.
 */
#include "controllers/workflow/lang/strict_map.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "util/kxfmt/kxfmt.h"
#include "virla/conversions.h"
#include "virla/errors.h"
#include "virla/stdlib/encoding/encoding.h"
#include "virla/values.h"

namespace orvane::workflow::lang {

using nlohmann::json;
using virla::Obj;
using virla::ObjResult;

namespace {

// Messages quote values that may be huge (a deep document, a long text);
// they show a bounded prefix of them.
constexpr size_t kShown = 256;
// A text of 300 bytes becomes its first 256 plus "...", while one of exactly 256 stays whole.
std::string Brief(std::string s) {
  if (s.size() > kShown) {
    s.resize(kShown);
    s += "...";
  }
  return s;
}
// A null reference is shown as undefined, so error paths can pass any value here.
std::string BriefDisplay(const Obj& o) {
  return Brief(o ? o->String() : virla::UndefinedValue->String());
}
std::string QuoteValue(const Obj& o) { return kxfmt::Quote(BriefDisplay(o)); }
std::string Dump(const json& j) { return Brief(j.dump()); }

kx::Result<json> ToPlain(const Obj& v, int depth);

// Takes the depth of the map itself and converts its members one level deeper. The first member
// that fails ends the conversion, and its key goes into the error.
kx::Result<json> MapToPlain(const virla::ObjectMap::Entries& entries, int depth) {
  json out = json::object();
  for (const auto& [k, val] : entries) {
    auto r = ToPlain(val, depth + 1);
    if (!r)
      return kx::Err(
          kxerr::Wrapf(r.error(), "cannot parse element {} {}", kxfmt::Quote(k), QuoteValue(val)));
    out[k] = std::move(*r);
  }
  return out;
}

kx::Result<json> ToPlainLevel(const Obj& v, int depth) {
  if (depth > kMaxJSONDepth) return kx::Err(ErrJSONDepth);
  // A null reference counts as undefined, which has no case below and ends as an unsupported type.
  const virla::Kind k = v ? v->kind() : virla::Kind::kUndefined;
  switch (k) {
    case virla::Kind::kInt:
      return json(virla::As<virla::Int>(v)->Value());
    case virla::Kind::kFloat: {
      const double f = virla::As<virla::Float>(v)->Value();
      // JSON has no text for NaN or infinity and the library would write null for them, so they
      // are refused here.
      if (!std::isfinite(f))
        return kx::Err(kxerr::Newf("json: unsupported value: {}", virla::FloatText(f)));
      // Floats need the marker because a bare number is read back as an integer: 1.5 is written as
      // {"f":1.5,"isFloat":true}.
      json m = json::object();
      m["f"] = f;
      m["isFloat"] = true;
      return m;
    }
    case virla::Kind::kBool:
      // Compares identity, not content: this relies on true being one shared object.
      return json(v.get() == virla::TrueValue.get());
    case virla::Kind::kString:
      return json(virla::As<virla::Str>(v)->Value());
    case virla::Kind::kBytes: {
      json m = json::object();
      m["b"] = virla::stdlib::encoding::kStdEncoding.Encode(virla::As<virla::Bytes>(v)->Value());
      m["isBytes"] = true;
      return m;
    }
    case virla::Kind::kArray: {
      json out = json::array();
      for (const Obj& e : virla::As<virla::Array>(v)->Value()) {
        auto r = ToPlain(e, depth + 1);
        if (!r) return kx::Err(kxerr::Wrapf(r.error(), "cannot parse element {}", QuoteValue(e)));
        out.push_back(std::move(*r));
      }
      return out;
    }
    case virla::Kind::kMap: {
      auto r = MapToPlain(virla::As<virla::Map>(v)->Value(), depth);
      if (!r) return r;
      // An ordinary map carries the marker so that reading can tell it from a strict map, which is
      // written as a bare object.
      json m = json::object();
      m["m"] = std::move(*r);
      m["isJsonMap"] = true;
      return m;
    }
    default:
      break;
  }
  // Strict maps have no kind of their own, so they are recognised only after the switch.
  if (const StrictMap* s = AsStrictMap(v)) return MapToPlain(s->Value(), depth);
  return kx::Err(kxerr::Newf("unsupported virla type {}", QuoteValue(v)));
}

kx::Result<json> ToPlain(const Obj& v, int depth) {
  auto r = ToPlainLevel(v, depth);
  if (!r) return kx::Err(kxerr::Wrapf(r.error(), "cannot parse {}", QuoteValue(v)));
  return r;
}

// Integers read exactly; other numbers are cut toward zero; numbers beyond
// the signed 64-bit range read as its nearest end.
int64_t NumberToInt(const json& j) {
  // The library counts unsigned numbers as integers too, and parses non-negative ones as unsigned,
  // so a plain 5 takes the next branch.
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<int64_t>();
  if (j.is_number_unsigned()) {
    const uint64_t u = j.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  // 2.9 gives 2 and -2.9 gives -2. The range tests must come before the cast, which is undefined
  // for a double that does not fit.
  const double d = std::trunc(j.get<double>());
  // 2^63 is the first double past the range; -2^63 is its first value.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Only a boolean true counts as a marker; 1 or "true" does not.
bool IsTrue(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// Gives nothing when the marker, the text or its decoding fails. The caller then goes on to the
// other markers and may end up reading the object as a strict map.
std::optional<std::string> getDataIfByteSlice(const json& o) {
  if (!IsTrue(o, "isBytes")) return std::nullopt;
  auto b = o.find("b");
  if (b == o.end() || !b->is_string()) return std::nullopt;
  auto decoded = virla::stdlib::encoding::kStdEncoding.Decode(b->get_ref<const std::string&>());
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

ObjResult FromPlain(const json& j, int depth);

// Success returns a null object that callers ignore; the members come back through out, which is
// set only once all of them have converted.
ObjResult ObjectMembers(const json& j, int depth, virla::Ref<virla::ObjectMap>* out) {
  auto store = virla::MakeRef<virla::ObjectMap>();
  virla::Map writer(store);
  for (const auto& [k, val] : j.items()) {
    auto r = FromPlain(val, depth + 1);
    if (!r) {
      return kx::Err(
          kxerr::Wrapf(r.error(), "cannot parse object member {} of {}", kxfmt::Quote(k), Dump(j)));
    }
    if (auto err = writer.IndexSet(virla::NewString(k), *r)) return kx::Err(err);
  }
  *out = std::move(store);
  return Obj();
}

ObjResult FromPlainLevel(const json& j, int depth) {
  if (depth > kMaxJSONDepth) return kx::Err(ErrJSONDepth);
  switch (j.type()) {
    case json::value_t::string: {
      const auto& s = j.get_ref<const std::string&>();
      // Asked before the value is built, so a text over the budget is refused without being
      // copied.
      if (auto err = virla::CheckBytes(virla::TextBytes(s.size()))) return kx::Err(err);
      return virla::NewString(s);
    }
    case json::value_t::boolean:
      return virla::BoolValue(j.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return virla::NewInt(NumberToInt(j));
    case json::value_t::array: {
      // The check covers the element slots and must precede the reserve, which allocates them all
      // at once.
      if (auto err = virla::CheckBytes(static_cast<int64_t>(j.size()) * virla::kElementBytes))
        return kx::Err(err);
      std::vector<Obj> items;
      items.reserve(j.size());
      for (const auto& e : j) {
        auto r = FromPlain(e, depth + 1);
        if (!r) return kx::Err(kxerr::Wrapf(r.error(), "cannot parse element {}", Dump(e)));
        items.push_back(std::move(*r));
      }
      return virla::MakeRef<virla::Array>(std::move(items));
    }
    case json::value_t::object: {
      // Markers are tried in a fixed order, bytes, float, then map, and the first complete one
      // wins. A marker whose data member is missing or of the wrong type is passed over.
      if (auto bytes = getDataIfByteSlice(j)) {
        if (auto err = virla::CheckBytes(virla::TextBytes(bytes->size()))) return kx::Err(err);
        return virla::NewBytes(std::move(*bytes));
      }
      if (IsTrue(j, "isFloat")) {
        auto f = j.find("f");
        if (f != j.end() && f->is_number()) return virla::NewFloat(f->get<double>());
      }
      if (IsTrue(j, "isJsonMap")) {
        auto m = j.find("m");
        if (m != j.end() && m->is_object()) {
          virla::Ref<virla::ObjectMap> store;
          if (auto r = ObjectMembers(*m, depth, &store); !r) return r;
          return virla::MakeRef<virla::Map>(std::move(store));
        }
      }
      virla::Ref<virla::ObjectMap> store;
      if (auto r = ObjectMembers(j, depth, &store); !r) return r;
      return newStrictMap(std::move(store));
    }
    // JSON null ends up here, so a document holding one anywhere in the converted data is refused.
    default:
      break;
  }
  return kx::Err(kxerr::Newf("unsupported unmarshaled {}", Dump(j)));
}

ObjResult FromPlain(const json& j, int depth) {
  auto r = FromPlainLevel(j, depth);
  if (!r) return kx::Err(kxerr::Wrapf(r.error(), "cannot convert to virla {}", Dump(j)));
  return r;
}

// Not derived from the library's exceptions, so the depth error can be caught apart from syntax
// errors.
struct TooDeep {};

}  // namespace

// The outermost map gets no marker: a strict map of a: 1 and b: 2.5 becomes
// {"a":1,"b":{"f":2.5,"isFloat":true}}.
kx::Result<std::string> StrictMap::MarshalJSON() const {
  auto plain = ToPlain(Self(), 0);
  if (!plain) return kx::Err(kxerr::Wrapf(plain.error(), "cannot parse m"));
  // Object keys of the default JSON type are kept in ascending byte order;
  // each marker's members happen to be in that order too.
  return plain->dump();
}

kxerr::Error StrictMap::UnmarshalJSON(std::string_view data) {
  json parsed;
  try {
    // Throwing from the callback stops the parse at the first level past the limit, before the
    // rest of the text is read.
    parsed = json::parse(data, [](int depth, json::parse_event_t, json&) {
      if (depth > kMaxJSONDepth) throw TooDeep{};
      return true;
    });
  } catch (const TooDeep&) {
    return ErrJSONDepth;
  } catch (const json::exception& e) {
    return kxerr::New(e.what());
  }
  if (!parsed.is_object()) return kxerr::Newf("cannot type assert {}", Dump(parsed));
  auto r = FromPlainLevel(parsed, 0);
  if (!r) return kxerr::Wrapf(r.error(), "cannot parse {}", Dump(parsed));
  // An object at the top can still carry a marker: {"isJsonMap":true,"m":{}} converts to an
  // ordinary map and is refused here.
  const StrictMap* s = AsStrictMap(*r);
  if (!s) return kxerr::Newf("not strict map: {}, {}", (*r)->TypeName(), BriefDisplay(*r));
  // The only change to this object, made last, so a failed read leaves the old contents in place.
  map_ = s->Store();
  return {};
}

ObjResult StrictMap::IndexGet(const Obj& index) const {
  auto r = virla::MakeRef<virla::Map>(map_)->IndexGet(index);
  if (!r) return kx::Err(kxerr::Wrapf(r.error(), "cannot get element from strictMap"));
  // The ordinary map answers a missing key with undefined; here that becomes an error. A key whose
  // stored value is undefined therefore also reads as not found.
  if (!*r || (*r)->kind() == virla::Kind::kUndefined) {
    return kx::Err(
        kxerr::Newf("cannot get element from strictMap: key {} not found", BriefDisplay(index)));
  }
  return r;
}

kxerr::Error StrictMap::IndexSet(const Obj& index, const Obj& value) {
  return virla::MakeRef<virla::Map>(map_)->IndexSet(index, value);
}

virla::Ref<virla::Iterator> StrictMap::Iterate() const {
  return virla::MakeRef<virla::Map>(map_)->Iterate();
}

bool StrictMap::MayEqual(const virla::Object& x) const { return AsStrictMap(x.Self()) != nullptr; }

// Copies no entries: it returns an empty strict map together with its store, and what the caller
// puts in the store appears in the map.
std::pair<Obj, virla::Ref<virla::ObjectMap>> StrictMap::NewCopy() const {
  auto store = virla::MakeRef<virla::ObjectMap>();
  return {newStrictMap(store), store};
}

virla::Ref<StrictMap> newStrictMap(virla::Ref<virla::ObjectMap> store) {
  return virla::MakeRef<StrictMap>(std::move(store));
}

// The pointer is borrowed from o and valid only while o's object lives. Null and foreign types
// give null, and the kind test spares built-in values the dynamic cast.
StrictMap* AsStrictMap(const Obj& o) noexcept {
  return o && o->kind() == virla::Kind::kOther ? dynamic_cast<StrictMap*>(o.get()) : nullptr;
}

}  // namespace orvane::workflow::lang
