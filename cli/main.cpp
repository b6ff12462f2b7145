// korbex-update: the command-line front end of the update engine. main reads the
// command line (the tables of cli/CommandLine.h), checks its values, sets up the run
// (the simulated adapters, the files it reads and writes, the trace file) and hands it
// to its command.
#include <cerrno>
#include <cstdio>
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
#include "cli/History.h"
#include "cli/Output.h"
#include "cli/RunFiles.h"
#include "cli/SimulatedBackend.h"
#include "cli/Terminal.h"
#include "cli/TraceChannel.h"
#include "hid/AdapterLock.h"
#include "text/FilePaths.h"
#include "text/Messages.h"
#include "text/Numbers.h"
#include "update/Sha256.h"

namespace {

using namespace korbex;
using namespace korbex::cli;
namespace fs = std::filesystem;

// --- validation ------------------------------------------------------------------

// The values of the command line, checked.
struct Values {
  std::uint32_t waitSeconds = 0;  // 0: no --wait
  std::optional<Sha256Digest> sha256;
  DemoFileSpec demo;
};

// The checks of the command line on its own, in the order they are reported: the
// first usage error, or nothing with values filled in.
std::optional<std::string> CheckValues(const CommandLine& line, Values& values) {
  if (line.quiet && line.verbose) return "-q (--quiet) and -v (--verbose) exclude each other";
  if (line.Given("--device") && line.device.empty()) return "--device needs an adapter's path, as list prints it";
  if (line.Given("--wait")) {
    const auto seconds = ParseNumberText(line.waitText, 86400, NumberForm::Decimal);
    if (!seconds || *seconds == 0) {
      return "--wait: '" + line.waitText + "' is not a number of seconds from 1 to 86400 (--wait=SECONDS)";
    }
    values.waitSeconds = static_cast<std::uint32_t>(*seconds);
  }
  if (line.Given("--sha256")) {
    Sha256Digest digest{};
    if (!ParseSha256Hex(line.sha256Text, digest)) {
      return "--sha256: '" + line.sha256Text + "' is not a SHA-256 digest (64 hex digits)";
    }
    values.sha256 = digest;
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
  if (line.all && line.Given("--device")) return "--all and --device exclude each other";
  // One trace file would mix the reports of every adapter.
  if (line.all && line.Given("--trace")) return "--all and --trace exclude each other";
  return std::nullopt;
}

// Parses every --simulate into simulated: the first usage error, or nothing.
std::optional<std::string> SetUpSimulated(const CommandLine& line, SimulatedAdapters& simulated) {
  for (const auto& settings : line.simulateTexts) {
    std::string error;
    if (!simulated.Add(settings, error)) return error;
  }
  return std::nullopt;
}

// Every file the run reads or writes: its FILE, each simulated adapter's flash-in
// (read when the options were) and, when the command opens an adapter, its flash-out,
// and the trace.
std::vector<RunFile> FilesOfRun(const CommandLine& line, const CommandSpec& command,
                                const SimulatedAdapters& simulated) {
  std::vector<RunFile> files;
  if (command.operand) {
    const bool written = command.operandWritten;
    files.push_back({written ? "the output file" : "the firmware file", PathFromUtf8(line.file), written, {}});
  }
  for (std::size_t i = 0; i < simulated.Count(); ++i) {
    if (!simulated.FlashIn(i).empty()) files.push_back({"flash-in", simulated.FlashIn(i), false, i});
    if (command.opensAdapter && !simulated.FlashOut(i).empty()) {
      files.push_back({"flash-out", simulated.FlashOut(i), true, i});
    }
  }
  if (command.traced && line.Given("--trace")) files.push_back({"--trace", PathFromUtf8(line.tracePath), true, {}});
  return files;
}

// --- the run ---------------------------------------------------------------------

// The --trace file of the run: this run's alone while it is open (the adapter lock's
// mechanism, on the file), emptied and given its header before the command, closed
// after it.
class TraceFile {
 public:
  // False with the message to report when it cannot be opened or its header written,
  // or another run holds it (then it is left as it was).
  bool Open(const std::string& path, std::uint16_t language, std::string& error) {
    path_ = path;
    const fs::path file = PathFromUtf8(path);
    // Opened to append, so that a file another run is writing is not cut before the
    // lock says so.
    file_.reset(OpenFile(file, "ab"));
    if (!file_) return Fail(language, SystemErrorText(errno, language), error);
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(fs::absolute(file, ec), ec);
    AdapterHolder holder;
    std::string why;
    switch (lock_.Take(Utf8Path(ec ? file : real), &holder, &why)) {
      case AdapterLockStatus::Held:
        break;
      case AdapterLockStatus::Busy: {
        const std::string by = holder.Describe();
        error = by.empty() ? Text(Msg::TraceBusy, language, {path}) : Text(Msg::TraceBusyBy, language, {by, path});
        file_.reset();
        return false;
      }
      case AdapterLockStatus::Failed:
        return Fail(language, why, error);
    }
    if (!EmptyFile(file_.get())) return Fail(language, SystemErrorText(errno, language), error);
    if (!WriteTraceHeader(file_.get())) return Fail(language, SystemErrorText(TraceWriteError(), language), error);
    return true;
  }
  std::FILE* File() const { return file_.get(); }
  // A write that failed, now or during the run, is an output of out that was lost.
  void Close(Output& out) {
    if (!file_) return;
    const int closed = std::fclose(file_.release());
    lock_.Release();
    const int error = TraceWriteError() != 0 ? TraceWriteError() : closed != 0 ? errno : 0;
    if (error != 0) {
      out.OutputLost(Text(Msg::CannotWriteTrace, out.Language(), {path_, SystemErrorText(error, out.Language())}) +
                     Text(Msg::TraceIncomplete, out.Language()));
    }
  }

 private:
  bool Fail(std::uint16_t language, const std::string& why, std::string& error) {
    error = Text(Msg::CannotWriteTrace, language, {path_, why});
    file_.reset();
    lock_.Release();
    return false;
  }

  std::string path_;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_{nullptr, &std::fclose};
  AdapterLock lock_;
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
    case Command::History:
      return RunHistory(tool);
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
    return refuse("a command is required: list, info, inspect, verify, flash or history (see korbex-update --help)");
  }
  const CommandSpec& command = SpecOf(line.command);
  out.Doc()["command"] = command.name;

  Tool tool{out, {}, {}};
  tool.options.device = line.device;
  tool.options.yes = line.yes;
  tool.options.waitSeconds = values.waitSeconds;
  tool.options.sha256 = values.sha256;
  tool.options.all = line.all;
  if (const auto error = SetUpSimulated(line, tool.options.simulated)) return refuse(*error);
  // Before anything is opened or created: no output may land on another file of the run.
  if (const auto error = CheckRunFiles(FilesOfRun(line, command, tool.options.simulated))) return refuse(*error);
  TraceFile trace;
  if (line.Given("--trace") && command.traced) {
    std::string error;
    if (!trace.Open(line.tracePath, out.Language(), error)) return refuse(error);
    tool.options.trace = trace.File();
  }
  // The commands that meet adapters read the history (and flash writes it); inspect and
  // make-demo-firmware meet none.
  std::optional<History> history;
  if (line.command == Command::List || line.command == Command::Info || line.command == Command::Verify ||
      line.command == Command::Flash || line.command == Command::History) {
    history.emplace(FindHistoryPlace(!tool.options.simulated.Empty()));
    tool.history = &*history;
  }
  StopOnInterrupt(tool.stop);
  const int code = Dispatch(tool, line, values);
  trace.Close(out);
  // One line however often it failed; history reports its own failure as its error.
  if (history && line.command != Command::History) {
    if (const std::string why = history->Warning(); !why.empty()) {
      out.Warning(Text(Msg::HistoryUnusable, out.Language(), {Utf8Path(history->Place().path), why}));
    }
  }
  return out.Finish(code);
}
