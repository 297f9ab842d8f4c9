// A settings value that is either a boolean or a value of type T ("rotation:
// false" or "rotation: {maxSize: 10}"). The YAML conversions are in
// kxyaml_codec.h, so that records holding a BoolOr do not pull in the YAML
// library.
//
// Thread safety: a plain value.
#pragma once

#include <utility>

namespace orvane::kxyaml {

template <class T>
class BoolOr {
 public:
  BoolOr() = default;

  bool B() const { return b_; }
  const T& V() const { return v_; }
  T& V() { return v_; }
  bool IsBool() const { return is_bool_; }

 private:
  template <class U>
  friend BoolOr<U> NewBoolOr(bool b);
  template <class U>
  friend class BoolOrAccess;

  bool is_bool_ = false;
  bool b_ = false;
  T v_{};
};

// A BoolOr holding the boolean b.
template <class T>
BoolOr<T> NewBoolOr(bool b) {
  BoolOr<T> out;
  out.is_bool_ = true;
  out.b_ = b;
  return out;
}

}  // namespace orvane::kxyaml
