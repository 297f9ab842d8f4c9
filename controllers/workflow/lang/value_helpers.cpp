// The qxapi members over strict maps and values.
#include "controllers/workflow/lang/conversions.h"
#include "controllers/workflow/lang/display.h"
#include "controllers/workflow/lang/strict_map.h"
#include "virla/errors.h"
#include "virla/stdlib/adapters.h"
#include "virla/values.h"

namespace orvane::workflow::lang {

using virla::Obj;
using virla::ObjResult;

namespace {

// Puts the helper's own message in front of the cause. The prefix goes in as an argument of a
// fixed "{}" format, so a brace in a prefix would be printed and not parsed.
ObjResult FailPrefixed(kxerr::Error err, const char* prefix) {
  return kx::Err(kxerr::Wrapf(err, "{}", prefix));
}

constexpr const char* kMapOrStrict = "value of 'map' or 'strictMap' type";

ObjResult isStrictMap(std::span<const Obj> args) {
  if (args.size() != 1)
    return FailPrefixed(virla::ErrWrongNumArguments, "cannot check if value is strictMap");
  // A value of another type gives false, not an error; only a wrong argument count fails.
  return virla::BoolValue(AsStrictMap(args[0]) != nullptr);
}

ObjResult strictToMap(std::span<const Obj> args) {
  constexpr const char* kPrefix = "cannot convert strictMap to Map";
  if (args.size() != 1) return FailPrefixed(virla::ErrWrongNumArguments, kPrefix);
  const StrictMap* s = AsStrictMap(args[0]);
  if (!s)
    return FailPrefixed(virla::ErrInvalidArgumentType::Make("map", "strictMap", Display(args[0])),
                        kPrefix);
  // No entry is copied here: the Map is built from the very pointer that Store() returns.
  return virla::MakeRef<virla::Map>(s->Store());
}

ObjResult mapToStrict(std::span<const Obj> args) {
  constexpr const char* kPrefix = "cannot convert map to strictMap";
  if (args.size() != 1) return FailPrefixed(virla::ErrWrongNumArguments, kPrefix);
  // A value that is already strict comes back as the same object, so converting twice is harmless
  // and makes no second wrapper.
  if (AsStrictMap(args[0])) return args[0];
  if (auto* m = virla::As<virla::Map>(args[0])) return newStrictMap(m->Store());
  return FailPrefixed(virla::ErrInvalidArgumentType::Make("map", kMapOrStrict, Display(args[0])),
                      kPrefix);
}

ObjResult mapHasKey(std::span<const Obj> args) {
  constexpr const char* kPrefix = "cannot check if key exists in map";
  if (args.size() != 2) return FailPrefixed(virla::ErrWrongNumArguments, kPrefix);
  // The key is converted before the map is looked at, so when both arguments are bad the caller
  // sees the key's error.
  auto key = virlaToString(args[1], "key");
  if (!key) return FailPrefixed(key.error(), kPrefix);
  // Stays null when the first argument is neither kind of map, which is what the check below
  // relies on.
  const virla::ObjectMap* store = nullptr;
  if (const StrictMap* s = AsStrictMap(args[0])) store = s->Store().get();
  if (auto* m = virla::As<virla::Map>(args[0])) store = m->Store().get();
  if (!store)
    return FailPrefixed(virla::ErrInvalidArgumentType::Make("map", kMapOrStrict, Display(args[0])),
                        kPrefix);
  // Asks the entries directly, so an absent key of a strict map gives false here.
  return virla::BoolValue(store->entries.contains(*key));
}

}  // namespace

void AddValueHelpers(virla::ObjectMap& module) {
  // The one place where a member is built, so each helper below is wrapped in the same way, with
  // an empty first argument to NewMember.
  auto add = [&](const char* name, virla::NativeFunction fn) {
    module.entries.emplace(name, virla::stdlib::NewMember("", std::move(fn)));
  };
  add("isStrictMap", isStrictMap);
  add("strictToMap", strictToMap);
  add("mapToStrict", mapToStrict);
  add("mapHasKey", mapHasKey);
  add("filepathJoin", filepathJoin);
  add("filepathCanonize", filepathCanonize);
  add("regexpQuoteMeta", regexpQuoteMeta);
  add("urlParse", urlParse);
}

}  // namespace orvane::workflow::lang
