/*
 * Compares the adapter's flash with a firmware file block by block, without erasing or writing
 * anything. Compare first applies the file's stored verdict for the set. It then queries the
 * loader and plans the set again with the real loader size. For each 4096-byte block it asks for
 * one CheckBlock and reports the result through onBlock. CompareFlash wraps Compare and also marks
 * the adapter as gone when the channel's I/O failure count rose during the run.
 */
#include "update/FlashCompare.h"

#include "update/BlockTransfer.h"

namespace korbex {

namespace {

FlashCompareResult Compare(BootLink& link, const FirmwareFile& file, WrittenSet set,
                           const std::function<void(const BlockComparison&)>& onBlock,
                           const std::atomic<bool>* stop) {
  FlashCompareResult result;
  // The same verdict as an update's, before anything is sent.
  result.fileCheck = file.VerdictFor(set);
  if (!result.fileCheck.ok()) {
    result.status = FlashCompareResult::Status::FileRefused;
    return result;
  }
  // The loader size comes only from this reply, and the plan below depends on it.
  if (!QueryLoaderParameters(link, result.loader)) {
    result.status = FlashCompareResult::Status::LoaderSilent;
    return result;
  }
  WritePlan plan;
  // The stored verdict assumed a loader size of 0. A real size can still refuse a section that is
  // not longer than it, and it shifts every section's first sent offset.
  result.fileCheck = PlanWrite(file.headers, set, result.loader.loaderSize, plan);
  if (!result.fileCheck.ok()) {
    result.status = FlashCompareResult::Status::FileRefused;
    return result;
  }
  std::uint8_t block[kBlockSize];
  for (int s = 0; s < plan.count; ++s) {
    const SectionPlan& p = plan.plans[s];
    // Whatever the loader's erase unit, a CheckBlock covers 4096 bytes.
    const std::uint32_t count = BlockCount(p.writtenLength, kBlockSize);
    for (std::uint32_t b = 0; b < count; ++b) {
      // Looked at before each block, so a stop leaves the counts covering exactly the blocks
      // already asked for.
      if (stop != nullptr && stop->load()) {
        result.status = FlashCompareResult::Status::Stopped;
        return result;
      }
      const FileBlockCheck check = CheckFileBlock(link, file.image, p, b, block);
      BlockComparison c;
      c.section = p.section;
      c.block = b;
      c.blockCount = count;
      c.address = check.address;
      c.fileCrc = check.fileCrc;
      c.equal = check.reply.outcome == BlockCheck::Equal;
      c.answered = check.reply.Answered();
      if (c.answered) c.deviceCrc = check.reply.deviceCrc;
      ++result.blocks;
      // Each block falls into exactly one count. Equal wins, then answered-but-different, then
      // unanswered, so equal + differing + unanswered always equals blocks.
      ++(c.equal ? result.equal : c.answered ? result.differing : result.unanswered);
      if (onBlock) onBlock(c);
      // The failed block is still counted and reported before the comparison ends.
      if (check.reply.outcome == BlockCheck::ReadFailed) {
        result.status = FlashCompareResult::Status::AdapterGone;
        return result;
      }
    }
  }
  return result;
}

}  // namespace

FlashCompareResult CompareFlash(BootLink& link, const FirmwareFile& file, WrittenSet set,
                                const std::function<void(const BlockComparison&)>& onBlock,
                                const std::atomic<bool>* stop) {
  // Any channel failure during the run sets adapterGone, even when status ends as Compared or
  // Stopped.
  const unsigned failuresBefore = link.Channel().IoFailures();
  FlashCompareResult result = Compare(link, file, set, onBlock, stop);
  result.adapterGone = result.status == FlashCompareResult::Status::AdapterGone ||
                       link.Channel().IoFailures() != failuresBefore;
  return result;
}

}  // namespace korbex
