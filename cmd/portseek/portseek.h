// The free-port tool: reports a TCP port of the loopback address that nothing
// holds at the moment it runs, for scripts and tests that start a server.
#pragma once

#include <cstdio>
#include <memory>

#include "util/kxnet/kxnet.h"

namespace orvane::portseek {

// Listens on network, writes the chosen port in decimal (no line end) to out
// and releases it; returns the exit status. A listener that cannot be opened
// is one line on err in the standard logger's form, nothing on out, and 1.
int Run(const std::shared_ptr<kxnet::Network>& network, std::FILE* out, std::FILE* err);

}  // namespace orvane::portseek
