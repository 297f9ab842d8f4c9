// The strict map: the script value in which the template runtime hands
// records to scripts (reading a key it lacks stops the script), and the JSON
// form with value markers in which script values are stored (the persistent
// script context, a notification filter's "args") and read back with their
// kinds. A strict map shares its store with whoever made it and has no lock:
// it belongs to the run that uses it.
#pragma once

#include <string>
#include <string_view>

#include "util/kxerr/kxerr.h"
#include "virla/containers.h"
#include "virla/object.h"

namespace orvane::workflow::lang {

// Both JSON conversions stop at this depth of nesting, so neither a deep
// document nor a value that holds itself can exhaust the run's stack.
inline constexpr int kMaxJSONDepth = 1000;
inline const kxerr::Error ErrJSONDepth = kxerr::New("exceeding JSON nesting depth limit of 1000");

class StrictMap final : public virla::MapStoreObject {
 public:
  explicit StrictMap(virla::Ref<virla::ObjectMap> store) noexcept
      : MapStoreObject(std::move(store)) {}

  std::string TypeName() const override { return "strictMap"; }
  // An absent key, or one holding undefined, is an error.
  virla::ObjResult IndexGet(const virla::Obj& index) const override;
  kxerr::Error IndexSet(const virla::Obj& index, const virla::Obj& value) override;
  bool CanIterate() const override { return true; }
  virla::Ref<virla::Iterator> Iterate() const override;
  bool MayEqual(const virla::Object& x) const override;
  std::pair<virla::Obj, virla::Ref<virla::ObjectMap>> NewCopy() const override;

  // The JSON text of the map in the marker form: keys in ascending byte
  // order, marker members in their fixed order.
  kx::Result<std::string> MarshalJSON() const;
  // Replaces the store by what the text reads as; on failure the map is left
  // as it was.
  [[nodiscard]] kxerr::Error UnmarshalJSON(std::string_view data);
};

// A strict map around store (shared, not copied).
virla::Ref<StrictMap> newStrictMap(virla::Ref<virla::ObjectMap> store);
inline virla::Ref<StrictMap> newStrictMap() {
  return newStrictMap(virla::MakeRef<virla::ObjectMap>());
}

// The strict map behind o, or nullptr.
StrictMap* AsStrictMap(const virla::Obj& o) noexcept;

// Adds the qxapi members over strict maps and values: isStrictMap,
// strictToMap, mapToStrict, mapHasKey, filepathJoin, filepathCanonize,
// regexpQuoteMeta, urlParse.
void AddValueHelpers(virla::ObjectMap& module);

}  // namespace orvane::workflow::lang
