#pragma once
// The lines of a run over several adapters (flash --all, verify --all), which come
// from the adapters' threads at any time: each line prefixed with its adapter's label,
// and on a terminal one progress bar per adapter kept below the lines, all redrawn
// together.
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
  // bars are drawn.
  AdapterLines(OutputStreams& streams, bool terminal, std::vector<std::string> labels);

  const std::string& Label(std::size_t index) const { return labels_[index]; }
  // A line of adapter index on stream (after "LABEL: " when prefix), in color.
  void Line(std::size_t index, std::FILE* stream, std::string_view line, const char* color, bool prefix);
  // Adapter index's progress: its bar on a terminal, else a plain line per change.
  void Progress(std::size_t index, std::uint32_t percent, std::string_view label);
  // Leaves the bars as they are; what follows goes below them.
  void End();

 private:
  // Takes the bars off the screen / draws them below the cursor. Under mutex_.
  void EraseBars();
  void DrawBars();

  OutputStreams& streams_;
  const bool terminal_;
  std::mutex mutex_;
  const std::vector<std::string> labels_;
  std::vector<std::string> bars_;  // the last progress line of each adapter
  std::vector<int> lastPercent_;
  bool drawn_ = false;  // the bars are on the screen below the cursor's line
};

}  // namespace korbex::cli
