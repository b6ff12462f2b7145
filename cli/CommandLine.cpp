// korbex-update's commands and options as tables, and their parse by CLI11
// (cli/CommandLine.h).
#include "cli/CommandLine.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "KorbexVersion.h"
#include "cli/Adapters.h"
#include "cli/Commands.h"
#include "cli/ExitCodes.h"
#include "cli/Output.h"
#include "cli/SimulatedBackend.h"
#include "text/Texts.h"

namespace korbex::cli {
namespace {

// The operand text of inspect, verify and flash; it becomes the help text of each command's
// required FILE argument when the subcommands are added.
constexpr const char* kFirmwareFile = "firmware file (.dat)";

// {command, name, help, operand, operandWritten, traced, opensAdapter}
const CommandSpec kCommands[] = {
    {Command::List, "list", "list the supported adapters present: path, vendor:product, family", nullptr, false, true,
     false},
    {Command::Info, "info", "show the adapter's firmware version as the dialog's caption shows it", nullptr, false,
     true, true},
    {Command::Inspect, "inspect", "read and check a firmware file (no adapter needed)", kFirmwareFile, false, false,
     false},
    {Command::Verify, "verify", "compare the adapter's flash with FILE block by block (writes nothing)", kFirmwareFile,
     false, true, true},
    {Command::Flash, "flash", "update the adapter with FILE: confirm, write, verify, restart", kFirmwareFile, false,
     true, true},
    {Command::MakeDemoFirmware, "make-demo-firmware", "write a generated demo firmware file (not a vendor image)",
     "file to write", true, false, false},
    {Command::History, "history", "the flash runs recorded on this computer, newest first (--device: one adapter's)",
     nullptr, false, false, false},
};

// Built once, on the first call, as a function-local static, so pointers into the vector taken by
// WithValuesAlone and ParseCommandLine stay valid until exit. The vector's order is the order in
// which the options are added to CLI11, and so the order in which the help lists them.
const std::vector<OptionSpec>& Options() {
  using C = Command;
  // Fields not named keep their defaults. A .commands of 0 means the option belongs to every
  // command. A non-empty .alone is the value the option gets when it is given bare, with no
  // '=VALUE'.
  static const std::vector<OptionSpec> options = {
      {.names = "--device",
       .value = "PATH",
       .help = "adapter path (from `list`); required when several are present",
       .doc = "The adapter to use, as `list` prints it. Required when several are present: without it the tool lists "
              "them and exits 2. Not with --all. With history: the runs of that adapter.",
       .field = &CommandLine::device},
      {.names = "-y,--yes",
       .help = "answer the confirmation with OK",
       .doc = "Answer the confirmation with OK.",
       .field = &CommandLine::yes},
      {.names = "--json",
       .help = "print one JSON document on stdout (errors included, never a prompt)",
       .doc = "Print one JSON document (UTF-8, whatever the locale) on standard output, errors included; never "
              "prompt.",
       .field = &CommandLine::json},
      {.names = "--trace",
       .value = "FILE",
       .help = "write every report written and read to FILE",
       .doc = "Write every report written to and read from the adapter to FILE, one line per event. Refused (exit 2, "
              "before anything is opened) when FILE is a file the run reads or writes, another run's trace, empty, or "
              "cannot be written. inspect and make-demo-firmware leave it alone. Not with --all.",
       .field = &CommandLine::tracePath},
      // ASCII in the names column: the help lays it out by bytes. A bare --simulate is
      // one adapter with every key at its default: an empty key list.
      {.names = "--simulate",
       .value = "[=KEY=VALUE,...]",
       .help = "use the simulated adapter instead of hardware, configured by KEY=VALUE,... (see below); repeated: "
               "one simulated adapter each",
       .doc = "Use the simulated adapter instead of hardware, set up by the keys below; repeated, one simulated "
              "adapter each (simulated:1, simulated:2, ...).",
       .field = &CommandLine::simulateTexts,
       .alone = ",",
       .emptyIsAlone = true},
      // -q and -v exclude each other; checked after parsing, so that the help does not
      // push their descriptions onto a line of their own.
      {.names = "-q,--quiet",
       .help = "print only results and errors (not with -v)",
       .doc = "Only results and errors: no progress, no context lines. Not with -v.",
       .field = &CommandLine::quiet},
      {.names = "-v,--verbose",
       .help = "print every block and phase (not with -q)",
       .doc = "Every phase and every block. Not with -q.",
       .field = &CommandLine::verbose},
      {.names = "--all",
       .help = "every supported adapter present, all at once (one confirmation for all; not with --device or "
               "--trace)",
       .doc = "Every supported adapter present, all at once: one confirmation for all, a summary table at the end, "
              "the exit code the worst of the adapters'. Not with --device or --trace.",
       .commands = Commands({C::Verify, C::Flash}),
       .field = &CommandLine::all},
      {.names = "--wait",
       .value = "[=SECONDS]",
       .help = "when no adapter is present, wait up to SECONDS (default " + std::to_string(kDefaultWaitSeconds) +
               ") for one to be plugged in or put into upgrade mode",
       .doc = "When no adapter is present (or none at --device), wait up to SECONDS (1 to 86400, default " +
              std::to_string(kDefaultWaitSeconds) +
              ") for one to be plugged in or put into upgrade mode instead of exiting 3. The number goes after =.",
       .commands = Commands({C::Info, C::Verify, C::Flash}),
       .field = &CommandLine::waitText,
       .alone = std::to_string(kDefaultWaitSeconds)},
      {.names = "--sha256",
       .value = "HEX",
       .help = "refuse FILE unless its SHA-256 is HEX (64 hex digits), before anything is sent",
       .doc = "Refuse FILE (exit 4, before anything is sent) unless its SHA-256 is HEX: 64 hex digits, as published "
              "beside the file.",
       .commands = Commands({C::Verify, C::Flash}),
       .field = &CommandLine::sha256Text},
      {.names = "--sizes",
       .value = "S1,S2,S3",
       .help = "data bytes of sections 1,2,3",
       .doc = "The data bytes of sections 1, 2 and 3, decimal or 0x hex (default " +
              std::to_string(DemoFileSpec{}.section1) + "," + std::to_string(DemoFileSpec{}.section2) + "," +
              std::to_string(DemoFileSpec{}.section3) + ").",
       .commands = Commands({C::MakeDemoFirmware}),
       .field = &CommandLine::sizesText},
      {.names = "--seed",
       .value = "N",
       .help = "pattern seed",
       .doc = "The seed of the pseudo-random bytes (default " + std::to_string(DemoFileSpec{}.seed) + ").",
       .commands = Commands({C::MakeDemoFirmware}),
       .field = &CommandLine::seed},
  };
  // The same vector is returned on every call, so OptionTable's span and the pointers in
  // ParseCommandLine all refer to one set of specs.
  return options;
}

// Read by position: entry 0 becomes CLI11's help flag and entry 1 its version flag, so swapping
// them swaps the flags.
const AnsweredOption kAnswered[] = {
    {"-h,--help", "print this help and exit",
     "Usage, the options, the exit codes and the --simulate keys; with --json, {\"help\": ...} and the exit fields."},
    {"--version", "print the version and exit",
     "The program's version and the commit it was built from; with --json, {\"version\": ..., \"commit\": ...} "
     "and the exit fields."},
};

std::string HelpFooter() {
  // The exit codes' descriptions are wrapped to 100 columns, counting the code-and-name head that
  // starts each entry.
  std::string s = "Exit codes:\n" + ExitCodesHelp(100);
  s += "\n--simulate keys (comma-separated, numbers decimal or 0x hex):\n";
  s += SimulateKeysHelpText();
  s += "\nLanguage: Chinese when LC_ALL, LC_MESSAGES or LANG (the first that is set) starts with zh_CN.\n"
       "See docs/cli.md for the trace format and the Linux udev rule.";
  return s;
}

// The option's long name: "--yes" of "-y,--yes".
std::string_view LongName(const OptionSpec& o) {
  // When the names hold no comma, rfind returns npos, and npos + 1 wraps to 0. So "--json" yields
  // "--json" whole, while "-q,--quiet" yields "--quiet".
  const std::string_view names = o.names;
  return names.substr(names.rfind(',') + 1);
}

// An option is a flag exactly when its field is a bool member. Flags take no value, so
// WithValuesAlone never rewrites them.
bool IsFlag(const OptionSpec& o) { return std::holds_alternative<bool CommandLine::*>(o.field); }

// The arguments as CLI11 is to read them. An option whose value goes only after '='
// given alone gets the value it has alone, so "--simulate flash x.dat" never reads
// "flash" as the value. An empty "NAME=" is an empty value, said to be wrong by the
// option's own check: CLI11 would take the next argument for it ("--device= info").
std::vector<std::string> WithValuesAlone(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const OptionSpec* known = nullptr;
    for (const OptionSpec& o : Options()) {
      const std::string name(LongName(o));
      // Index 0 is the program's name and is never treated as an option. Only the exact forms
      // "--name" and "--name=" match; "--name=x" passes through unchanged.
      if (i > 0 && !IsFlag(o) && (a == name || a == name + "=")) known = &o;
    }
    if (!known) {
      out.push_back(a);
      continue;
    }
    const std::string name(LongName(*known));
    // A bare "--wait" becomes "--wait=60". Because --simulate sets emptyIsAlone, both "--simulate"
    // and "--simulate=" become "--simulate=,", which is an empty key list.
    if (!known->alone.empty() && (a == name || known->emptyIsAlone)) {
      out.push_back(name + "=" + known->alone);
    } else if (a == name + "=") {
      out.push_back(name);
      out.emplace_back();
    } else {
      out.push_back(a);
    }
  }
  return out;
}

CLI::Option* AddOption(CLI::App& app, const OptionSpec& o, CommandLine& line) {
  // The field's member type picks the CLI11 call. A std::vector<std::string> field takes one value
  // per occurrence and keeps every occurrence, so each repeated --simulate adds one more entry.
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
  // The help then shows the spec's placeholder, such as "PATH", instead of the type name CLI11
  // would derive.
  if (o.value) added->type_name(o.value);
  // An option limited to some commands names them in its help: --sha256 gets " [verify and
  // flash]".
  if (o.commands != 0) added->description(o.help + " [" + CommandNames(o.commands) + "]");
  return added;
}

}  // namespace

// The names compared are the long ones that ParseCommandLine records, so a caller asks for "--yes"
// even when the user typed -y.
bool CommandLine::Given(std::string_view name) const {
  for (const auto& g : given)
    if (g == name) return true;
  return false;
}

std::span<const CommandSpec> CommandTable() { return kCommands; }
std::span<const AnsweredOption> AnsweredOptions() { return kAnswered; }

std::string ExitCodesHelp(std::size_t width) {
  std::string s;
  for (const auto& e : kExitCodes) {
    char head[40];
    // The head is the code and the name, padded to 14 characters. Continuation lines are indented
    // by the head's length, so the wrapped text stays in one column.
    std::snprintf(head, sizeof head, "  %d  %-14s ", static_cast<int>(e.code), e.name);
    const std::string indent(std::char_traits<char>::length(head), ' ');
    const auto lines = WrapWords(e.description, width - indent.size());
    for (std::size_t i = 0; i < lines.size(); ++i) s += (i == 0 ? head : indent) + lines[i] + "\n";
  }
  return s;
}

// Names come out in table order, not in the order the set was built. {Info, Verify, Flash} gives
// "info, verify and flash", one command gives just its name, and an empty set gives "".
std::string CommandNames(CommandSet commands) {
  std::vector<const char*> names;
  for (const CommandSpec& c : kCommands)
    if (commands & Commands({c.command})) names.push_back(c.name);
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}
std::span<const OptionSpec> OptionTable() { return Options(); }

const CommandSpec& SpecOf(Command command) {
  for (const CommandSpec& c : kCommands)
    if (c.command == command) return c;
  // Any command absent from the table, Command::None included, gets this spec, whose name is
  // empty.
  static const CommandSpec none{Command::None, "", "", nullptr, false, false, false};
  return none;
}

int ReportUsageError(bool json, const std::string& message) {
  // A fresh Output is created, since none exists yet while parsing. The error text points the user
  // to --help, and the return value is whatever Finish returns for kExitUsage.
  Output out(DetectOutputSettings(json, false, false));
  out.Error(kExitUsage, message + " (see korbex-update --help)");
  return out.Finish(kExitUsage);
}

std::optional<int> ParseCommandLine(const std::vector<std::string>& args, CommandLine& line) {
  // --json is looked for in the raw arguments before parsing. This way help, version and parse
  // errors come out as JSON even when CLI11 stops before reaching --json. Only the exact word
  // counts.
  for (std::size_t i = 1; i < args.size(); ++i) line.jsonAnywhere |= args[i] == "--json";

  CLI::App app{"korbex-update: re-flashes the Korbex 2.4 GHz game-controller adapter over USB HID."};
  app.name("korbex-update");
  app.set_help_flag(kAnswered[0].names, kAnswered[0].help);
  app.set_version_flag(kAnswered[1].names, "korbex-update " KORBEX_VERSION_AND_COMMIT_TEXT, kAnswered[1].help);
  app.footer(HelpFooter());
  // Wide enough for "--simulate [=KEY=VALUE,...]" and two spaces before its text.
  app.get_formatter()->column_width(32);
  // A subcommand hands the options it does not know to the main app. This is what lets every
  // option stand either before or after the command.
  app.fallthrough();
  // At most one command; none is reported after parsing, so that an unknown word is
  // named as such rather than as a missing command.
  app.require_subcommand(0, 1);

  // Every option is the tool's: a command passes the options it does not know on
  // (fallthrough), so each may stand before or after the command. Which command takes
  // it is checked after parsing.
  std::vector<std::pair<const OptionSpec*, CLI::Option*>> added;
  // Each spec is kept paired with its CLI11 option, so that after parsing the count shows which
  // options were given.
  for (const OptionSpec& o : Options()) added.emplace_back(&o, AddOption(app, o, line));
  std::vector<std::pair<Command, CLI::App*>> commands;
  for (const CommandSpec& c : kCommands) {
    CLI::App* sub = app.add_subcommand(c.name, c.help);
    // Every command with an operand writes into the same line.file field. That is sound because at
    // most one subcommand can be parsed.
    if (c.operand) sub->add_option("FILE", line.file, c.operand)->required();
    commands.emplace_back(c.command, sub);
  }

  // The argv pointers point into parsed, which stays alive until after app.parse returns.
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
    // The rewritten arguments still begin with the program's name, as CLI11 expects argv[0] to.
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp& e) {
    // Without --json, app.exit prints the help and returns CLI11's exit code, which the caller
    // returns too.
    return line.jsonAnywhere ? answer({{"help", app.help()}}) : app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return line.jsonAnywhere ? answer({{"help", app.help("", CLI::AppFormatMode::All)}}) : app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return line.jsonAnywhere ? answer({{"version", KORBEX_VERSION_TEXT}, {"commit", KORBEX_COMMIT_TEXT}}) : app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Every other parse failure, such as an unknown option or a missing FILE, becomes a usage
    // error, printed as JSON when --json appears anywhere.
    return ReportUsageError(line.jsonAnywhere, e.what());
  }
  // require_subcommand(0, 1) allows at most one parsed subcommand, so at most one assignment
  // happens here. When no command was given, line.command keeps its initial value.
  for (const auto& [command, sub] : commands)
    if (sub->parsed()) line.command = command;
  for (const auto& [known, option] : added) {
    // A count of 0 means the option was absent from the command line.
    if (option->count() == 0) continue;
    line.given.emplace_back(LongName(*known));
    // Without a command, that a command is required is the error to report.
    if (known->commands != 0 && line.command != Command::None && !(known->commands & Commands({line.command}))) {
      return ReportUsageError(line.jsonAnywhere, std::string(LongName(*known)) + " is an option of " +
                                                     CommandNames(known->commands) + ", not of " +
                                                     SpecOf(line.command).name);
    }
  }
  // Nullopt means parsing succeeded and the caller goes on to run the command. Any value returned
  // earlier is the exit code to return immediately.
  return std::nullopt;
}

}  // namespace korbex::cli
