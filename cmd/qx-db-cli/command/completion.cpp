/*
 * Turns the tool's command tree into a bash completion script and prints it. The tree is first
 * flattened into nodes, and each node then yields lines for two case blocks of the script. The
 * first block follows the typed words to a command path, leaving the path unchanged at words it
 * does not know, such as options; the second maps that path to the words that may follow.
 */
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cmd/qx-db-cli/command/internal.h"
#include "cmd/qx-db-cli/command/shared/command.h"

namespace orvane::qxdbcli::command {
namespace {

struct Node {
  std::string path;                // "" for the root, then "/dump/backup"
  std::vector<std::string> names;  // the name and its aliases
  std::vector<std::string> words;  // what may follow: commands and options
};

void Collect(const CLI::App& cmd, const std::string& path, std::vector<Node>& out) {
  Node node;
  node.path = path;
  node.names.push_back(cmd.get_name());
  for (const std::string& alias : cmd.get_aliases()) node.names.push_back(alias);
  // The filter that accepts everything matters: without one, CLI11 returns only the subcommands
  // seen in the parse.
  std::vector<const CLI::App*> subs = cmd.get_subcommands([](const CLI::App*) { return true; });
  for (const CLI::App* sub : subs) node.words.push_back(sub->get_name());
  for (const CLI::Option* opt : cmd.get_options()) {
    // A purely positional option has no dashed name to offer.
    if (opt->get_positional() && opt->get_lnames().empty() && opt->get_snames().empty()) continue;
    for (const std::string& s : opt->get_snames()) node.words.push_back("-" + s);
    for (const std::string& l : opt->get_lnames()) node.words.push_back("--" + l);
  }
  out.push_back(node);
  // Child paths are built from main names, never aliases, so each command has one path.
  for (const CLI::App* sub : subs) Collect(*sub, path + "/" + sub->get_name(), out);
}

std::string Join(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

// A script that completes command names (aliases included) and options
// from the tree as this build has it.
std::string BashScript(const CLI::App& root) {
  std::vector<Node> nodes;
  Collect(root, "", nodes);
  std::string steps, words;
  for (const Node& n : nodes) {
    words += "    \"" + n.path + "\") words=\"" + Join(n.words) + "\" ;;\n";
    // The root is where the path starts, so no typed word leads to it.
    if (n.path.empty()) continue;
    // "/dump/backup" gives the parent "/dump", and "/dump" gives an empty one, which matches the
    // script's starting path.
    const std::string parent = n.path.substr(0, n.path.rfind('/'));
    // Aliases lead to the main path: a command /x/long with alias l gets steps for "/x/long" and
    // "/x/l", both setting "/x/long".
    for (const std::string& name : n.names) steps += "      \"" + parent + "/" + name + "\") path=\"" + n.path + "\" ;;\n";
  }
  return "# bash completion for " + root.get_name() +
         "; load it with: source <(" + root.get_name() + " completion bash)\n"
         "_qx_db_cli() {\n"
         "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" path=\"\" words=\"\" i\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    case \"$path/${COMP_WORDS[i]}\" in\n" +
         steps +
         "    esac\n"
         "  done\n"
         "  case \"$path\" in\n" +
         words +
         "  esac\n"
         "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
         "}\n"
         "complete -o default -F _qx_db_cli " +
         root.get_name() + "\n";
}

}  // namespace

void AddCompletionCmd(CLI::App& root) {
  // The action holds root by reference and builds the script when it runs, so groups added after
  // this call are included. root must outlive the action.
  CLI::App* group = shared::NewGroup(root, "completion", "Generate the autocompletion script for the specified shell");
  shared::NewCommand(*group, "bash", "Generate the autocompletion script for bash", {}, shared::NoArgs(),
                     [&root](CLI::App&, const shared::Args&) { std::cout << BashScript(root); });
}

}  // namespace orvane::qxdbcli::command
