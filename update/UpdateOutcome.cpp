/*
 * Answers questions about a finished run from the block lists the engine filled in. It finds which
 * check ended the run, whether an earlier write failure in the same section explains that check,
 * which cause to report, and the first failed block as one UpdateFailure value. FailedCheck feeds
 * FailedCheckUnwrittenBy, which feeds ReportedCause and through it OutcomeCauseName. It also maps
 * each phase, ending and cause to a stable name.
 */
#include "update/UpdateOutcome.h"

namespace korbex {

const BlockRef* UpdateOutcome::FailedCheck() const {
  // A run ends at the first check that does not prove its block.
  if (!differing.empty()) return &differing.back();
  // Reached only when no check answered with another CRC, so a differing block is preferred over
  // an unanswered one.
  if (!unanswered.empty()) return &unanswered.back();
  return nullptr;
}

const BlockRef* UpdateOutcome::FailedCheckUnwrittenBy() const {
  const BlockRef* failed = FailedCheck();
  // Only write failures of the failed check's own section can explain it; null when no check
  // failed at all.
  return failed ? UnwrittenBy(notWritten, failed->section, failed->block) : nullptr;
}

FailureCause UpdateOutcome::ReportedCause() const {
  // Example: a RecordFailed at block 3 stopped section 1's pass and the check of block 5 then
  // failed; the cause reported is RecordFailed, not BlockDiffers.
  const BlockRef* w = FailedCheckUnwrittenBy();
  return w ? w->cause : cause;
}

UpdateFailure UpdateOutcome::Failure() const {
  // Section and block stay 0 when no block failed, as for a Quiet or Cancelled ending.
  UpdateFailure f{ending, ReportedCause(), 0, 0, adapterGone};
  // The block that failed first: the first write failure (the write pass comes before
  // every check), else the check that ended the run.
  const BlockRef* first = !notWritten.empty() ? &notWritten.front() : FailedCheck();
  if (first) {
    f.section = first->section;
    f.block = first->block;
  }
  return f;
}

bool KeepsWrittenSet(UpdateEnding ending) {
  // Only these three endings return false, so Failure, FileRefused, NoDevice, Stopped and NotRun
  // all keep the written set.
  return !(ending == UpdateEnding::Success || ending == UpdateEnding::Quiet || ending == UpdateEnding::Cancelled);
}

const BlockRef* UnwrittenBy(const std::vector<BlockRef>& notWritten, int section, std::uint32_t b) {
  for (const auto& w : notWritten) {
    if (w.section != section) continue;
    // A failure on the block itself always counts; a later block counts only after a failure that
    // stopped the pass. Example: a LeadingPieceFailed at block 2 explains block 2 but not block 4,
    // while a RecordFailed at block 2 explains both. The first match in list order is returned.
    if (w.block == b || (w.cause != FailureCause::LeadingPieceFailed && b > w.block)) return &w;
  }
  return nullptr;
}

const char* UpdatePhaseName(UpdatePhase p) {
  switch (p) {
    case UpdatePhase::Checking: return "Checking";
    case UpdatePhase::QueryLoader: return "QueryLoader";
    case UpdatePhase::Confirm: return "Confirm";
    case UpdatePhase::WritePass: return "WritePass";
    case UpdatePhase::CheckPass: return "CheckPass";
    case UpdatePhase::SaveHead: return "SaveHead";
    case UpdatePhase::HeadCheck: return "HeadCheck";
    case UpdatePhase::ImageInfo: return "ImageInfo";
    case UpdatePhase::Finish: return "Finish";
  }
  // Reached only for a value cast from outside the enum, since every named value returns above;
  // the same holds for the two functions below.
  return "?";
}

const char* UpdateEndingName(UpdateEnding e) {
  switch (e) {
    case UpdateEnding::NotRun: return "NotRun";
    case UpdateEnding::Success: return "Success";
    case UpdateEnding::Failure: return "Failure";
    case UpdateEnding::Quiet: return "Quiet";
    case UpdateEnding::Cancelled: return "Cancelled";
    case UpdateEnding::FileRefused: return "FileRefused";
    case UpdateEnding::NoDevice: return "NoDevice";
    case UpdateEnding::Stopped: return "Stopped";
  }
  return "?";
}

const char* FailureCauseName(FailureCause c) {
  switch (c) {
    case FailureCause::None: return "None";
    case FailureCause::EraseUnitUnsupported: return "EraseUnitUnsupported";
    case FailureCause::EraseFailed: return "EraseFailed";
    case FailureCause::RecordFailed: return "RecordFailed";
    case FailureCause::TrailingPieceFailed: return "TrailingPieceFailed";
    case FailureCause::LeadingPieceFailed: return "LeadingPieceFailed";
    case FailureCause::BlockDiffers: return "BlockDiffers";
    case FailureCause::HeadDiffers: return "HeadDiffers";
    case FailureCause::CheckUnanswered: return "CheckUnanswered";
  }
  return "?";
}

const char* OutcomeCauseName(const UpdateOutcome& o) {
  // A reported cause, including one taken from a write failure, wins over the ending's own name;
  // Success, NotRun and NoDevice without a cause fall to "None".
  if (const FailureCause c = o.ReportedCause(); c != FailureCause::None) return FailureCauseName(c);
  switch (o.ending) {
    case UpdateEnding::Quiet: return "LoaderSilent";
    case UpdateEnding::FileRefused: return "FileRefused";
    case UpdateEnding::Cancelled: return "Cancelled";
    case UpdateEnding::Stopped: return "Stopped";
    default: return "None";
  }
}

}  // namespace korbex
