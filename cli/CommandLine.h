#pragma once
// korbex-update's command line: the table of its commands and options, and the parse
// of the arguments into a CommandLine. Only the form is checked here (known names, a
// value where one is needed); what the values mean is checked by main (cli/main.cpp).
// --help is made from these tables, and a list for the docs can be.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korbex::cli {

enum class Command { None, List, Info, Inspect, Verify, Flash, MakeDemoFirmware, History };

// What the arguments say, as given.
struct CommandLine {
  Command command = Command::None;
  std::string file;  // FILE of inspect, verify, flash and make-demo-firmware
  std::string device, tracePath, waitText, sizesText, sha256Text;
  std::vector<std::string> simulateTexts;
  bool yes = false, json = false, quiet = false, verbose = false, all = false;
  std::uint32_t seed = 1;
  // "--json" is one of the arguments, wherever it stands: it decides how even a usage
  // error is reported.
  bool jsonAnywhere = false;
  // The options given, by their names as the table has them ("--trace"), also those
  // given with an empty value.
  std::vector<std::string> given;
  bool Given(std::string_view name) const;
};

struct CommandSpec {
  Command command;
  const char* name;
  const char* help;
  const char* operand;  // FILE's description; nullptr when the command takes none
  bool operandWritten;  // FILE is written (make-demo-firmware), else read
  // Whether --trace is written: the commands that look for adapters. inspect and
  // make-demo-firmware talk to none, and leave the trace file untouched.
  bool traced;
  // Whether an adapter is opened, so a simulated one's flash-out is written.
  bool opensAdapter;
};

// A bit per command, for the commands an option belongs to.
using CommandSet = unsigned;
constexpr CommandSet Commands(std::initializer_list<Command> commands) {
  CommandSet set = 0;
  for (Command c : commands) set |= 1u << static_cast<unsigned>(c);
  return set;
}

struct OptionSpec {
  const char* names = "";  // "-y,--yes": short and long names
  // The value's form in --help and the docs ("PATH", "[=SECONDS]"); nullptr: a flag.
  const char* value = nullptr;
  std::string help = {};  // one line for --help
  // What the docs (docs/cli.md, the man page) say of it; help when empty. The commands
  // it belongs to are added to both.
  std::string doc = {};
  // 0: every command's; else the commands that take it. Every option may stand before
  // or after the command.
  CommandSet commands = 0;
  // Where the value goes.
  std::variant<bool CommandLine::*, std::string CommandLine::*, std::vector<std::string> CommandLine::*,
               std::uint32_t CommandLine::*>
      field = {};
  // For an option whose value goes only after '=' (so that the argument after it is
  // never taken for its value): the value it has when given alone, and whether an
  // empty "NAME=" counts as alone too (else it is an empty value, as for every other
  // option). Empty: the value may follow as an argument.
  std::string alone = {};
  bool emptyIsAlone = false;
};

// The options the parser answers itself: -h/--help and --version.
struct AnsweredOption {
  const char* names;
  const char* help;
  const char* doc;
};

// In --help's order.
std::span<const CommandSpec> CommandTable();
std::span<const OptionSpec> OptionTable();
std::span<const AnsweredOption> AnsweredOptions();
// The exit codes as --help lists them: "  N  name  description", the description
// wrapped to lines of at most width columns.
std::string ExitCodesHelp(std::size_t width);
const CommandSpec& SpecOf(Command command);

// The commands an option belongs to, as a text: "verify and flash"; empty for all.
std::string CommandNames(CommandSet commands);

// Parses args (args[0] the program) into line. Returns nothing to go on; or the exit
// code after it has answered (--help, --version) or reported a usage error (also an
// option given to a command it does not belong to).
std::optional<int> ParseCommandLine(const std::vector<std::string>& args, CommandLine& line);

// A usage error found after parsing, reported as the parser's own are (JSON when
// json): returns kExitUsage.
int ReportUsageError(bool json, const std::string& message);

}  // namespace korbex::cli
