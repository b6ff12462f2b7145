#pragma once
// What the dialog shows of an update run, from the engine's events and its outcome:
// the button taken when the run starts, the progress bar, the confirmation and
// message boxes, the result label, and the operation log's lines and its closing.
// Portable (no Windows header): the window side only says how to reach each control,
// so the unit tests and the fuzzers run the same decisions the program makes.
#include <cstdint>
#include <string_view>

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
};

class DialogUpdateListener final : public korbex::UpdateListener {
 public:
  explicit DialogUpdateListener(DialogControls& controls) : controls_(controls) {}
  void OnUpdateEvent(const korbex::UpdateEvent& event) override;
  bool ConfirmFirmware(std::u16string_view text) override;
  void OnEnded(const korbex::UpdateOutcome& outcome) override;

 private:
  DialogControls& controls_;
};
