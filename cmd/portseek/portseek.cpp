#include "cmd/portseek/portseek.h"

#include <ctime>
#include <string>

namespace orvane::portseek {
namespace {

// The standard logger's line: local date and time, then the message.
void LogLine(std::FILE* err, const std::string& msg) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(err, "%s %s\n", stamp, msg.c_str());
  std::fflush(err);
}

}  // namespace

int Run(const std::shared_ptr<kxnet::Network>& network, std::FILE* out, std::FILE* err) {
  auto l = network->Listener()->Listen();
  if (!l) {
    LogLine(err, "Error while listening: " + std::string(l.error().Text()));
    return 1;
  }
  const std::string addr = (*l)->Address().String();
  const std::string port = addr.substr(addr.rfind(':') + 1);
  // Closed before the caller learns the number, so that it can be taken.
  (void)(*l)->Close();
  std::fputs(port.c_str(), out);
  std::fflush(out);
  return 0;
}

}  // namespace orvane::portseek
