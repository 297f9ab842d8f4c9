// Read access to record fields that a record keeps private, for the JSON
// dump of private fields. A walk over a record's fields sees each field as a
// FieldValue: fields the record exports can be read, private ones only after
// AccessPrivateField. No FieldValue ever writes the field.
//
// Thread safety: a FieldValue is a plain value; reading through it is as
// safe as reading the field itself.
#pragma once

#include <typeindex>
#include <typeinfo>

namespace orvane::kxreflect {

class FieldValue {
 public:
  // The field at *v; readable when the record exports it.
  template <class T>
  FieldValue(const T* v, bool exported) : ptr_(v), type_(typeid(T)), readable_(exported) {}

  std::type_index Type() const { return type_; }
  bool CanRead() const { return readable_; }
  // The field's value when readable and of type T; otherwise nullptr.
  template <class T>
  const T* Get() const {
    if (!readable_ || type_ != std::type_index(typeid(T))) return nullptr;
    return static_cast<const T*>(ptr_);
  }

 private:
  friend FieldValue AccessPrivateField(FieldValue v);

  const void* ptr_;
  std::type_index type_;
  bool readable_;
};

// The same field, marked readable (never writable).
inline FieldValue AccessPrivateField(FieldValue v) {
  v.readable_ = true;
  return v;
}

}  // namespace orvane::kxreflect
