// The JSON forms of the dependency records (see runtime.h).
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "controllers/workflow/lang/runtime.h"
#include "virla/stdlib/encoding/encoding.h"

namespace orvane::workflow::lang {
namespace {

using Json = nlohmann::ordered_json;

const virla::stdlib::encoding::Base64& b64() { return virla::stdlib::encoding::kStdEncoding; }

std::string bytesText(std::string_view b) { return b64().Encode(b); }

// Reads the object's members through read, one call a key; a member of the
// wrong kind fails with the key named.
template <class Read>
kxerr::Error readObject(std::string_view data, std::string_view record, Read&& read) {
  // The false argument turns exceptions off: malformed text gives a discarded value, which the
  // next line turns into an error.
  Json j = Json::parse(data, nullptr, false);
  if (j.is_discarded()) return kxerr::Newf("cannot read {}: invalid JSON", record);
  if (!j.is_object()) return kxerr::Newf("cannot read {}: not a JSON object", record);
  // Keys are visited as they occur in the text and the first failure ends the reading. A key that
  // is absent never reaches read, so its member keeps the default.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (kxerr::Error err = read(it.key(), it.value())) {
      return kxerr::Wrapf(err, "cannot read {} member {}", record, it.key());
    }
  }
  return {};
}

// Like the other readers here, sets out only on success.
kxerr::Error text(const Json& v, std::string& out) {
  if (!v.is_string()) return kxerr::New("not a string");
  out = v.get<std::string>();
  return {};
}

kxerr::Error bytes(const Json& v, std::string& out) {
  if (!v.is_string()) return kxerr::New("not a Base64 string");
  auto decoded = b64().Decode(v.get<std::string>());
  if (!decoded) return decoded.error();
  out = std::move(*decoded);
  return {};
}

// Takes only a nonnegative JSON integer: -1, 5.0 and "5" fail. Zero passes, unlike in
// virlaToResourceID.
kxerr::Error resourceID(const Json& v, qxapi::ResourceID& out) {
  if (!v.is_number_unsigned()) return kxerr::New("not an unsigned integer");
  out = qxapi::ResourceID(v.get<uint64_t>());
  return {};
}

// The keys are capitalised, unlike those of the records around it, and fieldID looks them up in
// exactly this spelling.
Json fieldIDJson(const qxapi::FieldID& f) {
  Json j = Json::object();
  j["ResourceID"] = f.Resource.Uint64();
  j["Name"] = f.Name;
  return j;
}

// Both members may be missing and then keep their defaults, but one that is present must have the
// right kind, so null fails. The id is built aside and moved to out at the end.
kxerr::Error fieldID(const Json& v, qxapi::FieldID& out) {
  if (!v.is_object()) return kxerr::New("not a field id object");
  qxapi::FieldID f;
  if (auto it = v.find("ResourceID"); it != v.end()) {
    if (kxerr::Error err = resourceID(*it, f.Resource)) return kxerr::Wrap(err, "ResourceID");
  }
  if (auto it = v.find("Name"); it != v.end()) {
    if (kxerr::Error err = text(*it, f.Name)) return kxerr::Wrap(err, "Name");
  }
  out = std::move(f);
  return {};
}

}  // namespace

// Hash and source code go out as Base64, so any bytes survive. Name and version are written as
// text, where the replace handler swaps invalid UTF-8 for a replacement character; the default
// handler would throw.
std::string LibInfo::MarshalJSON() const {
  Json j = Json::object();
  j["name"] = Name;
  j["version"] = Version;
  const auto& h = Hash.Array();
  j["hash"] = bytesText(std::string_view(reinterpret_cast<const char*>(h.data()), h.size()));
  j["sourceCode"] = bytesText(SourceCode);
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Fills a fresh record and assigns it only when the whole text was read, so a failure leaves this
// object as it was. On success, members missing from the text are reset to their defaults, not
// kept.
kxerr::Error LibInfo::UnmarshalJSON(std::string_view data) {
  LibInfo out;
  kxerr::Error err = readObject(data, "library info", [&](const std::string& key, const Json& v) -> kxerr::Error {
    if (key == "name") return text(v, out.Name);
    if (key == "version") return text(v, out.Version);
    if (key == "sourceCode") return bytes(v, out.SourceCode);
    if (key == "hash") {
      std::string raw;
      if (kxerr::Error e = bytes(v, raw)) return e;
      // The size must be checked before the memcpy, which copies 16 bytes whatever raw holds.
      if (raw.size() != kxhash::Hash128Value::kSize) return kxerr::Newf("a hash of {} bytes, not 16", raw.size());
      std::array<uint8_t, kxhash::Hash128Value::kSize> a{};
      std::memcpy(a.data(), raw.data(), a.size());
      out.Hash = kxhash::Hash128Value(a);
    }
    // An unknown key is no error, so text with additional members can still be read.
    return {};
  });
  if (!err) *this = std::move(out);
  return err;
}

std::string SoftwareInfo::MarshalJSON() const {
  Json j = Json::object();
  // Written unsigned, so an id with the top bit set stays positive and passes the check in
  // resourceID; a negative number would be refused on reading.
  j["id"] = ID.Uint64();
  j["name"] = Name;
  j["version"] = Version;
  j["blobRef"] = fieldIDJson(BlobRef);
  j["descriptor"] = bytesText(Descriptor);
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

kxerr::Error SoftwareInfo::UnmarshalJSON(std::string_view data) {
  SoftwareInfo out;
  kxerr::Error err = readObject(data, "software info", [&](const std::string& key, const Json& v) -> kxerr::Error {
    if (key == "id") return resourceID(v, out.ID);
    if (key == "name") return text(v, out.Name);
    if (key == "version") return text(v, out.Version);
    // A failure inside the field id is wrapped with its own key first, then with blobRef by
    // readObject, so the error tells the full path.
    if (key == "blobRef") return fieldID(v, out.BlobRef);
    if (key == "descriptor") return bytes(v, out.Descriptor);
    return {};
  });
  if (!err) *this = std::move(out);
  return err;
}

std::string TemplateInfo::MarshalJSON() const {
  Json j = Json::object();
  j["id"] = ID.Uint64();
  j["name"] = Name;
  j["version"] = Version;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Replaces the record as a whole or not at all, as the other two readers do.
kxerr::Error TemplateInfo::UnmarshalJSON(std::string_view data) {
  TemplateInfo out;
  kxerr::Error err = readObject(data, "template info", [&](const std::string& key, const Json& v) -> kxerr::Error {
    if (key == "id") return resourceID(v, out.ID);
    if (key == "name") return text(v, out.Name);
    if (key == "version") return text(v, out.Version);
    return {};
  });
  if (!err) *this = std::move(out);
  return err;
}

}  // namespace orvane::workflow::lang
