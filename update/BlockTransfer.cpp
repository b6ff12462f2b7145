/*
 * Moves one block of a section between the image file and the loader. WriteBlock asks CheckBlock
 * whether the adapter already holds the block's CRC. If it does not, WriteBlock erases the unit
 * and sends a leading packet, the 67 records and a trailing packet, looking at the stop flag
 * before each exchange. CheckFileBlock makes one CheckBlock per 4096-byte step and returns the
 * reply with the file's CRC.
 */
#include "update/BlockTransfer.h"

#include "protocol/Checksums.h"

namespace korbex {
namespace {

constexpr std::uint8_t kCheckBlock = static_cast<std::uint8_t>(BootCommand::CheckBlock);

// A null stop pointer means no stop can be requested.
bool Requested(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

}  // namespace

std::uint32_t BlockAddress(const SectionPlan& p, std::uint32_t b, std::uint32_t step) {
  // Block 3 with step 4096 starts 12288 bytes past the section's first address.
  return p.firstAddress + b * step;
}

std::uint64_t BlockOffset(const SectionPlan& p, std::uint32_t b, std::uint32_t step) {
  // Both operands are widened before the multiply, so the file offset cannot wrap at 32 bits.
  return static_cast<std::uint64_t>(p.firstSentOffset) + static_cast<std::uint64_t>(b) * step;
}

BlockWriteResult WriteBlock(BootLink& link, const FirmwareImage& image, const SectionPlan& p, std::uint32_t b,
                            std::uint32_t eraseUnit, const std::atomic<bool>* stop, BlockBuffers& buf) {
  using Kind = BlockWriteResult::Kind;
  const BlockWriteResult stopped{Kind::StopRequested};
  // A wait cut short by a stop request is the stop, not a refused piece.
  auto refused = [&](FailureCause cause) {
    return Requested(stop) ? stopped : BlockWriteResult{Kind::NotWritten, cause};
  };
  const std::uint32_t a = BlockAddress(p, b, eraseUnit);
  const std::uint64_t f = BlockOffset(p, b, eraseUnit);
  if (Requested(stop)) return stopped;
  // The whole 4096-byte block is read for the CRC, whatever eraseUnit is.
  image.ReadPadded(f, buf.block, kBlockSize);
  // A matching CRC skips the erase and every send for this block.
  if (link.VerifyBlock(kCheckBlock, p.checkValue, a, PayloadCrc16(buf.block, kBlockSize), 0)) {
    return {Kind::AlreadyEqual};
  }
  if (Requested(stop)) return stopped;
  if (!link.EraseUntilAck(a, eraseUnit)) return refused(FailureCause::EraseFailed);
  if (Requested(stop)) return stopped;
  image.ReadPadded(f, buf.leading, kLeadingPieceSize);
  // A refused leading piece: the rest of the block is not sent, and the checks find it
  // different later.
  if (!link.SendDataPacket(buf.leading, a, kLeadingPieceSize, p.checkValue)) {
    return refused(FailureCause::LeadingPieceFailed);
  }
  for (std::uint32_t k = 0; k < kRecordCount; ++k) {
    // Record k starts at 47 + 60k; record 66 covers 4007..4066, ending just before the trailing
    // piece at 4067.
    image.ReadPadded(f + kLeadingPieceSize + kRecordSize * k, buf.record, kRecordSize);
    // The byte sum is computed once and sent again, with the same index, on each retry.
    const std::uint8_t sum = ByteSum8(buf.record, kRecordSize);
    bool sent = false;
    for (int attempt = 0; attempt < kRecordSendAttempts && !sent; ++attempt) {
      // The stop flag is looked at before every attempt, so a stop request cuts the retries short.
      if (Requested(stop)) return stopped;
      sent = link.SendRecord(buf.record, static_cast<std::uint8_t>(k), sum);
    }
    if (!sent) return refused(FailureCause::RecordFailed);
  }
  if (Requested(stop)) return stopped;
  image.ReadPadded(f + kTrailingPieceOffset, buf.trailing, kTrailingPieceSize);
  // The trailing piece carries trailValue, while the leading piece and the check carry checkValue.
  if (!link.SendDataPacket(buf.trailing, a + kTrailingPieceOffset, kTrailingPieceSize, p.trailValue)) {
    return refused(FailureCause::TrailingPieceFailed);
  }
  return {Kind::Written};
}

FileBlockCheck CheckFileBlock(BootLink& link, const FirmwareImage& image, const SectionPlan& p, std::uint32_t b,
                              std::uint8_t (&buffer)[kBlockSize]) {
  // Whatever the loader's erase unit, a CheckBlock covers 4096 bytes.
  FileBlockCheck c;
  // With a fixed 4096 step, block b here is the same bytes as WriteBlock's block b only when
  // eraseUnit is 4096.
  c.address = BlockAddress(p, b, kBlockSize);
  image.ReadPadded(BlockOffset(p, b, kBlockSize), buffer, kBlockSize);
  c.fileCrc = PayloadCrc16(buffer, kBlockSize);
  // The loader's full reply is returned rather than a yes or no, leaving the verdict to the
  // caller.
  c.reply = link.VerifyBlockReply(kCheckBlock, p.checkValue, c.address, c.fileCrc, 0);
  return c;
}

}  // namespace korbex
