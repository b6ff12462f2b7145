#pragma once
// How an update ended, and what became of its blocks: what the engine returns to its
// front end. Each front end decides from this what its user sees.
#include <cstdint>
#include <vector>

#include "update/FirmwareImage.h"

namespace korbex {

enum class UpdatePhase { Checking, QueryLoader, Confirm, WritePass, CheckPass, SaveHead, HeadCheck, ImageInfo, Finish };
inline constexpr UpdatePhase kLastUpdatePhase = UpdatePhase::Finish;

// Why a run ended.
enum class UpdateEnding {
  NotRun,       // another worker was already running
  Success,      // every written block verified
  Failure,      // a block was not verified after writing, or the loader's erase unit is unusable
  Quiet,        // the loader did not answer QueryLoader
  Cancelled,    // the user did not confirm
  FileRefused,  // structure, file mark, model code, loader size (fileCheck says which)
  NoDevice,     // neither family flag set
  Stopped,      // the front end asked the worker to stop (closing the program)
};
inline constexpr UpdateEnding kLastUpdateEnding = UpdateEnding::Stopped;

// What went wrong with a block, or with the loader's answer, in a run that failed.
enum class FailureCause {
  None,
  EraseUnitUnsupported,  // eraseUnitSize other than 4096: the run ends before anything is erased
  EraseFailed,           // erase bound spent
  RecordFailed,          // record resend bound spent
  TrailingPieceFailed,
  LeadingPieceFailed,  // the 47-byte piece was not acknowledged; the pass goes on
  BlockDiffers,        // a check pass found a block that is not the file's
  HeadDiffers,         // the head check found a block that is not the file's
  CheckUnanswered,     // a check pass or the head check got no answer for a block: not proven
};
inline constexpr FailureCause kLastFailureCause = FailureCause::CheckUnanswered;

// One block of a run that did not go as written: a piece refused in the write pass, or
// a check that did not prove it.
struct BlockRef {
  int section = 0;               // 1, 2 or 3
  std::uint32_t block = 0;       // index within the section, from 0 (shown as BlockNumber)
  std::uint32_t blockCount = 0;  // blocks of the section
  std::uint32_t address = 0;     // device address of the block
  UpdatePhase phase = UpdatePhase::WritePass;
  FailureCause cause = FailureCause::None;
};

// A block as people and documents count it (progress, messages, JSON): the first
// block of a section is block 1, whatever index the engine gives it.
constexpr std::uint32_t BlockNumber(std::uint32_t index) { return index + 1; }

// Why a run did not succeed, in one value: its ending, the cause to report, the block
// that failed first (section 0 when no block did), and whether the adapter went away.
struct UpdateFailure {
  UpdateEnding ending = UpdateEnding::NotRun;
  FailureCause cause = FailureCause::None;
  int section = 0;
  std::uint32_t block = 0;  // index within the section, from 0
  bool adapterGone = false;
};

struct UpdateOutcome {
  UpdateEnding ending = UpdateEnding::NotRun;
  // With Failure: the check that failed (BlockDiffers, HeadDiffers, CheckUnanswered)
  // or EraseUnitUnsupported. None for every other ending.
  FailureCause cause = FailureCause::None;
  FileCheckResult fileCheck;  // with FileRefused: why
  WrittenSet writtenSet = WrittenSet::Sections1And2;
  // The file's structure was sound and a device present, so the run went on to take the
  // adapter (its Started event was sent).
  bool started = false;
  std::uint32_t skipped = 0;         // write pass: already equal on the adapter
  std::uint32_t written = 0;         // write pass: erased and sent whole
  std::uint32_t verified = 0;        // check pass and head check: proven equal
  std::vector<BlockRef> notWritten;  // write pass, in order: a piece was refused
  std::vector<BlockRef> differing;   // checks answered with another CRC
  std::vector<BlockRef> unanswered;  // checks without an answer for the block
  // A run that did not succeed saw a read fail with an error or a write refused: the
  // adapter went away (or its channel closed) during it.
  bool adapterGone = false;

  // The check that ended a failed run, or null.
  const BlockRef* FailedCheck() const;
  // The write failure that left the failed check's block unwritten, or null: then that
  // failure, not the check, is why the run failed.
  const BlockRef* FailedCheckUnwrittenBy() const;
  // The cause to report: the write failure that left the failed block unwritten, else
  // cause.
  FailureCause ReportedCause() const;
  // The failure as one value (ending Success: nothing failed).
  UpdateFailure Failure() const;
};

// Whether an ending keeps the written set the version query chose for the next run:
// a failed or stopped run does, so a retry writes the same set; success, a silent
// loader and a cancel end the adapter's session's singleNumberVersion, as the dialog
// has always done.
bool KeepsWrittenSet(UpdateEnding ending);

// The write failure among notWritten that left block b of the section unwritten, or
// null. A refused leading piece skips only its block; any other failure stops the
// section's pass, so the blocks after it were never sent either.
const BlockRef* UnwrittenBy(const std::vector<BlockRef>& notWritten, int section, std::uint32_t b);

// Stable names (JSON output, test labels); "?" for a value outside the enum.
const char* UpdatePhaseName(UpdatePhase phase);
const char* UpdateEndingName(UpdateEnding ending);
const char* FailureCauseName(FailureCause cause);
// The name of why the run did not succeed, for the JSON "cause": the reported cause, or
// for endings without one the ending's reason ("LoaderSilent", "FileRefused",
// "Cancelled", "Stopped"); "None" for success.
const char* OutcomeCauseName(const UpdateOutcome& outcome);

}  // namespace korbex
