#include "app/win/DialogRun.h"

#include "update/UpdateReport.h"

using korbex::UpdateEnding;
using korbex::UpdateEvent;

korbex::UpdateOutcome RunDialogUpdate(korbex::BootLink& link, const korbex::DeviceFamily& family,
                                      korbex::UpdateSession& session, const korbex::FirmwareFile& file,
                                      korbex::UpdateListener& listener, const std::atomic<bool>* stopRequested) {
  int idle = 0;
  if (!session.updateRunning.compare_exchange_strong(idle, 1)) return {};
  // The engine does not show the caption: it is the window's.
  const korbex::AdapterIdentity adapter = korbex::IdentifyAdapter(family, session, {});
  const korbex::UpdateOutcome outcome = korbex::RunFlashLoaderUpdate({link, file, adapter, listener, stopRequested});
  session.updateRunning = 0;
  return outcome;
}

void DialogUpdateListener::OnUpdateEvent(const UpdateEvent& e) {
  switch (e.kind) {
    case UpdateEvent::Kind::Phase:
      // From the first erase on, a machine that sleeps or shuts down leaves a half-written
      // adapter: held from the write pass (of any section) to the end of the run.
      if (e.phase == korbex::UpdatePhase::WritePass && !holding_) {
        holding_ = true;
        controls_.HoldOffShutdown(true);
      }
      break;
    case UpdateEvent::Kind::Started:
      // The run holds the adapter: no second press until it ends.
      controls_.EnableUpdateButton(false);
      break;
    case UpdateEvent::Kind::Progress:
      controls_.SetProgress(e.progress);
      break;
    case UpdateEvent::Kind::LogLine:
      controls_.Log().AppendLog(e.logLine);
      break;
    default:
      break;
  }
}

bool DialogUpdateListener::ConfirmFirmware(std::u16string_view text) { return controls_.AskUser(text, true); }

void DialogUpdateListener::OnEnded(const korbex::UpdateOutcome& o) {
  if (holding_) {
    holding_ = false;
    controls_.HoldOffShutdown(false);
  }
  // The file stays open only where it always has: a file refused before the run took
  // the adapter, a silent loader, no device. Closed before any box, so the file is free
  // while the box is up.
  if (o.started && o.ending != UpdateEnding::Quiet && o.ending != UpdateEnding::NoDevice) file_.image.Close();
  if (!korbex::KeepsWrittenSet(o.ending)) session_.singleNumberVersion = 0;
  const bool success = o.ending == UpdateEnding::Success;
  if (success) controls_.SetProgress(0);
  // Success, failure, a silent loader and a refused file each say so in a box; a cancel
  // or a stop says nothing.
  if (const std::u16string_view result = korbex::ResultText(o, controls_.UiLanguage()); !result.empty()) {
    controls_.AskUser(result, false);
  }
  if (success) {
    controls_.ShowResultLabel();
    // Section 3 alone leaves the log open.
    if (o.writtenSet == korbex::WrittenSet::Sections1And2) controls_.Log().Close();
  }
  // The button comes back at every ending of a run that took it; a file refused before
  // that, or no device, leaves it as it was.
  if (o.started) controls_.EnableUpdateButton(true);
}
