/*
 * Turns reflected values, floats and complex numbers into JSON text; numbers go straight into the
 * encoder's output, a reflected value into the caller's string first.
 */
#include "util/kxlog/keyed_encoder.h"

#include "util/kxlog/text_forms.h"

namespace orvane::kxlog::detail {

kxerr::Error KeyedEncoder::EncodeReflected(const ReflectedValue* v, std::string& json) {
  if (v == nullptr) {
    json = "null";
    return {};
  }
  if (auto err = v->EncodeJSON(json)) return err;
  // At most one line feed goes: "3\n" becomes "3".
  if (!json.empty() && json.back() == '\n') json.pop_back();
  return {};
}

void KeyedEncoder::AppendFloat(double v, int bits) {
  std::string& out = NextElementText();
  if (IsSpecialFloat(v)) {
    out.push_back('"');
    detail::AppendFloat(out, v, bits);
    out.push_back('"');
    return;
  }
  detail::AppendFloat(out, v, bits);
}

void KeyedEncoder::AppendComplex(double re, double im, int bits) {
  std::string& out = NextElementText();
  // Quoted whatever the parts are, as JSON has no complex numbers, so special floats need no check
  // here.
  out.push_back('"');
  detail::AppendFloat(out, re, bits);
  if (im >= 0) out.push_back('+');
  detail::AppendFloat(out, im, bits);
  out.append("i\"");
}

}  // namespace orvane::kxlog::detail
