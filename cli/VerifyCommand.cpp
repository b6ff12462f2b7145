// korbex-update verify FILE: compares the adapter's flash with the file, block by block,
// by the loader's checksums; writes nothing.
#include <string>
#include <vector>

#include "cli/AllAdapters.h"
#include "cli/Commands.h"
#include "cli/Connect.h"
#include "cli/ExitCodes.h"
#include "cli/JsonViews.h"
#include "text/Messages.h"
#include "text/Texts.h"
#include "update/FlashCompare.h"
#include "update/UpdateOutcome.h"

namespace korbex::cli {
namespace {

using nlohmann::json;

}  // namespace

// The comparison on one opened adapter, identified for the file; reports its outcome
// and returns the exit code.
int VerifyOpened(Tool& tool, const OpenedFile& f, Connection& c, const UpdateSession& session) {
  Output& out = tool.out;
  // Every case of the switch below sets its own code, so this starting value is only returned if
  // result.status is none of the cases listed.
  int code = kExitFailed;
  const WrittenSet set = WrittenSetFor(session);

  // blocks gathers one JSON object per compared block for the document; differing keeps the text
  // line of each block that did not match, for the final message.
  json blocks = json::array();
  std::vector<std::string> differing;
  // CompareFlash calls the lambda once per block it compares, and gets tool.stop, the flag
  // StopOnInterrupt sets, so an interrupted run can end as Status::Stopped.
  const auto result = CompareFlash(
      *c.link, f, set,
      [&](const BlockComparison& b) {
        const std::uint16_t language = out.Language();
        const std::string section = std::to_string(b.section), number = std::to_string(BlockNumber(b.block));
        json j = {{"section", b.section}, {"block", BlockNumber(b.block)}, {"address", b.address},
                  {"equal", b.equal},     {"answered", b.answered},        {"fileCrc", b.fileCrc}};
        // A device CRC is added only when the loader answered, so a silent block carries no
        // deviceCrc field at all.
        if (b.answered) j["deviceCrc"] = b.deviceCrc;
        blocks.push_back(j);
        std::string line = Text(Msg::BlockLine, language, {section, number, Hex(b.address, 8)});
        // The percentage is the block's number times 100 over the count: block 3 of 12 gives 25; a
        // count of 0 gives 100 instead of dividing by zero.
        out.Progress(b.blockCount ? BlockNumber(b.block) * 100 / b.blockCount : 100,
                     Text(Msg::ProgressBlock, language, {section, number, std::to_string(b.blockCount)}));
        // Only a block that does not match gets the CRC pair, or the note that it went unanswered,
        // and is kept for the final message; a matching one gets the equal suffix in its detail
        // line.
        if (!b.equal) {
          line += b.answered ? Text(Msg::BlockCrcs, language, {Hex(b.fileCrc, 4), Hex(b.deviceCrc, 4)})
                             : Text(Msg::BlockUnanswered, language);
          differing.push_back(line);
        }
        out.Detail(line + (b.equal ? Text(Msg::BlockEqual, language) : std::string()));
      },
      &tool.stop);
  // The progress display is ended before any error or outcome is reported.
  out.EndProgress();
  json& doc = out.Doc();
  doc["loader"] = {{"loaderSize", result.loader.loaderSize}, {"eraseUnitSize", result.loader.eraseUnitSize}};
  doc["blocks"] = blocks;
  doc["equal"] = result.equal;
  doc["differing"] = result.differing;
  doc["unanswered"] = result.unanswered;
  // Only the equal and differing counts are kept for the tool; unanswered blocks are counted in
  // neither.
  tool.blocks.verify = BlockCounts::Verified{result.equal, result.differing};
  // An adapter that left answers nothing: that is not a flash that differs.
  const bool adapterGone = result.adapterGone;
  doc["adapterGone"] = adapterGone;
  // A vanished adapter ends the command here with the number of blocks compared so far (equal plus
  // differing), unless the loader was silent, which the switch reports instead.
  if (adapterGone && result.status != FlashCompareResult::Status::LoaderSilent) {
    out.Error(kExitFailed,
              Text(Msg::VerifyAdapterGone, out.Language(), {std::to_string(result.equal + result.differing)}));
    return kExitFailed;
  }
  switch (result.status) {
    case FlashCompareResult::Status::LoaderSilent:
      out.Error(kExitLoaderSilent,
                Text(Msg::LoaderSilent, out.Language()) + ": " + Utf8(LocalizedText(kTextBootMode, out.Language())));
      code = kExitLoaderSilent;
      break;
    case FlashCompareResult::Status::FileRefused:
      out.Error(kExitFileRefused, Text(Msg::FileRefused, out.Language(),
                                       {Utf8(kFileMismatch), result.fileCheck.Describe(out.Language())}));
      code = kExitFileRefused;
      break;
    case FlashCompareResult::Status::Stopped:
      // verify writes nothing: the flash is as it was.
      out.Error(kExitFailed, Text(Msg::VerifyStopped, out.Language()));
      code = kExitFailed;
      break;
    case FlashCompareResult::Status::AdapterGone:  // reported above
    case FlashCompareResult::Status::Compared:
      doc["matches"] = result.Matches();
      if (result.Matches()) {
        out.Outcome(Text(Msg::VerifyEqual, out.Language(), {std::to_string(result.blocks)}), true);
        code = kExitOk;
      } else {
        const std::string differs = std::to_string(result.differing), unanswered = std::to_string(result.unanswered),
                          blocks = std::to_string(result.blocks);
        // No unanswered blocks picks the differs text, no differing blocks the unanswered text,
        // both the combined one; 2 differing of 40 with none unanswered gives VerifyDiffers with 2
        // and 40.
        std::string message =
            result.unanswered == 0 ? Text(Msg::VerifyDiffers, out.Language(), {differs, blocks})
            : result.differing == 0
                ? Text(Msg::VerifyUnanswered, out.Language(), {unanswered, blocks})
                : Text(Msg::VerifyDiffersAndUnanswered, out.Language(), {differs, blocks, unanswered});
        for (const auto& d : differing) message += "\n" + d;
        out.Outcome(message, false);
        // In JSON mode the same message is also reported as the run's error.
        if (out.Json()) out.Error(kExitFailed, message);
        code = kExitFailed;
      }
      break;
  }
  return code;
}

int RunVerify(Tool& tool, const std::string& file) {
  // With --all every adapter is verified against the file; otherwise one file and one adapter are
  // opened and handed to VerifyOpened.
  if (tool.options.all) return RunOnAllAdapters(tool, file, false);
  return WithFileAndAdapter(tool, file,
                            [&](FileAndAdapter& a) { return VerifyOpened(tool, a.file, a.connection, a.session); });
}

}  // namespace korbex::cli
