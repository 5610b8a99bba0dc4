#include <CLI/CLI.hpp>

#include "process/command_registry.h"

namespace velquor::process {

void addCheckCommand(CommandRegistry&) {}

}  // namespace velquor::process
