#pragma once
// One block of a written section on the wire: written (erase, a 47-byte data packet,
// 67 records of 60 bytes and a 29-byte data packet) unless the adapter holds it
// already, and checked against the file by CRC. The update writes and checks with
// these; the read-only comparison checks with the same routine.
#include <atomic>
#include <cstdint>

#include "protocol/BootProtocol.h"
#include "update/FirmwareImage.h"
#include "update/UpdateOutcome.h"

namespace korbex {

// Sends of one record (the first included) before the write pass gives up on it.
// A refused record is sent again with the same index; a loader that refuses the
// same record this often is not going to take it.
inline constexpr int kRecordSendAttempts = 8;
// The only erase unit the write sequence is sound for: every block sent and every
// check covers 4096 bytes.
inline constexpr std::uint32_t kSupportedEraseUnit = 4096;
// Pieces of one 4096-byte block as sent: 47 + 67 x 60 + 29.
inline constexpr std::uint32_t kLeadingPieceSize = 47;
inline constexpr std::uint32_t kRecordCount = 67;
inline constexpr std::uint32_t kRecordSize = 60;
inline constexpr std::uint32_t kTrailingPieceSize = 29;
inline constexpr std::uint32_t kTrailingPieceOffset = kLeadingPieceSize + kRecordCount * kRecordSize;  // 4067
static_assert(kTrailingPieceOffset + kTrailingPieceSize == kBlockSize);

// The fixed buffers every block goes through (block and the three pieces):
// nothing is allocated per block.
struct BlockBuffers {
  std::uint8_t block[kBlockSize];
  std::uint8_t leading[kLeadingPieceSize];
  std::uint8_t record[kRecordSize];
  std::uint8_t trailing[kTrailingPieceSize];
};

// The device address of block b of a section, and the file offset of its first byte
// (64-bit: a block past 32 bits reads as erased flash).
std::uint32_t BlockAddress(const SectionPlan& p, std::uint32_t b, std::uint32_t step);
std::uint64_t BlockOffset(const SectionPlan& p, std::uint32_t b, std::uint32_t step);

struct BlockWriteResult {
  enum class Kind {
    AlreadyEqual,   // the adapter's CRC matched: nothing erased or sent
    Written,        // erased and sent whole
    NotWritten,     // a piece was refused (cause says which)
    StopRequested,  // the front end asked to stop before or during the block
  } kind = Kind::Written;
  FailureCause cause = FailureCause::None;
  // A refused leading piece leaves only its block unwritten; every other refusal ends
  // the section's pass there.
  bool StopsPass() const { return kind == Kind::NotWritten && cause != FailureCause::LeadingPieceFailed; }
};

// Block b of the section, stepping by the erase unit: asks CheckBlock first and skips
// a block the adapter holds, else erases the unit and sends the block. stop (may be
// null) is looked at before each exchange; a refusal that arrives while a stop is
// requested is the stop, not a failed block.
BlockWriteResult WriteBlock(BootLink& link, const FirmwareImage& image, const SectionPlan& p, std::uint32_t b,
                            std::uint32_t eraseUnit, const std::atomic<bool>* stop, BlockBuffers& buffers);

// One CheckBlock of block b of the section (4096-byte steps) against the file's bytes
// there (0xFF past the end of the file): the adapter's answer and the file's CRC.
struct FileBlockCheck {
  std::uint32_t address = 0;
  std::uint16_t fileCrc = 0;
  BlockCheckReply reply;
};
FileBlockCheck CheckFileBlock(BootLink& link, const FirmwareImage& image, const SectionPlan& p, std::uint32_t b,
                              std::uint8_t (&buffer)[kBlockSize]);

}  // namespace korbex
