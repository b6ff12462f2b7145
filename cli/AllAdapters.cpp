#include "cli/AllAdapters.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "cli/ExitCodes.h"
#include "cli/JsonViews.h"
#include "cli/Terminal.h"
#include "hid/DeviceFamily.h"
#include "text/Messages.h"
#include "text/Texts.h"
#include "update/UpdateEngine.h"

namespace korbex::cli {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// How often the command's thread passes a Ctrl-C on to the adapters' threads.
constexpr auto kStopPoll = std::chrono::milliseconds(50);

int Rank(int code) {
  int rank = 0;
  for (int c : kExitSeverity) {
    if (c == code) return static_cast<int>(std::size(kExitSeverity)) - rank;
    ++rank;
  }
  return static_cast<int>(std::size(kExitSeverity)) + 1;
}

std::string Named(const AdapterEntry& e) {
  std::string s = e.path + " (" + FamilyName(e.vendorId, e.productId);
  if (!e.serial.empty()) s += ", serial " + e.serial;
  return s + ")";
}

// The adapters' list, --wait included. Empty after reporting why.
std::vector<AdapterEntry> FindAdapters(Tool& tool, AdapterBackend& backend) {
  std::vector<AdapterEntry> entries;
  if (!WatchAndList(tool, backend, {}, entries)) return {};
  if (entries.empty()) tool.out.Error(kExitNoAdapter, Text(Msg::NoAdapter, tool.out.Language()));
  return entries;
}

// One question for every adapter that is to be written. True when it was answered OK
// (or -y); otherwise says why not.
bool ConfirmAll(Tool& tool, const std::vector<AdapterJob*>& ready) {
  Output& out = tool.out;
  std::string list;
  for (const AdapterJob* j : ready) list += "\n  " + Named(j->entry) + ": " + j->confirmation;
  if (tool.options.yes) {
    out.Info(Text(Msg::ConfirmAllAdapters, out.Language(), {std::to_string(ready.size())}) + list + "\n(" +
             Text(Msg::ConfirmedByYes, out.Language()) + ")");
    return true;
  }
  if (out.Json() || !IsTerminal(stdin)) {
    out.Error(kExitCancelled,
              Text(Msg::ConfirmNeedsYes, out.Language(),
                   {Text(Msg::ConfirmAllAdapters, out.Language(), {std::to_string(ready.size())}) + list}));
    return false;
  }
  out.Result(Text(Msg::ConfirmAllAdapters, out.Language(), {std::to_string(ready.size())}) + list);
  if (out.Ask(Text(Msg::ConfirmPrompt, out.Language()))) return true;
  out.Error(kExitCancelled, Text(Msg::Cancelled, out.Language()));
  return false;
}

// The summary's blocks column: "5 written, 2 skipped", "7 equal, 0 differ", or "-".
std::string BlocksColumn(const BlockCounts& b, std::uint16_t language) {
  if (b.flash) {
    return Text(Msg::SummaryFlashed, language, {std::to_string(b.flash->written), std::to_string(b.flash->skipped)});
  }
  if (b.verify) {
    return Text(Msg::SummaryVerified, language, {std::to_string(b.verify->equal), std::to_string(b.verify->differing)});
  }
  return "-";
}

// One row per adapter under a header, every column as wide as its widest cell (in
// terminal columns: the header may be Chinese), the last one not padded.
void PrintSummary(Output& out, const std::vector<std::unique_ptr<AdapterJob>>& jobs) {
  const std::uint16_t language = out.Language();
  std::vector<std::vector<std::string>> rows(1);
  const std::string header = Text(Msg::SummaryHeader, language);
  for (std::size_t at = 0, bar; at <= header.size(); at = bar + 1) {
    bar = std::min(header.find('|', at), header.size());
    rows[0].push_back(header.substr(at, bar - at));
  }
  for (const auto& j : jobs) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", j->seconds);
    rows.push_back({j->entry.path, FamilyName(j->entry.vendorId, j->entry.productId), ExitName(j->code),
                    BlocksColumn(j->tool->blocks, language), seconds});
  }
  std::vector<std::size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows)
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], DisplayColumns(row[c]));
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      if (c + 1 < row.size()) line.append(widths[c] - DisplayColumns(row[c]) + 2, ' ');
    }
    out.Result(line);
  }
}

}  // namespace

int WorseExit(int a, int b) { return Rank(b) > Rank(a) ? b : a; }

int RunOnAllAdapters(Tool& tool, AdapterBackend& backend, const AllAdaptersCommand& command) {
  Output& out = tool.out;
  json& doc = out.Doc();
  doc["all"] = true;
  doc["adapters"] = json::array();
  const auto entries = FindAdapters(tool, backend);
  if (entries.empty()) return kExitNoAdapter;
  // Said before anything else: an adapter whose last update did not finish.
  std::vector<json> lastRuns(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) NoteLastRun(tool, entries[i], lastRuns[i]);
  if (!tool.options.simulated.Empty()) out.Info(Text(Msg::UsingSimulator, out.Language()));

  std::vector<std::string> labels;
  for (const auto& e : entries) labels.push_back(e.path);
  out.BeginAdapterLines(labels);
  std::vector<std::unique_ptr<AdapterJob>> jobs;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto job = std::make_unique<AdapterJob>();
    job->index = i;
    job->entry = entries[i];
    job->out = std::make_unique<Output>(out, i);
    job->tool.reset(new Tool{*job->out, tool.options, {}});
    job->tool->sleepHold = tool.sleepHold;  // one hold for all the adapters
    job->tool->history = tool.history;
    job->tool->firmwarePath = tool.firmwarePath;
    if (lastRuns[i].contains("lastRun")) job->out->Doc()["lastRun"] = lastRuns[i]["lastRun"];
    jobs.push_back(std::move(job));
  }

  // Opened and identified one after another (a version query takes milliseconds);
  // an adapter that cannot be goes no further, the others go on.
  std::vector<AdapterJob*> ready;
  for (auto& j : jobs) {
    j->code = tool.stop ? kExitFailed : command.prepare(*j, backend);
    if (j->code == kExitOk) ready.push_back(j.get());
  }
  const bool confirmed = ready.empty() || !command.confirms || tool.stop || ConfirmAll(tool, ready);
  if (!confirmed) {
    for (AdapterJob* j : ready) j->code = kExitCancelled;  // nothing was written to any
    ready.clear();
  }

  for (auto& j : jobs)
    if (j->code != kExitOk) j->out->AdapterDone(false);  // refused, failed or cancelled before its run

  // One thread each. A Ctrl-C reaches each adapter's exchanges through its own stop
  // flag, set from here.
  std::vector<std::thread> threads;
  for (AdapterJob* j : ready) {
    threads.emplace_back([j, &backend, &command] {
      const auto start = Clock::now();
      j->code = command.run(*j, backend);
      j->seconds = std::chrono::duration<double>(Clock::now() - start).count();
      j->out->AdapterDone(j->code == kExitOk);
      j->done = true;
    });
  }
  for (bool running = !threads.empty(); running;) {
    std::this_thread::sleep_for(kStopPoll);
    running = false;
    for (AdapterJob* j : ready) {
      if (tool.stop) j->tool->stop = true;
      running |= !j->done;
    }
  }
  for (auto& t : threads) t.join();
  out.EndAdapterLines();

  int code = kExitOk;
  json list = json::array();
  for (auto& j : jobs) {
    code = WorseExit(code, j->code);
    json d = j->out->Doc();
    if (!d.contains("adapter")) d["adapter"] = json::object();
    d["path"] = j->entry.path;
    d["exitCode"] = j->code;
    d["exitName"] = ExitName(j->code);
    d["ok"] = j->code == kExitOk;
    d["seconds"] = j->seconds;
    list.push_back(std::move(d));
  }
  doc["adapters"] = list;
  if (!out.Json()) PrintSummary(out, jobs);
  if (code != kExitOk && out.Json() && !doc.contains("error")) {
    // The document's error names the worst adapter's; each adapter's own is in its object.
    for (auto& j : jobs) {
      if (j->code != code) continue;
      const json& d = j->out->Doc();
      const std::string why = d.contains("error") ? d["error"]["message"].get<std::string>() : ExitName(code);
      out.Error(code, j->entry.path + ": " + why);
      break;
    }
  }
  return code;
}

int RunOnAllAdapters(Tool& tool, const std::string& file, bool flash) {
  Output& out = tool.out;
  out.Doc()["file"] = {{"path", file}};
  OpenedFile f;
  if (const int code = OpenAndCheckFile(tool, file, f, true, true); code != kExitOk) return code;
  // Read once: every adapter's engine reads the same file, and none changes it.
  auto backend = MakeBackend(tool, &f.headers);

  AllAdaptersCommand command;
  command.name = flash ? "flash" : "verify";
  command.confirms = flash;
  command.prepare = [&](AdapterJob& j, AdapterBackend& b) {
    AdapterRun& r = j.run;
    if (const int code = OpenEntry(*j.tool, b, j.entry, r.c); code != kExitOk) return code;
    j.out->Doc()["adapter"] = ToJson(r.c.entry);
    const int code = IdentifyForFile(*j.tool, f, r.c, r.family, r.session);
    j.confirmation = Utf8(ConfirmationText(f.headers, r.session.singleNumberVersion != 0));
    return code;
  };
  command.run = [&](AdapterJob& j, AdapterBackend& b) {
    AdapterRun& r = j.run;
    j.tool->options.confirmedForAll = true;
    return flash ? FlashOpened(*j.tool, f, b, r.c, r.family, r.session) : VerifyOpened(*j.tool, f, r.c, r.session);
  };
  const int code = RunOnAllAdapters(tool, *backend, command);
  return SaveSimulatedFlash(tool, backend.get(), code);
}

}  // namespace korbex::cli
