#pragma once
// How progress looks: the bar of one run, redrawn in place on a terminal; each
// adapter's bar line in a run over several; and the plain line per change for logs and
// pipes. ProgressBar keeps one run's bar on the screen.
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/OutputStreams.h"

namespace korbex::cli {

// "\r[#####.....]  42% label": the bar fits a terminal terminalWidth wide (the label
// cut to fit), padded over what a longer label left on the line.
std::string RunBarLine(std::uint32_t percent, std::string_view label, int terminalWidth);

// "name    [#####.....]  42% label": one adapter's line; name padded to nameWidth so
// that the bars of all adapters line up.
std::string AdapterBarLine(std::string_view name, std::size_t nameWidth, std::uint32_t percent, std::string_view label);

// "progress  42% label" (word: "progress" in the output's language), after "name: "
// when name is not empty; no line feed.
std::string PlainProgressLine(std::string_view name, std::string_view word, std::uint32_t percent,
                              std::string_view label);

// One run's progress: a bar redrawn in place on a terminal, else a plain line per
// change of percent.
class ProgressBar {
 public:
  // word: how the plain lines say "progress".
  ProgressBar(OutputStreams& streams, bool terminal, std::string word)
      : streams_(streams), terminal_(terminal), word_(std::move(word)) {}
  void Show(std::uint32_t percent, std::string_view label);
  // Ends a bar line so the next output starts on a fresh line.
  void End();

 private:
  OutputStreams& streams_;
  bool terminal_;
  std::string word_;
  bool active_ = false;
  int lastPercent_ = -1;
};

}  // namespace korbex::cli
