#include <cstdlib>
#include <fstream>
#include <iostream>

#include <CLI/CLI.hpp>
#include <yaml-cpp/yaml.h>

#include "cmd/qx-db-cli/command/internal.h"
#include "cmd/qx-db-cli/command/shared/command.h"
#include "util/kxyaml/document.h"

namespace orvane::qxdbcli::command {

void initConfig(const CLI::App& root) {
  // The innermost command that was invoked carries the options given after
  // its name.
  const CLI::App* cmd = &root;
  for (auto subs = cmd->get_subcommands(); !subs.empty(); subs = cmd->get_subcommands()) cmd = subs.front();

  std::string path = shared::OptionValue(*cmd, "config");
  if (path.empty()) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
      std::cerr << "Error: $HOME is not defined\n";
      shared::Exit(1);
    }
    path = std::string(home) + "/.dump-db.yaml";
  }
  // A missing, unreadable or malformed file is passed over in silence: no
  // command takes a setting from it.
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  // Read within the bound of outside YAML: a longer file does not read.
  const size_t limit = kxyaml::DocumentLimits{}.max_bytes;
  std::string text;
  char buf[64 * 1024];
  while (text.size() <= limit && in.read(buf, sizeof buf).gcount() > 0)
    text.append(buf, static_cast<size_t>(in.gcount()));
  if (in.bad() || !kxyaml::LoadText(text)) return;
  std::cerr << "Using config file: " << path << "\n";
}

}  // namespace orvane::qxdbcli::command
