// A stand-in for the server's entry point that runs its first steps (command
// line, configuration, logging set-up) with the server's exit statuses, so
// that tests can drive them as a process. After the set-up it reads
// commands from the standard input, one per line:
//   log <level> <message>   a service record
//   cli <level> <message>   a service record with the console marker last
//   first <level> <message> the marker first and another field last
// and ends at the end of the input.
#include <csignal>
#include <iostream>
#include <sstream>
#include <string>

#include "cmd/orvane/flags/flags.h"
#include "cmd/orvane/logging.h"
#include "util/kxsignal/kxsignal.h"

int main(int argc, char** argv) {
  using namespace orvane;
  kxsignal::Init({SIGUSR1});
  auto flags = server::flags::ParseFlags(kxlog::Nop(), argc, argv);
  if (!flags) {
    std::cerr << server::flags::InvalidOptionsMessage(flags.error()) << "\n";
    return 1;
  }
  const kxlog::Logger cli =
      flags->Logging.quiet ? kxlog::Nop() : server::newConsoleLogger(flags->Logging.ZapLevel());
  auto generated = server::flags::GenerateConfig(*flags, kxctx::Context::Background(), cli);
  if (!generated) {
    std::cerr << server::flags::GenerateErrMessage(generated.error()) << "\n";
    return 2;
  }
  const server::flags::FlagsOnlyInfo& info = generated->info;
  server::cfg::Config& config = generated->config;
  if (info.ShowVersion) {
    std::cout << "probe\n";
    return 0;
  }
  if (kxerr::Error e = config.AfterLoad()) cli.Fatal("Failed to process configuration after load", kxlog::Err(e));
  kxlog::Logger logger;
  try {
    logger = server::configureLogging(cli, config.logging.Level(), *config.logging.destinations, info.QuietLogging);
  } catch (const kxerr::Fault&) {
    return 2;
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, level, msg;
    in >> cmd >> level;
    std::getline(in >> std::ws, msg);
    kxlog::Level l = kxlog::Level::kInfo;
    kxlog::ParseLevel(level, &l);
    if (cmd == "log") {
      logger.Log(l, msg, {});
    } else if (cmd == "cli") {
      const kxlog::Field fields[] = {kxlog::String("k", "v"), kxlog::LogToCLI};
      logger.Log(l, msg, fields);
    } else if (cmd == "first") {
      const kxlog::Field fields[] = {kxlog::LogToCLI, kxlog::String("k", "v")};
      logger.Log(l, msg, fields);
    }
    std::cout << "done" << std::endl;
  }
  // The probe ends here; a log that cannot be flushed has nowhere else to go.
  (void)logger.Sync();
  return 0;
}
