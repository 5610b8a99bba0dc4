// `docs`, `request-feature` and `report-bug`: where to read more and how to reach us.
#include <CLI/CLI.hpp>
#include <iostream>

#include "process/build_info.h"
#include "process/command_registry.h"

namespace velquor::process {
namespace {

std::string docsText() { return "Docs: " + std::string(kDocsURL) + "\n"; }

// Neighbouring literals merge into one at compile time. The std::string around kSupportEmail gives
// + a string operand, since two character pointers cannot be added.
std::string featureRequestText() {
  return "\n"
         "Have an idea? We'd love to hear it!\n"
         "\n"
         "Send an email to " +
         std::string(kSupportEmail) +
         " with the subject \"Feature request\".\n"
         "\n"
         "To help us understand it, tell us:\n"
         "  - What you are trying to do\n"
         "  - What is hard or impossible today\n"
         "  - How you imagine it working\n"
         "\n"
         "Every request is read by the team. Thank you for helping shape Velquor!\n";
}

// The version comes from kVersion in the running binary, so the user does not have to look it up
// for the report.
std::string bugReportText() {
  return "\n"
         "Found a bug? Sorry about that, and thank you for telling us!\n"
         "\n"
         "Send an email to " +
         std::string(kSupportEmail) +
         " with the subject \"Bug report\".\n"
         "\n"
         "Please include:\n"
         "  - Velquor version: " +
         std::string(kVersion) +
         "\n"
         "  - What you did and what you expected to happen\n"
         "  - What happened instead (error messages and log lines help a lot)\n"
         "  - Your config file, with secrets removed (run \"velquor check\" on it first)\n"
         "  - How you reproduce\n"
         "\n"
         "The more detail you give, the faster we can fix it.\n";
}

// Adds one subcommand that prints a fixed text. The name goes into the command itself, its help
// flag and its example, so renaming a command takes one change at the call.
void addHelpCommand(CommandRegistry& registry, const std::string& name, const std::string& description,
                    const std::string& longHelp, std::string text) {
  CLI::App* app = registry.root.add_subcommand(name, description);
  app->set_help_flag("-h,--help", "help for " + name);
  registry.setLongHelp(app, longHelp);
  // For "docs" the example line reads "velquor docs".
  app->footer("Examples:\n  velquor " + name + "\n");
  // The action runs after this function has returned, so the lambda takes ownership of the text;
  // capturing the parameter by reference would leave it dangling.
  registry.commands.push_back({app,
                               [text = std::move(text)] {
                                 std::cout << text;
                                 return 0;
                               },
                               true, false});
}

}  // namespace

// The texts are built here, at registration, whether or not one of these commands is then run. The
// text functions should therefore stay cheap and free of side effects; the printing itself waits
// for the registered action.
void addHelpCommands(CommandRegistry& registry) {
  addHelpCommand(registry, "docs", "Velquor documentation",
                 "\n"
                 "Velquor API Gateway documentation:\n"
                 "configuration reference, deployment guides and the support server routes.\n"
                 "\n"
                 "Questions or bugs? Write to " +
                     std::string(kSupportEmail) + "\n",
                 docsText());
  addHelpCommand(registry, "request-feature", "Tell us what the gateway is missing",
                 "\n"
                 "Got an idea that would make the Velquor API Gateway Bundle better? We'd love to hear it.\n",
                 featureRequestText());
  addHelpCommand(registry, "report-bug", "Report something that is not working",
                 "\n"
                 "Found something that does not behave as expected in the Velquor API Gateway Bundle?\n"
                 "This prints how to report it, with the version to include.\n",
                 bugReportText());
}

}  // namespace velquor::process
