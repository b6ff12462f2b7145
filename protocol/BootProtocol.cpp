/*
 * Carries out the loader's exchanges with one adapter. Each public sender takes the channel's
 * exchange lock and builds its 64-byte report in a local buffer. It writes the report in the short
 * form (the first 17 + n bytes through WriteReport) or the full form (all 64 with id 0), then
 * reads replies into reply_. ReadReplyLocked records each read's status, and IsAck judges only the
 * last read, so a sender always reads before it asks IsAck. The Locked helpers take no lock
 * themselves, so the senders here and callers that hold the lock themselves, such as the version
 * query, can both use them.
 */
#include "protocol/BootProtocol.h"

#include <cstring>
#include <mutex>

#include "protocol/Checksums.h"
#include "protocol/LittleEndian.h"

namespace korbex {
namespace {

// kind, code and flags of a command report, everything else zero.
void StartCommand(std::uint8_t (&report)[CommandReport::size], std::uint16_t code, std::uint16_t flags) {
  // Zeroing matters for the full-form senders, which send all 64 bytes: unused fields and the
  // unused payload tail go out as 0. The short form sends only the first 17 + n bytes.
  std::memset(report, 0, sizeof report);
  report[CommandReport::kind] = kReportKind;
  PutLe16(report + CommandReport::code, code);
  PutLe16(report + CommandReport::flags, flags);
}

}  // namespace

ReadStatus BootLink::ReadReplyLocked() {
  // Every read, failed or not, replaces lastReadStatus_, so an acknowledgement read earlier stops
  // counting as soon as a later read fails.
  lastReadStatus_ = channel_.ReadReport(reply_, static_cast<std::uint8_t>(ReplyLayout::size));
  reads_.fetch_add(1, std::memory_order_relaxed);
  return lastReadStatus_;
}

bool BootLink::WriteShortLocked(const std::uint8_t* bytes, std::uint8_t n) {
  // Counted before the write, so a write that fails still counts as an exchange.
  writes_.fetch_add(1, std::memory_order_relaxed);
  return channel_.WriteReport(bytes, n) != 0;
}

bool BootLink::WriteFullLocked(const std::uint8_t* bytes, std::uint8_t n) {
  writes_.fetch_add(1, std::memory_order_relaxed);
  return channel_.WriteReportWithId(bytes, 0x00, n) != 0;
}

bool BootLink::IsAck(std::uint16_t code) const {
  // Requiring an Ok last status keeps the answer false after a failed or timed-out read, whatever
  // reply_ still holds from before.
  return lastReadStatus_ == ReadStatus::Ok && reply_[ReplyLayout::zero] == 0 &&
         reply_[ReplyLayout::kind] == kReportKind && GetLe16(reply_ + ReplyLayout::status) == 0 &&
         GetLe16(reply_ + ReplyLayout::echoCode) == code;
}

bool BootLink::ReadUntilAck(std::uint16_t code, int budget) {
  // A budget of 0 reads nothing and returns false. The stop flag is checked only after a read, so
  // a stop already requested still costs one read, and an acknowledgement on that read wins over
  // the stop.
  for (int i = 0; i < budget; ++i) {
    ReadReplyLocked();
    if (IsAck(code)) return true;
    if (stop_ != nullptr && stop_->load()) return false;
  }
  return false;
}

bool BootLink::BuildAndSendShort(const std::uint8_t* payload, std::uint32_t length, std::uint32_t address,
                                 std::uint32_t value, std::uint16_t code, std::uint16_t flags, bool withCrc) {
  std::uint8_t report[CommandReport::size];
  StartCommand(report, code, flags);
  // For length 10, n is 10; for 46 or more, n is 46. A null payload later sets n to 0 whatever
  // length says.
  std::uint32_t n = length < CommandReport::maxShortPayload + 1 ? length : CommandReport::maxShortPayload;
  // The loader reads payloadLength and payloadCrc as one 32-bit n; the CRC, where
  // due, then takes the upper half.
  PutLe32(report + CommandReport::payloadLength, n);
  PutLe32(report + CommandReport::value, value);
  PutLe32(report + CommandReport::address, address);
  if (payload != nullptr) {
    std::memcpy(report + CommandReport::payload, payload, n);
  } else {
    n = 0;
  }
  // The CRC has to follow the 32-bit payloadLength write, which also fills bytes 7-8. Without a
  // CRC those bytes keep the upper half of n, which is 0 because n is at most 46. n is already 0
  // for a null payload, so that CRC covers no bytes.
  if (withCrc) PutLe16(report + CommandReport::payloadCrc, PayloadCrc16(payload, static_cast<std::int32_t>(n)));
  // 17 + n is at most 63, so the length fits the uint8_t parameter.
  return WriteShortLocked(report, static_cast<std::uint8_t>(CommandReport::payload + n));
}

bool BootLink::SendCommand(const std::uint8_t* payload, std::uint32_t length, std::uint32_t address,
                           std::uint32_t value, std::uint16_t code, std::uint16_t flags) {
  std::lock_guard<std::mutex> lock(channel_.ExchangeMutex());
  return BuildAndSendShort(payload, length, address, value, code, flags, false);
}

bool BootLink::SendCommandWithCrc(const std::uint8_t* payload, std::uint32_t length, std::uint32_t address,
                                  std::uint32_t value, std::uint16_t code, std::uint16_t flags) {
  std::lock_guard<std::mutex> lock(channel_.ExchangeMutex());
  return BuildAndSendShort(payload, length, address, value, code, flags, true);
}

bool BootLink::EraseUntilAck(std::uint32_t address, std::uint32_t length) {
  std::lock_guard<std::mutex> lock(channel_.ExchangeMutex());
  // Erase carries its length in value and no payload, so its CRC field holds the CRC of no bytes.
  const auto code = static_cast<std::uint16_t>(BootCommand::Erase);
  if (!BuildAndSendShort(nullptr, 0, address, length, code, 0, true)) return false;
  return ReadUntilAck(code, kEraseReadAttempts);
}

bool BootLink::SendDataPacket(const std::uint8_t* data, std::uint32_t address, std::uint32_t length,
                              std::uint32_t value) {
  // Checked before the lock is taken, so an oversized packet sends nothing and reads nothing.
  if (length > CommandReport::maxPayload) return false;
  std::lock_guard<std::mutex> lock(channel_.ExchangeMutex());
  const auto code = static_cast<std::uint16_t>(BootCommand::WriteData);
  std::uint8_t report[CommandReport::size];
  StartCommand(report, code, 0);
  // Unlike the short form, the full form writes payloadLength and payloadCrc as two separate
  // 16-bit fields.
  PutLe16(report + CommandReport::payloadLength, static_cast<std::uint16_t>(length));
  PutLe16(report + CommandReport::payloadCrc, PayloadCrc16(data, static_cast<std::int32_t>(length)));
  PutLe32(report + CommandReport::value, value);
  PutLe32(report + CommandReport::address, address);
  if (length) std::memcpy(report + CommandReport::payload, data, length);
  WriteFullLocked(report, CommandReport::size);
  return ReadUntilAck(code, kAckReadBudget);
}

bool BootLink::SendRecord(const std::uint8_t* record, std::uint8_t index, std::uint8_t sum) {
  std::lock_guard<std::mutex> lock(channel_.ExchangeMutex());
  const auto code = static_cast<std::uint16_t>(BootCommand::WriteRecord);
  std::uint8_t report[RecordReport::size];
  // No StartCommand here: the record report's code is a single byte, so byte 2 carries the record
  // index instead of the high byte of a 16-bit code.
  report[RecordReport::kind] = kReportKind;
  report[RecordReport::code] = static_cast<std::uint8_t>(code);
  report[RecordReport::recordIndex] = index;
  report[RecordReport::recordSum] = sum;
  std::memcpy(report + RecordReport::record, record, RecordReport::recordSize);
  WriteFullLocked(report, RecordReport::size);
  return ReadUntilAck(code, kAckReadBudget);
}

bool BootLink::SendFinish() {
  // The wait is not part of the exchange: nobody else is kept off the channel by it.
  clock_.SleepMs(kFinishDelayMs);
  std::lock_guard<std::mutex> lock(channel_.ExchangeMutex());
  const auto code = static_cast<std::uint16_t>(BootCommand::Finish);
  // Only the single read below decides the result: a report that did not go out simply leaves
  // Finish unacknowledged.
  BuildAndSendShort(nullptr, 0, 0, 0, code, 0, false);
  ReadReplyLocked();
  return IsAck(code);
}

bool BootLink::VerifyBlock(std::uint8_t code, std::uint32_t value, std::uint32_t address, std::uint16_t expected,
                           std::uint32_t delayMs) {
  return VerifyBlockReply(code, value, address, expected, delayMs).outcome == BlockCheck::Equal;
}

BlockCheckReply BootLink::VerifyBlockReply(std::uint8_t code, std::uint32_t value, std::uint32_t address,
                                           std::uint16_t expected, std::uint32_t delayMs) {
  std::lock_guard<std::mutex> lock(channel_.ExchangeMutex());
  std::uint8_t report[CommandReport::size];
  StartCommand(report, code, 0);
  // This one 32-bit write puts 12 into the two payloadLength bytes and 0 into the two payloadCrc
  // bytes.
  PutLe32(report + CommandReport::payloadLength, 12);  // payloadCrc 0
  PutLe32(report + CommandReport::value, value);
  PutLe32(report + CommandReport::address, address);
  // The payload repeats the address, then gives the check length and a zero word; AdapterModel
  // refuses a check when these disagree with the header.
  PutLe32(report + CommandReport::payload, address);
  PutLe32(report + CommandReport::payload + 4, kCheckLength);
  PutLe32(report + CommandReport::payload + 8, 0);
  WriteFullLocked(report, CommandReport::size);
  // The wait falls inside the exchange lock, so no other exchange can put a report between this
  // write and its read.
  if (delayMs) clock_.SleepMs(delayMs);
  BlockCheckReply reply;
  const ReadStatus status = ReadReplyLocked();
  // The address echo ties the reply to this block: an acknowledged CheckBlock for another address,
  // such as a late reply to an earlier check, stays NoAnswer. A timed-out read also stays
  // NoAnswer, while a read failing with any other error gives ReadFailed.
  if (IsAck(code) && GetLe32(reply_ + ReplyLayout::echoAddress) == address) {
    reply.deviceCrc = GetLe16(reply_ + ReplyLayout::payload);
    reply.outcome = reply.deviceCrc == expected ? BlockCheck::Equal : BlockCheck::Differs;
  } else if (status != ReadStatus::Ok && status != ReadStatus::Timeout) {
    reply.outcome = BlockCheck::ReadFailed;
  }
  return reply;
}

bool BootLink::Transact(const TransactRequest& r) {
  std::lock_guard<std::mutex> lock(channel_.ExchangeMutex());
  BuildAndSendShort(r.payload, r.length, r.address, r.value, r.code, 0, false);
  if (r.delayMs) clock_.SleepMs(r.delayMs);
  ReadReplyLocked();
  if (!IsAck(r.code)) return false;
  if (r.out != nullptr) {
    // At most 46 bytes, which covers reply offsets 18 through 63.
    const std::uint32_t n = r.outLength < ReplyLayout::maxPayload ? r.outLength : ReplyLayout::maxPayload;
    std::memcpy(r.out, reply_ + ReplyLayout::payload, n);
  }
  return true;
}

bool BootLink::SendPayloadWithCrc(std::uint8_t code, const std::uint8_t* payload, std::uint16_t crc,
                                  std::uint16_t length) {
  if (length > CommandReport::maxPayload) return false;
  std::lock_guard<std::mutex> lock(channel_.ExchangeMutex());
  std::uint8_t report[CommandReport::size];
  StartCommand(report, code, 0);
  PutLe16(report + CommandReport::payloadLength, length);
  PutLe16(report + CommandReport::payloadCrc, crc);
  // value repeats the length, as the loader expects for this report.
  PutLe32(report + CommandReport::value, length);
  PutLe32(report + CommandReport::address, 0);
  if (length) std::memcpy(report + CommandReport::payload, payload, length);
  WriteFullLocked(report, CommandReport::size);
  ReadReplyLocked();
  return IsAck(code);
}

}  // namespace korbex
