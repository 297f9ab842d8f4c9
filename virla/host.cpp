/*
 * Turns host values into script objects, names their host types for error messages, and frees
 * nested host containers. Conversion picks a branch by the held alternative and calls itself for
 * the elements of lists and maps, stopping at the first one that fails. Destruction does not
 * follow the nesting with calls: each container hands its nested containers to a work list and is
 * emptied, until the list runs dry.
 */
#include "virla/host.h"

#include <fmt/format.h>

#include "virla/errors.h"

namespace orvane::virla {
namespace {

// Moves the children of a host list or map into work, leaving it empty.
void TakeChildren(HostValue& v, std::vector<HostValue>& work) {
  // Children that are not containers stay behind and are destroyed by clear(). A moved child stays
  // behind as well, but as an emptied container, so its own destructor finds nothing to descend
  // into.
  if (auto* list = std::get_if<HostList>(&v)) {
    for (HostValue& c : *list) {
      if (std::holds_alternative<HostList>(c) || std::holds_alternative<HostMap>(c)) {
        work.push_back(std::move(c));
      }
    }
    list->clear();
  } else if (auto* map = std::get_if<HostMap>(&v)) {
    for (auto& [k, c] : *map) {
      if (std::holds_alternative<HostList>(c) || std::holds_alternative<HostMap>(c)) {
        work.push_back(std::move(c));
      }
    }
    map->clear();
  }
}

}  // namespace

HostValue::~HostValue() {
  // Values without nested host values need no work list; the variant base frees them after this
  // body.
  if (!std::holds_alternative<HostList>(*this) && !std::holds_alternative<HostMap>(*this)) return;
  std::vector<HostValue> work;
  TakeChildren(*this, work);
  while (!work.empty()) {
    // Moved out before pop_back destroys the slot. v dies at the end of each pass, by then emptied
    // by TakeChildren, so its destructor goes no deeper however deep the original value was.
    HostValue v = std::move(work.back());
    work.pop_back();
    TakeChildren(v, work);
  }
}

std::string HostValue::TypeName() const {
  // Indexed by the variant's index, so the order must match HostVariant: char32_t is alternative 4
  // and gives "int32". The assertion below checks the number of names, not their order.
  static constexpr const char* kNames[] = {
      "nil",         "string",          "int64",          "int",     "int32",
      "uint8",       "float64",         "bool",           "[]byte",  "time.Time",
      "[]interface {}", "map[string]interface {}", "[]Object", "map[string]Object",
      "func([]Object) (Object, error)", "error", "Object", "int16", "uint16",
      "uint32",      "uint64",          "int8",           "float32"};
  static_assert(std::size(kNames) == std::variant_size_v<HostVariant>);
  return kNames[index()];
}

ObjResult FromInterface(const HostValue& v) {
  // The branches are chosen at compile time. A new alternative in HostVariant still compiles
  // without a branch here and ends in the "cannot convert" error.
  return std::visit(
      [&](const auto& x) -> ObjResult {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return UndefinedValue;
        } else if constexpr (std::is_same_v<T, std::string>) {
          // A text of exactly MaxStringLen bytes still passes.
          if (static_cast<int64_t>(x.size()) > MaxStringLen) return kx::Err(ErrStringLimit);
          return NewString(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return NewFloat(x);
        } else if constexpr (std::is_same_v<T, Ref<ObjectMap>>) {
          // A null handle becomes an empty map with storage of its own; otherwise the new Map uses
          // the caller's ObjectMap. Byte strings and object lists follow the same pattern.
          if (!x) return Obj(MakeRef<Map>());
          return Obj(MakeRef<Map>(x));
        } else if constexpr (std::is_same_v<T, SharedBytes>) {
          if (!x) return Obj(MakeRef<Bytes>(std::string()));
          if (static_cast<int64_t>(x->size()) > MaxBytesLen) return kx::Err(ErrBytesLimit);
          return Obj(MakeRef<Bytes>(x));
        } else if constexpr (std::is_same_v<T, bool>) {
          return BoolValue(x);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, int>) {
          return NewInt(x);
        } else if constexpr (std::is_same_v<T, TimeValue>) {
          return NewTime(x);
        } else if constexpr (std::is_same_v<T, char32_t> || std::is_same_v<T, uint8_t>) {
          // A byte becomes a character, not an integer: uint8_t 65 gives the char A.
          return NewChar(static_cast<int32_t>(x));
        } else if constexpr (std::is_same_v<T, HostList>) {
          std::vector<Obj> out;
          out.reserve(x.size());
          for (const HostValue& e : x) {
            auto o = FromInterface(e);
            // Returns the element's error as it is, without its position; the elements converted
            // so far are released with out.
            if (!o) return o;
            out.push_back(std::move(*o));
          }
          return Obj(MakeRef<Array>(std::move(out)));
        } else if constexpr (std::is_same_v<T, HostMap>) {
          ObjectMap::Entries out;
          out.reserve(x.size());
          for (const auto& [k, e] : x) {
            auto o = FromInterface(e);
            if (!o) return o;
            out.emplace(k, std::move(*o));
          }
          return Obj(MakeRef<Map>(std::move(out)));
        } else if constexpr (std::is_same_v<T, NativeFunction>) {
          // Host functions carry no name, so the type name reads "user-function:".
          return Obj(MakeRef<UserFunction>("", x));
        } else if constexpr (std::is_same_v<T, Ref<ObjectList>>) {
          if (!x) return Obj(MakeRef<Array>());
          return Obj(MakeRef<Array>(x));
        } else if constexpr (std::is_same_v<T, HostError>) {
          // The message becomes the error's string value, so "boom" prints as error: "boom".
          return Obj(MakeRef<Error>(NewString(x.message)));
        } else if constexpr (std::is_same_v<T, Obj>) {
          return x;
        } else {
          return kx::Err(kxerr::Newf("cannot convert to object: {}", v.TypeName()));
        }
      },
      static_cast<const HostVariant&>(v));
}

}  // namespace orvane::virla
