/*
 * Encodes, decodes, checks and prints the identifiers and texts by which controllers are known.
 * The types delegate the byte layout to the UInt64 and String16 codecs and add their own name to
 * an error. Aliases and URLs share two helpers that also quote the offending text. The alias list
 * is read element by element through one decoder, which carries the first error to the end.
 */
#include "platform/model/controller.h"

#include <fmt/format.h>

#include "util/kxfmt/kxfmt.h"

namespace orvane::model {
namespace {

// The alias and URL texts report a failure with the text itself in quotes
// (the raw input when decoding), not with the plain type context.
db::MarshalResult MarshalQuotedText(const std::string& text, db::MutableBytes buf, std::string_view type) {
  // Only the error is rewritten; the byte count stays as the String16 codec set it.
  db::MarshalResult r = db::String16(text).MarshalTo(buf);
  if (r.err) r.err = kxerr::Newf("cannot serialize '{}' type {}: {}", type, kxfmt::Q{text}, r.err);
  return r;
}

kxerr::Error UnmarshalQuotedText(std::string& text, db::ByteView data, std::string_view type) {
  db::String16 s;
  if (kxerr::Error err = s.UnmarshalBinary(data)) {
    // The quoted input is the whole of data, including the two length bytes in front of the text.
    // The view needs the explicit size because the bytes do not end in a null character.
    std::string_view raw(reinterpret_cast<const char*>(data.data()), data.size());
    return kxerr::Newf("cannot deserialize '{}' type {}: {}", type, kxfmt::Q{raw}, err);
  }
  // Reached after a successful decoding, so a failure leaves the caller's text as it was.
  text = std::move(s.value);
  return {};
}

}  // namespace

db::MarshalResult ControllerID::MarshalTo(db::MutableBytes buf) const {
  db::MarshalResult r = db::UInt64(v_).MarshalTo(buf);
  // Wrap is called on success too, so it must hand an empty error back as empty. The same holds
  // for ControllerType below.
  r.err = kxerr::Wrap(r.err, "can't serialize 'ControllerID' type");
  return r;
}

kxerr::Error ControllerID::UnmarshalBinary(db::ByteView data) {
  db::UInt64 u;
  if (kxerr::Error err = u.UnmarshalBinary(data)) return kxerr::Wrap(err, "can't deserialize 'ControllerID' type");
  v_ = u.value;
  return {};
}

// Digits are not padded: 31 gives 0x1F and 0 gives 0x0.
std::string ControllerID::String() const { return fmt::format("0x{:X}", v_); }

kxerr::Error ControllerType::Validate() const {
  // Tested on the bare type, because the resource name has a fixed prefix and is not empty even
  // when the type is. The length is then checked on the prefixed name, which is why the limit for
  // a type is 15 bytes lower.
  if (t_.empty()) return kxerr::New("controller type can't be empty");
  return ResourceName().Validate();
}

db::MarshalResult ControllerType::MarshalTo(db::MutableBytes buf) const {
  db::MarshalResult r = db::String16(t_).MarshalTo(buf);
  r.err = kxerr::Wrap(r.err, "can't serialize 'ControllerType' type");
  return r;
}

kxerr::Error ControllerType::UnmarshalBinary(db::ByteView data) {
  db::String16 s;
  if (kxerr::Error err = s.UnmarshalBinary(data)) {
    return kxerr::Wrap(err, "can't deserialize 'ControllerType' type");
  }
  t_ = std::move(s.value);
  return {};
}

kxerr::Error ControllerInfo::Validate() const {
  if (kxerr::Error err = Type.Validate()) return kxerr::Wrap(err, "controller type field is invalid");
  return {};
}

std::string ControllerInfo::String() const {
  return "Controller(Type:" + Type.String() + ",ID:" + ID.String() + ",Subscription:" + SubscriptionID.String() +
         ")";
}

db::MarshalResult ControllerAlias::MarshalTo(db::MutableBytes buf) const {
  return MarshalQuotedText(a_, buf, "ControllerAlias");
}

kxerr::Error ControllerAlias::UnmarshalBinary(db::ByteView data) {
  return UnmarshalQuotedText(a_, data, "ControllerAlias");
}

db::MarshalResult ControllerURL::MarshalTo(db::MutableBytes buf) const {
  return MarshalQuotedText(u_, buf, "ControllerURL");
}

kxerr::Error ControllerURL::UnmarshalBinary(db::ByteView data) {
  return UnmarshalQuotedText(u_, data, "ControllerURL");
}

kxerr::Error ControllerToAliases::UnmarshalValue(db::ByteView data) {
  db::FieldEncoder dec(data);
  // The reader returns an alias even when its bytes are bad; the error stays in the decoder and is
  // returned below. The controller type is not part of the value, so type_ keeps what it had.
  aliases_ = db::UnmarshalSlice16<class ControllerAlias>(dec, [](db::FieldEncoder& d) {
    class ControllerAlias a;
    d.UnmarshalField(a);
    return a;
  });
  return dec.Error();
}

std::string ControllerToAliases::String() const {
  std::string out = "ControllerToAliases|controller=" + type_.String() + "|aliases=";
  // No separator is added: aliases "a" and "b" of type "t" end the text as
  // "controller=t|aliases=ab", so the list can't be split again from it.
  for (const auto& a : aliases_) out += a.String();
  return out;
}

}  // namespace orvane::model
