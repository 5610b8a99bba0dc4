/*
 * Registers the "check" subcommand: its help text, its flags and the action that runs the config
 * check and turns the outcome into an exit status. Parsing and running are separate steps that
 * share state through shared_ptrs: CLI11 writes the flag values into them, and the stored action,
 * holding its own copies of the pointers, reads them when it is called.
 */
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "check/check.h"
#include "config/read_file_in_root.h"
#include "process/build_info.h"
#include "process/command_registry.h"
#include "process/env_defaults.h"

namespace velquor::process {
namespace {

std::string checkDescription() {
  return "Validates a gateway config file without starting the gateway.\n"
         "Prints errors first, then warnings, each with a hint on how to fix it.\n"
         "\n"
         "The file is picked like for \"gateway\": --gConfigPath or GATEWAY_CONFIG_PATH (a flag takes\n"
         "precedence), a file name inside " +
         std::string(config::kConfigFolder) +
         ".\n"
         "\n"
         "EXIT CODE\n"
         "  0   the check ran, even if the config has errors (read the report)\n"
         "  1   no readable file was given, or an internal failure\n"
         "  2   with --strict: the config has errors (--strict=warnings: errors or warnings)\n"
         "\n"
         "Questions or bugs? Write to " +
         std::string(kSupportEmail) + " or read " + std::string(kDocsURL) + "\n";
}

}  // namespace

void addCheckCommand(CommandRegistry& registry) {
  auto* cmd = registry.root.add_subcommand("check", "Validate a gateway config file before deploying");
  registry.setLongHelp(cmd, checkDescription());
  cmd->footer(
      "Examples:\n"
      "  velquor check --gConfigPath gateway.yaml\n"
      "  GATEWAY_CONFIG_PATH=gateway.yaml velquor check\n");
  cmd->set_help_flag("-h,--help", "help for check");

  // The default is the variable as read once, now; empty when it is unset or empty.
  auto path = std::make_shared<std::string>(envTextOr("GATEWAY_CONFIG_PATH", ""));
  cmd->add_option("--gConfigPath", *path,
                  "name of the gateway YAML config file inside /etc/velquor-beta/gateway/ (defaults to "
                  "$GATEWAY_CONFIG_PATH)")
      ->capture_default_str();
  // Empty means the flag was not given. A bare --strict stores "errors", the default in the
  // braces, so a non-empty value is what turns the strict exit status on.
  auto strict = std::make_shared<std::string>();
  cmd->add_flag("--strict{errors}", *strict,
                "exit with status 2 when the report has errors (--strict=warnings: errors or warnings)")
      ->check(CLI::IsMember({"errors", "warnings"}));
  auto deep = std::make_shared<bool>(false);
  cmd->add_flag("--deep", *deep,
                "also fetch the keys of every identity provider the auth methods name (jwks: and oidc: KeyRefs) and "
                "report what came");
  // Arguments after the flags are accepted and ignored.
  auto ignored = std::make_shared<std::vector<std::string>>();
  // The empty group name keeps this option out of the help output.
  cmd->add_option("args", *ignored)->group("");

  // The pointers are captured by value because CLI11 keeps references to the strings and the bool;
  // the action's copies keep them alive after this function returns.
  registry.commands.push_back({cmd,
                               [path, ignored, deep, strict] {
                                 const bool colour = stdoutIsTerminal(STDOUT_FILENO);
                                 const auto result = check::runCheck(config::kConfigFolder, *path, std::cout, colour);
                                 // Key sources are reported only for a document that is present
                                 // and has no errors; this step does not change the exit status.
                                 if (*deep && result.document && result.errors.empty())
                                   check::reportKeySources(*result.document, std::cout, colour);
                                 std::cout.flush();
                                 // An aborted run returns 1 before strictness is looked at.
                                 if (result.aborted) return 1;
                                 // With no errors and two warnings, --strict=warnings gives 2
                                 // while a bare --strict gives 0.
                                 const bool failsStrict =
                                     !strict->empty() &&
                                     (!result.errors.empty() || (*strict == "warnings" && !result.warnings.empty()));
                                 return failsStrict ? 2 : 0;
                               },
                               /*printErrors=*/false, /*printUsage=*/false});
}

}  // namespace velquor::process
