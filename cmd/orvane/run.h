// The server program as a library call: Main is the whole program (its
// options, configuration, the service chain, the wait for SIGINT or a
// failure, the stop in reverse order), so that main() is one line and tests
// may run the program in their own process where that serves.
//
// Thread safety: called once per process, from its main thread, before any
// other thread exists.
#pragma once

namespace orvane::server {

// The program's exit status. Records what escapes it at panic level and
// raises it again, so that the process still ends abnormally.
int Main(int argc, char** argv);

}  // namespace orvane::server
