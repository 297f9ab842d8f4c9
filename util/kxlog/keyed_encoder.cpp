#include "util/kxlog/keyed_encoder.h"

#include "util/kxlog/text_forms.h"

namespace orvane::kxlog::detail {

kxerr::Error KeyedEncoder::EncodeReflected(const ReflectedValue* v, std::string& json) {
  if (v == nullptr) {
    json = "null";
    return {};
  }
  if (auto err = v->EncodeJSON(json)) return err;
  if (!json.empty() && json.back() == '\n') json.pop_back();
  return {};
}

void KeyedEncoder::AppendFloat(double v, int bits) {
  std::string text;
  if (IsSpecialFloat(v)) {
    text.push_back('"');
    detail::AppendFloat(text, v, bits);
    text.push_back('"');
  } else {
    detail::AppendFloat(text, v, bits);
  }
  AppendElementRaw(text);
}

void KeyedEncoder::AppendComplex(double re, double im, int bits) {
  std::string text = "\"";
  detail::AppendFloat(text, re, bits);
  if (im >= 0) text.push_back('+');
  detail::AppendFloat(text, im, bits);
  text.append("i\"");
  AppendElementRaw(text);
}

}  // namespace orvane::kxlog::detail
