#include "process/gateway_command.h"

int main(int argc, char** argv) { return velquor::process::Execute(argc, argv); }
