// korbex-update's commands and options as tables, and their parse by CLI11
// (cli/CommandLine.h).
#include "cli/CommandLine.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "KorbexVersion.h"
#include "cli/Adapters.h"
#include "cli/ExitCodes.h"
#include "cli/Output.h"
#include "cli/SimulatedBackend.h"

namespace korbex::cli {
namespace {

constexpr const char* kFirmwareFile = "firmware file (.dat)";

const CommandSpec kCommands[] = {
    {Command::List, "list", "list the supported adapters present: path, vendor:product, family", nullptr, true},
    {Command::Info, "info", "show the adapter's firmware version as the dialog's caption shows it", nullptr, true},
    {Command::Inspect, "inspect", "read and check a firmware file (no adapter needed)", kFirmwareFile, false},
    {Command::Verify, "verify", "compare the adapter's flash with FILE block by block (writes nothing)", kFirmwareFile,
     true},
    {Command::Flash, "flash", "update the adapter with FILE: confirm, write, verify, restart", kFirmwareFile, true},
    {Command::MakeDemoFirmware, "make-demo-firmware", "write a generated demo firmware file (not a vendor image)",
     "file to write", false},
};

const std::vector<OptionSpec>& Options() {
  using C = Command;
  static const std::vector<OptionSpec> options = {
      {.names = "--device",
       .value = "PATH",
       .help = "adapter path (from `list`); required when several are present",
       .field = &CommandLine::device},
      {.names = "-y,--yes", .help = "answer the confirmation with OK", .field = &CommandLine::yes},
      {.names = "--json",
       .help = "print one JSON document on stdout (errors included, never a prompt)",
       .field = &CommandLine::json},
      {.names = "--trace",
       .value = "FILE",
       .help = "write every report written and read to FILE",
       .field = &CommandLine::tracePath},
      // ASCII in the names column: the help lays it out by bytes. A bare --simulate is
      // one adapter with every key at its default: an empty key list.
      {.names = "--simulate",
       .value = "[=KEY=VALUE,...]",
       .help = "use the simulated adapter instead of hardware, configured by KEY=VALUE,... (see below); repeated: "
               "one simulated adapter each",
       .field = &CommandLine::simulateTexts,
       .alone = ",",
       .emptyIsAlone = true},
      // -q and -v exclude each other; checked after parsing, so that the help does not
      // push their descriptions onto a line of their own.
      {.names = "-q,--quiet", .help = "print only results and errors (not with -v)", .field = &CommandLine::quiet},
      {.names = "-v,--verbose", .help = "print every block and phase (not with -q)", .field = &CommandLine::verbose},
      {.names = "--all",
       .help = "every supported adapter present, all at once (one confirmation for all; not with --device or "
               "--trace)",
       .commands = Commands({C::Verify, C::Flash}),
       .field = &CommandLine::all},
      // An empty "--wait=" stays as given: the parser then says the number is missing.
      {.names = "--wait",
       .value = "[=SECONDS]",
       .help = "when no adapter is present, wait up to SECONDS (default " + std::to_string(kDefaultWaitSeconds) +
               ") for one to be plugged in or put into upgrade mode",
       .commands = Commands({C::Info, C::Verify, C::Flash}),
       .field = &CommandLine::waitText,
       .alone = std::to_string(kDefaultWaitSeconds)},
      {.names = "--sizes",
       .value = "S1,S2,S3",
       .help = "data bytes of sections 1,2,3",
       .commands = Commands({C::MakeDemoFirmware}),
       .field = &CommandLine::sizesText},
      {.names = "--seed",
       .help = "pattern seed",
       .commands = Commands({C::MakeDemoFirmware}),
       .field = &CommandLine::seed},
  };
  return options;
}

std::string HelpFooter() {
  std::string s = "Exit codes:\n";
  for (const auto& e : kExitCodes) {
    char line[160];
    std::snprintf(line, sizeof line, "  %d  %-14s %s\n", static_cast<int>(e.code), e.name, e.description);
    s += line;
  }
  s += "\n--simulate keys (comma-separated, numbers decimal or 0x hex):\n";
  s += SimulateKeysHelpText();
  s += "\nLanguage: Chinese when LC_ALL, LC_MESSAGES or LANG (the first that is set) starts with zh_CN.\n"
       "See docs/cli.md for the trace format and the Linux udev rule.";
  return s;
}

// The option's long name: "--yes" of "-y,--yes".
std::string_view LongName(const OptionSpec& o) {
  const std::string_view names = o.names;
  return names.substr(names.rfind(',') + 1);
}

// The arguments as CLI11 is to read them: an option whose value goes only after '='
// given alone gets the value it has alone, so "--simulate flash x.dat" never reads
// "flash" as the value (CLI11 would also take the value of an empty "NAME=" from the
// next argument).
std::vector<std::string> WithValuesAlone(std::vector<std::string> args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    for (const OptionSpec& o : Options()) {
      if (o.alone.empty()) continue;
      const std::string name(LongName(o));
      if (args[i] == name || (o.emptyIsAlone && args[i] == name + "=")) args[i] = name + "=" + o.alone;
    }
  }
  return args;
}

CLI::Option* AddOption(CLI::App& app, const OptionSpec& o, CommandLine& line) {
  CLI::Option* added = std::visit(
      [&](auto field) -> CLI::Option* {
        auto& target = line.*field;
        using T = std::remove_reference_t<decltype(target)>;
        if constexpr (std::is_same_v<T, bool>) {
          return app.add_flag(o.names, target, o.help);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return app.add_option(o.names, target, o.help)
              ->expected(1)
              ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        } else {
          return app.add_option(o.names, target, o.help);
        }
      },
      o.field);
  if (o.value) added->type_name(o.value);
  return added;
}

}  // namespace

bool CommandLine::Given(std::string_view name) const {
  for (const auto& g : given)
    if (g == name) return true;
  return false;
}

std::span<const CommandSpec> CommandTable() { return kCommands; }
std::span<const OptionSpec> OptionTable() { return Options(); }

const CommandSpec& SpecOf(Command command) {
  for (const CommandSpec& c : kCommands)
    if (c.command == command) return c;
  static const CommandSpec none{Command::None, "", "", nullptr, false};
  return none;
}

int ReportUsageError(bool json, const std::string& message) {
  Output out(DetectOutputSettings(json, false, false));
  out.Error(kExitUsage, message + " (see korbex-update --help)");
  return out.Finish(kExitUsage);
}

std::optional<int> ParseCommandLine(const std::vector<std::string>& args, CommandLine& line) {
  for (std::size_t i = 1; i < args.size(); ++i) line.jsonAnywhere |= args[i] == "--json";

  CLI::App app{"korbex-update: re-flashes the Korbex 2.4 GHz game-controller adapter over USB HID."};
  app.name("korbex-update");
  app.set_version_flag("--version", "korbex-update " KORBEX_VERSION_AND_COMMIT_TEXT);
  app.footer(HelpFooter());
  // Wide enough for "--simulate [=KEY=VALUE,...]" and two spaces before its text.
  app.get_formatter()->column_width(32);
  app.fallthrough();
  // At most one command; none is reported after parsing, so that an unknown word is
  // named as such rather than as a missing command.
  app.require_subcommand(0, 1);

  std::vector<std::pair<const OptionSpec*, CLI::Option*>> added;
  for (const OptionSpec& o : Options())
    if (o.commands == 0) added.emplace_back(&o, AddOption(app, o, line));
  std::vector<std::pair<Command, CLI::App*>> commands;
  for (const CommandSpec& c : kCommands) {
    CLI::App* sub = app.add_subcommand(c.name, c.help);
    if (c.operand) sub->add_option("FILE", line.file, c.operand)->required();
    commands.emplace_back(c.command, sub);
  }
  for (const OptionSpec& o : Options()) {
    for (const auto& [command, sub] : commands)
      if (o.commands & Commands({command})) added.emplace_back(&o, AddOption(*sub, o, line));
  }

  const std::vector<std::string> parsed = WithValuesAlone(args);
  std::vector<const char*> argv;
  for (const auto& a : parsed) argv.push_back(a.c_str());
  // --json --help and --json --version print JSON too, like every other answer.
  const auto answer = [&](std::initializer_list<std::pair<const char*, std::string>> fields) {
    Output out(DetectOutputSettings(true, false, false));
    for (const auto& [key, text] : fields) out.Doc()[key] = text;
    return out.Finish(kExitOk);
  };
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp& e) {
    return line.jsonAnywhere ? answer({{"help", app.help()}}) : app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return line.jsonAnywhere ? answer({{"help", app.help("", CLI::AppFormatMode::All)}}) : app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return line.jsonAnywhere ? answer({{"version", KORBEX_VERSION_TEXT}, {"commit", KORBEX_COMMIT_TEXT}}) : app.exit(e);
  } catch (const CLI::ParseError& e) {
    return ReportUsageError(line.jsonAnywhere, e.what());
  }
  for (const auto& [command, sub] : commands)
    if (sub->parsed()) line.command = command;
  for (const auto& [spec, option] : added)
    if (option->count() > 0 && !line.Given(LongName(*spec))) line.given.emplace_back(LongName(*spec));
  return std::nullopt;
}

}  // namespace korbex::cli
