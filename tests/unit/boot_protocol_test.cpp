/*
 * Checks BootLink's senders byte for byte against a ScriptedChannel and a VirtualClock. Each test
 * builds a fresh Link, queues loader replies or read failures, calls senders, then inspects the
 * recorded wire writes, the read count and the simulated time. Every recorded write is 65 bytes
 * with the report id first, so report byte n sits at wire index n + 1. Short-form senders hand
 * over only part of a shared report, so several tests first write a 64-byte filler to make
 * leftover bytes visible.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "protocol/BootProtocol.h"
#include "protocol/Checksums.h"
#include "support/engine_support.h"

namespace korbex {
namespace {

using test::Bytes;
using test::LoaderReply;
using test::ScriptedChannel;

// Turns a BootCommand into the 16-bit code that LoaderReply and the senders take; being constexpr
// it also works in constant expressions.
constexpr std::uint16_t Code(BootCommand c) { return static_cast<std::uint16_t>(c); }

// Report bytes 0..count-1 of a write (the wire bytes after the report id).
Bytes ReportBytes(const Bytes& wire, std::size_t count) { return Bytes(wire.begin() + 1, wire.begin() + 1 + count); }

// Reads pairs of hex digits set three characters apart, so "05 07 00" gives {0x05, 0x07, 0x00};
// the i + 1 bound lets the last pair end the string without a trailing space.
Bytes Hex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 3)
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Members are built in declaration order: the clock exists before the channel takes its address,
// and both exist before the link binds to them, so reordering these fields would hand an unbuilt
// object to a constructor.
struct Link {
  VirtualClock clock;
  ScriptedChannel channel{&clock};
  BootLink link{channel, clock};
};

// Finish is one exchange: one whole report starting 0x05 then the Finish code 0x07, the clock at
// exactly kFinishDelayMs afterwards, and one read of the queued acknowledgement.
TEST(BootProtocol, FinishWaitsThenSendsSeventeenBytesAndReadsOnce) {
  Link t;
  t.channel.QueueReply(LoaderReply(Code(BootCommand::Finish)));
  EXPECT_TRUE(t.link.SendFinish());
  ASSERT_EQ(t.channel.writes.size(), 1u);
  const Bytes& wire = t.channel.writes[0];
  ASSERT_EQ(wire.size(), 65u);  // a short report always goes out whole
  EXPECT_EQ(wire[0], 0x00);
  EXPECT_EQ(ReportBytes(wire, 17), Hex("05 07 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(t.clock.NowMs(), kFinishDelayMs);
  EXPECT_EQ(t.channel.readCalls, 1);
}

// In the expected header, bytes 5..6 hold the payload length 0, bytes 7..8 the CRC of no bytes (FF
// FF), bytes 9..12 the size 4096 and bytes 13..16 the address 0x10000, each little-endian.
TEST(BootProtocol, EraseCarriesTheCrcOfNoBytes) {
  Link t;
  t.channel.QueueReply(LoaderReply(Code(BootCommand::Erase)));
  EXPECT_TRUE(t.link.EraseUntilAck(0x10000, 4096));
  ASSERT_EQ(t.channel.writes.size(), 1u);
  EXPECT_EQ(ReportBytes(t.channel.writes[0], 17), Hex("05 04 00 00 00 00 00 FF FF 00 10 00 00 00 00 01 00"));
}

TEST(BootProtocol, ShortFormCutsAtFortySixAndKeepsStaleBytes) {
  Link t;
  // An earlier short write leaves 0xEE in every byte of sharedOutputReport.
  const Bytes fill(64, 0xEE);
  // The filler goes straight through the channel, so it is writes[0] and leaves 0xEE in every
  // report byte before the link writes.
  t.channel.WriteReport(fill.data(), 64);

  Bytes payload(50);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(0x40 + i);
  // Of 50 payload bytes only 46 are handed, so the length field reads 0x2E rather than 50; value
  // 0x5678 and address 0x1234 follow little-endian in bytes 9..16.
  EXPECT_TRUE(t.link.SendCommand(payload.data(), 50, 0x1234, 0x5678, 0x99, 0));
  const Bytes cut = t.channel.writes.back();
  ASSERT_EQ(cut.size(), 65u);
  EXPECT_EQ(ReportBytes(cut, 17), Hex("05 99 00 00 00 2E 00 00 00 78 56 00 00 34 12 00 00"));
  // 17 + 46 = 63 bytes handed over: payload bytes 0..45, then the one stale byte.
  EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + 46, cut.begin() + 18));
  // Wire index 64 is report byte 63, one past the 63 handed bytes, so it still holds the filler.
  EXPECT_EQ(cut[64], 0xEE);

  // A report without payload hands 17 bytes: everything after is the previous report.
  EXPECT_TRUE(t.link.SendCommand(nullptr, 0, 0, 0, Code(BootCommand::QueryLoader), 0));
  const Bytes query = t.channel.writes.back();
  EXPECT_EQ(ReportBytes(query, 17), Hex("05 C1 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
  // Wire bytes 18..64 match the cut report's: the 17-byte handover rewrote only the header.
  EXPECT_TRUE(std::equal(cut.begin() + 18, cut.end(), query.begin() + 18));
}

// A null payload keeps the given length field, only SendCommandWithCrc fills the CRC (0xFFFF over
// nothing), and a payload longer than 46 bytes is cut to 46 for the length, the CRC and the handed
// bytes alike.
TEST(BootProtocol, ShortFormLengthFieldAndCrc) {
  struct Case {
    const char* name;
    bool withCrc;
    bool payload;  // pass the payload pointer (else null)
    std::uint32_t length;
    const char* bytes5to8;  // payloadLength and payloadCrc as sent
    std::size_t handed;     // bytes given to WriteReport
  } const cases[] = {
      {"no payload, length 0", false, false, 0, "00 00 00 00", 17},
      {"null payload keeps the length field", false, false, 5, "05 00 00 00", 17},
      {"crc over no payload", true, false, 0, "00 00 FF FF", 17},
      {"crc over three bytes", true, true, 3, "03 00 49 57", 20},  // CRC("abc") = 0x5749
      {"crc over the cut 46", true, true, 60, nullptr, 63},
  };
  const Bytes payload = {'a', 'b', 'c'};
  Bytes longPayload(60);
  for (std::size_t i = 0; i < longPayload.size(); ++i) longPayload[i] = static_cast<std::uint8_t>(i * 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link t;
    const Bytes fill(64, 0xA5);
    t.channel.WriteReport(fill.data(), 64);
    const std::uint8_t* data = c.payload ? (c.length > 3 ? longPayload.data() : payload.data()) : nullptr;
    if (c.withCrc) {
      t.link.SendCommandWithCrc(data, c.length, 0, 0, 0x42, 0);
    } else {
      t.link.SendCommand(data, c.length, 0, 0, 0x42, 0);
    }
    const Bytes& wire = t.channel.writes.back();
    // A null bytes5to8 marks the cut case, whose CRC is computed here over the first 46 bytes.
    if (c.bytes5to8) {
      EXPECT_EQ(Bytes(wire.begin() + 6, wire.begin() + 10), Hex(c.bytes5to8));
    } else {
      const std::uint16_t crc = PayloadCrc16(longPayload.data(), 46);
      EXPECT_EQ(Bytes(wire.begin() + 6, wire.begin() + 10),
                (Bytes{46, 0, static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8)}));
    }
    // The byte right after the handed bytes is still the filler.
    if (c.handed < 64) {
      EXPECT_EQ(wire[1 + c.handed], 0xA5);
    }
    // wire[handed] is the last handed byte; with a payload it is payload data, e.g. 'c' (0x63) for
    // "abc" or 45 * 7 mod 256 = 0x3B in the cut case, so it must no longer read as filler.
    if (c.handed > 17) {
      EXPECT_NE(wire[c.handed], 0xA5);
    }
  }
}

// Data, record and image-info reports are built afresh as full 64-byte reports: bytes past the
// payload are zero although the shared report held 0xEE, and each sender reads one queued
// acknowledgement.
TEST(BootProtocol, FullFormReportsAreWholeAndOwnNoStaleBytes) {
  Link t;
  const Bytes fill(64, 0xEE);
  t.channel.WriteReport(fill.data(), 64);
  t.channel.QueueReply(LoaderReply(Code(BootCommand::WriteData)));
  t.channel.QueueReply(LoaderReply(Code(BootCommand::WriteRecord)));
  t.channel.QueueReply(LoaderReply(Code(BootCommand::SetImageInfo)));

  const Bytes piece = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                       16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};
  // Traced into the header: address 0x2FE3 in bytes 13..16, length 29 (0x1D) in bytes 5..6 and
  // value 0x2000 in bytes 9..12.
  EXPECT_TRUE(t.link.SendDataPacket(piece.data(), 0x2FE3, 29, 0x2000));
  Bytes record(60);
  for (std::size_t i = 0; i < 60; ++i) record[i] = static_cast<std::uint8_t>(0xF0 - i);
  // The record header is four bytes (0x05, 0x0B, the 66 given, the byte sum), so a 60-byte record
  // fills the report with nothing to pad.
  EXPECT_TRUE(t.link.SendRecord(record.data(), 66, ByteSum8(record.data(), 60)));
  const Bytes info = {0x10, 0, 0, 0, 2, 0, 0, 0};
  // In the expected bytes 0xBEEF lands in bytes 7..8 and the length 8 appears both in bytes 5..6
  // and in bytes 9..12.
  EXPECT_TRUE(t.link.SendPayloadWithCrc(Code(BootCommand::SetImageInfo), info.data(), 0xBEEF, 8));

  ASSERT_EQ(t.channel.writes.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE("write " + std::to_string(i));
    EXPECT_EQ(t.channel.writes[i].size(), 65u);
    EXPECT_EQ(t.channel.writes[i][0], 0x00);
  }
  const std::uint16_t crc = PayloadCrc16(piece.data(), 29);
  Bytes data = ReportBytes(t.channel.writes[1], 64);
  Bytes expected = Hex("05 03 00 00 00 1D 00 00 00 00 20 00 00 E3 2F 00 00");
  // The template holds zeros in bytes 7..8; the payload CRC goes there low byte first.
  expected[7] = static_cast<std::uint8_t>(crc);
  expected[8] = static_cast<std::uint8_t>(crc >> 8);
  expected.insert(expected.end(), piece.begin(), piece.end());
  expected.resize(64, 0x00);  // zeros, not the 0xEE of sharedOutputReport
  EXPECT_EQ(data, expected);

  Bytes rec = ReportBytes(t.channel.writes[2], 64);
  EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 4), (Bytes{0x05, 0x0B, 66, ByteSum8(record.data(), 60)}));
  EXPECT_TRUE(std::equal(record.begin(), record.end(), rec.begin() + 4));

  Bytes image = ReportBytes(t.channel.writes[3], 64);
  Bytes expectedInfo = Hex("05 C4 00 00 00 08 00 EF BE 08 00 00 00 00 00 00 00");
  expectedInfo.insert(expectedInfo.end(), info.begin(), info.end());
  expectedInfo.resize(64, 0x00);
  EXPECT_EQ(image, expectedInfo);
}

// VerifyBlock writes one fixed request and reads once; it is true only when the reply echoes 0xC3,
// the address 0x3000 and the CRC 0xBFFE, sent as FE BF.
TEST(BootProtocol, VerifyBlockSendsTheRangeAndChecksAddressAndCrc) {
  struct Case {
    const char* name;
    ReadStatus readStatus;
    std::uint16_t echo;
    std::uint32_t echoAddress;
    std::uint16_t crc;
    bool expected;
  } const cases[] = {
      {"match", ReadStatus::Ok, 0xC3, 0x3000, 0xBFFE, true},
      {"other crc", ReadStatus::Ok, 0xC3, 0x3000, 0xBFFF, false},
      {"crc matches, other address", ReadStatus::Ok, 0xC3, 0x4000, 0xBFFE, false},
      {"late reply of another command", ReadStatus::Ok, 0x04, 0x3000, 0xBFFE, false},
      {"time-out", ReadStatus::Timeout, 0xC3, 0x3000, 0xBFFE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link t;
    if (c.readStatus == ReadStatus::Ok) {
      t.channel.QueueReply(LoaderReply(c.echo, 0, c.echoAddress,
                                       {static_cast<std::uint8_t>(c.crc), static_cast<std::uint8_t>(c.crc >> 8)}));
    } else {
      t.channel.QueueFailure(c.readStatus);
    }
    // Another reply waits behind: a single-read sender never looks at it.
    t.channel.QueueReply(LoaderReply(0xC3, 0, 0x3000, {0xFE, 0xBF}));
    EXPECT_EQ(t.link.VerifyBlock(0xC3, 0x2000, 0x3000, 0xBFFE, 7), c.expected);
    EXPECT_EQ(t.channel.readCalls, 1);
    EXPECT_EQ(t.channel.writes.size(), 1u);
    // Header: length 12, no CRC, value 0x2000, address 0x3000; the 12 payload bytes carry 0x3000,
    // 0x1000 and zero as four little-endian bytes each.
    Bytes expected = Hex("05 C3 00 00 00 0C 00 00 00 00 20 00 00 00 30 00 00 00 30 00 00 00 10 00 00 00 00 00 00");
    expected.resize(64, 0);
    if (!t.channel.writes.empty()) {
      EXPECT_EQ(ReportBytes(t.channel.writes[0], 64), expected);
    }
  }
}

// The one reading of a CheckBlock reply: a block known to differ is told apart from
// a check that got no answer, and a failed read from a read that timed out.
TEST(BootProtocol, VerifyBlockReplyTellsADifferenceFromNoAnswer) {
  // "answered for another address" has a differing CRC yet gives NoAnswer, so echo, status and
  // address are judged before the CRC decides between Equal and Differs.
  struct Case {
    const char* name;
    ReadStatus readStatus;
    std::uint16_t echo, status;
    std::uint32_t echoAddress;
    std::uint16_t crc;
    BlockCheck outcome;
  } const cases[] = {
      {"match", ReadStatus::Ok, 0xC3, 0, 0x3000, 0xBFFE, BlockCheck::Equal},
      {"other crc", ReadStatus::Ok, 0xC3, 0, 0x3000, 0x1234, BlockCheck::Differs},
      {"answered for another address", ReadStatus::Ok, 0xC3, 0, 0x4000, 0x1234, BlockCheck::NoAnswer},
      {"late reply of another command", ReadStatus::Ok, 0x04, 0, 0x3000, 0x1234, BlockCheck::NoAnswer},
      {"refused", ReadStatus::Ok, 0xC3, 1, 0x3000, 0x1234, BlockCheck::NoAnswer},
      {"time-out", ReadStatus::Timeout, 0, 0, 0, 0, BlockCheck::NoAnswer},
      {"read error (adapter gone)", ReadStatus::Failed, 0, 0, 0, 0, BlockCheck::ReadFailed},
      {"channel not open", ReadStatus::NotOpen, 0, 0, 0, 0, BlockCheck::ReadFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool detailed : {true, false}) {
      SCOPED_TRACE(detailed ? "VerifyBlockReply" : "VerifyBlock");
      Link t;
      // A reply for this very block sits in the link's reply from an earlier check: a failed
      // read must not be taken for it.
      t.channel.QueueReply(LoaderReply(0xC3, 0, 0x3000, {0x34, 0x12}));
      // The first check sees CRC 0x1234 against 0xBFFE and gives Differs, the stored reply a later
      // failed read could be mistaken for.
      EXPECT_EQ(t.link.VerifyBlockReply(0xC3, 0x2000, 0x3000, 0xBFFE, 0).outcome, BlockCheck::Differs);
      if (c.readStatus == ReadStatus::Ok) {
        t.channel.QueueReply(LoaderReply(c.echo, c.status, c.echoAddress,
                                         {static_cast<std::uint8_t>(c.crc), static_cast<std::uint8_t>(c.crc >> 8)}));
      } else {
        t.channel.QueueFailure(c.readStatus);
      }
      if (detailed) {
        const BlockCheckReply r = t.link.VerifyBlockReply(0xC3, 0x2000, 0x3000, 0xBFFE, 0);
        EXPECT_EQ(r.outcome, c.outcome);
        // Answered() holds for Equal and Differs alone, and only then does deviceCrc carry the
        // reply's CRC.
        EXPECT_EQ(r.Answered(), c.outcome == BlockCheck::Equal || c.outcome == BlockCheck::Differs);
        if (r.Answered()) {
          EXPECT_EQ(r.deviceCrc, c.crc);
        }
      } else {
        // VerifyBlock is the same exchange: true exactly for Equal.
        EXPECT_EQ(t.link.VerifyBlock(0xC3, 0x2000, 0x3000, 0xBFFE, 0), c.outcome == BlockCheck::Equal);
      }
      EXPECT_EQ(t.channel.readCalls, 2);
      EXPECT_EQ(t.channel.writes.size(), 2u);
    }
  }
}

// IsAck accepts a reply only with byte 0 zero, kind 5, a 16-bit status of 0 and a 16-bit echo
// equal to the code; 0x100 and 0x8003 show neither high byte is ignored.
TEST(BootProtocol, IsAckNeedsEveryField) {
  struct Case {
    const char* name;
    ReadStatus readStatus;
    std::uint8_t byte0, kind;
    std::uint16_t status, echo;
    bool ack;
  } const cases[] = {
      {"acknowledges", ReadStatus::Ok, 0, 5, 0, 0x03, true},      {"status 1", ReadStatus::Ok, 0, 5, 1, 0x03, false},
      {"status 0x100", ReadStatus::Ok, 0, 5, 0x100, 0x03, false}, {"kind 4", ReadStatus::Ok, 0, 4, 0, 0x03, false},
      {"byte 0 set", ReadStatus::Ok, 1, 5, 0, 0x03, false},       {"other command", ReadStatus::Ok, 0, 5, 0, 0x0B, false},
      {"echo high byte", ReadStatus::Ok, 0, 5, 0, 0x8003, false}, {"read timed out", ReadStatus::Timeout, 0, 5, 0, 0x03, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link t;
    // A good acknowledgement first, so a failed read leaves it in the link's reply.
    t.channel.QueueReply(LoaderReply(0x03));
    t.link.Transact({.code = 0x03});
    EXPECT_TRUE(t.link.IsAck(0x03));
    if (c.readStatus == ReadStatus::Ok) {
      auto r = LoaderReply(c.echo, c.status);
      r[0] = c.byte0;
      r[1] = c.kind;
      t.channel.QueueReply(r);
    } else {
      t.channel.QueueFailure(c.readStatus);
    }
    EXPECT_EQ(t.link.Transact({.code = 0x03}), c.ack);
    EXPECT_EQ(t.link.IsAck(0x03), c.ack);
  }
  Link fresh;
  EXPECT_FALSE(fresh.link.IsAck(0)) << "nothing is acknowledged before the first read";
}

// Data packets and records keep reading until an acknowledgement, up to 20 reads; Finish,
// VerifyBlock, Transact and SendPayloadWithCrc read once, so any non-acknowledgement first makes
// them fail.
TEST(BootProtocol, ReadBudgets) {
  // What arrives before the acknowledgement: n replies of another kind.
  enum class Sender { DataPacket, Record, Finish, Verify, Transact, PayloadWithCrc };
  struct Case {
    const char* name;
    Sender sender;
    int before;  // non-acknowledging reads before the acknowledgement
    bool succeeds;
    int reads;
  } const cases[] = {
      {"data: ack first", Sender::DataPacket, 0, true, 1},
      {"data: late ack of another command costs one read", Sender::DataPacket, 1, true, 2},
      {"data: ack on the 20th read", Sender::DataPacket, 19, true, 20},
      {"data: 20 reads spent", Sender::DataPacket, 20, false, 20},
      {"record: ack on the 20th read", Sender::Record, 19, true, 20},
      {"record: 20 reads spent", Sender::Record, 20, false, 20},
      {"finish: one read", Sender::Finish, 1, false, 1},
      {"verify: one read", Sender::Verify, 1, false, 1},
      {"transact: one read", Sender::Transact, 1, false, 1},
      {"image info: one read", Sender::PayloadWithCrc, 1, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link t;
    std::uint16_t code = 0;
    switch (c.sender) {
      case Sender::DataPacket:
        code = 0x03;
        break;
      case Sender::Record:
        code = 0x0B;
        break;
      case Sender::Finish:
        code = 0x07;
        break;
      case Sender::Verify:
        code = 0xC3;
        break;
      case Sender::Transact:
        code = 0xC1;
        break;
      case Sender::PayloadWithCrc:
        code = 0xC4;
        break;
    }
    // Replies ahead of the acknowledgement cycle: i % 3 == 0 acknowledges 0x04, 1 refuses the
    // sender's own code with status 1, 2 is a failed read; before = 19 queues seven, six and six
    // of them.
    for (int i = 0; i < c.before; ++i) {
      if (i % 3 == 2) {
        t.channel.QueueFailure();
      } else {
        t.channel.QueueReply(LoaderReply(i % 3 == 0 ? 0x04 : code, i % 3 == 0 ? 0 : 1));  // late ack / refusal
      }
    }
    // The acknowledgement carries FF FF as data so the Verify case, expecting CRC 0xFFFF at
    // address 0, matches it too.
    t.channel.QueueReply(LoaderReply(code, 0, 0, {0xFF, 0xFF}));
    const Bytes data(60, 0xFF);
    bool ok = false;
    switch (c.sender) {
      case Sender::DataPacket:
        // 47 bytes plus the 17-byte header make exactly the 64-byte report.
        ok = t.link.SendDataPacket(data.data(), 0, 47, 0);
        break;
      case Sender::Record:
        ok = t.link.SendRecord(data.data(), 0, 0xC4);
        break;
      case Sender::Finish:
        ok = t.link.SendFinish();
        break;
      case Sender::Verify:
        ok = t.link.VerifyBlock(0xC3, 0, 0, 0xFFFF, 0);
        break;
      case Sender::Transact:
        ok = t.link.Transact({.code = 0xC1});
        break;
      case Sender::PayloadWithCrc:
        ok = t.link.SendPayloadWithCrc(0xC4, data.data(), 0, 8);
        break;
    }
    EXPECT_EQ(ok, c.succeeds);
    EXPECT_EQ(t.channel.readCalls, c.reads);
    EXPECT_EQ(t.channel.writes.size(), 1u) << "no sender sends its report twice";
  }
}

// EraseUntilAck reads until an acknowledgement echoing the erase code 0x04, at most
// kEraseReadAttempts times, and reads nothing when the write fails.
TEST(BootProtocol, EraseWaitIsBounded) {
  struct Case {
    const char* name;
    int writeResult;
    int nonAcks;  // replies before the acknowledgement (-1: none ever)
    bool acked;
    int reads;
  } const cases[] = {
      {"ack after other replies", 1, 5, true, 6},
      {"ack on the last permitted read", 1, kEraseReadAttempts - 1, true, kEraseReadAttempts},
      {"never acknowledged", 1, -1, false, kEraseReadAttempts},
      {"write failed: no read", 0, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link t;
    t.channel.writeResult = c.writeResult;
    // Replies echoing 0x03 acknowledge another command, so each costs a read without ending the
    // wait; nonAcks of -1 queues nothing at all.
    for (int i = 0; i < c.nonAcks; ++i) t.channel.QueueReply(LoaderReply(0x03));
    if (c.nonAcks >= 0) t.channel.QueueReply(LoaderReply(0x04));
    EXPECT_EQ(t.link.EraseUntilAck(0x1000, 4096), c.acked);
    EXPECT_EQ(t.channel.readCalls, c.reads);
  }
  // A silent loader costs at most the bound's read time-outs.
  Link silent;
  silent.link.EraseUntilAck(0, 4096);
  // With nothing queued every read times out, and the test expects exactly 200 ms of simulated
  // time per attempt, with no extra wait around them.
  EXPECT_EQ(silent.clock.NowMs(), kEraseReadAttempts * 200u);
}

// Transact waits delayMs before reading, then copies reply data into out only on acknowledgement
// and at most 46 bytes though outLength is 64, so out[46] keeps its 0xAA.
TEST(BootProtocol, TransactCopiesAtMostFortySixBytesAfterItsDelay) {
  Link t;
  Bytes data(46);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i + 1);
  auto reply = LoaderReply(0xC1, 0, 0, data);
  t.channel.QueueReply(reply);
  std::uint8_t out[64];
  std::memset(out, 0xAA, sizeof out);
  EXPECT_TRUE(t.link.Transact({.code = 0xC1, .out = out, .outLength = 64, .delayMs = 16}));
  EXPECT_EQ(t.clock.NowMs(), 16u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out));
  EXPECT_EQ(out[46], 0xAA);

  // Not acknowledged: out untouched.
  std::memset(out, 0xAA, sizeof out);
  t.channel.QueueReply(LoaderReply(0xC1, 1));
  EXPECT_FALSE(t.link.Transact({.code = 0xC1, .out = out, .outLength = 16}));
  EXPECT_EQ(out[0], 0xAA);
}

TEST(BootProtocol, TransactSendsItsRequestAsSendCommandWould) {
  // Every field of the request lands where SendCommand puts its own argument.
  const Bytes payload = {0x11, 0x22, 0x33};
  Link viaTransact, viaCommand;
  viaTransact.link.Transact(
      {.code = 0xC2, .payload = payload.data(), .length = 3, .address = 0x0A0B0C0D, .value = 0x01020304});
  viaCommand.link.SendCommand(payload.data(), 3, 0x0A0B0C0D, 0x01020304, 0xC2, 0);
  ASSERT_EQ(viaTransact.channel.writes.size(), 1u);
  ASSERT_EQ(viaCommand.channel.writes.size(), 1u);
  EXPECT_EQ(viaTransact.channel.writes[0], viaCommand.channel.writes[0]);
  // Value 0x01020304 lands in bytes 9..12 and address 0x0A0B0C0D in bytes 13..16, little-endian,
  // followed by the three payload bytes.
  EXPECT_EQ(ReportBytes(viaTransact.channel.writes[0], 20),
            Hex("05 C2 00 00 00 03 00 00 00 04 03 02 01 0D 0C 0B 0A 11 22 33"));
}

// The onWrite hook runs inside each write and tries the channel's exchange mutex; failing to take
// it shows the sender holds it. Nothing is queued, so reads miss, yet each of the nine calls
// writes once and counts one exchange.
TEST(BootProtocol, EachSenderHoldsTheExchangeLockAndCountsWrites) {
  Link t;
  int heldDuringWrite = 0;
  t.channel.onWrite = [&](const Bytes&) {
    std::unique_lock<std::mutex> probe(t.channel.ExchangeMutex(), std::try_to_lock);
    if (!probe.owns_lock()) ++heldDuringWrite;
  };
  const Bytes data(60, 1);
  t.link.SendCommand(nullptr, 0, 0, 0, 7, 0);
  t.link.SendCommandWithCrc(nullptr, 0, 0, 0, 4, 0);
  t.link.EraseUntilAck(0, 4096);
  t.link.SendDataPacket(data.data(), 0, 47, 0);
  t.link.SendRecord(data.data(), 0, 0);
  t.link.SendFinish();
  t.link.VerifyBlock(0xC3, 0, 0, 0, 0);
  t.link.Transact({.code = 0xC1});
  t.link.SendPayloadWithCrc(0xC4, data.data(), 0, 8);
  EXPECT_EQ(heldDuringWrite, 9);
  EXPECT_EQ(t.link.Exchanges(), 9u);
  std::unique_lock<std::mutex> after(t.channel.ExchangeMutex(), std::try_to_lock);
  EXPECT_TRUE(after.owns_lock()) << "the lock is released after the exchange";
}

// A 48-byte payload would need 65 report bytes; both full-form senders refuse it before writing
// anything.
TEST(BootProtocol, OversizedFullFormPayloadIsNotSent) {
  Link t;
  const Bytes data(64, 1);
  EXPECT_FALSE(t.link.SendDataPacket(data.data(), 0, 48, 0));
  EXPECT_FALSE(t.link.SendPayloadWithCrc(0xC4, data.data(), 0, 48));
  EXPECT_TRUE(t.channel.writes.empty());
}

}  // namespace
}  // namespace korbex
