// The part the JSON and console encoders share: every add operation is the
// encoder's own key form followed by the append of the same kind, and the
// forms of reflected values, floats and complex numbers are written alike.
// Internal to util/kxlog.
#pragma once

#include <complex>
#include <string>
#include <string_view>

#include "util/kxlog/encoder.h"

namespace orvane::kxlog::detail {

class KeyedEncoder : public Encoder, public ArrayEncoder {
 public:
  void AddBool(std::string_view key, bool v) final {
    AddKey(key);
    AppendBool(v);
  }
  void AddInt64(std::string_view key, int64_t v) final {
    AddKey(key);
    AppendInt64(v);
  }
  void AddUint64(std::string_view key, uint64_t v) final {
    AddKey(key);
    AppendUint64(v);
  }
  void AddFloat64(std::string_view key, double v) final {
    AddKey(key);
    AppendFloat64(v);
  }
  void AddFloat32(std::string_view key, float v) final {
    AddKey(key);
    AppendFloat32(v);
  }
  void AddComplex128(std::string_view key, std::complex<double> v) final {
    AddKey(key);
    AppendComplex128(v);
  }
  void AddComplex64(std::string_view key, std::complex<float> v) final {
    AddKey(key);
    AppendComplex64(v);
  }
  void AddString(std::string_view key, std::string_view v) final {
    AddKey(key);
    AppendString(v);
  }
  void AddByteString(std::string_view key, std::string_view v) final {
    AddKey(key);
    AppendByteString(v);
  }
  void AddDuration(std::string_view key, std::chrono::nanoseconds v) final {
    AddKey(key);
    AppendDuration(v);
  }
  void AddTime(std::string_view key, std::chrono::system_clock::time_point v) final {
    AddKey(key);
    AppendTime(v);
  }
  kxerr::Error AddArray(std::string_view key, const ArrayMarshaler& v) final {
    AddKey(key);
    return AppendArray(v);
  }
  kxerr::Error AddObject(std::string_view key, const ObjectMarshaler& v) final {
    AddKey(key);
    return AppendObject(v);
  }
  // Encoded before the key so that a failure writes nothing.
  kxerr::Error AddReflected(std::string_view key, const ReflectedValue* v) final {
    std::string json;
    if (auto err = EncodeReflected(v, json)) return err;
    AddKey(key);
    ValueText().append(json);
    return {};
  }
  kxerr::Error AppendReflected(const ReflectedValue* v) final {
    std::string json;
    if (auto err = EncodeReflected(v, json)) return err;
    NextElementText().append(json);
    return {};
  }
  void AppendFloat64(double v) final { AppendFloat(v, 64); }
  void AppendFloat32(float v) final { AppendFloat(v, 32); }
  void AppendComplex128(std::complex<double> v) final { AppendComplex(v.real(), v.imag(), 64); }
  void AppendComplex64(std::complex<float> v) final { AppendComplex(v.real(), v.imag(), 32); }
  void AppendByteString(std::string_view v) final { AppendString(v); }

 protected:
  // Starts the value of key: the JSON encoder's "key": after a separator, the
  // console encoder's new field line.
  virtual void AddKey(std::string_view key) = 0;
  // The text that the value of the last key is appended to.
  virtual std::string& ValueText() = 0;
  // The same text after the separator of a next element.
  virtual std::string& NextElementText() = 0;

 private:
  // A missing value is "null"; a trailing line feed of the value's own JSON
  // is dropped.
  static kxerr::Error EncodeReflected(const ReflectedValue* v, std::string& json);
  // Special floats are quoted so that the line stays valid JSON.
  void AppendFloat(double v, int bits);
  void AppendComplex(double re, double im, int bits);
};

}  // namespace orvane::kxlog::detail
