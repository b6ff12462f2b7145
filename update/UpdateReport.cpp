/*
 * Turns an UpdateOutcome into the text a front end shows: a short result text for each ending, a
 * failure description, and the opening lines of the operation log. The failure description draws
 * on the outcome's block lists and its adapter-gone flag. FailedBlockLine composes NotWrittenLine
 * and CheckFailedLine, and it uses FailedCheck and FailedCheckUnwrittenBy so that a check already
 * explained by a named write failure is not told twice. Messages come from the Msg catalogue by
 * language, with arguments in the order each message expects.
 */
#include "update/UpdateReport.h"

#include <cstdio>

#include "text/Messages.h"
#include "text/Texts.h"
#include "update/BlockTransfer.h"

namespace korbex {

// Only the Quiet text depends on language; Stopped, Cancelled, NoDevice and NotRun give an empty
// view.
std::u16string_view ResultText(const UpdateOutcome& outcome, std::uint16_t language) {
  switch (outcome.ending) {
    case UpdateEnding::Success:
      return kUpdatedSuccessful;
    case UpdateEnding::Failure:
      return kUpdatedFailed;
    case UpdateEnding::Quiet:
      return LocalizedText(kTextBootMode, language);
    case UpdateEnding::FileRefused:
      return kFileMismatch;
    default:
      return {};
  }
}

std::string DescribeFailure(const UpdateOutcome& o, std::uint16_t language) {
  const std::string gone = Text(Msg::AdapterGone, language);
  // When adapterGone is set, every ending but Failure says only that the adapter went away;
  // Failure keeps its block line and appends the gone text after "; ".
  switch (o.ending) {
    case UpdateEnding::Failure: {
      // EraseUnitUnsupported has no block, so it gets its own message.
      std::string line = o.cause == FailureCause::EraseUnitUnsupported ? Text(Msg::EraseUnitUnsupported, language)
                                                                         : FailedBlockLine(o, language);
      // FailedBlockLine is empty when no block is recorded; the cause's stable name then stands
      // in.
      if (line.empty()) line = FailureCauseName(o.cause);
      return o.adapterGone ? line + "; " + gone : line;
    }
    case UpdateEnding::Quiet:
      return o.adapterGone ? gone : Text(Msg::LoaderSilent, language);
    case UpdateEnding::FileRefused:
      return o.adapterGone ? gone : DescribeRefusal(o.fileCheck, o.writtenSet, language);
    case UpdateEnding::Cancelled:
      return o.adapterGone ? gone : Text(Msg::Cancelled, language);
    case UpdateEnding::Stopped:
      return o.adapterGone ? gone : Text(Msg::Stopped, language);
    default:
      return {};
  }
}

// Each step logs before its test, so the log shows how far the file got: FileNotOpened leaves only
// the open line, and Header1Short leaves the open and ok lines.
UpdateLogStart StartUpdateLog(OperationLog& log, const FirmwareFile& file) {
  log.AppendLog(kLogOpenFile);
  if (!file.opened) return UpdateLogStart::FileNotOpened;
  log.AppendLog(kLogOpenFileOk);
  if (file.headers.h1Read < kHeaderSize) return UpdateLogStart::Header1Short;
  log.AppendLog(kLogReadCrc);
  return UpdateLogStart::Ready;
}

std::string AddressHex(std::uint32_t address) {
  char buf[12];
  // Eight lower-case digits, zero-padded: 0x1000 becomes 00001000; 12 bytes hold them and the
  // terminator.
  std::snprintf(buf, sizeof buf, "%08x", address);
  return buf;
}

std::string CauseText(FailureCause cause, std::uint16_t language) {
  switch (cause) {
    case FailureCause::EraseFailed:
      return Text(Msg::CauseEraseFailed, language);
    case FailureCause::RecordFailed:
      // This message takes the resend bound as its one argument.
      return Text(Msg::CauseRecordFailed, language, {std::to_string(kRecordSendAttempts)});
    case FailureCause::LeadingPieceFailed:
      return Text(Msg::CauseLeadingPieceFailed, language);
    case FailureCause::TrailingPieceFailed:
      return Text(Msg::CauseTrailingPieceFailed, language);
    default:
      // Causes without a message of their own fall back to their stable name.
      return FailureCauseName(cause);
  }
}

std::string NotWrittenLine(const BlockRef& b, std::uint16_t language) {
  // Arguments: section, block number counted from 1, address in hex, then the cause's text.
  return Text(Msg::BlockNotWritten, language,
              {std::to_string(b.section), std::to_string(BlockNumber(b.block)), AddressHex(b.address),
               CauseText(b.cause, language)});
}

std::string CheckFailedLine(const BlockRef& c, bool differs, std::uint16_t language) {
  const std::string section = std::to_string(c.section), number = std::to_string(BlockNumber(c.block)),
                    where = AddressHex(c.address);
  // The head check names the block before the section; the passes the other way round.
  if (c.phase == UpdatePhase::HeadCheck) {
    return Text(differs ? Msg::HeadDiffersAfterWrite : Msg::HeadUnansweredAfterWrite, language,
                {number, section, where});
  }
  return Text(differs ? Msg::BlockDiffersAfterWrite : Msg::BlockUnansweredAfterWrite, language,
              {section, number, where});
}

std::string FailedBlockLine(const UpdateOutcome& outcome, std::uint16_t language) {
  const auto& notWritten = outcome.notWritten;
  std::size_t named = 0;
  // A write failure, and the blocks after it when it stopped its section's pass.
  const auto writeFailure = [&](const BlockRef& w) {
    ++named;
    std::string line = NotWrittenLine(w, language);
    // A failure other than a leading piece stopped its pass, so the note is added unless it hit
    // the section's last block. Example: index 4 of 5 blocks gives BlockNumber 5, which is not
    // below 5, so there is no note.
    if (w.cause != FailureCause::LeadingPieceFailed && BlockNumber(w.block) < w.blockCount) {
      line += Text(Msg::PassStoppedThere, language, {std::to_string(w.section)});
    }
    return line;
  };
  // The write pass comes before every check: its first failure is the first of the run.
  const BlockRef* first = notWritten.empty() ? nullptr : &notWritten.front();
  std::string line = first ? writeFailure(*first) : std::string();
  if (const BlockRef* failed = outcome.FailedCheck()) {
    const BlockRef* unwrittenBy = outcome.FailedCheckUnwrittenBy();
    // The check is left out when the write failure that explains it is the one already named.
    // Otherwise the line names that explaining failure, or the check itself when no write failure
    // explains it.
    if (!first || unwrittenBy != first) {
      if (!line.empty()) line += "; ";
      // Whether the check differed is read from whether any check differed, matching FailedCheck's
      // preference for differing over unanswered.
      line += unwrittenBy ? writeFailure(*unwrittenBy) : CheckFailedLine(*failed, !outcome.differing.empty(), language);
    }
  }
  // named counts the write failures already told, one or two, so the rest of notWritten is summed
  // up as a count. Example: with three write failures and the check explained by the first, the
  // line ends in "and 2 more".
  if (notWritten.size() > named) line += Text(Msg::AndMore, language, {std::to_string(notWritten.size() - named)});
  return line;
}

}  // namespace korbex
