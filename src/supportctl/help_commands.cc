#include <CLI/CLI.hpp>

#include "process/command_registry.h"

namespace velquor::process {

void addHelpCommands(CommandRegistry&) {}

}  // namespace velquor::process
