#include "cmd/portseek/portseek.h"

int main() { return orvane::portseek::Run(orvane::kxnet::TCP("127.0.0.1:0"), stdout, stderr); }
