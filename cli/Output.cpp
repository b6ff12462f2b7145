// What is shown at which verbosity, and where it goes (cli/Output.h).
#include "cli/Output.h"

#include <cstdlib>
#include <cstring>

#include "cli/ExitCodes.h"
#include "cli/Language.h"
#include "cli/Prompt.h"
#include "cli/Terminal.h"
#include "text/Messages.h"

namespace korbex::cli {

// quiet wins when both flags are given: quiet and verbose together give Verbosity::Quiet.
OutputSettings DetectOutputSettings(bool json, bool quiet, bool verbose) {
  OutputSettings s;
  s.json = json;
  s.verbosity = quiet ? Verbosity::Quiet : verbose ? Verbosity::Verbose : Verbosity::Normal;
  s.language = PickLanguage();
  s.stdoutTerminal = IsTerminal(stdout);
  // NO_COLOR set to an empty string leaves colour on; colour also needs both stdout and stderr to
  // be terminals and the console to show escapes.
  const char* noColor = std::getenv("NO_COLOR");
  // https://no-color.org: any non-empty value turns colour off.
  s.color = s.stdoutTerminal && IsTerminal(stderr) && ConsoleShowsEscapes() && !(noColor && *noColor);
  return s;
}

Output::Output(OutputSettings settings)
    : settings_(settings),
      streams_(settings.color, !settings.json),
      bar_(streams_, settings.stdoutTerminal, Text(Msg::ProgressWord, settings.language)) {}

// settings_ is declared before streams_ and bar_, so they are built from the copy of the parent's
// settings; parent_ and index_ send this output's lines, progress and errors to the parent's
// lines_.
Output::Output(Output& parent, std::size_t index)
    : settings_(parent.settings_),
      streams_(settings_.color, !settings_.json),
      bar_(streams_, settings_.stdoutTerminal, Text(Msg::ProgressWord, settings_.language)),
      parent_(&parent),
      index_(index) {}

void Output::BeginAdapterLines(std::vector<std::string> labels) {
  // A bar still on its line is ended first, so the adapters' lines start on a fresh line.
  EndProgress();
  lines_ = std::make_unique<AdapterLines>(streams_, settings_.stdoutTerminal, std::move(labels),
                                          Text(Msg::ProgressWord, settings_.language), settings_.language);
}

void Output::AdapterDone(bool ok) {
  // Does nothing on a top-level output; on an adapter's output the parent must have called
  // BeginAdapterLines, since lines_ is used unchecked.
  if (parent_) parent_->lines_->Done(index_, ok);
}

void Output::EndAdapterLines() {
  // Does nothing when BeginAdapterLines was never called; lines_ stays set afterwards.
  if (lines_) lines_->End();
}

void Output::OutputLost(std::string message) { lost_.push_back(std::move(message)); }

void Output::Notice(std::string_view line) {
  // Shown whatever the verbosity, even with -q, but never in JSON mode.
  if (!settings_.json) Print(stderr, "korbex-update: " + std::string(line), nullptr);
}

void Output::Warning(std::string message) {
  if (settings_.json) {
    // Kept until Finish, which puts them in the document's warnings after the lost outputs.
    warnings_.push_back(std::move(message));
  } else {
    Print(stderr, "korbex-update: " + message, nullptr);
  }
}

void Output::Print(std::FILE* stream, std::string_view line, const char* color) {
  // An adapter's output never writes itself: each line goes to the parent's AdapterLines under
  // this adapter's index.
  if (parent_) {
    parent_->lines_->Line(index_, stream, line, color, true);
    return;
  }
  // Ends a bar first, so the line does not land on the bar's own line.
  EndProgress();
  streams_.Line(stream, line, color);
}

void Output::Result(std::string_view line) {
  if (!settings_.json) Print(stdout, line, nullptr);
}

void Output::Outcome(std::string_view line, bool good) {
  if (!settings_.json) Print(stdout, line, good ? kGreen : kRed);
}

void Output::Info(std::string_view line) {
  // Normal and Verbose show it; Quiet and JSON do not.
  if (!settings_.json && settings_.verbosity != Verbosity::Quiet) Print(stdout, line, nullptr);
}

void Output::Detail(std::string_view line) {
  if (!settings_.json && settings_.verbosity == Verbosity::Verbose) Print(stdout, line, nullptr);
}

void Output::Error(int exitCode, std::string_view message) {
  if (settings_.json) {
    // In JSON nothing is printed: the error waits in the document until Finish writes it.
    doc_.AddError(exitCode, message);
    return;
  }
  EndProgress();
  std::string line = "korbex-update: ";
  if (parent_) {
    // An adapter's error reads "korbex-update: <label>: message", so the adapter it came from can
    // be told among several.
    line += parent_->lines_->Label(index_) + ": ";
    line += message;
    parent_->lines_->Line(index_, stderr, line, kRed, false);
    return;
  }
  line += message;
  Print(stderr, line, kRed);
}

void Output::Progress(std::uint32_t percent, std::string_view label) {
  if (settings_.json || settings_.verbosity == Verbosity::Quiet) return;
  // Clamped so the bar's filled part never exceeds its width: 150 is shown as 100.
  if (percent > 100) percent = 100;
  if (parent_) {
    parent_->lines_->Progress(index_, percent, label);
    return;
  }
  bar_.Show(percent, label);
}

void Output::EndProgress() { bar_.End(); }

bool Output::Ask(std::string_view question) {
  EndProgress();
  // The bar is ended so the question starts on a line of its own.
  return AskYesNo(streams_, question);
}

int Output::Finish(int exitCode) {
  EndProgress();
  // A run that otherwise succeeded does not exit 0 when an output the user asked for
  // was lost.
  if (!lost_.empty() && exitCode == kExitOk) exitCode = kExitOutputFailed;
  if (settings_.json) {
    // Lost outputs come first, then the warnings gathered by Warning: one lost trace and one
    // warning give two entries in that order.
    std::vector<std::string> warnings = lost_;
    warnings.insert(warnings.end(), warnings_.begin(), warnings_.end());
    streams_.Write(stdout, doc_.Finish(exitCode, warnings));
  } else {
    // Only lost outputs are told here; text-mode warnings were printed when they came.
    for (const auto& w : lost_) Print(stderr, "korbex-update: " + w, nullptr);
  }
  // Said last, on stderr: the lost output may be the JSON document itself.
  if (const int error = streams_.StdoutError(); error != 0) {
    // Written with fprintf, not through streams_, so a failure of this very line is not recorded.
    const std::string why = Text(Msg::CannotWriteStdout, Language(), {SystemErrorText(error, Language())});
    std::fprintf(stderr, "korbex-update: %s\n", ForConsole(why).c_str());
    std::fflush(stderr);
  }
  // Only kExitOk is replaced; any other exit code is kept. EPIPE never reaches these errors, since
  // Flush does not record it.
  if ((streams_.StdoutError() != 0 || streams_.StderrError() != 0) && exitCode == kExitOk) {
    exitCode = kExitOutputFailed;
  }
  return exitCode;
}

}  // namespace korbex::cli
