// korbex-update history: the flash runs recorded (cli/History.h), newest first, as a
// table in the terminal's width or as JSON; and the line every adapter command says
// first when an adapter's last update did not finish.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/Commands.h"
#include "cli/Connect.h"
#include "cli/ExitCodes.h"
#include "cli/History.h"
#include "cli/HistoryPlatform.h"
#include "cli/JsonViews.h"
#include "cli/Terminal.h"
#include "text/FilePaths.h"
#include "text/Messages.h"
#include "text/Texts.h"

namespace korbex::cli {
namespace {

using nlohmann::json;

// Empty text becomes JSON null, so fields that were never read show as null rather than as "".
json TextOrNull(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// One run as a JSON object, the same shape for each entry of `history --json` and for "lastRun" on
// adapter commands; "running" is not stored but worked out through StillRunning at the time of
// printing.
json RunJson(const HistoryRun& r) {
  json failed = nullptr;
  // The failed-block object is present only when a section was recorded; a missing block or
  // address then shows as 0.
  if (r.failedSection) {
    failed = {{"section", *r.failedSection}, {"block", r.failedBlock.value_or(0)}, {"address", r.failedAddress.value_or(0)}};
  }
  return {{"id", r.id},
          {"startedAt", r.startedAt},
          {"endedAt", TextOrNull(r.endedAt)},
          {"program", r.program},
          {"adapter",
           {{"key", r.adapterKey},
            {"serial", TextOrNull(r.serial)},
            {"port", TextOrNull(r.port)},
            {"path", r.path},
            {"productId", r.productId},
            {"versionBefore", TextOrNull(r.versionBefore)},
            {"versionAfter", TextOrNull(r.versionAfter)}}},
          {"file", {{"path", r.filePath}, {"size", r.fileSize}, {"sha256", r.fileSha256}, {"firmware", r.firmware}}},
          {"ending", r.ending},
          {"running", StillRunning(r)},
          {"cause", r.cause},
          {"firstFailedBlock", failed},
          {"blocks", {{"written", r.written}, {"skipped", r.skipped}, {"verified", r.verified}}}};
}

// "2026-12-13 20:40:05" of "2026-12-13T20:40:05Z".
std::string ShownTime(std::string t) {
  // Every 'T' becomes a space, so the time text must hold only the one separator.
  std::replace(t.begin(), t.end(), 'T', ' ');
  if (!t.empty() && t.back() == 'Z') t.pop_back();
  return t;
}

// How a run that did not succeed ended, in words.
std::string HowItEnded(const HistoryRun& r, std::uint16_t language) {
  // Called only for a run that did not succeed: an unfinished row, then a stop, else a failure
  // named by its cause, or by the ending itself when the cause is "None".
  if (r.ending == kUnfinished) return Text(Msg::RunNeverEnded, language);
  if (r.ending == "Stopped") return Text(Msg::RunStopped, language);
  return Text(Msg::RunFailed, language, {r.cause == "None" ? r.ending : r.cause});
}

std::string ResultColumn(const HistoryRun& r) {
  // A row still being written shows its pid, e.g. "Unfinished (running, pid 4242)"; otherwise the
  // cause follows in brackets unless it is "None", so a success reads just "Success".
  if (StillRunning(r)) return r.ending + " (running, pid " + std::to_string(r.pid) + ")";
  return r.cause == "None" ? r.ending : r.ending + " (" + r.cause + ")";
}

// Shows the serial number, else the USB port, else the path.
std::string AdapterColumn(const HistoryRun& r) {
  if (!r.serial.empty()) return r.serial;
  if (!r.port.empty()) return r.port;
  return r.path;
}

// text cut to at most columns terminal columns, "…" standing for the rest.
std::string Cut(const std::string& text, std::size_t columns) {
  // Text that fits comes back unchanged. Otherwise it is walked by UTF-8 lead byte so that no
  // character is split, and stops before a character after which the ellipsis would no longer fit:
  // "abcdefg" in 5 columns gives "abcd…".
  if (DisplayColumns(text) <= columns) return text;
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0xF0) {
      length = 4;
    } else if (b >= 0xE0) {
      length = 3;
    } else if (b >= 0xC0) {
      length = 2;
    }
    const std::string next = out + text.substr(i, length);
    if (DisplayColumns(next) + 1 > columns) break;
    out = next;
    i += length;
  }
  return out + "\u2026";
}

// The rows under a header, every column as wide as its widest cell; on a terminal the
// file, then the adapter, columns are cut (never below 8) and then the last columns
// left out until a row fits its width.
void PrintTable(Output& out, std::vector<std::vector<std::string>> rows, std::size_t width) {
  // Column indexes follow the cell order RunHistory builds: 0 time, 1 adapter, 2 file.
  constexpr std::size_t kFile = 2, kAdapter = 1, kNarrowest = 8;
  const auto widths = [&] {
    // The header row sets the column count, so rows must never be empty; RunHistory always puts
    // the header first.
    std::vector<std::size_t> w(rows[0].size(), 0);
    for (const auto& row : rows)
      for (std::size_t c = 0; c < row.size(); ++c) w[c] = std::max(w[c], DisplayColumns(row[c]));
    return w;
  };
  const auto total = [](const std::vector<std::size_t>& w) {
    std::size_t sum = 0;
    for (const auto x : w) sum += x;
    // Two spaces sit between each pair of columns: widths 19, 8 and 12 need 43 columns.
    return sum + 2 * (w.size() - 1);
  };
  auto w = widths();
  // The file column is cut first, and the adapter column only if the table is still too wide. Each
  // is cut by the overflow but never below 8: width 30 with 10 over gives 20, and with 25 over
  // gives 8.
  for (const std::size_t column : {kFile, kAdapter}) {
    if (total(w) <= width) break;
    const std::size_t over = total(w) - width;
    const std::size_t target = w[column] > kNarrowest + over ? w[column] - over : kNarrowest;
    for (auto& row : rows) row[column] = Cut(row[column], target);
    w = widths();
  }
  // After cutting, whole columns are dropped from the end, but the first three always stay.
  while (total(w) > width && rows[0].size() > 3) {
    for (auto& row : rows) row.pop_back();
    w = widths();
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // Each cell but the last is padded to its column's width plus two spaces, so lines carry no
      // trailing blanks.
      if (c + 1 < row.size()) line.append(w[c] - DisplayColumns(row[c]) + 2, ' ');
    }
    out.Result(line);
  }
}

// Both '/' and '\\' count as separators; a path ending in one gives an empty name.
std::string Basename(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Nothing is said when there is no history, no row, a success, or a run still going. Otherwise the
// notice goes out and the run is put under doc["lastRun"]; list passes a scratch object and copies
// it into the adapter's entry.
void NoteLastRun(Tool& tool, const AdapterEntry& entry, json& doc) {
  if (!tool.history) return;
  const auto last = tool.history->LastRun(HistoryKey(entry));
  // A run going on now is not one that did not finish.
  if (!last || last->Succeeded() || StillRunning(*last)) return;
  Output& out = tool.out;
  // Quoted for the platform's shell, so the file can be typed again in the command the notice
  // suggests.
  const std::string file = ShellWord(last->filePath);
  out.Notice(Text(Msg::LastRunUnfinished, out.Language(),
                  {entry.path, ShownTime(last->startedAt), last->filePath, last->firmware,
                   HowItEnded(*last, out.Language()), file}));
  doc["lastRun"] = RunJson(*last);
}

int RunHistory(Tool& tool) {
  Output& out = tool.out;
  json& doc = out.Doc();
  doc["runs"] = json::array();
  History* history = tool.history;
  // With no History object, the path is empty and shows as null.
  const std::string where = history ? Utf8Path(history->Place().path) : std::string();
  doc["history"] = {{"on", history && history->Place().on}, {"path", TextOrNull(where)}};
  // A history that is off is not an error: the reason is reported and the exit is still ok.
  if (!history || !history->Place().on) {
    const std::string why = history ? history->Place().offBecause : std::string();
    doc["history"]["offBecause"] = why;
    out.Info(Text(Msg::HistoryOff, out.Language(), {why}));
    return kExitOk;
  }
  // --device: the adapter there when present (its rows under any path it had), else
  // the rows made at that path.
  std::string key;
  const std::string& device = tool.options.device;
  if (!device.empty()) {
    // At first the rows are matched by the path given. When an adapter present has exactly that
    // path, its own key is used instead, which finds its rows under any path it had.
    key = "path:" + device;
    auto backend = MakeBackend(tool);
    if (backend->Supported()) {
      for (const auto& e : backend->Enumerate())
        if (e.path == device) key = HistoryKey(e);
    }
  }
  std::vector<HistoryRun> runs;
  // All rows are read (empty key) and filtered here, so that a path key can also match rows by
  // their recorded path.
  if (!history->Runs({}, runs)) {
    out.Error(kExitFailed, Text(Msg::HistoryCannotRead, out.Language(), {where, history->Warning()}));
    return kExitFailed;
  }
  if (!key.empty()) {
    std::erase_if(runs, [&](const HistoryRun& r) {
      // A row is kept when its key matches, or, for a path key, when its recorded path equals the
      // device.
      return r.adapterKey != key && !(key.rfind("path:", 0) == 0 && r.path == device);
    });
  }
  json list = json::array();
  for (const auto& r : runs) list.push_back(RunJson(r));
  doc["runs"] = list;
  if (runs.empty()) {
    out.Info(Text(Msg::HistoryNoRuns, out.Language(), {where}));
    return kExitOk;
  }
  std::vector<std::vector<std::string>> rows(1);
  const std::string header = Text(Msg::HistoryHeader, out.Language());
  // The header is split on '|'; the loop runs while at is at most the header's size, so a trailing
  // cell is kept even when empty: "A|" gives "A" and "".
  for (std::size_t at = 0, bar; at <= header.size(); at = bar + 1) {
    bar = std::min(header.find('|', at), header.size());
    rows[0].push_back(header.substr(at, bar - at));
  }
  for (const auto& r : runs) {
    // The cell order must match the header's cells and PrintTable's column indexes.
    rows.push_back({ShownTime(r.startedAt), AdapterColumn(r), Basename(r.filePath), r.firmware,
                    r.versionBefore.empty() ? "-" : r.versionBefore, r.versionAfter.empty() ? "-" : r.versionAfter,
                    ResultColumn(r),
                    Text(Msg::HistoryBlocks, out.Language(),
                         {std::to_string(r.written), std::to_string(r.skipped), std::to_string(r.verified)})});
  }
  const bool terminal = out.Settings().stdoutTerminal;
  // Output that is not a terminal gets a width so large that nothing is ever cut or dropped.
  PrintTable(out, std::move(rows), terminal ? static_cast<std::size_t>(TerminalWidth(stdout)) : SIZE_MAX / 2);
  return kExitOk;
}

}  // namespace korbex::cli
