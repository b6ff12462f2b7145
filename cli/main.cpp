// korbex-update: the command-line front end of the update engine. main reads the
// command line (the tables of cli/CommandLine.h), checks its values, sets up the run
// (the simulated adapters, the trace file) and hands it to its command.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/CommandLine.h"
#include "cli/Commands.h"
#include "cli/Connect.h"
#include "cli/ExitCodes.h"
#include "cli/Output.h"
#include "cli/SimulatedBackend.h"
#include "cli/Terminal.h"
#include "cli/TraceChannel.h"
#include "text/Messages.h"
#include "text/Numbers.h"

namespace {

using namespace korbex;
using namespace korbex::cli;
namespace fs = std::filesystem;

// --- validation ------------------------------------------------------------------

// The values of the command line, checked.
struct Values {
  std::uint32_t waitSeconds = 0;  // 0: no --wait
  DemoFileSpec demo;
};

// The checks of the command line on its own, in the order they are reported: the
// first usage error, or nothing with values filled in.
std::optional<std::string> CheckValues(const CommandLine& line, Values& values) {
  if (line.quiet && line.verbose) return "-q (--quiet) and -v (--verbose) exclude each other";
  if (!line.waitText.empty()) {
    const auto seconds = ParseNumberText(line.waitText, 86400, NumberForm::Decimal);
    if (!seconds || *seconds == 0) {
      return "--wait: '" + line.waitText + "' is not a number of seconds from 1 to 86400 (--wait=SECONDS)";
    }
    values.waitSeconds = static_cast<std::uint32_t>(*seconds);
  }
  if (line.Given("--sizes")) {
    const auto sizes = ParseNumberList(line.sizesText, 0xFFFFFFFF, NumberForm::DecimalOrHex);
    if (!sizes || sizes->size() != 3) {
      return "--sizes: '" + line.sizesText +
             "' is not three byte counts S1,S2,S3 (decimal or 0x hex, e.g. --sizes 5000,4096,100)";
    }
    values.demo.section1 = static_cast<std::uint32_t>((*sizes)[0]);
    values.demo.section2 = static_cast<std::uint32_t>((*sizes)[1]);
    values.demo.section3 = static_cast<std::uint32_t>((*sizes)[2]);
  }
  values.demo.seed = line.seed;
  if (line.Given("--trace") && line.tracePath.empty()) return "--trace needs a file name";
  if (line.all && !line.device.empty()) return "--all and --device exclude each other";
  // One trace file would mix the reports of every adapter.
  if (line.all && line.Given("--trace")) return "--all and --trace exclude each other";
  return std::nullopt;
}

// True when a and b name one file: the same file when both exist (hard links,
// symlinks, "./x" and "x"), else the same path once made absolute and resolved.
bool SameFile(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  if (fs::exists(a, ea) && fs::exists(b, eb)) {
    std::error_code ec;
    return fs::equivalent(a, b, ec);
  }
  const auto ca = fs::weakly_canonical(a, ea);
  const auto cb = fs::weakly_canonical(b, eb);
  return !ea && !eb && ca == cb;
}

// Parses every --simulate into simulated: the first usage error, or nothing.
std::optional<std::string> SetUpSimulated(const CommandLine& line, SimulatedAdapters& simulated) {
  for (const auto& settings : line.simulateTexts) {
    std::string error;
    if (!simulated.Add(settings, error)) return error;
  }
  // Two simulated adapters writing one flash-out would overwrite each other.
  for (std::size_t i = 1; i < simulated.Count(); ++i) {
    const fs::path& out = simulated.FlashOut(i);
    if (out.empty()) continue;
    for (std::size_t j = 0; j < i; ++j) {
      if (SameFile(out, simulated.FlashOut(j)))
        return "two --simulate adapters name the same flash-out " + out.string();
    }
  }
  return std::nullopt;
}

// The files of the run besides the trace, each with what it is: the firmware file of
// verify and flash, each simulated adapter's flash-in and flash-out (empty when unset).
std::vector<std::pair<const char*, fs::path>> FilesOfRun(const CommandLine& line, const SimulatedAdapters& simulated) {
  std::vector<std::pair<const char*, fs::path>> files;
  if (line.command == Command::Verify || line.command == Command::Flash) {
    files.emplace_back("the firmware file", PathFromUtf8(line.file));
  }
  for (std::size_t i = 0; i < simulated.Count(); ++i) {
    files.emplace_back("flash-in", simulated.FlashIn(i));
    files.emplace_back("flash-out", simulated.FlashOut(i));
  }
  return files;
}

// Opening the trace truncates it: never when it is a file this run reads or writes.
std::optional<std::string> CheckTraceFile(const CommandLine& line, const SimulatedAdapters& simulated) {
  const fs::path trace = PathFromUtf8(line.tracePath);
  for (const auto& [what, path] : FilesOfRun(line, simulated)) {
    if (!path.empty() && SameFile(trace, path)) {
      return "--trace " + line.tracePath + " is " + what + " of this run; name another file";
    }
  }
  return std::nullopt;
}

// --- the run ---------------------------------------------------------------------

// The --trace file of the run: opened (truncated) with its header before the command,
// closed after it.
class TraceFile {
 public:
  // False with the message to report when it cannot be opened or its header written.
  bool Open(const std::string& path, std::uint16_t language, std::string& error) {
    path_ = path;
    file_.reset(std::fopen(path.c_str(), "w"));
    if (!file_) {
      error = Text(Msg::CannotWriteTrace, language, {path, std::strerror(errno)});
      return false;
    }
    if (!WriteTraceHeader(file_.get())) {
      error = Text(Msg::CannotWriteTrace, language, {path, std::strerror(TraceWriteError())});
      return false;
    }
    return true;
  }
  std::FILE* File() const { return file_.get(); }
  // A write that failed, now or during the run, is an output of out that was lost.
  void Close(Output& out) {
    if (!file_) return;
    const int closed = std::fclose(file_.release());
    const int error = TraceWriteError() != 0 ? TraceWriteError() : closed != 0 ? errno : 0;
    if (error != 0) {
      out.OutputLost(Text(Msg::CannotWriteTrace, out.Language(), {path_, std::strerror(error)}) +
                     " (the trace is incomplete)");
    }
  }

 private:
  std::string path_;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_{nullptr, &std::fclose};
};

int Dispatch(Tool& tool, const CommandLine& line, const Values& values) {
  switch (line.command) {
    case Command::List:
      return RunList(tool);
    case Command::Info:
      return RunInfo(tool);
    case Command::Inspect:
      return RunInspect(tool, line.file);
    case Command::Verify:
      return RunVerify(tool, line.file);
    case Command::Flash:
      return RunFlash(tool, line.file);
    case Command::MakeDemoFirmware:
      return RunMakeDemoFirmware(tool, line.file, values.demo);
    case Command::None:
      break;
  }
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  PrepareConsole();
  CommandLine line;
  if (const auto answered = ParseCommandLine(Utf8Arguments(argc, argv), line)) return *answered;
  Values values;
  if (const auto error = CheckValues(line, values)) return ReportUsageError(line.jsonAnywhere, *error);

  Output out(DetectOutputSettings(line.json, line.quiet, line.verbose));
  // From here on a usage error is reported like the command's own errors.
  const auto refuse = [&](const std::string& message) {
    out.Error(kExitUsage, message);
    return out.Finish(kExitUsage);
  };
  if (line.command == Command::None) {
    return refuse("a command is required: list, info, inspect, verify or flash (see korbex-update --help)");
  }
  const CommandSpec& command = SpecOf(line.command);
  out.Doc()["command"] = command.name;

  Tool tool{out, {}, {}};
  tool.options.device = line.device;
  tool.options.yes = line.yes;
  tool.options.waitSeconds = values.waitSeconds;
  tool.options.all = line.all;
  if (const auto error = SetUpSimulated(line, tool.options.simulated)) return refuse(*error);
  TraceFile trace;
  if (!line.tracePath.empty() && command.traced) {
    if (const auto error = CheckTraceFile(line, tool.options.simulated)) return refuse(*error);
    std::string error;
    if (!trace.Open(line.tracePath, out.Language(), error)) return refuse(error);
    tool.options.trace = trace.File();
  }
  StopOnInterrupt(tool.stop);
  const int code = Dispatch(tool, line, values);
  trace.Close(out);
  return out.Finish(code);
}
