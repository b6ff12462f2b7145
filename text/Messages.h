#pragma once
// The messages of the command-line tool and the web page in the two languages of the
// dialog's text table. Texts the dialog also shows (title, "…BOOT mode", "文件不匹配",
// the result texts) come from text/Texts.h instead, so every front end says the same
// thing. Which language a front end speaks is its own choice.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>

namespace korbex {

enum class Msg {
  UsingSimulator,
  NoAdapter,
  NoAdapterAt,
  SeveralAdapters,
  PermissionDenied,
  CannotOpenAdapter,
  AdapterGone,
  CannotOpenFile,
  FileRefused,
  FileAccepted,
  VersionNoReply,
  VersionNotReported,
  ConfirmPrompt,
  ConfirmNeedsYes,
  Cancelled,
  Stopped,
  WaitingForRestart,
  AdapterBack,
  AdapterNotBack,
  VerifyEqual,
  VerifyDiffers,
  BlockLine,
  LoaderSilent,
  EraseUnitUnsupported,
  WrittenSummary,
  CannotWriteTrace,
  SimFlashOutFailed,
  VerifyStopped,
  NoHardwareSupport,
  BlockNotWritten,
  CauseEraseFailed,
  CauseRecordFailed,
  CauseLeadingPieceFailed,
  CauseTrailingPieceFailed,
  BlockDiffersAfterWrite,
  HeadDiffersAfterWrite,
  ConfirmedByYes,
  AndMore,
  WaitingForAdapter,
  NoAdapterInTime,
  BlockUnansweredAfterWrite,
  HeadUnansweredAfterWrite,
  PassStoppedThere,
  VerifyUnanswered,
  VerifyDiffersAndUnanswered,
  VerifyAdapterGone,
  RestartWaitStopped,
  ConfirmAllAdapters,
  AdapterBusy,
  AdapterBusyBy,
  FileDigestDiffers,
  TraceBusy,
  TraceBusyBy,
  AdapterLine,
  FileLine,
  ProgressWord,
  ProgressBlock,
  PhaseCheckingFile,
  PhaseAskingLoader,
  PhaseConfirmation,
  PhaseWritePass,
  PhaseCheckPass,
  PhaseSavingHead,
  PhaseHeadCheck,
  PhaseImageInfo,
  PhaseStarting,
  PhaseOfSection,
  BlockAlreadyEqual,
  BlockWritten,
  BlockVerified,
  BlockDiffers,
  BlockNotWrittenShort,
  BlockNoAnswer,
  BlockEqual,
  BlockCrcs,
  BlockUnanswered,
  SectionTableHeader,
  HeaderMissing,
  FileMarkLine,
  WrittenSetLine,
  WrittenSetBytes,
  WrittenSetEmpty,
  WrittenSetRefused,
  TwoNumberAdapters,
  SingleNumberAdapters,
  VerdictLine,
  WroteDemoFile,
  CannotReadWhole,
  SummaryHeader,
  SummaryFlashed,
  SummaryVerified,
  TraceIncomplete,
  CannotWriteStdout,
  AnotherUpdateRunning,
  NoSuchFolder,
  AdapterCounts,
  SleepHeldOff,
  SleepNotHeldOff,
  LastRunUnfinished,
  RunNeverEnded,
  RunFailed,
  RunStopped,
  HistoryUnusable,
  HistoryOff,
  HistoryCannotRead,
  HistoryNoRuns,
  HistoryHeader,
  HistoryBlocks,
  Count
};

// The message in the language, UTF-8, "{}" placeholders filled in order.
std::string Text(Msg id, std::uint16_t language, std::initializer_list<std::string_view> args = {});
// Another program holds the adapter at path; holder names it, or is empty.
std::string AdapterBusyText(std::uint16_t language, std::string_view path, std::string_view holder);
// Fills "{}" placeholders in order; extra placeholders stay, extra arguments are dropped.
std::string Format(std::string_view pattern, std::initializer_list<std::string_view> args);
// What a system error says, in the language: the system's own text in English, ours in
// Chinese for the errors a file can meet (the system's text, where we have none).
std::string SystemErrorText(std::error_code error, std::uint16_t language);
// The same for an errno value.
std::string SystemErrorText(int errnoValue, std::uint16_t language);

}  // namespace korbex
