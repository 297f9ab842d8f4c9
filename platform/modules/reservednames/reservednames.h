// The field names and resource types that clients may not create. The core
// builds one registry at start and puts it into the transaction settings; the
// engine's creation operations ask it before they create anything, and the
// engine's own error fields bypass it.
//
// Thread safety: filled before any transaction exists, then only read, from
// any number of threads, without a lock.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "platform/model/ids.h"

namespace orvane::modules::reservednames {

// The type of error-trace resources ("json/errorTrace" version "1").
inline const model::ResourceType ErrorTraceResourceType{"json/errorTrace", "1"};

class Registry {
 public:
  Registry(std::set<std::string, std::less<>> fieldNames,
           std::set<model::ResourceType> resourceTypes);

  // Exact and case-sensitive: a longer name that begins with a reserved one
  // is not reserved.
  bool IsFieldNameReserved(std::string_view name) const;
  // The exact name and version pair; "*" is an ordinary version here.
  bool IsResourceTypeReserved(const model::ResourceType& type) const;
  void Stop() {}

 private:
  std::set<std::string, std::less<>> field_names_;
  std::set<model::ResourceType> resource_type_;
};

// The registry the core makes: the field "resourceError" and the error-trace
// resource type.
Registry NewDefaultRegistry();

}  // namespace orvane::modules::reservednames
