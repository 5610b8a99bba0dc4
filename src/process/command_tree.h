// The `velquor` command tree.
#pragma once

namespace velquor::process {

// Runs the command named on the command line; returns the process exit code: 0, or 1
// for every error.
int Execute(int argc, char** argv);

}  // namespace velquor::process
