// What a failing test shows of a component's own account: the records its
// captured logger kept. The controller test kit prints them at a failure;
// tests of parts without a controller call it themselves.
//
// Thread safety: reads a snapshot of the capture; callable from any thread.
#pragma once

#include <iostream>
#include <string>

#include "util/kxlog/capture.h"

namespace orvane::ctltesting {

// Writes each record of capture at level or above to stderr, one a line:
// the logger's name, the message, then every field as key=value (texts as
// they are, other values in their JSON form).
inline void PrintLog(const kxlog::Capture& capture, kxlog::Level level = kxlog::Level::kInfo) {
  for (const auto& r : capture.Records()) {
    if (r.level < level) continue;
    std::string line = r.logger + ": " + r.message;
    for (const auto& f : r.fields) line += " " + f.key + "=" + r.Text(f.key).value_or("");
    std::cerr << line << "\n";
  }
}

}  // namespace orvane::ctltesting
