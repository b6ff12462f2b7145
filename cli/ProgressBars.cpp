/*
 * Builds the text of progress lines: a run's bar redrawn with a carriage return, an adapter's bar
 * line, and the plain line for logs and pipes; ProgressBar writes one of them per Show.
 */
#include "cli/ProgressBars.h"

#include <algorithm>
#include <cstdio>

#include "cli/Terminal.h"
#include "text/Texts.h"

namespace korbex::cli {
namespace {

// "[####......": the bar, width marks of which percent are filled; the caller closes it.
std::string Bar(std::uint32_t percent, int width) {
  // Percent 42 on a width of 30 gives 42*30/100 = 12 marks and 18 dots.
  const int filled = static_cast<int>(percent) * width / 100;
  std::string bar = "[";
  bar.append(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(width - filled), '.');
  return bar;
}

}  // namespace

std::string RunBarLine(std::uint32_t percent, std::string_view label, int terminalWidth) {
  // The bar is the terminal width less 40, kept within 10..50: 80 columns give 40, 120 give 50, 45
  // give 10.
  const int barWidth = std::max(10, std::min(50, terminalWidth - 40));
  std::string line = Bar(percent, barWidth) + "] ";
  char pct[8];
  std::snprintf(pct, sizeof pct, "%3u%% ", percent);
  line += pct;
  // The line never reaches the last column: a line that wraps cannot be redrawn in place.
  const std::size_t room = static_cast<std::size_t>(std::max(1, terminalWidth - 1));
  line += label;
  line = std::string(FitColumns(line, room));
  // Padded with spaces up to room, so a shorter label covers what a longer one left: 80 columns
  // give room 79.
  line.append(room - std::min(room, DisplayColumns(line)), ' ');
  return "\r" + line;
}

std::string AdapterBarLine(std::string_view name, std::size_t nameWidth, std::uint32_t percent,
                           std::string_view label) {
  std::string line(name);
  // Names shorter than nameWidth are padded, then two spaces follow, so every bar starts in the
  // same column.
  line.append(nameWidth - std::min(nameWidth, DisplayColumns(name)) + 2, ' ');
  line += Bar(percent, 30);
  char pct[8];
  std::snprintf(pct, sizeof pct, "] %3u%% ", percent);
  line += pct;
  line += label;
  return line;
}

std::string PlainProgressLine(std::string_view name, std::string_view word, std::uint32_t percent,
                              std::string_view label) {
  std::string line = name.empty() ? std::string() : std::string(name) + ": ";
  char pct[24];
  std::snprintf(pct, sizeof pct, " %3u%% ", percent);
  line += word;
  line += pct;
  line += label;
  return line;
}

void ProgressBar::Show(std::uint32_t percent, std::string_view label) {
  if (!terminal_) {
    // Without a terminal, only a change of percent prints; a new label at the same percent is
    // dropped.
    if (static_cast<int>(percent) == lastPercent_) return;
    lastPercent_ = static_cast<int>(percent);
    streams_.Line(stdout, PlainProgressLine({}, word_, percent, label), nullptr);
    return;
  }
  // The width is read on each redraw, so the bar follows a resized terminal.
  streams_.Write(stdout, RunBarLine(percent, label, TerminalWidth(stdout)));
  active_ = true;
  lastPercent_ = static_cast<int>(percent);
}

void ProgressBar::End() {
  if (!active_) return;
  // Adds a line feed only after a bar was drawn; otherwise the output goes on as it is.
  streams_.Write(stdout, "\n");
  active_ = false;
}

}  // namespace korbex::cli
