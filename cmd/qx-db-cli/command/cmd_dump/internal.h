// The two actions of the dump group and their options. Internal.
#pragma once

#include <string>

namespace CLI {
class App;
}  // namespace CLI

namespace orvane::qxdbcli::cmd_dump {

struct BackupOptions {
  bool force = false;
  std::string endpoint = "http://127.0.0.1:9091/";
  std::string file;
};

struct RestoreOptions {
  bool force = false;
  std::string endpoint;
  std::string file;
};

void runBackup(const CLI::App& cmd, const BackupOptions& opts);
void runRestore(const CLI::App& cmd, const RestoreOptions& opts);

}  // namespace orvane::qxdbcli::cmd_dump
