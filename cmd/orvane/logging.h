// The server's two loggers: the console logger, human-readable lines on the
// standard error from the first moment of the process, and the service
// logger, JSON lines to the configured destinations, with the records meant
// for the operator copied to the console. Log files that an outside tool
// rotates are reopened on SIGUSR1.
//
// Thread safety: the loggers and writers made here may be used from any
// thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cmd/orvane/cfg/config.h"
#include "util/kxio/reopen.h"
#include "util/kxlog/kxlog.h"
#include "util/kxlog/encoder.h"
#include "util/kxlog/sink.h"

namespace orvane::server {

kxlog::Logger newConsoleLogger(kxlog::Level level);

// The service logger; its reopenable files are reopened on SIGUSR1, and a
// failed reopen ends the process with status 2.
kxlog::Logger configureLogging(const kxlog::Logger& cliLogger, kxlog::Level level,
                               const std::vector<cfg::LogDestination>& destinations, bool quiet);

// The service logger and the reopener of its files (none without files).
std::pair<kxlog::Logger, std::shared_ptr<kxio::Reopener>> createLoggerFromConfig(
    const kxlog::Logger& cliLogger, kxlog::Level level, const std::vector<cfg::LogDestination>& destinations,
    bool quiet);

struct LogWriter {
  std::shared_ptr<kxlog::WriteSyncer> writer;
  std::shared_ptr<kxio::Reopener> reopener;
  bool console = false;  // some destination is a standard stream
};
LogWriter openLogWriter(const kxlog::Logger& cliLogger, kxlog::Level level,
                        const std::vector<cfg::LogDestination>& destinations);

std::pair<std::shared_ptr<kxlog::WriteSyncer>, std::shared_ptr<kxio::Reopener>> openLogFileReopenable(
    const kxlog::Logger& cliLogger, const std::string& path);
std::shared_ptr<kxlog::WriteSyncer> openLogFileRotation(const std::string& path, const cfg::LogRotation& rotation);

// Calls reopener on each of signals for the life of the process.
void reopenOnSignal(const kxlog::Logger& logger, const std::string& name, std::shared_ptr<kxio::Reopener> reopener,
                    const std::vector<int>& signals);

// Whether a service record also goes to the console: above error level, or
// with the console marker as its last field.
bool cliLogFilter(const kxlog::Entry& entry, std::span<const kxlog::Field> fields);

}  // namespace orvane::server
