// The server program: reads its options and configuration, builds every
// long-running part into one service chain, runs it until SIGINT (or a
// failure) and stops it in reverse order.
#include "cmd/orvane/run.h"

int main(int argc, char** argv) { return orvane::server::Main(argc, argv); }
