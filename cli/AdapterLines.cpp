#include "cli/AdapterLines.h"

#include <algorithm>

#include "cli/ProgressBars.h"
#include "cli/Terminal.h"

namespace korbex::cli {

AdapterLines::AdapterLines(OutputStreams& streams, bool terminal, std::vector<std::string> labels)
    : streams_(streams),
      terminal_(terminal),
      labels_(std::move(labels)),
      bars_(labels_.size()),
      lastPercent_(labels_.size(), -1) {}

void AdapterLines::End() {
  std::lock_guard<std::mutex> lock(mutex_);
  drawn_ = false;
}

void AdapterLines::EraseBars() {
  if (!drawn_) return;
  // Up to the first bar line, and clear from there to the end of the screen.
  std::fprintf(stdout, "\x1b[%zuA\r\x1b[J", bars_.size());
  drawn_ = false;
}

void AdapterLines::DrawBars() {
  const int width = TerminalWidth(stdout);
  for (const auto& bar : bars_) {
    const std::size_t shown = std::min(bar.size(), static_cast<std::size_t>(std::max(1, width - 1)));
    std::fprintf(stdout, "%.*s\n", static_cast<int>(shown), bar.data());
  }
  streams_.Flush(stdout);
  drawn_ = true;
}

void AdapterLines::Line(std::size_t index, std::FILE* stream, std::string_view line, const char* color, bool prefix) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool bars = terminal_ && drawn_;
  if (bars) EraseBars();
  streams_.Flush(stdout);  // what stdout holds comes before a line on stderr
  std::string text = prefix ? labels_[index] + ": " : std::string();
  text += line;
  streams_.Line(stream, text, color);
  if (bars) DrawBars();
}

void AdapterLines::Progress(std::size_t index, std::uint32_t percent, std::string_view label) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!terminal_) {
    if (static_cast<int>(percent) == lastPercent_[index]) return;
    lastPercent_[index] = static_cast<int>(percent);
    streams_.Line(stdout, PlainProgressLine(labels_[index], percent, label), nullptr);
    return;
  }
  // All bars are redrawn together, each on its own line, the adapters in order.
  std::size_t nameWidth = 0;
  for (const auto& l : labels_) nameWidth = std::max(nameWidth, l.size());
  bars_[index] = AdapterBarLine(labels_[index], nameWidth, percent, label);
  lastPercent_[index] = static_cast<int>(percent);
  EraseBars();
  DrawBars();
}

}  // namespace korbex::cli
