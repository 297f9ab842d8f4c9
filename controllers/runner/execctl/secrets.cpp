#include "controllers/runner/execctl/secrets.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/kxfs.h"
#include "util/kxio/lines.h"
#include "util/kxos/kxos.h"
#include "util/kxyaml/document.h"

namespace orvane::runner::execctl {

namespace {

// The line reader's limit: a line must fit its 64 KiB buffer.
constexpr size_t kMaxLine = 64 * 1024;

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// The text from the last "." of the last path element, or empty.
std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return {};
}

kx::Result<std::string> ReadAll(const std::string& path) {
  // A FIFO or a directory given as the file is refused, never waited on.
  return kxfs::ReadRegularFile(path);
}

kxerr::Error ParseJSON(std::string_view content, SecretsMap& into) {
  if (Trim(content).empty()) return ErrSecretsEOF;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(content);
  } catch (const nlohmann::json::exception& e) {
    return kxerr::New(e.what());
  }
  if (doc.is_null()) return {};
  if (!doc.is_object()) return kxerr::Newf("cannot read secrets from a JSON {}", doc.type_name());
  for (const auto& [name, value] : doc.items()) {
    if (!value.is_string()) {
      return kxerr::Newf("secret {}: value is a JSON {}, not a string", kxfmt::Quote(name), value.type_name());
    }
    into[name] = value.get<std::string>();
  }
  return {};
}

kxerr::Error ParseYAML(std::string_view content, SecretsMap& into) {
  auto parsed = kxyaml::LoadText(content);
  if (!parsed) return parsed.error();
  const YAML::Node& doc = *parsed;
  if (!doc.IsDefined() || doc.IsNull()) {
    // An empty document is the reader's end of input; an explicit null maps
    // to nothing.
    return Trim(content).empty() ? ErrSecretsEOF : kxerr::Error();
  }
  if (!doc.IsMap()) return kxerr::New("secrets file must hold a mapping of names to values");
  for (const auto& kv : doc) {
    if (!kv.first.IsScalar() || !kv.second.IsScalar()) {
      return kxerr::Newf("line {}: secret values must be texts", kv.first.Mark().line + 1);
    }
    into[kv.first.Scalar()] = kv.second.Scalar();
  }
  return {};
}

}  // namespace

Secrets::Secrets(std::vector<cfg::Secret> sources)
    : sources_(std::move(sources)), data_(std::make_shared<const SecretsMap>()) {}

std::shared_ptr<const SecretsMap> Secrets::Map() const {
  std::shared_lock lock(mu_);
  return data_;
}

std::vector<std::string> Secrets::Files() const {
  std::set<std::string> files;
  for (const auto& s : sources_) {
    if (!s.File.empty()) files.insert(s.File);
  }
  return {files.begin(), files.end()};
}

kxerr::Error Secrets::Reopen() {
  auto next = std::make_shared<SecretsMap>();
  for (size_t i = 0; i < sources_.size(); ++i) {
    kxerr::Error err = readSource(sources_[i], *next);
    if (err && !kxerr::Is(err, ErrSecretsEOF)) return kxerr::Wrapf(err, "secret[{}]", i);
  }
  std::unique_lock lock(mu_);
  data_ = std::move(next);
  return {};
}

kxerr::Error readSource(const cfg::Secret& source, SecretsMap& into) {
  if (source.Map && !source.Map->empty()) {
    for (const auto& [k, v] : *source.Map) into[k] = v;
    return {};
  }
  if (!source.File.empty()) return readFile(source.File, into);
  return {};
}

kxerr::Error readFile(const std::string& path, SecretsMap& into) {
  auto wrap = [](const kxerr::Error& e) { return kxerr::Wrap(e, "failed to read secrets file"); };
  const std::string ext = Ext(path);
  auto content = ReadAll(path);
  if (!content) return wrap(content.error());
  if (ext == ".json") return wrap(ParseJSON(*content, into));
  if (ext == ".yaml" || ext == ".yml") return wrap(ParseYAML(*content, into));
  if (ext == ".list") return wrap(parseSimpleSecretsFile(*content, into));
  return wrap(kxerr::Newf("'secrets' file format {} is not supported. Valid formats are: .json, .yaml, .list",
                          kxfmt::Quote(ext)));
}

kxerr::Error parseSimpleSecretsFile(std::string_view content, SecretsMap& into) {
  int lineNo = 0;
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    if (line.size() >= kMaxLine) return kxerr::Wrapf(kxio::ErrTooLong, "line {}", lineNo);
    ++lineNo;
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    if (line.empty()) continue;
    auto record = parseSecretLine(line);
    if (!record) return kxerr::Wrapf(record.error(), "line {}", lineNo);
    into[std::move(record->first)] = std::move(record->second);
  }
  return {};
}

kx::Result<std::pair<std::string, std::string>> parseSecretLine(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos)
    return kx::Err(kxerr::New("malformed secret record: no '=' found"));
  return std::make_pair(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
}

}  // namespace orvane::runner::execctl
