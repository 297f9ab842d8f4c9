// The names of the running server's platform as package registries spell
// them in package names: the operating system and the processor
// architecture, each passed through its table of the registries' own names.
//
// Thread safety: constant tables and pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace orvane::packagectl::shared {

// Registry names of platform names that differ; every other name passes
// unchanged.
extern const std::map<std::string, std::string, std::less<>> osMapping;
extern const std::map<std::string, std::string, std::less<>> archMapping;

std::string MapOS(std::string_view name);
std::string MapArch(std::string_view name);

// The running server's names, mapped ("linux", "x64", ...).
std::string OSName();
std::string ArchName();

}  // namespace orvane::packagectl::shared
