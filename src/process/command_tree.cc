#include "process/command_tree.h"

#include <algorithm>
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <map>

#include "config/format.h"
#include "process/build_info.h"
#include "process/command_registry.h"
#include "process/env_defaults.h"
#include "process/gateway_args.h"
#include "process/gateway_run.h"

namespace velquor::process {
namespace {

std::string contactLine() {
  return "Questions or bugs? Write to " + std::string(kSupportEmail) + " or read " + std::string(kDocsURL);
}

std::string rootDescription() {
  return "Velquor API Gateway Bundle\n"
         "\n"
         "One binary with everything needed to run and operate the gateway:\n"
         "  gateway                 The API gateway: routes, proxies and protects your upstream services\n"
         "  check                   Config check: validates a gateway config file before you deploy it\n"
         "  set-testing-config      Loads a config into a running gateway as its testing config\n"
         "  release-testing-config  Releases the testing config of a running gateway\n"
         "  swap-config             Swaps the live config of a running gateway\n"
         "  diff-config             Shows what swapping a config file into a running gateway changes\n"
         "\n"
         "The gateway also runs a support server alongside it (internal only) with health and\n"
         "readiness probes, Prometheus metrics and live config routes.\n"
         "\n"
         "Quick start:\n"
         "  velquor check   --gConfigPath gateway.yaml\n"
         "  velquor gateway --gConfigPath gateway.yaml\n"
         "\n"
         "Every flag can also be set through an environment variable; a flag wins over its variable.\n"
         "Run \"velquor <command> --help\" for the details of a command.\n"
         "\n" +
         contactLine() + "\n";
}

std::string gatewayDescription() {
  return "Starts the Velquor API Gateway and its support server.\n"
         "\n"
         "REQUIRED\n"
         "  --gConfigPath        config file name in /etc/velquor-beta/gateway/ (GATEWAY_CONFIG_PATH)\n"
         "\n"
         "GATEWAY\n"
         "  --gHost, --gPort     address to listen on (GATEWAY_HOST, GATEWAY_PORT)\n"
         "  --gShutdownTimeout   max graceful shutdown wait, e.g. 15s (GATEWAY_SHUTDOWN_TIMEOUT)\n"
         "  --gConfigWatch       reload when the config file changes, as SIGHUP does (GATEWAY_CONFIG_WATCH)\n"
         "\n"
         "TLS\n"
         "  --gTLSEnabled        terminate TLS on the gateway listener\n"
         "  --gTLSCert           certificate file name in /etc/velquor-beta/gateway/certs/\n"
         "  --gTLSKey            private key file name in /etc/velquor-beta/gateway/certs/\n"
         "\n"
         "LOGS\n"
         "  The gateway log goes to standard error: level --gLogLevel, format --gLogFormat (json|console).\n"
         "  The access log is one JSON line per request, sent to --gAccessLogSinks (stdout|none);\n"
         "  stdout when left empty.\n"
         "\n"
         "SUPPORT SERVER (internal only)\n"
         "  Bind it to 127.0.0.1, or to 0.0.0.0 in a container so probes and scrapers can reach it\n"
         "  (then set --sToken and keep the port on a private network). It serves /healthz, /readyz,\n"
         "  /metrics (when --sPrometheusEnabled) and the live config routes (guarded by --sToken).\n"
         "  --sPrometheusMetrics takes a comma list of metric family names, \"all\" for every metric,\n"
         "  or empty for none.\n"
         "\n"
         "ENVIRONMENT\n"
         "  Every flag maps to an environment variable: GATEWAY_<NAME> for the g* flags and\n"
         "  SUPPORT_<NAME> for the s* flags (e.g. --gLogLevel is GATEWAY_LOG_LEVEL, --sToken is\n"
         "  SUPPORT_TOKEN). A flag takes precedence over its variable.\n"
         "\n" +
         contactLine() + "\n";
}

// Short descriptions go in the command lists; a command's own help opens with its long text.
class LongTextFormatter : public CLI::Formatter {
 public:
  // A second call for the same command replaces its text.
  void setLongText(const CLI::App* app, std::string text) { long_[app] = std::move(text); }
  // Commands without a long text fall back to the description given when they were added.
  std::string make_description(const CLI::App* app) const override {
    auto it = long_.find(app);
    return it == long_.end() ? CLI::Formatter::make_description(app) : it->second + "\n";
  }

 private:
  // The keys are only compared by address and own nothing.
  std::map<const CLI::App*, std::string> long_;
};

// Picks the largest of s, ms and ns that divides the value exactly, so nothing is rounded: 10
// seconds gives "10s", 1.5 seconds "1500ms", 250 microseconds "250000ns" and zero "0s".
std::string formatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  auto ns = d.count();
  if (ns % 1'000'000'000 == 0) return std::to_string(ns / 1'000'000'000) + "s";
  if (ns % 1'000'000 == 0) return std::to_string(ns / 1'000'000) + "ms";
  return std::to_string(ns) + "ns";
}

std::string gatewayExamples() {
  return "Examples:\n"
         "  velquor gateway --gConfigPath gateway.yaml\n"
         "  velquor gateway --gConfigPath gateway.yaml --gPort 9090 --sPrometheusEnabled --sPrometheusMetrics all\n";
}

// Parses through a callback so that ParseDuration decides which spellings are valid. `target` is
// captured by reference and written during the later parse, so it must outlive the command. It
// must also hold its default already, because the help text is formatted from it here.
void addDurationFlag(CLI::App* command, const std::string& name, std::chrono::nanoseconds& target,
                     const std::string& help) {
  command->add_option_function<std::string>(
      name,
      [&target, name](const std::string& value) {
        auto parsed = ParseDuration(value);
        if (!parsed)
          throw CLI::ValidationError("invalid argument " + config::quote(value) + " for " + config::quote(name) +
                                     " flag: time: invalid duration " + config::quote(value));
        // Reached only after a successful parse; a bad value throws first and leaves the default
        // in place. Execute catches the exception as a ParseError and returns 1.
        target = *parsed;
      },
      help)
      ->default_str(formatDuration(target));
}

void addListFlag(CLI::App* command, const std::string& name, std::vector<std::string>& target,
                 const std::string& help) {
  // The current list joined by commas for the help output: a and b show as "a,b", an empty list as
  // nothing.
  std::string shown;
  for (const auto& item : target) shown += (shown.empty() ? "" : ",") + item;
  // One argument is split at commas, so "a,b" gives two items, and take_all keeps the values of a
  // repeated flag as well. Taking at most one argument, with extra ones disallowed, keeps the flag
  // from swallowing the words that follow it. The minimum of zero lets the flag stand without a
  // value.
  command->add_option(name, target, help)
      ->delimiter(',')
      ->allow_extra_args(false)
      ->expected(0, 1)
      ->take_all()
      ->default_str(shown);
}

// The `gateway` command and its flags; defaults come from the environment, read once here.
CLI::App* addGatewayCommand(CLI::App& root, GatewayCmdArgs& args, LongTextFormatter& formatter) {
  args.GatewayConfigPath = envTextOr("GATEWAY_CONFIG_PATH", "");
  args.GatewayHost = envTextOr("GATEWAY_HOST", "0.0.0.0");
  args.GatewayPort = envTextOr("GATEWAY_PORT", "8080");
  args.GatewayTLSEnabled = envBoolOr("GATEWAY_TLS_ENABLED", false);
  args.GatewayTLSCertFile = envTextOr("GATEWAY_TLS_CERT", "");
  args.GatewayTLSKeyFile = envTextOr("GATEWAY_TLS_KEY", "");
  args.ShutdownTimeout = envDurationOr("GATEWAY_SHUTDOWN_TIMEOUT", std::chrono::seconds(10));
  args.LogLevel = envTextOr("GATEWAY_LOG_LEVEL", "info");
  args.LogFormat = envTextOr("GATEWAY_LOG_FORMAT", "json");
  args.AccessLogSinks = envListOr("GATEWAY_ACCESS_LOG_SINKS", {});
  args.SupportHost = envTextOr("SUPPORT_HOST", "127.0.0.1");
  args.SupportPort = envTextOr("SUPPORT_PORT", "8081");
  args.SupportToken = envTextOr("SUPPORT_TOKEN", "");
  args.PrometheusEnabled = envBoolOr("SUPPORT_PROMETHEUS_ENABLED", false);
  args.PrometheusMetrics = envListOr("SUPPORT_PROMETHEUS_METRICS", {});
  args.PrometheusMaxSeries = envIntOr("SUPPORT_PROMETHEUS_MAX_SERIES", 20000);
  args.Workers = static_cast<unsigned>(std::max<int64_t>(0, envIntOr("GATEWAY_WORKERS", 0)));
  args.UsageStore = envTextOr("GATEWAY_USAGE_STORE", "");
  args.UsageStorePassword = envTextOr("GATEWAY_USAGE_STORE_PASSWORD", "");
  args.UsageStoreTimeout = envDurationOr("GATEWAY_USAGE_STORE_TIMEOUT", std::chrono::milliseconds(20));
  args.UsageStoreFailOpen = envBoolOr("GATEWAY_USAGE_STORE_FAIL_OPEN", true);
  args.UsageStoreCAFile = envTextOr("GATEWAY_USAGE_STORE_CA_FILE", "");
  args.ConfigWatch = envBoolOr("GATEWAY_CONFIG_WATCH", false);

  auto* cmd = root.add_subcommand("gateway", "Run the API gateway and its support server");
  formatter.setLongText(cmd, gatewayDescription());
  cmd->footer(gatewayExamples());
  // Help shows the defaults as read from the environment, secrets excepted.
  auto text = [cmd](const std::string& name, std::string& target, const std::string& help) {
    cmd->add_option(name, target, help)->capture_default_str();
  };
  auto secret = [cmd](const std::string& name, std::string& target, const std::string& help) {
    cmd->add_option(name, target, help);
  };
  text("--gConfigPath", args.GatewayConfigPath,
       "name of the gateway YAML config file inside /etc/velquor-beta/gateway/ (defaults to $GATEWAY_CONFIG_PATH)");
  text("--gHost", args.GatewayHost, "host to bind the Gateway to (defaults to $GATEWAY_HOST)");
  text("--gPort", args.GatewayPort, "port to bind the Gateway to (defaults to $GATEWAY_PORT)");
  text("--gID", args.GatewayID, "gateway ID. you can get yours from your dashboard [NOT ENABLED]");
  text("--gClientID", args.GatewayClientID, "credentials: client ID [NOT ENABLED]");
  secret("--gClientSecret", args.GatewayClientSecret, "credentials: client secret [NOT ENABLED]");
  cmd->add_flag("--gTLSEnabled", args.GatewayTLSEnabled,
                "enable TLS termination on the Gateway listener (defaults to $GATEWAY_TLS_ENABLED)")
      ->capture_default_str();
  text("--gTLSCert", args.GatewayTLSCertFile,
       "name of the TLS certificate file inside /etc/velquor-beta/gateway/certs/ (defaults to $GATEWAY_TLS_CERT)");
  text("--gTLSKey", args.GatewayTLSKeyFile,
       "name of the TLS private key file inside /etc/velquor-beta/gateway/certs/ (defaults to $GATEWAY_TLS_KEY)");
  addListFlag(cmd, "--gTrustedProxies", args.TrustedProxies,
              "comma separated IPs/CIDRs of load balancers/CDNs allowed to set X-Forwarded-For. leave empty when the "
              "gateway is the edge");
  addDurationFlag(cmd, "--gShutdownTimeout", args.ShutdownTimeout,
                  "max time to wait for a graceful shutdown, e.g. 15s (defaults to $GATEWAY_SHUTDOWN_TIMEOUT)");
  text("--gLogLevel", args.LogLevel,
       "gateway log level: trace, debug, info, warn, error (defaults to $GATEWAY_LOG_LEVEL)");
  text("--gLogFormat", args.LogFormat, "gateway log format: json or console (defaults to $GATEWAY_LOG_FORMAT)");
  addListFlag(cmd, "--gAccessLogSinks", args.AccessLogSinks,
              "comma separated access log sinks: stdout, none. empty means stdout (defaults to "
              "$GATEWAY_ACCESS_LOG_SINKS)");
  text("--sHost", args.SupportHost, "bind host of the internal support server (defaults to $SUPPORT_HOST)");
  text("--sPort", args.SupportPort, "bind port of the internal support server (defaults to $SUPPORT_PORT)");
  secret("--sToken", args.SupportToken,
       "bearer token required by the live config routes. never logged (defaults to $SUPPORT_TOKEN)");
  cmd->add_flag("--sPrometheusEnabled", args.PrometheusEnabled,
                "turn /metrics and all Prometheus recording on/off (defaults to $SUPPORT_PROMETHEUS_ENABLED)")
      ->capture_default_str();
  addListFlag(cmd, "--sPrometheusMetrics", args.PrometheusMetrics,
              "comma separated Prometheus metric families, \"all\" for every one, empty for none (defaults to "
              "$SUPPORT_PROMETHEUS_METRICS)");
  cmd->add_option("--sPrometheusMaxSeries", args.PrometheusMaxSeries,
                  "cap on the number of label combinations gw_requests_total may create (defaults to "
                  "$SUPPORT_PROMETHEUS_MAX_SERIES)")
      ->capture_default_str();
  cmd->add_option("--gWorkers", args.Workers,
                  "worker threads serving both listeners, 0 for one per core (defaults to $GATEWAY_WORKERS)")
      ->capture_default_str();
  secret("--gUsageStore", args.UsageStore,
         "where usage limits live: memory, redis://[user:password@]host:port[/db], rediss://... (TLS) or "
         "redis+cluster://host:port,host:port,... never logged (defaults to $GATEWAY_USAGE_STORE; the password may "
         "come from $GATEWAY_USAGE_STORE_PASSWORD)");
  addDurationFlag(cmd, "--gUsageStoreTimeout", args.UsageStoreTimeout,
                  "how long a request waits for the usage store before the fail policy applies, e.g. 20ms "
                  "(defaults to $GATEWAY_USAGE_STORE_TIMEOUT)");
  text("--gUsageStoreCAFile", args.UsageStoreCAFile,
       "for rediss://, the name of a PEM CA bundle inside /etc/velquor-beta/gateway/certs/ that replaces the system "
       "roots (defaults to $GATEWAY_USAGE_STORE_CA_FILE)");
  cmd->add_option("--gUsageStoreFailOpen", args.UsageStoreFailOpen,
                  "when the usage store cannot decide: true allows the request, false answers 503 (defaults to "
                  "$GATEWAY_USAGE_STORE_FAIL_OPEN)")
      ->capture_default_str();
  cmd->add_flag("--gConfigWatch", args.ConfigWatch,
                "reload when the config file changes, as SIGHUP does: in-place writes, renames over it and "
                "Kubernetes ConfigMap updates (defaults to $GATEWAY_CONFIG_WATCH)")
      ->capture_default_str();
  // Arguments after the flags are accepted and ignored.
  static std::vector<std::string> ignored;
  cmd->add_option("args", ignored)->group("");
  return cmd;
}

// A list flag given one empty value ("--gAccessLogSinks=") holds an empty list.
void dropLoneEmptyValue(std::vector<std::string>& list) {
  // Only a list of exactly one empty string is cleared; a longer list keeps its empty items.
  if (list.size() == 1 && list.front().empty()) list.clear();
}

// Works on its own copy of the arguments, so the changes made here do not reach the caller. A
// failed status is printed by the run function in Execute, which then returns 1.
base::Status gatewayAction(GatewayCmdArgs args) {
  dropLoneEmptyValue(args.TrustedProxies);
  dropLoneEmptyValue(args.AccessLogSinks);
  dropLoneEmptyValue(args.PrometheusMetrics);
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  // Matches an empty path as well as one made only of white space. The test sits here and not on
  // the option because the path may come from the environment without any flag.
  if (args.GatewayConfigPath.find_first_not_of(kSpace) == std::string::npos)
    return base::fail("no gateway config path specified");
  // The control plane is never configured from the command line.
  args.GatewayID = "1";
  args.GatewayClientID.clear();
  args.GatewayClientSecret.clear();
  args.ControlPlaneURL.clear();
  return Run(args);
}

// True when `name` ("--flag") is an option of `app` or of one of its commands that takes a
// value (not a plain switch).
bool takesValue(const CLI::App& app, std::string_view name) {
  // Searches this command first and then its subcommands, depth first. The answer is not tied to
  // the command actually named: if two commands share a flag name, one that takes a value is
  // enough for true.
  for (const CLI::Option* option : app.get_options()) {
    // CLI11 stores long names without their dashes, hence the prefix. A plain switch expects at
    // most 0 items, while a list flag with expected(0, 1) has a maximum of 1 and counts as taking
    // a value.
    for (const auto& lname : option->get_lnames())
      if ("--" + lname == name) return option->get_items_expected_max() > 0;
  }
  // The filter accepts every command. Calling get_subcommands without one returns just those
  // already parsed, which would be none at this point.
  for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; }))
    if (takesValue(*command, name)) return true;
  return false;
}

// The command line with "--flag=" (an empty value after "=") of a value-taking flag written
// as "--flag" and an explicit empty argument: the parser would otherwise take the next
// argument as the value, or report the value missing.
std::vector<std::string> spellOutEmptyValues(const CLI::App& root, int argc, char** argv) {
  // Starts at 1 to leave out the program name. For example, "gateway --gAccessLogSinks= --gPort
  // 9090" becomes gateway, --gAccessLogSinks, an empty argument, --gPort and 9090.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // The length test demands at least one character between the dashes and the "=". An argument
    // such as "--gHost=a=" is left alone, because "--gHost=a" is not the name of an option, and so
    // is a switch written with a trailing "=".
    if (arg.starts_with("--") && arg.size() > 3 && arg.back() == '=' && takesValue(root, arg.substr(0, arg.size() - 1))) {
      args.emplace_back(arg.substr(0, arg.size() - 1));
      args.emplace_back();
      continue;
    }
    args.emplace_back(arg);
  }
  return args;
}

// "unknown flag --token" for the parser's message about arguments it did not expect (it
// lists them last first), naming the first flag among them; nullopt for other messages.
std::optional<std::string> firstUnexpected(std::string_view message) {
  // Both texts have to match CLI11's wording exactly. If they do not, the result is nullopt and
  // the caller prints the parser's message unchanged.
  constexpr std::string_view kOne = "The following argument was not expected: ";
  constexpr std::string_view kMany = "The following arguments were not expected: ";
  std::string_view rest;
  if (message.starts_with(kOne)) rest = message.substr(kOne.size());
  else if (message.starts_with(kMany)) rest = message.substr(kMany.size());
  else return std::nullopt;
  std::vector<std::string_view> words;
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    // For the last word `space` is npos, and substr then takes all that is left.
    words.push_back(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  // Restores the order of the command line. A message ending in "5 --b --a" gives --a, --b, 5, so
  // the answer is "unknown flag --a".
  std::reverse(words.begin(), words.end());
  for (auto word : words)
    if (word.starts_with('-')) return "unknown flag " + std::string(word);
  // No word starts with a dash here, so the first one typed is named; with no words at all the
  // parser's message stands.
  return words.empty() ? std::nullopt : std::optional<std::string>("unexpected argument " + std::string(words.front()));
}

}  // namespace

// Returns 0 for help and version output, 1 for a command line that cannot be parsed or an unknown
// help topic, and otherwise what the command's run function returns.
int Execute(int argc, char** argv) {
  CLI::App root{"Velquor API Gateway Bundle", "velquor"};
  auto formatter = std::make_shared<LongTextFormatter>();
  formatter->setLongText(&root, rootDescription());
  // Has to be set before any command is added, since a CLI11 subcommand copies the formatter, the
  // help flag and the fallthrough setting from its parent when it is created.
  root.formatter(formatter);
  root.set_version_flag("--version", "velquor version " + std::string(kVersion), "version for velquor");
  root.set_help_flag("-h,--help", "help for velquor");
  // Zero commands is valid and ends in the root help at the bottom; a second command is refused.
  root.require_subcommand(0, 1);
  // A flag that a command does not know is reported as an error and not tried on the root.
  root.fallthrough(false);

  // The function holds its own share of the formatter, so a module may keep it beyond the
  // registration call. `root` is held by reference.
  CommandRegistry registry{root,
                           [formatter](const CLI::App* command, std::string text) {
                             formatter->setLongText(command, std::move(text));
                           },
                           {}};
  // Declared at this level because the options write into it during the parse and the run function
  // below reads it afterwards.
  GatewayCmdArgs args;
  CLI::App* gateway = addGatewayCommand(root, args, *formatter);
  // Replaces the inherited flag, whose text would speak of velquor as a whole.
  gateway->set_help_flag("-h,--help", "help for gateway");
  // Captures `args` by reference, so it sees the values left by the parse and not the defaults of
  // this moment.
  registry.commands.push_back({gateway,
                               [&args] {
                                 if (auto ran = gatewayAction(args); !ran) {
                                   std::cerr << "Error: " << ran.error() << "\n";
                                   return 1;
                                 }
                                 return 0;
                               },
                               true, false});
  // All commands must be registered before spellOutEmptyValues runs, as it looks their options up
  // in the tree. `help` is not put in the registry and is handled separately at the end.
  addCheckCommand(registry);
  addSupportClientCommands(registry);
  addHelpCommands(registry);

  // `velquor help [command]` prints the help of the root or of a command.
  auto* help = root.add_subcommand("help", "Help about any command");
  static std::vector<std::string> helpTopic;
  // Accepts several words, of which only the first is used.
  help->add_option("command", helpTopic);

  try {
    // Within this block the name hides the GatewayCmdArgs declared above.
    auto args = spellOutEmptyValues(root, argc, argv);
    std::reverse(args.begin(), args.end());  // the parser takes them last first
    root.parse(args);
  } catch (const CLI::CallForHelp& e) {
    // CallForHelp and CallForVersion derive from ParseError, so their handlers must stay ahead of
    // the general one, or asking for help would be reported as an error.
    return root.exit(e) == 0 ? 0 : 1;
  } catch (const CLI::CallForVersion& e) {
    return root.exit(e) == 0 ? 0 : 1;
  } catch (const CLI::ParseError& e) {
    for (const auto& command : registry.commands) {
      // A command counts as parsed once the parser has entered it, even if the error came later,
      // so this finds the command the error belongs to.
      if (!command.app->parsed()) continue;
      if (command.printErrors) {
        std::cerr << "Error: " << e.what() << "\n";
      } else {
        // One line that names the flag and where to read about the others.
        std::string what = e.what();
        // An unexpected --foo makes the line start with "unknown flag --foo"; other errors keep
        // the parser's text.
        if (auto unexpected = firstUnexpected(what)) what = *unexpected;
        std::cerr << what << "; see `" << root.get_name() << " " << command.app->get_name() << " --help`\n";
      }
      if (command.printUsage) std::cerr << command.app->help();
      return 1;
    }
    // No registered command was entered, for instance because the first word is unknown, so the
    // whole root help follows the message.
    std::cerr << "Error: " << e.what() << "\n" << root.help();
    return 1;
  }

  // At most one command can match, because the root accepts no more than one.
  for (const auto& command : registry.commands)
    if (command.app->parsed()) return command.run();
  if (help->parsed() && !helpTopic.empty()) {
    // The empty filter returns all commands, including `help` itself, and not just the parsed
    // ones.
    for (auto* sub : root.get_subcommands({}))
      if (sub->get_name() == helpTopic.front()) {
        // Passing the root's name makes the usage line read as it is typed, with "velquor" in
        // front of the command.
        std::cout << sub->help(root.get_name());
        return 0;
      }
    std::cerr << "Error: unknown help topic " << config::quote(helpTopic.front()) << "\n";
    return 1;
  }
  // The root's own help: root.help() would describe the parsed `help` command instead.
  std::cout << root.get_formatter()->make_help(&root, root.get_name(), CLI::AppFormatMode::Normal);
  // Both a bare `velquor` and `velquor help` without a topic end here and count as success.
  return 0;
}

}  // namespace velquor::process
