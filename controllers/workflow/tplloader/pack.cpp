/*
 * Turns a compressed pack into a Template record and checks such records against the pack rules.
 * Parsing inflates the stream into memory, builds a JSON document through a depth-limited SAX
 * handler and then walks that document recursively into the record. The readers report a wrong
 * JSON kind by throwing KindError, which ParsePackJson catches and turns into a result. Parsing
 * does not validate: missing fields become empty strings, and a separate call to Validate reports
 * them.
 */
#include "controllers/workflow/tplloader/pack.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "util/kxarchive/gzip.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::workflow::tplloader {

using json = nlohmann::json;

// The comparison is exact and case-sensitive, so an empty type or one starting with "QX." is
// refused.
kxerr::Error ValidatePackType(const PackType& t) {
  if (t == kPackTypeV2) return {};
  return kxerr::Newf("unsupported template pack type: {}", kxfmt::Quote(t));
}

namespace {

// The three-field rule shared by libraries and software descriptions.
kxerr::Error ValidateEntry(const std::string& name, const std::string& version, const std::string& src,
                           const char* empty, const char* noName, const char* noSrc) {
  // A wholly empty entry gets one message in place of three: {} in "libs" gives just "empty
  // library info".
  if (name.empty() && version.empty() && src.empty()) return kxerr::New(empty);
  std::vector<kxerr::Error> errs;
  if (name.empty()) errs.push_back(kxerr::New(noName));
  if (version.empty()) errs.push_back(kxerr::New("'version' is empty"));
  if (src.empty()) errs.push_back(kxerr::New(noSrc));
  return kxerr::JoinList(errs);
}

// Puts the entry's key before its error, so nested packs give a path such as "a: b: library name
// is required". The map's order makes the order of the messages stable.
template <class T>
void ValidateEntries(const std::map<std::string, T>& entries, std::vector<kxerr::Error>& errs) {
  for (const auto& [key, entry] : entries) {
    if (auto err = entry.Validate()) errs.push_back(kxerr::Wrap(err, key));
  }
}

}  // namespace

kxerr::Error Lib::Validate() const {
  return ValidateEntry(Name, Version, Src, "empty library info", "library name is required",
                       "'src' is empty (no source code)");
}

kxerr::Error Software::Validate() const {
  return ValidateEntry(Name, Version, Src, "empty software info", "software name is required",
                       "'src' is empty (no software desription)");
}

// Has no shortcut for a wholly empty template, so {} yields four messages. Sub-templates come back
// here through ValidateEntries, which ends at the depth that the parser allowed.
kxerr::Error Template::Validate() const {
  std::vector<kxerr::Error> errs;
  if (auto err = ValidatePackType(Type)) errs.push_back(err);
  if (Name.empty()) errs.push_back(kxerr::New("library name is required"));
  if (Version.empty()) errs.push_back(kxerr::New("'version' is empty"));
  if (Src.empty()) errs.push_back(kxerr::New("'src' is empty (no source code)"));
  ValidateEntries(Libs, errs);
  ValidateEntries(Software, errs);
  ValidateEntries(Templates, errs);
  return kxerr::JoinList(errs);
}

namespace {

// Builds the document as the DOM parser does, refusing nesting beyond the
// bound before it is built.
class BoundedSax {
 public:
  // The false keeps the DOM builder from throwing, so failures travel through return values and
  // err. The document passed in is filled in place and must outlive this object.
  explicit BoundedSax(json& out) : dom_(out, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool key(json::string_t& v) { return dom_.key(v); }
  // The depth check comes first, so a container that is too deep is not created.
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Keeps an error that is already set, so the first cause is the one reported.
    if (!err) err = kxerr::New(e.what());
    return false;
  }

  kxerr::Error err;

 private:
  // Counts the container being opened: the 64th level passes and the 65th stops the parse. The end
  // handlers lower the count, so siblings do not add up.
  bool enter() {
    if (++depth_ <= kMaxPackJSONDepth) return true;
    err = ErrPackTooDeep;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  int depth_ = 0;
};

// Carries an error out of the recursive readers, sparing each level a result check. It must not
// leave ParsePackJson.
struct KindError {
  kxerr::Error err;
};

// Missing and null both read as "", which Validate later reports if the field is required. Another
// kind is refused at once: {"name": 5} gives "'name' must be a string, not number".
std::string Str(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (!it->is_string()) throw KindError{kxerr::Newf("'{}' must be a string, not {}", key, it->type_name())};
  return it->get<std::string>();
}

// Missing and null both give nullptr. The pointer leads into obj, so it is valid only as long as
// the document is.
const json* Object(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) throw KindError{kxerr::Newf("'{}' must be an object, not {}", key, it->type_name())};
  return &*it;
}

void RequireObject(const json& v, const std::string& what) {
  if (!v.is_object()) throw KindError{kxerr::Newf("{} must be an object, not {}", what, v.type_name())};
}

template <class T>
T ReadEntry(const json& v, const std::string& key) {
  RequireObject(v, "'" + key + "'");
  // Filled by position, so T must declare Name, Version and Src first and in this order.
  return T{Str(v, "name"), Str(v, "version"), Str(v, "src")};
}

Template ReadTemplate(const json& v, int depth) {
  // The outermost template has depth 0, so 16 levels of sub-templates pass and the 17th throws.
  // Each level takes two JSON levels, so depth 17 needs 1 + 2 * 17 = 35, and this bound is met
  // before the JSON one.
  if (depth > kMaxSubTemplateDepth) throw KindError{ErrSubTemplatesTooDeep};
  RequireObject(v, "a template");
  Template t;
  t.Type = Str(v, "type");
  t.Name = Str(v, "name");
  t.Version = Str(v, "version");
  t.Src = Str(v, "src");
  // Tested apart from Str, which would blur the difference between no override and an empty one.
  if (auto it = v.find("hashOverride"); it != v.end() && !it->is_null())
    t.hash_override = Str(v, "hashOverride");
  if (const json* libs = Object(v, "libs")) {
    for (const auto& [k, e] : libs->items()) t.Libs.emplace(k, ReadEntry<Lib>(e, k));
  }
  if (const json* sw = Object(v, "software")) {
    for (const auto& [k, e] : sw->items()) t.Software.emplace(k, ReadEntry<Software>(e, k));
  }
  if (const json* subs = Object(v, "templates")) {
    for (const auto& [k, e] : subs->items()) t.Templates.emplace(k, ReadTemplate(e, depth + 1));
  }
  return t;
}

kxerr::Error Invalid(const kxerr::Error& err) { return kxerr::Wrap(err, "invalid JSON"); }

}  // namespace

kx::Result<Template> ParsePackJson(kxio::Reader& stream) {
  // The whole stream up to the bound; a reading failure after a complete
  // value does not matter, as nothing after the first value is read.
  std::string data;
  kxerr::Error readErr;
  char buf[32 * 1024];
  while (true) {
    auto r = stream.Read(buf);
    if (r.n > 0) {
      // Checked before the append, so data does not grow past the bound; exactly 67108864 bytes
      // still pass.
      if (data.size() + size_t(r.n) > size_t(kMaxPackDecompressedBytes)) return kx::Err(Invalid(ErrPackTooLarge));
      data.append(buf, size_t(r.n));
    }
    if (r.err) {
      // End of stream is the normal way out. Another error is kept, since the bytes read so far
      // may already hold a complete value.
      if (!kxerr::Is(r.err, kxio::ErrEOF)) readErr = r.err;
      break;
    }
  }
  json doc;
  BoundedSax sax(doc);
  // The last argument turns strict mode off, so the parser stops after the first value and ignores
  // the rest.
  const bool ok = json::sax_parse(data, &sax, json::input_format_t::json, false);
  if (!ok || sax.err) {
    // The reading failure goes first: a stream cut short also looks like malformed JSON, but that
    // is only the consequence.
    if (readErr) return kx::Err(Invalid(readErr));
    return kx::Err(Invalid(sax.err ? sax.err : kxerr::New("malformed JSON")));
  }
  try {
    return ReadTemplate(doc, 0);
  } catch (const KindError& e) {
    return kx::Err(Invalid(e.err));
  }
}

kx::Result<Template> ParsePackGz(kxio::Reader& stream) {
  kxarchive::GzipReader reader(stream);
  if (auto err = reader.Init()) return kx::Err(err);
  // The reader inflates as ParsePackJson asks for data, so the size bound counts inflated bytes
  // and stops the work early.
  return ParsePackJson(reader);
}

}  // namespace orvane::workflow::tplloader
