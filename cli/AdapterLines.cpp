/*
 * Serializes output from the adapters' threads: `Line`, `Progress`, `Done` and `End` take
 * `mutex_`. On a terminal each call erases the progress block below the cursor, writes its line,
 * then redraws the block, so lines always land above the bars. Off a terminal, progress is one
 * plain line per percent change. `drawn_` is the only record of what is on screen, and `End`
 * zeroes it so later output starts below the bars.
 */
#include "cli/AdapterLines.h"

#include <algorithm>

#include "cli/ProgressBars.h"
#include "cli/Terminal.h"
#include "text/Messages.h"
#include "text/Texts.h"

namespace korbex::cli {

AdapterLines::AdapterLines(OutputStreams& streams, bool terminal, std::vector<std::string> labels, std::string word,
                           std::uint16_t language)
    : streams_(streams),
      terminal_(terminal),
      word_(std::move(word)),
      language_(language),
      labels_(std::move(labels)),
      bars_(labels_.size()),
      lastPercent_(labels_.size(), -1),
      states_(labels_.size(), State::Waiting) {
  for (const auto& l : labels_) nameWidth_ = std::max(nameWidth_, DisplayColumns(l));
}

// For example, 24 rows allow 20 bars, while 4 rows or fewer allow none, so any adapter at all gets
// the compact view.
std::size_t AdapterLines::BarsThatFit(int rows) { return rows > 4 ? static_cast<std::size_t>(rows - 4) : 0; }

void AdapterLines::End() {
  std::lock_guard<std::mutex> lock(mutex_);
  drawn_ = 0;
}

void AdapterLines::Erase() {
  if (drawn_ == 0) return;
  // Up to the first progress line, and clear from there to the end of the screen.
  std::fprintf(stdout, "\x1b[%zuA\r\x1b[J", drawn_);
  drawn_ = 0;
}

std::vector<std::string> AdapterLines::ProgressLines(int rows) const {
  if (bars_.size() <= BarsThatFit(rows)) return bars_;
  std::size_t count[4] = {};
  std::vector<std::size_t> running;
  for (std::size_t i = 0; i < states_.size(); ++i) {
    // `count` is indexed in `State`'s order (Waiting, Running, Ok, Failed), and the message
    // receives total, Ok, Failed, Running, Waiting.
    ++count[static_cast<int>(states_[i])];
    if (states_[i] == State::Running) running.push_back(i);
  }
  std::vector<std::string> lines = {
      Text(Msg::AdapterCounts, language_,
           {std::to_string(labels_.size()), std::to_string(count[2]), std::to_string(count[3]),
            std::to_string(count[1]), std::to_string(count[0])})};
  // The slowest first; among equals, the adapters in their order.
  std::stable_sort(running.begin(), running.end(),
                   [&](std::size_t a, std::size_t b) { return lastPercent_[a] < lastPercent_[b]; });
  // The counts line takes one row, so at most rows-2 lines are drawn; for example, 10 rows give
  // room 7 and still show at most `kSlowestShown`.
  const std::size_t room = rows > 3 ? static_cast<std::size_t>(rows - 3) : 0;
  const std::size_t shown = std::min({running.size(), kSlowestShown, room});
  for (std::size_t k = 0; k < shown; ++k) lines.push_back(bars_[running[k]]);
  return lines;
}

void AdapterLines::Draw() {
  const int width = TerminalWidth(stdout);
  const auto lines = ProgressLines(TerminalHeight(stdout));
  for (const auto& line : lines) {
    // Never to the last column: a line that wraps would take two lines to erase.
    std::string shown(FitColumns(line, static_cast<std::size_t>(std::max(1, width - 1))));
    shown += '\n';
    streams_.Put(stdout, shown);
  }
  streams_.Flush(stdout);
  // `Erase` moves the cursor up by exactly this count, so it must match the lines just put out.
  drawn_ = lines.size();
}

void AdapterLines::Line(std::size_t index, std::FILE* stream, std::string_view line, const char* color, bool prefix) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing is drawn yet, or this is not a terminal, so the line is simply written without erasing
  // or redrawing.
  const bool bars = terminal_ && drawn_ > 0;
  if (bars) Erase();
  streams_.Flush(stdout);  // what stdout holds comes before a line on stderr
  std::string text = prefix ? labels_[index] + ": " : std::string();
  text += line;
  streams_.Line(stream, text, color);
  if (bars) Draw();
}

void AdapterLines::Progress(std::size_t index, std::uint32_t percent, std::string_view label) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!terminal_) {
    // A repeat of the same percent prints nothing.
    if (static_cast<int>(percent) == lastPercent_[index]) return;
    lastPercent_[index] = static_cast<int>(percent);
    streams_.Line(stdout, PlainProgressLine(labels_[index], word_, percent, label), nullptr);
    return;
  }
  bars_[index] = AdapterBarLine(labels_[index], nameWidth_, percent, label);
  lastPercent_[index] = static_cast<int>(percent);
  // Only Waiting becomes Running here, so progress arriving after `Done` keeps Ok or Failed.
  if (states_[index] == State::Waiting) states_[index] = State::Running;
  Erase();
  Draw();
}

void AdapterLines::Done(std::size_t index, bool ok) {
  std::lock_guard<std::mutex> lock(mutex_);
  states_[index] = ok ? State::Ok : State::Failed;
  // With nothing on screen, the new state shows only at the next redraw.
  if (!terminal_ || drawn_ == 0) return;
  Erase();
  Draw();
}

}  // namespace korbex::cli
