#pragma once
// An outcome in words, for every front end: the result text a run ends with, and the
// lines that say which block failed and why. Shared so the dialog, the command line
// and the page tell a failure the same way; each decides where to show it.
#include <cstdint>
#include <string>
#include <string_view>

#include "text/OperationLog.h"
#include "update/FirmwareImage.h"
#include "update/UpdateOutcome.h"

namespace korbex {

// The text a run ends with, as the dialog's message box shows it: "Updated
// successful!", "Updated failed!", "…BOOT mode" (in the language) for a silent
// loader, "文件不匹配" for a refused file; empty for the endings the dialog shows nothing
// for (cancelled, stopped, no device, not run).
std::u16string_view ResultText(const UpdateOutcome& outcome, std::uint16_t language);

// Why a piece of a block was not written (the cause of a BlockNotWritten), in words.
std::string CauseText(FailureCause cause, std::uint16_t language);

// "section S block B at 0xADDR not written: <cause>", the block by its BlockNumber.
std::string NotWrittenLine(const BlockRef& block, std::uint16_t language);

// The check that failed (it differs, or got no answer) after the write, said of the block
// (a head block when the check was the head check).
std::string CheckFailedLine(const BlockRef& check, bool differs, std::uint16_t language);

// The one line that says why a failed run failed, the block that failed first named
// first: the first write failure (with "the write pass stopped there" when it stopped
// its section's pass), then the check that ended the run when that failure does not
// explain it, then how many more blocks were not written. Empty when no block failed
// (a run that ended before any block).
std::string FailedBlockLine(const UpdateOutcome& outcome, std::uint16_t language);

// Why a run did not succeed, in one line in the language; empty for success and for
// the endings nothing is said of (no device, not run). A failure names its block
// (FailedBlockLine, or the loader's erase unit), followed by "the adapter went away"
// when it did; a silent loader, a refused file (DescribeRefusal), a cancel and a stop
// say so, or that the adapter went away when it did.
std::string DescribeFailure(const UpdateOutcome& outcome, std::uint16_t language);

// The operation log's first lines of an update, written as the update button has
// always written them: "open file", then "open ok" once the file was read whole, then
// "read crc" once header 1 is whole. The file as loaded for the run.
enum class UpdateLogStart {
  FileNotOpened,  // the file could not be read: the update ends here
  Header1Short,   // header 1 is not whole: the file does not fit
  Ready,
};
UpdateLogStart StartUpdateLog(OperationLog& log, const FirmwareFile& file);

// The block address as the lines write it: 8 lower-case hex digits, no prefix.
std::string AddressHex(std::uint32_t address);

}  // namespace korbex
