#pragma once
// Everything the tool prints goes through Output: plain text for a person (progress
// bar on a terminal, plain lines otherwise, colour unless NO_COLOR), or one JSON
// document on stdout with --json (errors included, nothing else on stdout). Output
// decides what is shown at which verbosity and where it goes; the pieces it uses each
// do one thing: OutputStreams (writes, lost writes), ProgressBars (the bars),
// AdapterLines (the lines of several adapters at once), JsonDocument, Prompt.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cli/AdapterLines.h"
#include "cli/JsonDocument.h"
#include "cli/OutputStreams.h"
#include "cli/ProgressBars.h"

namespace korbex::cli {

enum class Verbosity { Quiet, Normal, Verbose };

struct OutputSettings {
  bool json = false;
  Verbosity verbosity = Verbosity::Normal;
  std::uint16_t language = 1033;
  bool stdoutTerminal = false;  // progress bar instead of plain lines
  bool color = false;           // terminal and NO_COLOR not set
};

class Output {
 public:
  explicit Output(OutputSettings settings);
  // The output of one adapter in a run over several (flash --all, verify --all), used
  // by that adapter's thread alone. It keeps its own document and error; its lines go
  // to parent, which prints them prefixed with the adapter's label (or, on a terminal,
  // keeps its progress on a line of its own among the adapters' lines). Call
  // parent.BeginAdapterLines first.
  Output(Output& parent, std::size_t index);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Starts a run over several adapters: one label (the path) per adapter, in order.
  // Lines of the adapters' outputs may come from their threads at any time until
  // EndAdapterLines.
  void BeginAdapterLines(std::vector<std::string> labels);
  // Leaves the progress lines as they are and goes on below them.
  void EndAdapterLines();
  // For an adapter's output: its run has ended, well (ok) or not.
  void AdapterDone(bool ok);

  const OutputSettings& Settings() const { return settings_; }
  bool Json() const { return settings_.json; }
  std::uint16_t Language() const { return settings_.language; }
  bool Verbose() const { return settings_.verbosity == Verbosity::Verbose; }

  // The JSON document being built (ignored in text mode).
  nlohmann::json& Doc() { return doc_.Doc(); }

  // A line of the command's own result (list rows, the version, verdicts): printed
  // even with -q.
  void Result(std::string_view line);
  // Success or failure of the whole command, coloured green or red.
  void Outcome(std::string_view line, bool good);
  // Context (adapter, file, phases): not with -q.
  void Info(std::string_view line);
  // Per-block detail: only with -v.
  void Detail(std::string_view line);
  // The error that decides the exit code: stderr in text mode ("korbex-update: …"),
  // "error": {"kind", "message"} in JSON. Keeps the first kind; messages add up.
  void Error(int exitCode, std::string_view message);
  // Progress 0..100 with a short label; a bar on a terminal, else a line per change.
  void Progress(std::uint32_t percent, std::string_view label);
  // Ends a bar line so the next output starts on a fresh line.
  void EndProgress();
  // Asks a yes/no question on the terminal; false on anything but yes or on EOF.
  bool Ask(std::string_view question);

  // A line the user must see before the command's own (a run that did not finish):
  // stderr, "korbex-update: " first, even with -q; nothing in JSON (the command puts
  // what it says in the document).
  void Notice(std::string_view line);
  // Something went wrong beside the command that changes neither its work nor its exit
  // code (the history could not be kept): "korbex-update: …" on stderr at once, or
  // among "warnings" of the JSON document.
  void Warning(std::string message);

  // An output the user named (the --trace file) that could not be written whole: a
  // warning at the end, and the exit code kExitOutputFailed when nothing else failed.
  void OutputLost(std::string message);

  // Prints the JSON document with exitCode and exitName (JSON mode), and returns
  // exitCode, or kExitOutputFailed instead of kExitOk when stdout or stderr could not
  // be written (other than to a reader that went away: EPIPE) or OutputLost was called.
  int Finish(int exitCode);

 private:
  void Print(std::FILE* stream, std::string_view line, const char* color);

  OutputSettings settings_;
  OutputStreams streams_;
  JsonDocument doc_;
  ProgressBar bar_;
  std::vector<std::string> lost_;
  std::vector<std::string> warnings_;  // JSON only: said at once in text

  Output* parent_ = nullptr;  // set for an adapter's output
  std::size_t index_ = 0;
  std::unique_ptr<AdapterLines> lines_;  // set during a run over several adapters
};

// Output settings from the environment and the command-line flags.
OutputSettings DetectOutputSettings(bool json, bool quiet, bool verbose);

}  // namespace korbex::cli
