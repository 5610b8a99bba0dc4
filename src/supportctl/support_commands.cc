#include <CLI/CLI.hpp>

#include "process/command_registry.h"

namespace velquor::process {

void addSupportClientCommands(CommandRegistry&) {}

}  // namespace velquor::process
