// `set-testing-config`, `release-testing-config`, `swap-config` and `diff-config`.
#include <CLI/CLI.hpp>
#include <functional>
#include <iostream>
#include <memory>

#include "base/status.h"
#include "check/check.h"
#include "config/read_file_in_root.h"
#include "process/build_info.h"
#include "process/command_registry.h"
#include "process/env_defaults.h"
#include "supportctl/support_client.h"

namespace velquor::process {
namespace {

using supportctl::SupportFlags;

// Closes each of the three help texts. The constants are turned into std::string so that + can
// join them with the literals around them.
std::string contactLines() {
  return "Questions or bugs? Write to " + std::string(kSupportEmail) + "\n" + "Documentation: " +
         std::string(kDocsURL) + "\n";
}

// Shared by the help of the two commands that send a file; release-testing-config sends none and
// leaves it out. It ends in a newline, as kReachedWith does, so that whatever is appended starts
// on its own line.
constexpr std::string_view kPickedFile =
    "The file is picked like for \"gateway\": --gConfigPath or GATEWAY_CONFIG_PATH (a flag takes\n"
    "precedence), from /etc/velquor-beta/gateway/.\n";
constexpr std::string_view kReachedWith =
    "The support server is reached with --sHost, --sPort and --sToken (SUPPORT_HOST, SUPPORT_PORT,\n"
    "SUPPORT_TOKEN).\n";

// Adjacent literals are joined before any + is applied, so each + here has a std::string on at
// least one side. The two exit codes listed are the only ones exitStatus returns.
std::string setTestingConfigHelp() {
  return "\n"
         "Validates a config file like \"check\" and, when it has no errors, sends it to the support\n"
         "server of a running gateway as its testing config. Only one testing config can be set at a\n"
         "time; release it with \"release-testing-config\".\n"
         "\n" +
         std::string(kPickedFile) + std::string(kReachedWith) +
         "\n"
         "EXIT CODE\n"
         "  0   the testing config was set\n"
         "  1   the config has errors, the support server is unreachable or it refused the request\n"
         "\n" +
         contactLines();
}

// The command runs through the same addPushCommand path as set-testing-config, which asks for no
// confirmation, so this text is where the user is warned about live traffic.
std::string swapConfigHelp() {
  return "\n"
         "Validates a config file like \"check\" and, when it has no errors, sends it to the support\n"
         "server of a running gateway, which replaces its live config with it. This changes how real\n"
         "traffic is handled: try the config with \"set-testing-config\" first.\n"
         "\n" +
         std::string(kPickedFile) + std::string(kReachedWith) +
         "\n"
         "EXIT CODE\n"
         "  0   the gateway config was swapped\n"
         "  1   the config has errors, the support server is unreachable or it refused the request\n"
         "\n" +
         contactLines();
}

std::string diffConfigHelp() {
  return "\n"
         "Validates a config file like \"check\" and, when it has no errors, sends it to the support\n"
         "server of a running gateway, which compares it with its live config and changes nothing.\n"
         "Prints what \"swap-config\" with the same file would change: the servers, routes, rules and\n"
         "auth methods it would add (+), change (~, with the keys that differ) or remove (-), the\n"
         "GlobalConfig keys it would change, and the fingerprints of both configs (the running one\n"
         "is the hash label of gw_config_info and the fingerprint of the swap and reload logs).\n"
         "\n" +
         std::string(kPickedFile) + std::string(kReachedWith) +
         "\n"
         "EXIT CODE\n"
         "  0   the differences were shown, or that there are none\n"
         "  1   the config has errors, the support server is unreachable or it refused the request\n"
         "\n" +
         contactLines();
}

// A server with no testing config to drop counts as a failure here, since reportSupportResult
// accepts nothing but a 200.
std::string releaseTestingConfigHelp() {
  return "\n"
         "Asks the support server of a running gateway to drop its testing config.\n"
         "\n" +
         std::string(kReachedWith) +
         "\n"
         "EXIT CODE\n"
         "  0   the testing config was released\n"
         "  1   no testing config is set, the support server is unreachable or it refused the request\n"
         "\n" +
         contactLines();
}

// The exit status of a client command; an error the user has not been told about yet is
// printed with the other messages.
int exitStatus(const base::Status& status) {
  if (status) return 0;
  // kCheckAborted marks a failure whose reason is already on the screen; printing it too would add
  // a second, meaningless message. Either way the status is 1.
  if (status.error() != check::kCheckAborted) std::cout << status.error() << "\n";
  return 1;
}

// Creates the subcommand with the help parts all three commands share. The returned pointer is
// owned by registry.root, so callers use it but never delete it.
CLI::App* addCommand(CommandRegistry& registry, const std::string& name, const std::string& description,
                     const std::string& longHelp, const std::string& examples) {
  CLI::App* app = registry.root.add_subcommand(name, description);
  app->set_help_flag("-h,--help", "help for " + name);
  registry.setLongHelp(app, longHelp);
  app->footer("Examples:\n" + examples);
  return app;
}

// The settings of a command that sends a config file.
struct FileSettings {
  SupportFlags support = SupportFlags::fromEnvironment();
  std::string configPath = envTextOr("GATEWAY_CONFIG_PATH", "");
};

// A command with --gConfigPath and the support flags; `run` gets their values.
void addFileCommand(CommandRegistry& registry, const std::string& name, const std::string& description,
                    const std::string& longHelp, const std::string& examples,
                    std::function<base::Status(const FileSettings&)> run) {
  auto settings = std::make_shared<FileSettings>();
  CLI::App* app = addCommand(registry, name, description, longHelp, examples);
  app->add_option("--gConfigPath", settings->configPath,
                  "name of the gateway YAML config file inside /etc/velquor-beta/gateway/ (defaults to "
                  "$GATEWAY_CONFIG_PATH)")
      ->capture_default_str();
  settings->support.registerFlags(*app);
  registry.commands.push_back({app, [settings, run] { return exitStatus(run(*settings)); }, false, false});
}

// `set-testing-config` and `swap-config`: check a file, then send it to `apiPath`.
void addPushCommand(CommandRegistry& registry, const std::string& name, const std::string& description,
                    const std::string& longHelp, const std::string& examples, std::string_view apiPath,
                    std::string_view successText) {
  addFileCommand(registry, name, description, longHelp, examples, [apiPath, successText](const FileSettings& s) {
    return supportctl::runPushConfig(config::kConfigFolder, s.configPath, s.support, apiPath, std::cout, successText);
  });
}

}  // namespace

void addSupportClientCommands(CommandRegistry& registry) {
  addPushCommand(registry, "set-testing-config", "Load a testing config into the running gateway",
                 setTestingConfigHelp(),
                 "  velquor set-testing-config --gConfigPath testing.yaml --sToken $TOKEN\n"
                 "  GATEWAY_CONFIG_PATH=testing.yaml SUPPORT_TOKEN=$TOKEN velquor set-testing-config\n",
                 supportctl::kTestingConfigPath, "Testing config set.");

  auto release = std::make_shared<SupportFlags>(SupportFlags::fromEnvironment());
  CLI::App* app = addCommand(registry, "release-testing-config", "Release the testing config of the running gateway",
                             releaseTestingConfigHelp(), "  velquor release-testing-config --sToken $TOKEN\n");
  release->registerFlags(*app);
  registry.commands.push_back(
      {app, [release] { return exitStatus(supportctl::runReleaseTestingConfig(*release, std::cout)); }, false, false});

  addPushCommand(registry, "swap-config", "Swap the config of the running gateway", swapConfigHelp(),
                 "  velquor swap-config --gConfigPath gateway.yaml --sToken $TOKEN\n"
                 "  GATEWAY_CONFIG_PATH=gateway.yaml SUPPORT_TOKEN=$TOKEN velquor swap-config\n",
                 supportctl::kSwapConfigPath, "Gateway config swapped.");

  addFileCommand(registry, "diff-config", "Show what swapping a config file would change", diffConfigHelp(),
                 "  velquor diff-config --gConfigPath gateway.yaml --sToken $TOKEN\n"
                 "  GATEWAY_CONFIG_PATH=gateway.yaml SUPPORT_TOKEN=$TOKEN velquor diff-config\n",
                 [](const FileSettings& s) {
                   return supportctl::runDiffConfig(config::kConfigFolder, s.configPath, s.support, std::cout);
                 });
}

}  // namespace velquor::process
