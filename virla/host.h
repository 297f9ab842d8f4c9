// Host values: the plain values of the host program that cross into and out
// of scripts (FromInterface, ToInterface), and CountObjects, the object count
// of a value. The functions keep no state and may run on any thread; where a
// result shares storage with its argument (byte strings, lists and maps of
// Object), both sides see each other's changes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "virla/callables.h"
#include "virla/containers.h"
#include "virla/object.h"
#include "virla/values.h"

namespace orvane::virla {

// HostError is a host error value: a message.
struct HostError {
  std::string message;
};

struct HostValue;
using HostList = std::vector<HostValue>;
using HostMap = std::map<std::string, HostValue>;

// HostValue holds one host value. The alternatives after Obj are host kinds
// that do not convert (other integer widths, 32-bit floats).
using HostVariant =
    std::variant<std::monostate,      // null
                 std::string,         // text
                 int64_t,             // signed 64-bit integer
                 int,                 // the host's plain signed integer
                 char32_t,            // a character code
                 uint8_t,             // an unsigned byte
                 double,              // 64-bit float
                 bool,                // boolean
                 SharedBytes,         // byte string
                 TimeValue,           // point in time
                 HostList,            // list of host values
                 HostMap,             // map from text to host values
                 Ref<ObjectList>,     // list of Object
                 Ref<ObjectMap>,      // map from text to Object
                 NativeFunction,      // native function
                 HostError,           // host error
                 Obj,                 // any Object
                 int16_t, uint16_t, uint32_t, uint64_t, int8_t, float>;

struct HostValue : HostVariant {
  using HostVariant::HostVariant;
  HostValue() = default;
  HostValue(const HostValue&) = default;
  HostValue(HostValue&&) noexcept = default;
  HostValue& operator=(const HostValue&) = default;
  HostValue& operator=(HostValue&&) noexcept = default;
  // Frees nested lists and maps iteratively, so deep values do not exhaust
  // the stack.
  ~HostValue();

  bool IsNull() const noexcept { return std::holds_alternative<std::monostate>(*this); }
  // The name of the held host type, for "cannot convert to object: %T".
  std::string TypeName() const;
};

// ToInterface converts a script value to a host value; it never fails. A
// container met again inside itself gives the container object itself.
HostValue ToInterface(const Obj& o);

// FromInterface converts a host value to a script value; it fails with
// ErrStringLimit, ErrBytesLimit, an element's error or
// "cannot convert to object: %T".
ObjResult FromInterface(const HostValue& v);

// CountObjects counts o itself and, recursively, the elements of arrays, the
// values of maps and an error's value; a container met again inside itself
// counts once. Null counts 1.
int64_t CountObjects(const Obj& o);

}  // namespace orvane::virla
