/*
 * Hands the command line to Execute and exits with its result.
 */
#include "process/command_tree.h"

int main(int argc, char** argv) { return velquor::process::Execute(argc, argv); }
