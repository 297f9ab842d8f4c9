/*
 * Renders build information as an aligned text report, in which String gathers the non-empty items
 * first and then pads their names to a common width.
 */
#include "util/kxcmd/kxcmd.h"

#include <fmt/format.h>

#include <ctime>
#include <utility>
#include <vector>

namespace orvane::kxcmd {

std::string VersionInfo::Type() const {
  if (!BuildType.empty()) return BuildType;
  // A version without a build type yields an empty string, which makes String leave out the Type
  // line.
  if (Version.empty()) return "manual build";
  return "";
}

std::string VersionInfo::Date() const {
  if (BuildDate == 0) return "";
  const std::time_t t = static_cast<std::time_t>(BuildDate);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the two offsets.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string VersionInfo::String() const {
  std::vector<std::pair<std::string_view, std::string>> items;
  auto add = [&](std::string_view name, std::string value) {
    if (!value.empty()) items.emplace_back(name, std::move(value));
  };
  add("Type", Type());
  add("Version", Version);
  add("Commit", Commit);
  add("Date", Date());
  add("Build ID", BuildID);
  if (BuildType == "develop") add("Build URL", BuildURL);

  // Measured over present items only: with Type and Version the longest name has 7 characters, so
  // names fill 8 columns.
  size_t width = 0;
  for (const auto& [name, _] : items) width = std::max(width, name.size());
  std::string out;
  for (const auto& [name, value] : items)
    out += fmt::format("{:>{}}: {}\n", name, width + 1, value);
  return out;
}

}  // namespace orvane::kxcmd
