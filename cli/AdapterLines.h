#pragma once
// The lines of a run over several adapters (flash --all, verify --all), which come
// from the adapters' threads at any time: each line prefixed with its adapter's label,
// and on a terminal the adapters' progress kept below the lines, redrawn together. The
// progress is one bar per adapter while they fit the window's height; when they do
// not, a compact view: one line of counts per state and the bars of the slowest few,
// so that the cursor never has to go up past the top of the window (which would leave
// stale bars in the scrollback).
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cli/OutputStreams.h"

namespace korbex::cli {

class AdapterLines {
 public:
  // One label (the adapter's path) per adapter, in order; terminal: stdout is one, the
  // bars are drawn. word: how plain progress lines say "progress"; language: the
  // compact view's.
  AdapterLines(OutputStreams& streams, bool terminal, std::vector<std::string> labels, std::string word,
               std::uint16_t language);

  const std::string& Label(std::size_t index) const { return labels_[index]; }
  // A line of adapter index on stream (after "LABEL: " when prefix), in color.
  void Line(std::size_t index, std::FILE* stream, std::string_view line, const char* color, bool prefix);
  // Adapter index's progress: its bar on a terminal, else a plain line per change.
  void Progress(std::size_t index, std::uint32_t percent, std::string_view label);
  // Adapter index has ended, well or not.
  void Done(std::size_t index, bool ok);
  // Leaves the progress as it is; what follows goes below it.
  void End();

  // How many adapters' bars are drawn one each at most in a window of rows lines: the
  // rest of the window keeps room for the lines printed above the bars and the cursor.
  static std::size_t BarsThatFit(int rows);
  // How many of the slowest adapters the compact view shows.
  static constexpr std::size_t kSlowestShown = 5;

 private:
  enum class State { Waiting, Running, Ok, Failed };
  // Takes the progress off the screen / draws it below the cursor. Under mutex_.
  void Erase();
  void Draw();
  // The lines to draw: a bar per adapter, or the compact view.
  std::vector<std::string> ProgressLines(int rows) const;

  OutputStreams& streams_;
  const bool terminal_;
  const std::string word_;
  const std::uint16_t language_;
  std::mutex mutex_;
  const std::vector<std::string> labels_;
  std::size_t nameWidth_ = 0;
  std::vector<std::string> bars_;  // the last progress line of each adapter
  std::vector<int> lastPercent_;   // -1 before the first
  std::vector<State> states_;
  std::size_t drawn_ = 0;  // lines of progress on the screen below the cursor's line
};

}  // namespace korbex::cli
