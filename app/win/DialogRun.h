#pragma once
// What the dialog makes of an update run, from the engine's events and its outcome:
// the button taken when the run starts, the progress bar, the confirmation and
// message boxes, the result label, the operation log's lines and its closing, and
// what the ending leaves of the dialog's own file and session (the file closed, the
// written set forgotten, updateRunning let go). Portable (no Windows header): the
// window side only says how to reach each control, so the tests run the same
// decisions the program makes.
#include <atomic>
#include <cstdint>
#include <string_view>

#include "hid/DeviceFamily.h"
#include "identity/UpdateSession.h"
#include "protocol/BootProtocol.h"
#include "update/FirmwareImage.h"
#include "text/OperationLog.h"
#include "update/UpdateEngine.h"

// The dialog's controls as a run reaches them. Called on the worker's thread.
class DialogControls {
 public:
  virtual ~DialogControls() = default;
  virtual void EnableUpdateButton(bool enabled) = 0;
  virtual void SetProgress(std::uint32_t position) = 0;
  virtual void ShowResultLabel() = 0;
  // A message box with the title as caption: OK only, or OK / Cancel. True for OK.
  // The run waits for the answer.
  virtual bool AskUser(std::u16string_view text, bool okCancel) = 0;
  virtual std::uint16_t UiLanguage() = 0;
  virtual korbex::OperationLog& Log() = 0;
  // Sleep and shutdown held off (true) while the adapter's flash is being changed, let
  // go (false) when the run ends, before any box: a box nobody answers must not hold
  // the machine up.
  virtual void HoldOffShutdown(bool hold) = 0;
};

// file and session are the dialog's own, for the life of the listener.
class DialogUpdateListener final : public korbex::UpdateListener {
 public:
  DialogUpdateListener(DialogControls& controls, korbex::FirmwareFile& file, korbex::UpdateSession& session)
      : controls_(controls), file_(file), session_(session) {}

  void OnUpdateEvent(const korbex::UpdateEvent& event) override;
  bool ConfirmFirmware(std::u16string_view text) override;
  void OnEnded(const korbex::UpdateOutcome& outcome) override;

 private:
  DialogControls& controls_;
  korbex::FirmwareFile& file_;
  korbex::UpdateSession& session_;
  bool holding_ = false;
};

// The worker's body: the engine over the dialog's file and its adapter as the family
// flags and the session tell it now, telling listener (the dialog's, or one that
// passes everything on to it), only when no other run holds updateRunning (atomic
// test-and-set); an outcome NotRun otherwise. updateRunning is let go of after the
// ending has been shown, so no other run starts meanwhile.
korbex::UpdateOutcome RunDialogUpdate(korbex::BootLink& link, const korbex::DeviceFamily& family,
                                      korbex::UpdateSession& session, const korbex::FirmwareFile& file,
                                      korbex::UpdateListener& listener, const std::atomic<bool>* stopRequested);
