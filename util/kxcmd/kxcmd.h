// Build information that the server prints for its version options and in
// its start-up report, and that the database tool prints for "version".
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::kxcmd {

struct VersionInfo {
  std::string Version;    // the release version; empty without one
  std::string Commit;     // the source revision
  std::string BuildType;  // the kind of build, e.g. "develop"
  int64_t BuildDate = 0;  // seconds since the Unix epoch; 0 when not recorded
  std::string BuildID;
  std::string BuildURL;  // shown only for "develop" builds

  // BuildType when set; "manual build" when Version is empty too; else empty.
  std::string Type() const;
  // "YYYY-MM-DD HH:MM:SS UTC", or empty when BuildDate is 0.
  std::string Date() const;
  // One line per present item ("Type", "Version", "Commit", "Date",
  // "Build ID", "Build URL" for develop builds), the names right-aligned one
  // wider than the longest present name, then ": " and the value.
  std::string String() const;
};

}  // namespace orvane::kxcmd
