// Fault injection of the simulated adapter: what each fault does to one exchange, how
// exchanges are counted, and the fault text parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "sim/SimulatedAdapter.h"
#include "support/sim_reports.h"

namespace korbex::sim {
namespace {

using namespace testing;

// Builds the short command by hand: the six bytes start at index 1, so byte 1 is 0x05 and bytes 2
// and 3 read little-endian as code 0x1D00, which the fault counter treats as a Version exchange.
Report ShortCommand1D() {
  Report r{};
  const std::uint8_t b[] = {0x05, 0x00, 0x1D, 0x01, 0x00, 0x00};
  std::copy(std::begin(b), std::end(b), r.begin() + 1);
  return r;
}

// The status of the single reply, or -1 when none came (-2 when more than one).
int StatusOf(AdapterModel& m, const Report& r) {
  // Two or more replies give -2, so a test expecting a single status fails instead of looking only
  // at the first.
  const auto replies = Send(m, r);
  if (replies.size() != 1) return replies.empty() ? -1 : -2;
  return replies[0].Status();
}

// Runs the real parser; on a parse failure it records a test failure naming the text and error,
// and hands back the still-empty list so the test goes on.
std::vector<FaultSpec> Faults(const std::string& text) {
  std::vector<FaultSpec> out;
  std::string error;
  EXPECT_TRUE(ParseFaults(text, out, error)) << text << ": " << error;
  return out;
}

// Every single-exchange case works at this address, and the 47 bytes read back there span exactly
// kPiece.
constexpr std::uint32_t kAt = 0x10000;
// Bytes 0x30 to 0x5E, all distinct, so one altered byte shows and no byte matches zeroed (0x00) or
// erased (0xFF) flash.
const Bytes kPiece = [] {
  Bytes b(47);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0x30 + i);
  return b;
}();

// Each fault on the second exchange; the first is a clean QueryLoader, so a stale copy
// has something to repeat. The flash at kAt starts as zeros, so an Erase that acted shows.
TEST(SimFaults, EachKindOnOneExchange) {
  // What the 47 bytes at kAt must hold after the faulty exchange.
  enum class Flash { Erased, Untouched, PieceWritten, PieceCorrupt };
  const struct {
    const char* faults;
    Report report;
    std::vector<int> statuses;  // of the replies queued by the faulty exchange, in order
    std::uint16_t echo;         // of the last reply
    Flash flash;
    bool disconnected;
  } cases[] = {
      {"drop:Erase", Erase(kAt), {}, 0, Flash::Erased, false},
      {"ignore:Erase", Erase(kAt), {}, 0, Flash::Untouched, false},
      {"nak:Erase", Erase(kAt), {1}, 0x04, Flash::Untouched, false},
      {"stale:Erase", Erase(kAt), {0, 0}, 0x04, Flash::Erased, false},
      {"wrong-echo:Erase", Erase(kAt), {0}, 0x8004, Flash::Erased, false},
      {"wrong-crc:CheckBlock", CheckBlock(kAt), {0}, 0xC3, Flash::Untouched, false},
      {"corrupt:WriteData", WriteData(kAt, kPiece), {0}, 0x03, Flash::PieceCorrupt, false},
      {"disconnect@2", Erase(kAt), {}, 0, Flash::Untouched, true},
      {"unplug@2", Erase(kAt), {}, 0, Flash::Untouched, true},
      {"", WriteData(kAt, kPiece), {0}, 0x03, Flash::PieceWritten, false},  // no fault: the reference
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.faults);
    AdapterConfig c;
    // Byte 2 holds the command's low byte, and 0x03 marks WriteData; only the other cases start
    // from zeroed flash, so an erase (0xFF) is told apart from no effect (0x00).
    const bool writes = k.report[2] == 0x03;
    if (!writes) c.initialFlash = Bytes(kAt + 4096, 0x00);  // a WriteData needs erased cells
    c.faults = Faults(k.faults);
    AdapterModel m(c);
    // Exchange 1: faults named by command hit the report sent next, and disconnect@2 and unplug@2
    // count this QueryLoader as the first.
    const auto first = Send(m, QueryLoader());
    EXPECT_EQ(first.size(), 1u);
    const auto replies = Send(m, k.report);
    std::vector<int> statuses;
    for (const auto& r : replies) statuses.push_back(r.Status());
    EXPECT_EQ(statuses, k.statuses);
    // Dropped, ignored and disconnected exchanges yield no reply, so their echo value of 0 is
    // never compared.
    if (!replies.empty()) {
      EXPECT_EQ(replies.back().Echo(), k.echo);
    }
    // Only the stale case yields two replies: the first is compared byte for byte with the earlier
    // QueryLoader reply, and the second is the real Erase reply.
    if (replies.size() == 2 && first.size() == 1) {
      EXPECT_EQ(replies[0].d, first[0].d) << "the stale one repeats the previous reply";
    }

    const Bytes flash = m.ReadFlash(kAt, 47);
    switch (k.flash) {
      case Flash::Erased:
        EXPECT_EQ(flash, Bytes(47, 0xFF));
        break;
      case Flash::Untouched:
        EXPECT_EQ(flash, Bytes(47, 0x00));
        break;
      case Flash::PieceWritten:
        EXPECT_EQ(flash, kPiece);
        break;
      // corrupt changes exactly one of the 47 bytes even though the reply still carries status 0.
      case Flash::PieceCorrupt: {
        int differing = 0;
        for (std::size_t i = 0; i < 47; ++i) differing += flash[i] != kPiece[i];
        EXPECT_EQ(differing, 1);
        break;
      }
    }
    // 0xC3 is CheckBlock: the reference CRC of the block's 4096 zero bytes, plus one and cut to 16
    // bits, is what wrong-crc must report.
    if (k.report[2] == 0xC3 && !replies.empty()) {
      EXPECT_EQ(replies[0].Crc(), static_cast<std::uint16_t>(RefCrc(Bytes(4096, 0x00)) + 1));
    }
    // Both disconnect and unplug leave the model reporting Disconnected; only an unplugged one can
    // be replugged later.
    EXPECT_EQ(m.Disconnected(), k.disconnected);
    // Whatever happened, the next exchange is clean again (or goes nowhere when gone).
    EXPECT_EQ(StatusOf(m, QueryLoader()), k.disconnected ? -1 : 0);
  }
}

// An unplugged adapter comes back when plugged in again, as it was in flash but with
// the loader's state gone; a disconnected one does not.
TEST(SimFaults, UnpluggedAdapterComesBackWithItsFlashAndWithoutLoaderState) {
  // With the head at address 0, the WriteData to 0 below is staged rather than committed, until a
  // SaveHead (0xC2) follows.
  AdapterConfig c;
  c.headAddress = 0;
  // The fault hits the first WriteRecord, so the WriteData exchanges before it succeed.
  c.faults = Faults("unplug:WriteRecord");
  AdapterModel m(c);
  EXPECT_FALSE(m.Replug()) << "present: nothing to plug in";
  ASSERT_EQ(StatusOf(m, WriteData(kAt, kPiece)), 0);
  ASSERT_EQ(StatusOf(m, WriteData(0, kPiece)), 0);  // staged head
  // That record exchange is the faulted one: the adapter leaves the bus without replying, hence
  // -1.
  EXPECT_EQ(StatusOf(m, Record(0, Bytes(60, 0x11))), -1);
  ASSERT_TRUE(m.Disconnected());
  EXPECT_EQ(StatusOf(m, QueryLoader()), -1) << "off the bus: nothing arrives";

  ASSERT_TRUE(m.Replug());
  EXPECT_FALSE(m.Disconnected());
  EXPECT_EQ(m.ReadFlash(kAt, 47), kPiece) << "flash survives the unplug";
  // Status 1 is the same status a nak gives.
  EXPECT_EQ(StatusOf(m, Record(1, Bytes(60, 0x22))), 1) << "the record base died with the power";
  ASSERT_EQ(StatusOf(m, Command(0xC2, 0, 0)), 0);
  EXPECT_EQ(m.ReadFlash(0, 47), Bytes(47, 0xFF)) << "the staged head was never saved";
  EXPECT_EQ(StatusOf(m, QueryLoader()), 0);

  // A bare "disconnect" has nth 1 and count 1, so the very first exchange takes the adapter away.
  AdapterConfig gone;
  gone.faults = Faults("disconnect");
  AdapterModel g(gone);
  EXPECT_EQ(StatusOf(g, QueryLoader()), -1);
  EXPECT_FALSE(g.Replug()) << "a disconnected adapter stays away";
  EXPECT_TRUE(g.Disconnected());
}

TEST(SimFaults, CorruptRecordStoresOneWrongByteButAcknowledges) {
  AdapterConfig c;
  c.faults = Faults("corrupt:WriteRecord");
  AdapterModel m(c);
  Bytes rec(60);
  // Record bytes are i*7 modulo 256, so record byte 0 is 0x00.
  for (std::size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_EQ(StatusOf(m, WriteData(kAt, kPiece)), 0);
  EXPECT_EQ(StatusOf(m, Record(0, rec)), 0);
  EXPECT_EQ(StatusOf(m, Record(1, rec)), 0);
  // Records land right after the 47-byte piece, 60 bytes each: record 0 at kAt+47 and record 1 at
  // kAt+107.
  const Bytes r0 = m.ReadFlash(kAt + 47, 60), r1 = m.ReadFlash(kAt + 107, 60);
  EXPECT_NE(r0, rec);
  // Only the first byte of record 0 differs; count 1 leaves record 1 intact.
  EXPECT_EQ(Bytes(r0.begin() + 1, r0.end()), Bytes(rec.begin() + 1, rec.end()));
  EXPECT_EQ(r1, rec);
}

// @N counts the exchanges of the named command only; without a command, every report.
TEST(SimFaults, ExchangeNumbersCountPerCommandOrGlobally) {
  // Exchanges 1 and 6 are QueryLoader, 2, 4 and 5 are CheckBlock, 3 is Erase, and 7 and 8 are the
  // two Version exchanges.
  const std::vector<Report> sequence = {QueryLoader(),      CheckBlock(0), Erase(kAt),       CheckBlock(0x1000),
                                        CheckBlock(0x2000), QueryLoader(), VersionRequest(), ShortCommand1D()};
  // Worked reading: CheckBlock@2 is the second CheckBlock, which is exchange 4; "nak@3" is
  // exchange 3 overall; x2 covers two matching exchanges (4 and 5) and x* every later match, so
  // drop@4x* silences exchanges 4 through 8.
  const struct {
    const char* faults;
    std::vector<int> statuses;  // per exchange of the sequence; -1 none
  } cases[] = {
      {"nak:CheckBlock@2", {0, 0, 0, 1, 0, 0, 0, 0}},
      {"nak@3", {0, 0, 1, 0, 0, 0, 0, 0}},
      {"drop:QueryLoader@2", {0, 0, 0, 0, 0, -1, 0, 0}},
      {"drop:CheckBlock@2x2", {0, 0, 0, -1, -1, 0, 0, 0}},
      {"ignore:CheckBlockx*", {0, -1, 0, -1, -1, 0, 0, 0}},
      {"drop@4x*", {0, 0, 0, -1, -1, -1, -1, -1}},
      // The short command after a failed version read is the second Version exchange.
      {"drop:Version", {0, 0, 0, 0, 0, 0, -1, 0}},
      {"drop:Version@2", {0, 0, 0, 0, 0, 0, 0, -1}},
      {"nak:Erase+drop:CheckBlock@3", {0, 0, 1, 0, -1, 0, 0, 0}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.faults);
    AdapterConfig c;
    c.faults = Faults(k.faults);
    AdapterModel m(c);
    std::vector<int> got;
    for (const Report& r : sequence) got.push_back(StatusOf(m, r));
    EXPECT_EQ(got, k.statuses);
  }
}

// Records repeating the same index still count one exchange each: @2x3 drops records 2, 3 and 4,
// and record 5 onward is answered again.
TEST(SimFaults, RepeatedRecordsAndEveryExchangeFaults) {
  AdapterConfig c;
  c.faults = Faults("drop:WriteRecord@2x3");
  AdapterModel m(c);
  const Bytes rec(60, 0x11);
  ASSERT_EQ(StatusOf(m, WriteData(kAt, kPiece)), 0);
  std::vector<int> got;
  for (int i = 0; i < 6; ++i) got.push_back(StatusOf(m, Record(0, rec)));
  EXPECT_EQ(got, (std::vector<int>{0, -1, -1, -1, 0, 0}));

  AdapterConfig forever;
  // x* from the second Erase on: the first succeeds and all 49 later ones nak.
  forever.faults = Faults("nak:Erase@2x*");
  AdapterModel n(forever);
  got.clear();
  for (int i = 0; i < 50; ++i) got.push_back(StatusOf(n, Erase(kAt)));
  EXPECT_EQ(got.front(), 0);
  EXPECT_EQ(std::vector<int>(got.begin() + 1, got.end()), std::vector<int>(49, 1));
}

// Faults on the same exchange combine: a stale copy still arrives when the real reply
// is dropped.
TEST(SimFaults, FaultsOnOneExchangeCombine) {
  AdapterConfig c;
  // @2 binds only to its own segment, so stale and drop take nth 1 and hit the first CheckBlock,
  // while wrong-crc hits the second.
  c.faults = Faults("stale:CheckBlock+drop:CheckBlock+wrong-crc:CheckBlock@2");
  AdapterModel m(c);
  // This clean reply is what the stale fault repeats.
  ASSERT_EQ(Send(m, QueryLoader()).size(), 1u);
  auto replies = Send(m, CheckBlock(0));
  ASSERT_EQ(replies.size(), 1u);
  // 0xC1 is the QueryLoader code, so the CheckBlock's own reply was dropped.
  EXPECT_EQ(replies[0].Echo(), 0xC1) << "only the stale QueryLoader reply";
  replies = Send(m, CheckBlock(0));
  ASSERT_EQ(replies.size(), 1u);
  // 0xBFFE is compared as the CRC the second CheckBlock would report unfaulted; wrong-crc adds
  // one.
  EXPECT_EQ(replies[0].Crc(), static_cast<std::uint16_t>(0xBFFE + 1));
}

// Grammar shown by the cases: kind[:command][@nth][xcount], segments joined by '+',
// case-insensitive names, numbers in decimal or 0x hex, defaults nth 1 and count 1, and x* stored
// as count 0. In "@0x10x*", 0x10 is read as nth 16 before x* starts.
TEST(SimFaults, ParseAcceptsTheGrammar) {
  struct Expected {
    FaultKind kind;
    std::optional<std::uint16_t> command;
    std::uint32_t nth, count;
  };
  const struct {
    const char* text;
    std::vector<Expected> specs;
  } cases[] = {
      {"", {}},
      {"drop", {{FaultKind::Drop, std::nullopt, 1, 1}}},
      {"nak:CheckBlock@3x2", {{FaultKind::Nak, 0xC3, 3, 2}}},
      {"wrong-echo:WriteRecord@0x10x*", {{FaultKind::WrongEcho, 0x0B, 16, 0}}},
      {"WRONG-CRC:checkblock", {{FaultKind::WrongCrc, 0xC3, 1, 1}}},
      {"corrupt:WriteDatax5", {{FaultKind::Corrupt, 0x03, 1, 5}}},
      {"ignore:Version@2", {{FaultKind::Ignore, kVersionCommand, 2, 1}}},
      {"stale+disconnect:Finish@0x2A", {{FaultKind::Stale, std::nullopt, 1, 1}, {FaultKind::Disconnect, 0x07, 42, 1}}},
      {"drop:Erase+nak:QueryLoader+drop:SaveHead+nak:SetImageInfox*",
       {{FaultKind::Drop, 0x04, 1, 1},
        {FaultKind::Nak, 0xC1, 1, 1},
        {FaultKind::Drop, 0xC2, 1, 1},
        {FaultKind::Nak, 0xC4, 1, 0}}},
      {"dropx3", {{FaultKind::Drop, std::nullopt, 1, 3}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    std::vector<FaultSpec> out{FaultSpec{}};  // replaced, not appended to
    std::string error;
    EXPECT_TRUE(ParseFaults(k.text, out, error)) << error;
    EXPECT_EQ(out.size(), k.specs.size());
    for (std::size_t i = 0; i < std::min(out.size(), k.specs.size()); ++i) {
      SCOPED_TRACE("fault " + std::to_string(i + 1));
      EXPECT_EQ(out[i].kind, k.specs[i].kind);
      EXPECT_EQ(out[i].command, k.specs[i].command);
      EXPECT_EQ(out[i].nth, k.specs[i].nth);
      EXPECT_EQ(out[i].count, k.specs[i].count);
      // Formatting gives text that parses back to the same fault.
      std::vector<FaultSpec> again;
      // FormatFault must round-trip each spec through the parser with kind, command, nth and count
      // unchanged.
      EXPECT_TRUE(ParseFaults(FormatFault(out[i]), again, error)) << FormatFault(out[i]) << ": " << error;
      EXPECT_EQ(again.size(), 1u);
      // Stops before indexing an empty result.
      if (again.size() != 1) continue;
      EXPECT_EQ(again[0].kind, out[i].kind);
      EXPECT_EQ(again[0].command, out[i].command);
      EXPECT_EQ(again[0].nth, out[i].nth);
      EXPECT_EQ(again[0].count, out[i].count);
    }
  }
}

// Errors quote the offending part, or give a 1-based position for an empty segment: "nak++drop" is
// empty at 5, just after the first '+'. The cases also reject nth 0, count 0, negative counts and
// overflowing numbers.
TEST(SimFaults, ParseRejectsNamingTheBadPart) {
  const struct {
    const char* text;
    const char* named;  // must appear in the error
  } cases[] = {
      {"dorp", "\"dorp\""},       {"drop:Erase+dorp:Finish", "\"dorp\""},
      {"nak:Eras", "\"Eras\""},   {"nak:", "unknown command \"\""},
      {"nak@0", "\"@0\""},        {"nak@", "\"@\""},
      {"nak@zz", "\"@zz\""},      {"nak@99999999999", "\"@99999999999\""},
      {"nakx0", "\"x0\""},        {"nakx", "\"x\""},
      {"nak@5x-1", "\"x-1\""},    {"nak++drop", "position 5"},
      {"nak+", "position 5"},     {"+nak", "position 1"},
      {"drop@3junk", "\"junk\""}, {"nak:Erase:Finish", "\":Finish\""},
      {"nak x2", "\" x2\""},      {"dropy", "\"dropy\""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    // nth 7 is a marker that shows the list was not overwritten by a failed parse.
    std::vector<FaultSpec> out{FaultSpec{FaultKind::Stale, 0xC3, 7, 9}};
    std::string error;
    EXPECT_FALSE(ParseFaults(k.text, out, error));
    EXPECT_NE(error.find(k.named), std::string::npos) << error;
    EXPECT_EQ(out.size(), 1u) << "left unchanged on error";
    if (!out.empty()) {
      EXPECT_EQ(out[0].nth, 7u);
    }
  }
}

}  // namespace
}  // namespace korbex::sim
