// The generic loading of a configuration record: loaders fill one record
// in turn (a YAML stream, a file), then the record's defaults step and its
// check run, but only when every loader succeeded.
//
// Thread safety: a load runs on the caller's thread.
#pragma once

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <istream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "util/kxerr/kxerr.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/kxfs.h"
#include "util/kxyaml/document.h"

namespace orvane::ctlconfig {

template <class T>
using Loader = std::function<kxerr::Error(T& record)>;

template <class T>
concept DefaultsLoader = requires(T& t) { t.LoadDefaults(); };
template <class T>
concept Validator = requires(const T& t) {
  { t.Validate() } -> std::same_as<kxerr::Error>;
};

// Decodes one YAML document of in into the record. An input without a
// document fails with "EOF"; the decoder's failures carry its message.
template <class T>
Loader<T> StreamLoader(std::istream& in) {
  return [&in](T& record) -> kxerr::Error {
    std::string text;
    try {
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure& e) {
      // A stream over a directory throws from its buffer whatever its mask.
      return kxerr::Newf("read failed: {}", e.what());
    }
    auto doc = kxyaml::LoadDocument(text);
    if (!doc) return doc.error();
    try {
      if (!YAML::convert<T>::decode(*doc, record))
        return kxerr::New("yaml: cannot decode the document");
    } catch (const YAML::Exception& e) {
      return kxerr::New(e.what());
    }
    return {};
  };
}

// Nothing for an empty path; a missing file is no error when allowMissing.
// Errors are prefixed "load from file %q".
template <class T>
Loader<T> FileLoader(std::string path, bool allowMissing) {
  return [path = std::move(path), allowMissing](T& record) -> kxerr::Error {
    if (path.empty()) return {};
    // A directory, FIFO or device is refused at once, never waited on.
    auto text = kxfs::ReadRegularFile(path);
    if (!text) {
      const kxerr::Error& err = text.error();
      const bool missing = kxerr::Is(err, kxfs::ErrNotExist);
      if (missing && allowMissing) return {};
      kxerr::Error shown = missing                                 ? kxerr::New("no such file or directory")
                           : kxerr::Is(err, kxfs::ErrPermission) ? kxerr::New("permission denied")
                                                                  : err;
      return kxerr::Wrapf(shown, "load from file {}", kxfmt::Quote(path));
    }
    std::istringstream in(std::move(*text));
    kxerr::Error err = StreamLoader<T>(in)(record);
    return kxerr::Wrapf(err, "load from file {}", kxfmt::Quote(path));
  };
}

// Runs every loader on one all-zero record (all of them, even after a
// failure); any failure gives the record as it is and the joined errors
// prefixed "load config". Otherwise the record's defaults, then its check.
template <class T>
std::pair<T, kxerr::Error> Load(const Loader<T>& main, const std::vector<Loader<T>>& more = {}) {
  T record{};
  std::vector<kxerr::Error> errs;
  errs.push_back(main(record));
  for (const auto& l : more) errs.push_back(l(record));
  if (kxerr::Error err = kxerr::JoinList(errs)) return {std::move(record), kxerr::Wrap(err, "load config")};
  if constexpr (DefaultsLoader<T>) record.LoadDefaults();
  kxerr::Error err;
  if constexpr (Validator<T>) err = record.Validate();
  return {std::move(record), err};
}

}  // namespace orvane::ctlconfig
