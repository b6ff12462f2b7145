#include "update/UpdateReport.h"

#include <cstdio>

#include "text/Messages.h"
#include "text/Texts.h"
#include "update/BlockTransfer.h"

namespace korbex {

std::u16string_view ResultText(const UpdateOutcome& outcome, std::uint16_t language) {
  switch (outcome.ending) {
    case UpdateEnding::Success: return kUpdatedSuccessful;
    case UpdateEnding::Failure: return kUpdatedFailed;
    case UpdateEnding::Quiet: return LocalizedText(kTextBootMode, language);
    case UpdateEnding::FileRefused: return kFileMismatch;
    default: return {};
  }
}

std::string AddressHex(std::uint32_t address) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "%08x", address);
  return buf;
}

std::string CauseText(FailureCause cause, std::uint16_t language) {
  switch (cause) {
    case FailureCause::EraseFailed: return Text(Msg::CauseEraseFailed, language);
    case FailureCause::RecordFailed:
      return Text(Msg::CauseRecordFailed, language, {std::to_string(kRecordSendAttempts)});
    case FailureCause::LeadingPieceFailed: return Text(Msg::CauseLeadingPieceFailed, language);
    case FailureCause::TrailingPieceFailed: return Text(Msg::CauseTrailingPieceFailed, language);
    default: return FailureCauseName(cause);
  }
}

std::string NotWrittenLine(const BlockRef& b, std::uint16_t language) {
  return Text(Msg::BlockNotWritten, language,
              {std::to_string(b.section), std::to_string(b.block), AddressHex(b.address), CauseText(b.cause, language)});
}

std::string CheckFailedLine(const BlockRef& c, bool differs, std::uint16_t language) {
  const std::string section = std::to_string(c.section), index = std::to_string(c.block), where = AddressHex(c.address);
  // The head check names the block before the section; the passes the other way round.
  if (c.phase == UpdatePhase::HeadCheck) {
    return Text(differs ? Msg::HeadDiffersAfterWrite : Msg::HeadUnansweredAfterWrite, language,
                {index, section, where});
  }
  return Text(differs ? Msg::BlockDiffersAfterWrite : Msg::BlockUnansweredAfterWrite, language,
              {section, index, where});
}

std::string FailedBlockLine(const UpdateOutcome& outcome, std::uint16_t language) {
  const BlockRef* failed = outcome.FailedCheck();
  if (!failed) return {};
  // A block the write pass never wrote is reported as such, whatever its check said.
  if (const BlockRef* w = outcome.FailedCheckUnwrittenBy()) {
    if (w->block == failed->block) return NotWrittenLine(*w, language);
    const std::string stopped =
        Text(Msg::CausePassStopped, language, {std::to_string(w->block), CauseText(w->cause, language)});
    return Text(Msg::BlockNotWritten, language,
                {std::to_string(failed->section), std::to_string(failed->block), AddressHex(failed->address), stopped});
  }
  return CheckFailedLine(*failed, !outcome.differing.empty(), language);
}

}  // namespace korbex
