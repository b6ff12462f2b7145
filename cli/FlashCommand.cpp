// korbex-update flash FILE: the update itself, run by the engine the dialog runs, with
// the console as its listener (progress, the confirmation, what became of each block),
// its outcome told on the console and in the document, then the wait for the restarted
// adapter and its new version.
#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "cli/AllAdapters.h"
#include "cli/Commands.h"
#include "cli/Connect.h"
#include "cli/ExitCodes.h"
#include "cli/History.h"
#include "cli/JsonViews.h"
#include "cli/SleepInhibitor.h"
#include "cli/Terminal.h"
#include "KorbexVersion.h"
#include "identity/AdapterIdentity.h"
#include "identity/VersionQuery.h"
#include "text/Messages.h"
#include "text/Texts.h"
#include "update/UpdateEngine.h"
#include "update/Sha256.h"
#include "update/UpdateReport.h"

namespace korbex::cli {
namespace {

using nlohmann::json;

// The phases as -v names them, in the order of UpdatePhase.
constexpr Msg kPhaseWords[] = {
    Msg::PhaseCheckingFile, Msg::PhaseAskingLoader, Msg::PhaseConfirmation, Msg::PhaseWritePass, Msg::PhaseCheckPass,
    Msg::PhaseSavingHead,   Msg::PhaseHeadCheck,    Msg::PhaseImageInfo,    Msg::PhaseStarting,
};
static_assert(std::size(kPhaseWords) == static_cast<std::size_t>(kLastUpdatePhase) + 1);

std::string PhaseName(UpdatePhase p, std::uint16_t language) {
  return Text(kPhaseWords[static_cast<std::size_t>(p)], language);
}

// This run's row in the history: made when writing begins (so that a run killed from
// there on leaves a row saying it did not finish), ended with the outcome.
struct HistoryRow {
  History* history = nullptr;
  HistoryRun run;
  std::int64_t id = 0;
  bool begun = false;
};

// The adapter's version as the caption shows it, when one was read.
std::string ReadVersion(const DeviceFamily& family, const UpdateSession& session) {
  if (!family.TwoStage || session.deviceVersion == kVersionNotRead) return {};
  return FormatVersion('v', ShownVersion(session), true);
}

HistoryRow StartRow(Tool& tool, const OpenedFile& f, const AdapterEntry& entry, const DeviceFamily& family,
                    const UpdateSession& session) {
  HistoryRow row;
  if (!tool.history || !tool.history->Place().on) return row;
  row.history = tool.history;
  HistoryRun& r = row.run;
  r.startedAt = UtcNow();
  r.program = KORBEX_VERSION_AND_COMMIT_TEXT;
  r.adapterKey = HistoryKey(entry);
  r.serial = entry.serial;
  r.port = entry.port;
  r.path = entry.path;
  r.productId = entry.productId;
  r.versionBefore = ReadVersion(family, session);
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(PathFromUtf8(tool.firmwarePath), ec);
  r.filePath = ec ? tool.firmwarePath : Utf8Path(absolute);
  const auto& bytes = f.image.Bytes();
  r.fileSize = static_cast<std::int64_t>(bytes.size());
  r.fileSha256 = Sha256Hex(Sha256(bytes.data(), bytes.size()));
  return row;
}

// The row's ending from the outcome: the block that failed first is the first not
// written, else the check that ended the run.
void EndRow(HistoryRow& row, const UpdateOutcome& o) {
  if (!row.history || row.id == 0) return;
  HistoryRun& r = row.run;
  r.ending = UpdateEndingName(o.ending);
  r.cause = OutcomeCauseName(o);
  r.written = o.written;
  r.skipped = o.skipped;
  r.verified = o.verified;
  const BlockRef* first = !o.notWritten.empty() ? &o.notWritten.front() : o.FailedCheck();
  if (first && o.ending != UpdateEnding::Success) {
    r.failedSection = first->section;
    r.failedBlock = BlockNumber(first->block);
    r.failedAddress = first->address;
  }
  row.history->End(row.id, r);
}

// The console side of the update: progress, the confirmation, and what happened to
// every block as it happens. What the run came to is in its outcome.
class ConsoleListener final : public UpdateListener {
 public:
  ConsoleListener(Tool& tool, bool canAsk, HistoryRow& row) : tool_(tool), out_(tool.out), canAsk_(canAsk), row_(row) {}

  bool ConfirmFirmware(std::u16string_view text) override {
    confirmation_ = Utf8(text);
    if (tool_.options.confirmedForAll) {
      confirmed_ = true;  // the one question for all adapters was answered
    } else if (tool_.options.yes) {
      out_.Info(confirmation_ + "  (" + Text(Msg::ConfirmedByYes, out_.Language()) + ")");
      confirmed_ = true;
    } else if (!canAsk_) {
      needsYes_ = true;
      confirmed_ = false;
    } else {
      out_.Result(confirmation_);
      confirmed_ = out_.Ask(Text(Msg::ConfirmPrompt, out_.Language()));
    }
    return confirmed_;
  }

  void OnUpdateEvent(const UpdateEvent& e) override {
    using K = UpdateEvent::Kind;
    const std::uint16_t language = out_.Language();
    const std::string section = std::to_string(e.section), number = std::to_string(BlockNumber(e.block));
    const auto block = [&](Msg what) {
      out_.Detail(Text(Msg::BlockLine, language, {section, number, Hex(e.address, 8)}) + Text(what, language));
    };
    // Writing begins: from here a sleep or shutdown would leave the adapter half written.
    if (e.kind == K::Phase && e.phase == UpdatePhase::WritePass) {
      if (tool_.sleepHold) tool_.sleepHold->Take(out_);
      if (row_.history && !row_.begun) {
        row_.begun = true;
        row_.run.firmware = confirmation_;
        row_.id = row_.history->Begin(row_.run);
      }
    }
    switch (e.kind) {
      case K::Phase:
        if (e.phase == UpdatePhase::WritePass || e.phase == UpdatePhase::CheckPass ||
            e.phase == UpdatePhase::HeadCheck) {
          out_.Detail(Text(Msg::PhaseOfSection, language, {PhaseName(e.phase, language), section}));
        } else {
          out_.Detail(PhaseName(e.phase, language));
        }
        return;
      case K::Progress:
        if (e.progress > 0) out_.Progress(e.progress, label_);
        return;
      case K::BlockSkipped:
      case K::BlockWritten:
        label_ = Text(Msg::ProgressBlock, language, {section, number, std::to_string(e.blockCount)});
        block(e.kind == K::BlockSkipped ? Msg::BlockAlreadyEqual : Msg::BlockWritten);
        return;
      case K::BlockNotWritten: {
        const BlockRef ref{e.section, e.block, e.blockCount, e.address, e.phase, e.cause};
        notWritten_.push_back(ref);
        out_.Detail("  " + NotWrittenLine(ref, language));
        return;
      }
      case K::BlockVerified:
        block(Msg::BlockVerified);
        return;
      case K::BlockDiffers:
      case K::BlockUnanswered:
        // A block the write pass never wrote is reported as such, whatever its check said.
        if (UnwrittenBy(notWritten_, e.section, e.block)) {
          block(Msg::BlockNotWrittenShort);
        } else {
          block(e.kind == K::BlockDiffers ? Msg::BlockDiffers : Msg::BlockNoAnswer);
        }
        return;
      case K::Started:
      case K::LogLine:  // the operation log is the dialog's; the console keeps its record in --trace
        return;
    }
  }

  std::string confirmation_;
  bool confirmed_ = false;
  bool needsYes_ = false;

 private:
  Tool& tool_;
  Output& out_;
  bool canAsk_;
  HistoryRow& row_;
  std::string label_;
  std::vector<BlockRef> notWritten_;
};

// The blocks as the document lists them. A check of a block the write pass never wrote
// is not listed: that block is among notWritten, with the reason.
json BlockList(const UpdateOutcome& o, const std::vector<BlockRef>& blocks, bool withCause) {
  json list = json::array();
  for (const auto& b : blocks) {
    if (!withCause && UnwrittenBy(o.notWritten, b.section, b.block)) continue;
    json j = {{"section", b.section}, {"block", BlockNumber(b.block)}, {"address", b.address}};
    if (withCause) {
      j["cause"] = FailureCauseName(b.cause);
    } else {
      j["phase"] = b.phase == UpdatePhase::HeadCheck ? "head check" : "check pass";
    }
    list.push_back(j);
  }
  return list;
}

// After Finish: the adapter restarts; wait for it and show what it reports.
void ReportRestart(Tool& tool, AdapterBackend& backend, const AdapterEntry& before, DeviceFamily& family,
                   UpdateSession& session, HistoryRow& row) {
  Output& out = tool.out;
  out.Info(Text(Msg::WaitingForRestart, out.Language()));
  json after = {{"returned", false}};
  // The wait may end before its bound (a stop, a backend that knows at once): say how
  // long it really was.
  const auto started = std::chrono::steady_clock::now();
  const auto back = backend.AwaitRestart(before, tool.stop);
  const auto waitedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  after["waitedMs"] = waitedMs;
  if (!back) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(waitedMs) / 1000.0);
    out.Info(Text(tool.stop ? Msg::RestartWaitStopped : Msg::AdapterNotBack, out.Language(), {seconds}));
    out.Doc()["afterRestart"] = after;
    return;
  }
  after["returned"] = true;
  after["adapter"] = ToJson(*back);
  out.Info(Text(Msg::AdapterBack, out.Language(), {Describe(*back)}));
  // The family flags carry over from the first sighting, as in the dialog: an adapter
  // seen as TwoStage is asked for its version under either product id.
  if (ApplyFamilyMatch(family, back->vendorId, back->productId, false) && family.TwoStage) {
    Connection c;
    if (OpenEntry(tool, backend, *back, c) == kExitOk) {
      std::u16string caption;
      session.deviceVersion = kVersionNotRead;
      if (QueryTwoStageVersion(*c.link, session, LocalizedText(kTextTitle, out.Language()), caption) ==
          VersionQueryResult::Read) {
        after["version"] = VersionJson(session, caption);
        out.Result(Utf8(caption));
        if (row.history) row.history->SetVersionAfter(row.id, ReadVersion(family, session));
      } else {
        out.Info(Text(Msg::VersionNoReply, out.Language()));
      }
    }
  }
  out.Doc()["afterRestart"] = after;
}

}  // namespace

// The update on one opened adapter, identified for the file: runs it, reports its
// outcome (and, on success, the restart) and returns the exit code.
int FlashOpened(Tool& tool, const OpenedFile& f, AdapterBackend& backend, Connection& c, DeviceFamily& family,
                UpdateSession& session) {
  Output& out = tool.out;
  const std::uint16_t language = out.Language();
  const bool canAsk = !out.Json() && IsTerminal(stdin);
  HistoryRow row = StartRow(tool, f, c.entry, family, session);
  ConsoleListener listener(tool, canAsk, row);
  const AdapterIdentity adapter = IdentifyAdapter(family, session, {});
  const UpdateOutcome outcome = RunFlashLoaderUpdate({*c.link, f, adapter, listener, &tool.stop});
  EndRow(row, outcome);
  out.EndProgress();
  // The adapter's session as the dialog's ends: the restarted adapter is asked afresh.
  if (!KeepsWrittenSet(outcome.ending)) session.singleNumberVersion = 0;

  const std::string result = Utf8(ResultText(outcome, language));
  json& doc = out.Doc();
  doc["confirmation"] = {{"text", listener.confirmation_}, {"confirmed", listener.confirmed_}};
  doc["ending"] = UpdateEndingName(outcome.ending);
  doc["cause"] = OutcomeCauseName(outcome);
  doc["messages"] = result.empty() ? json::array() : json::array({result});
  doc["blocks"] = {{"skipped", outcome.skipped},
                   {"written", outcome.written},
                   {"verified", outcome.verified},
                   {"notWritten", BlockList(outcome, outcome.notWritten, true)},
                   {"differing", BlockList(outcome, outcome.differing, false)},
                   {"unanswered", BlockList(outcome, outcome.unanswered, false)}};
  tool.blocks.flash = BlockCounts::Flashed{outcome.written, outcome.skipped};

  switch (outcome.ending) {
    case UpdateEnding::Success: {
      out.Outcome(result, true);
      out.Info(
          Text(Msg::WrittenSummary, language,
               {std::to_string(outcome.written), std::to_string(outcome.skipped), std::to_string(outcome.verified)}));
      // The adapter restarts: let go of it before looking for it again.
      const AdapterEntry before = c.entry;
      c.link.reset();
      c.channel.reset();
      c.device.reset();
      ReportRestart(tool, backend, before, family, session, row);
      return kExitOk;
    }
    case UpdateEnding::Failure: {
      out.Outcome(result, false);
      // Every block not written on a line of its own, unless -v showed them as they
      // happened; then the one line that names the block that failed first.
      if (!out.Verbose())
        for (const auto& b : outcome.notWritten) out.Info(NotWrittenLine(b, language));
      out.Error(kExitFailed, DescribeFailure(outcome, language));
      return kExitFailed;
    }
    case UpdateEnding::Quiet:
      out.Error(kExitLoaderSilent, Text(Msg::LoaderSilent, language) + ": " + result);
      return kExitLoaderSilent;
    case UpdateEnding::Cancelled:
      if (listener.needsYes_) {
        out.Error(kExitCancelled, Text(Msg::ConfirmNeedsYes, language, {listener.confirmation_}));
      } else {
        out.Error(kExitCancelled, Text(Msg::Cancelled, language));
      }
      return kExitCancelled;
    case UpdateEnding::FileRefused:
      out.Error(kExitFileRefused,
                Text(Msg::FileRefused, language, {Utf8(kFileMismatch), outcome.fileCheck.Describe(language)}));
      return kExitFileRefused;
    case UpdateEnding::Stopped:
      out.Error(kExitFailed, Text(Msg::Stopped, language));
      return kExitFailed;
    case UpdateEnding::NoDevice:
      out.Error(kExitNoAdapter, Text(Msg::NoAdapter, language));
      return kExitNoAdapter;
    case UpdateEnding::NotRun:  // the dialog's ending (its run guard): never this command's
      break;
  }
  out.Error(kExitFailed, Text(Msg::AnotherUpdateRunning, language));
  return kExitFailed;
}

int RunFlash(Tool& tool, const std::string& file) {
  SleepInhibitor sleepHold;  // released at every ending of the run, however it ends
  tool.sleepHold = &sleepHold;
  tool.firmwarePath = file;
  if (tool.options.all) return RunOnAllAdapters(tool, file, true);
  return WithFileAndAdapter(tool, file, [&](FileAndAdapter& a) {
    return FlashOpened(tool, a.file, *a.backend, a.connection, a.family, a.session);
  });
}

}  // namespace korbex::cli
