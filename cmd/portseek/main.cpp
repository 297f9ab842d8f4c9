/*
 * Asks for port 0 on loopback, so that the system picks the free port that Run prints.
 */
#include "cmd/portseek/portseek.h"
#include "util/kxos/memory.h"

int main() {
  orvane::kxos::SetUpAllocator();
  return orvane::portseek::Run(orvane::kxnet::TCP("127.0.0.1:0"), stdout, stderr);
}
