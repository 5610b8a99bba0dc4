// What a command module needs to add its commands to the `velquor` tree.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace velquor::process {

// One command: run when the command line names it.
struct CommandSpec {
  CLI::App* app = nullptr;
  std::function<int()> run;  // returns the exit code
  // How a command-line error of this command (a bad flag, extra arguments) is reported:
  // "Error: <message>" on standard error, then the command's usage.
  bool printErrors = true;
  bool printUsage = false;
};

struct CommandRegistry {
  CLI::App& root;
  // Help output opens with `text` instead of the one-line description of the command.
  std::function<void(const CLI::App* command, std::string text)> setLongHelp;
  std::vector<CommandSpec> commands;
};

// The modules that add commands; each is defined next to what its commands do.
void addCheckCommand(CommandRegistry& registry);
void addSupportClientCommands(CommandRegistry& registry);
void addHelpCommands(CommandRegistry& registry);

}  // namespace velquor::process
