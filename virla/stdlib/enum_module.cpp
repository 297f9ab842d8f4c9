// The enum module, written in Virla: higher-order functions over arrays and
// maps. Being script code, its callbacks run inside the importing script's
// run, under its limits, and their failures are that run's errors.
#include "virla/stdlib/members.h"

namespace orvane::virla::stdlib {

// Gives the script source of the module. Its two helper predicates stay outside the export map, so
// importers don't see them. The exported functions that take a collection check its kind first and
// return undefined for an unsuitable one instead of failing the run. In find and find_key, falling
// off the end also gives undefined, so a caller of find cannot tell a missing match from a
// matching value that is itself undefined.
const std::string& enumSource() {
  // The text is built on the first call and shared afterwards. The raw literal ends at the first
  // closing parenthesis directly followed by a double quote, so the script must not contain that
  // pair. In chunk, the check for a zero size is what lets the loop end, since i would otherwise
  // never advance; with five elements and size 2, i takes 0, 2 and 4, and the last slice holds one
  // element.
  static const std::string kSource = R"(is_enumerable := func(x) {
  return is_array(x) || is_map(x) || is_immutable_array(x) || is_immutable_map(x)
}

is_array_like := func(x) {
  return is_array(x) || is_immutable_array(x)
}

export {
  // all: whether fn(key, value) is truthy for every element; undefined for
  // a value that is not enumerable.
  all: func(x, fn) {
    if !is_enumerable(x) { return undefined }
    for k, v in x {
      if !fn(k, v) { return false }
    }
    return true
  },
  // any: whether fn(key, value) is truthy for some element.
  any: func(x, fn) {
    if !is_enumerable(x) { return undefined }
    for k, v in x {
      if fn(k, v) { return true }
    }
    return false
  },
  // chunk: the array cut into slices of size elements, the last one shorter.
  chunk: func(x, size) {
    if !is_array_like(x) || !size { return undefined }
    n := len(x)
    if !n { return [] }
    res := []
    i := 0
    for i < n {
      res = append(res, x[i:i + size])
      i += size
    }
    return res
  },
  // at: the element at an Int index of an array, or under a String key of a
  // map; undefined otherwise.
  at: func(x, key) {
    if !is_enumerable(x) { return undefined }
    if is_array_like(x) {
      if !is_int(key) { return undefined }
    } else {
      if !is_string(key) { return undefined }
    }
    return x[key]
  },
  // each: calls fn(key, value) for every element.
  each: func(x, fn) {
    if !is_enumerable(x) { return undefined }
    for k, v in x {
      fn(k, v)
    }
  },
  // filter: the values of an array for which fn(key, value) is truthy.
  filter: func(x, fn) {
    if !is_array_like(x) { return undefined }
    res := []
    for k, v in x {
      if fn(k, v) { res = append(res, v) }
    }
    return res
  },
  // find: the first value for which fn(key, value) is truthy.
  find: func(x, fn) {
    if !is_enumerable(x) { return undefined }
    for k, v in x {
      if fn(k, v) { return v }
    }
  },
  // find_key: the key of that first value.
  find_key: func(x, fn) {
    if !is_enumerable(x) { return undefined }
    for k, v in x {
      if fn(k, v) { return k }
    }
  },
  // map: an array of fn(key, value) for every element, also for a map.
  map: func(x, fn) {
    if !is_enumerable(x) { return undefined }
    res := []
    for k, v in x {
      res = append(res, fn(k, v))
    }
    return res
  },
  // key and value pick one of the two arguments, for use as fn.
  key: func(k, v) { return k },
  value: func(k, v) { return v }
}
)";
  // The static lives until the program exits, so callers may hold on to the reference.
  return kSource;
}

}  // namespace orvane::virla::stdlib
