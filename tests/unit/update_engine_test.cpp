/*
 * Tests of the update engine, run through SimRig against a simulated adapter: each test builds a
 * firmware file with File, configures the adapter and its fault script with Adapter, runs the
 * engine, and then inspects the commands sent, the adapter's counters and flash, and the
 * listener's calls and events. The first test spells out the whole command order for two blocks:
 * one check per block in the write pass, erase and write for a block that differs, then a head
 * check of the first blocks, the image record and a final command. Later tests vary one thing each
 * (faults, loader answers, file layout, stop requests) and check both the ending and what reached
 * the adapter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "protocol/Checksums.h"
#include "sim/FirmwareFixture.h"
#include "support/engine_support.h"
#include "support/test_files.h"
#include "text/Texts.h"
#include "update/BlockTransfer.h"
#include "update/UpdateEngine.h"

namespace korbex {
namespace {

using test::Bytes;
using test::ExpectedBlocks;
using test::SimRig;
using Sent = SimRig::Sent;

using test::Adapter;
using test::File;
using test::FileOptions;
using test::kAddress2;
using test::kAddress3;

// Keeps the commands with the given code in the order they were sent, so a test can look at one
// kind of exchange (for example every 0xC3 check) on its own.
std::vector<Sent> Only(const std::vector<Sent>& sent, std::uint16_t code) {
  std::vector<Sent> out;
  std::copy_if(sent.begin(), sent.end(), std::back_inserter(out), [&](const Sent& s) { return s.code == code; });
  return out;
}

// Section 1 is 8192 bytes, so two blocks of 4096; the adapter already holds block 0 as the file
// has it, so only block 1 is erased and written.
TEST(UpdateEngine, TwoBlockSectionWhoseFirstBlockMatches) {
  const Bytes file = File(8192, 0, 100);
  auto config = Adapter();
  // ExpectedBlocks pairs each block with its bytes; taking only block 0's bytes makes a flash of
  // 4096 bytes that matches block 0 and leaves block 1 to be written.
  config.initialFlash = ExpectedBlocks(file, WrittenSet::Sections1And2, 0)[0].second;  // block 0 only
  SimRig rig(config, file);
  EXPECT_EQ(rig.Run(), UpdateEnding::Success);

  // Every Sent is code, value, address. The checks carry the section length 8192 as their value;
  // block 0 matches, so the first exchange that changes flash is the 0x04 at address 4096.
  std::vector<Sent> expected = {
      {0xC1, 0, 0}, {0xC3, 8192, 0}, {0xC3, 8192, 4096}, {0x04, 4096, 4096}, {0x03, 8192, 4096}};
  // Block 1 goes out as 67 records, each carrying its index 0 to 66 as the value, between a piece
  // at the block's start and a trailing piece at 4096 + 4067 = 8163.
  for (std::uint32_t k = 0; k < 67; ++k) expected.push_back({0x0B, k, 0});
  // After the write pass: 0xC2, a head check of blocks 0 and 1, a 0xC4 whose value 16 is the
  // length of the 16-byte image record checked below, and 0x07 last.
  expected.insert(expected.end(),
                  {{0x03, 8192, 8163}, {0xC2, 0, 0}, {0xC3, 8192, 0}, {0xC3, 8192, 4096}, {0xC4, 16, 0}, {0x07, 0, 0}});
  EXPECT_EQ(rig.SentCommands(), expected);
  EXPECT_TRUE(rig.FlashMatchesFile(WrittenSet::Sections1And2));
  // The run must wait at least both delays on the simulated clock, so a shorter wait in the engine
  // fails here.
  EXPECT_GE(rig.clock.NowMs(), kFinishDelayMs + kQueryLoaderDelayMs);

  // Progress is reported once per block: 50 after block 0 (skipped) and 100 after block 1
  // (written).
  const std::vector<std::string> calls = {"started", "confirm:firmware V2.16", "progress:50", "progress:100",
                                          "ended:Success"};
  EXPECT_EQ(rig.listener.calls, calls);
  EXPECT_EQ(rig.listener.Result(), kUpdatedSuccessful);
  EXPECT_TRUE(rig.image.IsOpen()) << "the engine leaves the caller's file as it was";
  EXPECT_EQ(rig.listener.Count(UpdateEvent::Kind::BlockSkipped), 1);
  EXPECT_EQ(rig.listener.Count(UpdateEvent::Kind::BlockWritten), 1);
  // The image record: L1, header-1 word, L2, header-2 word.
  const Bytes info = {0x00, 0x20, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0};
  // The record as built from this file: 0x00,0x20,0,0 is L1 = 8192 little-endian, then version1 2,
  // L2 0, version2 16, each in four bytes.
  EXPECT_EQ(rig.model->ImageInfo(), info);
}

// Section 1 of 3*4096+100 bytes fills four blocks and section 2 of 4103 bytes fills two; the
// adapter starts with all six, so nothing is erased or written, yet SaveHead, the image record and
// the finish are still sent once each.
TEST(UpdateEngine, IdenticalImageWritesNothing) {
  const Bytes file = File(3 * 4096 + 100, 4096 + 7, 50);
  auto config = Adapter(kProductTwoStage);
  config.initialFlash = test::FlashWith(ExpectedBlocks(file, WrittenSet::Sections1And2, 0));
  SimRig rig(config, file);
  EXPECT_EQ(rig.Run(), UpdateEnding::Success);
  const auto stats = rig.model->StatsSnapshot();
  EXPECT_EQ(stats.erases + stats.dataPackets + stats.records, 0u);
  EXPECT_EQ(stats.saveHeads, 1u);
  EXPECT_EQ(stats.imageInfos, 1u);
  EXPECT_EQ(stats.finishes, 1u);
  // The other query is the one the engine makes after the confirmation.
  EXPECT_EQ(stats.queries, 2u) << "TwoStage asks the loader once before the confirmation";
  // Two checks per block: 4 + 2 blocks, write pass and check pass / head check.
  EXPECT_EQ(stats.checks, 12u);
  EXPECT_EQ(rig.listener.Count(UpdateEvent::Kind::BlockSkipped), 6);
}

// With a single-number version only section 3 is written, and only past the loader's part of it,
// with the head at section 3's load address.
TEST(UpdateEngine, SingleNumberDeviceWritesSectionThreeAlone) {
  const std::uint32_t loaderSize = 0x200;
  // Section 3 is the loader's 0x200 bytes plus 2*4096+1000 bytes to write, so three blocks after
  // the loader part; beta3 5 shows up in the confirmation text and the record.
  const Bytes file = File(4096, 4096, loaderSize + 2 * 4096 + 1000, {.beta3 = 5});
  auto config = Adapter(kProductTwoStage);
  config.loaderSize = loaderSize;
  config.headAddress = kAddress3;
  SimRig rig(config, file);
  rig.session.singleNumberVersion = 1;
  EXPECT_EQ(rig.Run(), UpdateEnding::Success);
  EXPECT_TRUE(rig.FlashMatchesFile(WrittenSet::Section3));
  EXPECT_EQ(rig.model->ReadFlash(0, 4096), Bytes(4096, 0xFF)) << "section 1 is not written";
  // written3 is 9192: the bytes after the loader. The image record carries the full l3, the checks
  // carry only written3.
  const std::uint32_t written3 = 2 * 4096 + 1000, l3 = written3 + loaderSize;
  // In this mode the record is 8 bytes: l3 in four little-endian bytes (its two high bytes are
  // zero here), then version3 0x21 and beta3 5 in two bytes each.
  const Bytes info = {static_cast<std::uint8_t>(l3), static_cast<std::uint8_t>(l3 >> 8), 0, 0, 0x21, 0, 5, 0};
  EXPECT_EQ(rig.model->ImageInfo(), info);
  // 0x21 is shown as the decimal 33, and the beta in hex after it.
  EXPECT_EQ(rig.listener.calls[1], "confirm:firmware V33 beta5");
  ASSERT_NE(rig.listener.Ended(), nullptr);
  EXPECT_EQ(rig.listener.Ended()->writtenSet, WrittenSet::Section3);
  // Every check of section 3 carries the length written, not the length in the file.
  for (const Sent& s : Only(rig.SentCommands(), 0xC3)) EXPECT_EQ(s.value, written3);
  // The head is checked after SaveHead, block 2 in the check pass before it.
  const auto checks = Only(rig.SentCommands(), 0xC3);
  // Three write-pass checks, one check-pass check of block 2 (the only block outside the head),
  // then the two head blocks.
  ASSERT_EQ(checks.size(), 6u);
  EXPECT_EQ(checks[3].address, kAddress3 + 2 * 4096);
  EXPECT_EQ(checks[4].address, kAddress3);
  EXPECT_EQ(checks[5].address, kAddress3 + 4096);
}

// Section 1 is 0x100 loader bytes plus 4106 to write, so two blocks; section 2 is 8192 bytes, two
// more.
TEST(UpdateEngine, SectionTwoTrailingPiecesCarrySectionOnesWrittenLength) {
  const std::uint32_t loaderSize = 0x100;
  // The loader size is subtracted from l1 only; l2 is written whole.
  const std::uint32_t l1 = loaderSize + 4096 + 10, l2 = 2 * 4096;
  auto config = Adapter();
  config.loaderSize = loaderSize;
  SimRig rig(config, File(l1, l2, 10));
  EXPECT_EQ(rig.Run(), UpdateEnding::Success);
  EXPECT_TRUE(rig.FlashMatchesFile(WrittenSet::Sections1And2));
  // written1 = 4096 + 10 + 0x100 - 0x100 = 4106, the value the trailing pieces of both sections
  // carry.
  const std::uint32_t written1 = l1 - loaderSize;
  int section2Pieces = 0;
  for (const Sent& s : Only(rig.SentCommands(), 0x03)) {
    const bool section2 = s.address >= kAddress2;
    // A trailing piece sits at offset 4067 in its block; the leading piece is at the block start.
    const bool trailing = s.address % 4096 == 4067;
    // Leading pieces carry their own section's length (l2 in section 2, written1 in section 1);
    // trailing pieces always carry written1, even in section 2.
    std::uint32_t want = section2 && !trailing ? l2 : written1;
    EXPECT_EQ(s.value, want) << std::hex << s.address;
    section2Pieces += section2;
  }
  // Two blocks in section 2, each with a leading and a trailing piece.
  EXPECT_EQ(section2Pieces, 4);
  for (const Sent& s : Only(rig.SentCommands(), 0xC3)) EXPECT_EQ(s.value, s.address >= kAddress2 ? l2 : written1);
}

// The fifth record (index 4) is refused three times and accepted on the fourth send, which must
// repeat index 4 rather than move on.
TEST(UpdateEngine, RefusedRecordIsResentWithTheSameIndex) {
  SimRig rig(Adapter(kProductFlashLoader, "nak:WriteRecord@5x3"), File(4096, 0, 10));
  EXPECT_EQ(rig.Run(), UpdateEnding::Success);
  EXPECT_TRUE(rig.FlashMatchesFile(WrittenSet::Sections1And2));
  std::vector<std::uint32_t> indexes;
  for (const Sent& s : Only(rig.SentCommands(), 0x0B)) indexes.push_back(s.value);
  // Index 4 appears four times: the first send plus three resends.
  std::vector<std::uint32_t> expected = {0, 1, 2, 3, 4, 4, 4, 4};
  for (std::uint32_t k = 5; k < 67; ++k) expected.push_back(k);
  EXPECT_EQ(indexes, expected);
}

// Records of the file's first block: the fifth is refused on every send, so the block is never
// written and no later block of that pass is erased.
TEST(UpdateEngine, RecordRefusedForEverStopsThePassAndFails) {
  SimRig rig(Adapter(kProductFlashLoader, "nak:WriteRecord@5x*"), File(3 * 4096, 0, 10));
  EXPECT_EQ(rig.Run(), UpdateEnding::Failure);
  // Four accepted records, then kRecordSendAttempts sends of the fifth; a further send would raise
  // this count.
  EXPECT_EQ(rig.model->StatsSnapshot().records, 4u + kRecordSendAttempts);
  EXPECT_EQ(rig.model->StatsSnapshot().erases, 1u) << "the pass stops at the first block";
  ASSERT_NE(rig.listener.Ended(), nullptr);
  EXPECT_EQ(rig.listener.Ended()->cause, FailureCause::BlockDiffers);
  EXPECT_EQ(rig.listener.Result(), kUpdatedFailed);
  EXPECT_EQ(rig.listener.LastCall(), "ended:Failure");
  // The check of a later block is what ends the run as BlockDiffers, but ReportedCause prefers the
  // earlier record failure.
  EXPECT_EQ(rig.listener.Ended()->ReportedCause(), FailureCause::RecordFailed);
  EXPECT_FALSE(rig.listener.Ended()->adapterGone);
  bool sawRecordFailed = false;
  for (const auto& e : rig.listener.events) sawRecordFailed |= e.cause == FailureCause::RecordFailed;
  EXPECT_TRUE(sawRecordFailed);
}

// Every row must be refused with no exchange at all. Two rows fail before the run takes the
// adapter: file mark 0xE0, and a file cut by one byte so section 3 runs past its end. The rest
// fail after Started: a wrong model code, an empty section to write, section 2 at 0xFFFFF000 whose
// 4097 bytes would end at 0x100000001, past 32 bits, a section off the 4096 erase grid (by 0x10 or
// 0x800), and section 2 at 0x1000 inside the three blocks of an 8193-byte section 1.
TEST(UpdateEngine, RefusedFilesSendNothing) {
  struct Case {
    const char* name;
    std::uint16_t product;
    FileOptions options;
    FileCheck check;
    std::uint32_t exchanges;  // reports the adapter received
    bool beforeStart;         // refused before the run took the adapter (no Started)
    std::size_t cut = 0;  // bytes missing at the end of the file
    std::uint32_t l1 = 4096, l2 = 0, l3 = 10;
    bool single = false;
  } const cases[] = {
      {"file mark 0xE0", kProductTwoStage, {.fileMark = 0xE0}, FileCheck::FileMarkLow, 0, true},
      {"truncated download", kProductTwoStage, {}, FileCheck::Section3OutsideFile, 0, true, 1},
      {"model code, FlashLoader", kProductFlashLoader, {.pid = 0x4B51}, FileCheck::ModelCodeWrong, 0, false},
      // Not even the first QueryLoader this family is asked before the confirmation.
      {"model code, TwoStage", kProductTwoStage, {.pid = 0x1234}, FileCheck::ModelCodeWrong, 0, false},
      {"section 1 empty, TwoStage", kProductTwoStage, {}, FileCheck::NothingToWrite, 0, false, 0, 0, 4096, 4096},
      {"section 3 empty, single", kProductTwoStage, {}, FileCheck::NothingToWrite, 0, false, 0, 4096, 0, 0, true},
      {"section 2 wraps", kProductTwoStage, {.address2 = 0xFFFFF000}, FileCheck::AddressWraps, 0, false, 0, 4096, 4097},
      // Refused before the first erase, not half-written: off the erase grid, or inside
      // the blocks of section 1.
      {"section 2 off the erase grid", kProductFlashLoader, {.address2 = kAddress2 + 0x10},
       FileCheck::Section2Unaligned, 0, false, 0, 4096, 4096},
      {"section 3 off the erase grid", kProductTwoStage, {.address3 = kAddress3 + 0x800},
       FileCheck::Section3Unaligned, 0, false, 0, 4096, 0, 8192, true},
      {"section 2 inside section 1", kProductFlashLoader, {.address2 = 0x1000}, FileCheck::SectionsOverlap, 0, false, 0,
       2 * 4096 + 1, 4096},
  };
  // ASSERT_ inside ends only its row.
  auto row = [](const Case& c) {
    Bytes file = File(c.l1, c.l2, c.l3, c.options);
    // cut removes bytes from the end; 0 leaves the file whole.
    file.resize(file.size() - c.cut);
    SimRig rig(Adapter(c.product), file);
    rig.session.singleNumberVersion = c.single ? 1 : 0;
    EXPECT_EQ(rig.Run(), UpdateEnding::FileRefused);
    // queries equal to exchanges: had anything been sent, it could only have been a loader query,
    // and here it is none.
    EXPECT_EQ(rig.model->StatsSnapshot().exchanges, c.exchanges);
    EXPECT_EQ(rig.model->StatsSnapshot().queries, c.exchanges);
    EXPECT_EQ(rig.listener.Result(), kFileMismatch);
    // Refusals found before the adapter is taken end without a Started call.
    EXPECT_EQ(rig.listener.Count(UpdateEvent::Kind::Started), c.beforeStart ? 0 : 1);
    EXPECT_EQ(rig.listener.LastCall(), "ended:FileRefused");
    ASSERT_NE(rig.listener.Ended(), nullptr);
    EXPECT_EQ(rig.listener.Ended()->started, !c.beforeStart);
    EXPECT_EQ(rig.listener.Ended()->fileCheck.check, c.check);
    // The log gets the text as UTF-16LE after its byte-order mark, without a line end.
    Bytes log = {0xFF, 0xFE};
    // Each char16_t goes out low byte first, after the FF FE mark.
    for (char16_t ch : kFileMismatch) {
      log.push_back(static_cast<std::uint8_t>(ch));
      log.push_back(static_cast<std::uint8_t>(ch >> 8));
    }
    EXPECT_EQ(*rig.logBytes, log);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    row(c);
  }
}

// These endings come from what the TwoStage loader answers after the confirmation, so the run has
// started, but no erase, data, record or check may have been sent. A second QueryLoader that is
// ignored or refused ends Quiet with the BOOT mode message; an erase unit of 0 or 8192 fails; a
// loader size of 0x800 against an l1 of 0x800 leaves nothing to write, and 0x2000 against 0x1000
// leaves less than nothing; both refuse the file.
TEST(UpdateEngine, LoaderDecisionsBeforeAnythingIsErased) {
  struct Case {
    const char* name;
    std::uint16_t language;
    const char* faults;
    std::uint32_t loaderSize, eraseUnit, l1;
    UpdateEnding ending;
    FailureCause cause;
    std::u16string_view message;
  } const cases[] = {
      {"loader silent, Chinese", 2052, "ignore:QueryLoader@2", 0, 4096, 4096, UpdateEnding::Quiet,
       FailureCause::None, u"固件更新失败,请将手柄工作在 BOOT 模式"},
      {"loader silent, English", 1033, "nak:QueryLoader@2", 0, 4096, 4096, UpdateEnding::Quiet,
       FailureCause::None, u"Firmware update failure, please handle work in BOOT mode"},
      {"erase unit 0", 1033, "", 0, 0, 4096, UpdateEnding::Failure, FailureCause::EraseUnitUnsupported, kUpdatedFailed},
      {"erase unit 8192", 1033, "", 0, 8192, 4096, UpdateEnding::Failure, FailureCause::EraseUnitUnsupported,
       kUpdatedFailed},
      {"nothing to write", 1033, "", 0x800, 4096, 0x800, UpdateEnding::FileRefused, FailureCause::None, kFileMismatch},
      {"section shorter than the loader", 1033, "", 0x2000, 4096, 0x1000, UpdateEnding::FileRefused,
       FailureCause::None, kFileMismatch},
  };
  auto row = [](const Case& c) {
    auto config = Adapter(kProductTwoStage, c.faults);
    config.loaderSize = c.loaderSize;
    config.eraseUnitSize = c.eraseUnit;
    // Only section 1 varies; l1 is measured against the loader size the adapter reports.
    SimRig rig(config, File(c.l1, 0, 10));
    rig.session.singleNumberVersion = 0;
    EXPECT_EQ(rig.Run(), c.ending);
    const auto stats = rig.model->StatsSnapshot();
    // The sum is zero only if not one of the four kinds of exchange was sent.
    EXPECT_EQ(stats.erases + stats.dataPackets + stats.records + stats.checks, 0u);
    EXPECT_EQ(rig.listener.Result(c.language), c.message);
    ASSERT_NE(rig.listener.Ended(), nullptr);
    // Unlike the file checks in RefusedFilesSendNothing, these are decided after the run began.
    EXPECT_TRUE(rig.listener.Ended()->started);
    EXPECT_EQ(rig.listener.Ended()->cause, c.cause);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    row(c);
  }
}

// Where the adapter's flash ends cannot be known from the file: a section placed
// beyond it is refused by the adapter's first erase there, and never ends in success.
TEST(UpdateEngine, SectionBeyondTheAdaptersFlashIsNeverReportedWritten) {
  // The adapter's flash is 0x20000 bytes, and the section in question is placed at 0x40000, past
  // its end.
  struct Case {
    const char* name;
    bool section3;
    std::uint32_t erasesAccepted;  // blocks of section 1 written before section 2's erase
  } const cases[] = {{"section 3 alone", true, 0}, {"section 2 after section 1", false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Adapter(c.section3 ? kProductTwoStage : kProductFlashLoader);
    // In the section 2 row the first two blocks of section 1 fit and are written before section
    // 2's erase is refused.
    config.flashSize = 0x20000;
    config.headAddress = c.section3 ? 0x40000 : 0;
    SimRig rig(config, File(2 * 4096, 4096, 2 * 4096, {.address2 = 0x40000, .address3 = 0x40000}));
    rig.session.singleNumberVersion = c.section3 ? 1 : 0;
    EXPECT_EQ(rig.Run(), UpdateEnding::Failure);
    const auto stats = rig.model->StatsSnapshot();
    EXPECT_EQ(stats.finishes, 0u);
    // Each block accepted sends kRecordCount records; no record is sent for the block whose erase
    // was refused.
    EXPECT_EQ(stats.records, c.erasesAccepted * kRecordCount) << "nothing sent past the refused erase";
    // Nothing in flash past the blocks of section 1 that were written.
    const std::uint32_t from = c.erasesAccepted * 4096;
    // from is 0 for section 3 alone and 8192 in the other row; the rest of the flash must still be
    // erased (0xFF).
    EXPECT_EQ(rig.model->ReadFlash(from, config.flashSize - from), Bytes(config.flashSize - from, 0xFF));
    EXPECT_EQ(rig.listener.Count(UpdateEvent::Kind::BlockNotWritten), 1);
    EXPECT_EQ(rig.listener.Count(UpdateEvent::Kind::BlockWritten), static_cast<int>(c.erasesAccepted));
  }
}

// Section 1 is 1000 bytes, so the image has one block; the head check must not ask for block 1,
// which the image does not have.
TEST(UpdateEngine, OneBlockImageChecksOnlyTheBlockItHas) {
  // Block 1 on the adapter holds something else: a head check of it would fail.
  auto config = Adapter();
  config.initialFlash.assign(2 * 4096, 0x00);
  SimRig rig(config, File(1000, 0, 10));
  EXPECT_EQ(rig.Run(), UpdateEnding::Success);
  for (const Sent& s : Only(rig.SentCommands(), 0xC3)) EXPECT_EQ(s.address, 0u);
  // One check in the write pass, one in the head check, both at address 0.
  EXPECT_EQ(Only(rig.SentCommands(), 0xC3).size(), 2u);
  EXPECT_TRUE(rig.FlashMatchesFile(WrittenSet::Sections1And2));
}

// SaveHead is ignored, refused or only its reply dropped; the run's ending follows the head check
// and never the acknowledgement.
TEST(UpdateEngine, HeadIsCheckedWhetherOrNotSaveHeadIsAcknowledged) {
  struct Case {
    const char* name;
    const char* faults;
    UpdateEnding ending;
  } const cases[] = {
      // The loader never saved the staged head: the flash is not the file.
      {"SaveHead lost before the loader", "ignore:SaveHead", UpdateEnding::Failure},
      {"SaveHead refused", "nak:SaveHead", UpdateEnding::Failure},
      // Saved, only the acknowledgement was lost: the head check proves it.
      {"acknowledgement lost", "drop:SaveHead", UpdateEnding::Success},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimRig rig(Adapter(kProductFlashLoader, c.faults), File(3 * 4096, 0, 10));
    EXPECT_EQ(rig.Run(), c.ending);
    // Success and a flash that matches the file must go together in each row.
    EXPECT_EQ(c.ending == UpdateEnding::Success, rig.FlashMatchesFile(WrittenSet::Sections1And2));
    if (c.ending == UpdateEnding::Failure) {
      const UpdateOutcome* ended = rig.listener.Ended();
      EXPECT_TRUE(ended && ended->cause == FailureCause::HeadDiffers);
      EXPECT_EQ(rig.model->StatsSnapshot().finishes, 0u);
    }
  }
}

// A loader that writes head blocks at once (no staging): SaveHead has nothing to copy,
// and must not put back the head the adapter powered up with.
TEST(UpdateEngine, LoaderWithoutHeadStagingIsUpdatedWhole) {
  // The adapter starts with 0x5A over all of both layouts; after the update the flash must hold
  // the file, so SaveHead cannot have brought back the old head.
  struct Case {
    const char* name;
    bool section3;
  } const cases[] = {{"sections 1 and 2, head at 0", false}, {"section 3, head at its load address", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = File(3 * 4096 + 100, 4096, 2 * 4096 + 500);
    auto config = Adapter(c.section3 ? kProductTwoStage : kProductFlashLoader);
    config.stagedHead = false;
    config.headAddress = c.section3 ? kAddress3 : 0;
    // kAddress3 + 4*4096 covers section 3's blocks as well as sections 1 and 2.
    config.initialFlash.assign(kAddress3 + 4 * 4096, 0x5A);  // an older image everywhere
    SimRig rig(config, file);
    rig.session.singleNumberVersion = c.section3 ? 1 : 0;
    EXPECT_EQ(rig.Run(), UpdateEnding::Success);
    EXPECT_TRUE(rig.FlashMatchesFile(c.section3 ? WrittenSet::Section3 : WrittenSet::Sections1And2));
    // SaveHead is still sent once, even with nothing staged.
    EXPECT_EQ(rig.model->StatsSnapshot().saveHeads, 1u);
  }
}

// Positions are bytes done over the total bytes, times 100, truncated: 8193 bytes give 409600/8193
// = 49, then 99, then 100. For the erase row the total is 16384; block 0 gives 25, section 1 stops
// at block 1, and section 2's 4096 bytes are added to the 4096 already done, giving 50.
TEST(UpdateEngine, ProgressCountsBothSectionsAndIsClamped) {
  struct Case {
    const char* name;
    std::uint32_t l1, l2;
    const char* faults;
    std::vector<std::uint32_t> positions;
  } const cases[] = {
      {"three blocks, the last one byte", 8193, 0, "", {49, 99, 100}},
      {"two sections", 8192, 8192, "", {25, 50, 75, 100}},
      // Section 1 stops at its second block: section 2 counts from there.
      {"section 1 stopped by an erase", 3 * 4096, 4096, "ignore:Erase@2", {25, 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimRig rig(Adapter(kProductFlashLoader, c.faults), File(c.l1, c.l2, 10));
    rig.Run();
    // The listener records each progress value in order; a repeated or missing position fails the
    // row.
    EXPECT_EQ(rig.listener.progress, c.positions);
  }
}

// Cancelling the confirmation sends nothing more; TwoStage has already made its one query before
// the confirmation, FlashLoader has made none.
TEST(UpdateEngine, CancelledConfirmation) {
  struct Case {
    std::uint16_t product;
    std::uint32_t exchanges;
  } const cases[] = {{kProductTwoStage, 1}, {kProductFlashLoader, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product == kProductTwoStage ? "TwoStage" : "FlashLoader");
    SimRig rig(Adapter(c.product), File(4096, 100, 10, {.beta1 = 0xB}));
    rig.listener.confirmAnswer = false;
    rig.session.singleNumberVersion = 0;
    EXPECT_EQ(rig.Run(), UpdateEnding::Cancelled);
    // exchanges is 1 for TwoStage and 0 for FlashLoader.
    EXPECT_EQ(rig.model->StatsSnapshot().exchanges, c.exchanges);
    // beta1 0xB is printed in lower-case hex as "betab".
    const std::vector<std::string> calls = {"started", "confirm:firmware V2.16 betab", "ended:Cancelled"};
    EXPECT_EQ(rig.listener.calls, calls);
    EXPECT_TRUE(rig.listener.Result().empty());
  }
}

// Without the single-number flag the text is version1.version2 with beta1; with it, version3 alone
// with beta3; a beta of 0 adds nothing. Rows one and three show the other section's values
// ignored.
TEST(UpdateEngine, ConfirmationTexts) {
  struct Case {
    bool single;
    std::uint16_t v1, b1, v2, v3, b3;
    std::u16string_view text;
  } const cases[] = {
      {false, 2, 0, 16, 9, 9, u"firmware V2.16"},
      {false, 300, 0x1F, 7, 0, 0, u"firmware V300.7 beta1f"},
      {true, 2, 3, 16, 0x21, 0, u"firmware V33"},
      {true, 2, 0, 16, 10, 0xAB, u"firmware V10 betaab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.text));
    FirmwareHeaders h;
    const Bytes file =
        File(1, 1, 1, {.version1 = c.v1, .beta1 = c.b1, .version2 = c.v2, .version3 = c.v3, .beta3 = c.b3});
    // With one data byte per section the three 28-byte headers start at offsets 0, 29 and 58.
    std::copy_n(file.begin(), 28, h.h1.bytes);
    std::copy_n(file.begin() + 29, 28, h.h2.bytes);
    std::copy_n(file.begin() + 58, 28, h.h3.bytes);
    // ConfirmationText works on the headers alone, without a run.
    EXPECT_EQ(ConfirmationText(h, c.single), c.text);
  }
}

// A stop asked for during the confirmation ends before any erase; one asked for at the first
// progress report ends after that block's one erase and before the next exchange. Neither sends
// the finish.
TEST(UpdateEngine, StopRequestEndsBetweenExchanges) {
  struct Case {
    const char* name;
    bool atConfirm;
    std::uint32_t erases;
  } const cases[] = {{"during the confirmation", true, 0}, {"after the first block", false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimRig rig(Adapter(), File(3 * 4096, 0, 10));
    if (c.atConfirm) {
      // The listener sets the rig's stop flag from inside its callback, so the engine sees it
      // before its next exchange.
      rig.listener.onConfirm = [&] { rig.stop = true; };
    } else {
      // The first progress report comes after block 0 is written.
      rig.listener.onProgress = [&](std::uint32_t) { rig.stop = true; };
    }
    EXPECT_EQ(rig.Run(), UpdateEnding::Stopped);
    // The erase count shows where the run stopped: 0 at the confirmation, 1 after the first block.
    EXPECT_EQ(rig.model->StatsSnapshot().erases, c.erases);
    EXPECT_EQ(rig.model->StatsSnapshot().finishes, 0u);
    EXPECT_EQ(rig.listener.LastCall(), "ended:Stopped");
    EXPECT_TRUE(rig.listener.Result().empty());
  }
}

// What the engine reports about the check that ends a run: a reply that never came (or
// an adapter that left) is not a block that differs, and a block the write pass
// refused is reported as not written before its check. Three blocks, none on the
// adapter: CheckBlock 1-3 in the write pass, 4 in the check pass (block 2), 5 and 6
// in the head check; WriteRecord 135-201 belong to block 2.
TEST(UpdateEngine, ReportsALostCheckReplyApartFromADifference) {
  using K = UpdateEvent::Kind;
  struct Case {
    const char* name;
    const char* faults;
    K check;  // the event of the check that failed
    UpdatePhase phase;
    std::uint32_t block;
    FailureCause cause;
    FailureCause notWritten;  // cause of a BlockNotWritten event, None when every block was written
    bool blockHoldsFile;      // the failed block is on the adapter as in the file (a later verify agrees)
  } const cases[] = {
      {"reply lost, check pass", "drop:CheckBlock@4", K::BlockUnanswered, UpdatePhase::CheckPass, 2,
       FailureCause::CheckUnanswered, FailureCause::None, true},
      {"reply lost, head check", "drop:CheckBlock@5", K::BlockUnanswered, UpdatePhase::HeadCheck, 0,
       FailureCause::CheckUnanswered, FailureCause::None, true},
      {"reply of another command", "wrong-echo:CheckBlock@6", K::BlockUnanswered, UpdatePhase::HeadCheck, 1,
       FailureCause::CheckUnanswered, FailureCause::None, true},
      {"adapter gone at the check", "disconnect:CheckBlock@4", K::BlockUnanswered, UpdatePhase::CheckPass, 2,
       FailureCause::CheckUnanswered, FailureCause::None, true},
      {"differs, check pass", "corrupt:WriteRecord@140", K::BlockDiffers, UpdatePhase::CheckPass, 2,
       FailureCause::BlockDiffers, FailureCause::None, false},
      {"differs, head check", "corrupt:WriteRecord@3", K::BlockDiffers, UpdatePhase::HeadCheck, 0,
       FailureCause::HeadDiffers, FailureCause::None, false},
      {"not written, record refused", "nak:WriteRecord@5x*", K::BlockDiffers, UpdatePhase::CheckPass, 2,
       FailureCause::BlockDiffers, FailureCause::RecordFailed, false},
  };
  // Every row fails with the failed-update text and no finish sent.
  auto row = [](const Case& c) {
    SimRig rig(Adapter(kProductFlashLoader, c.faults), File(3 * 4096, 0, 10));
    EXPECT_EQ(rig.Run(), UpdateEnding::Failure);
    EXPECT_EQ(rig.listener.Result(), kUpdatedFailed);
    EXPECT_EQ(rig.model->StatsSnapshot().finishes, 0u);
    // Only an adapter that left fails reads: a lost or strange reply is not that.
    EXPECT_EQ(rig.listener.Ended()->adapterGone, std::string(c.faults).rfind("disconnect", 0) == 0);
    // The failure as one value: the block that failed first (a write failure comes
    // before every check) and the cause reported for it.
    const UpdateFailure f = rig.listener.Ended()->Failure();
    EXPECT_EQ(f.ending, UpdateEnding::Failure);
    EXPECT_EQ(f.section, 1);
    // A block that was never written comes before any check, so the failure names block 0 (the
    // block whose records were refused) instead of block 2, whose check then found it blank.
    EXPECT_EQ(f.block, c.notWritten == FailureCause::None ? c.block : 0u);
    // In the same way the cause is the write failure, RecordFailed, in place of the later
    // BlockDiffers.
    EXPECT_EQ(f.cause, c.notWritten == FailureCause::None ? c.cause : c.notWritten);
    EXPECT_EQ(f.adapterGone, rig.listener.Ended()->adapterGone);
    // Exactly one check failed, and it is reported as what it was.
    EXPECT_EQ(rig.listener.Count(K::BlockDiffers) + rig.listener.Count(K::BlockUnanswered), 1);
    const auto failed = std::find_if(rig.listener.events.begin(), rig.listener.events.end(), [](const UpdateEvent& e) {
      return e.kind == K::BlockDiffers || e.kind == K::BlockUnanswered;
    });
    ASSERT_NE(failed, rig.listener.events.end());
    EXPECT_EQ(failed->kind, c.check);
    EXPECT_EQ(failed->phase, c.phase);
    EXPECT_EQ(failed->section, 1);
    EXPECT_EQ(failed->block, c.block);
    EXPECT_EQ(failed->address, c.block * 4096);
    EXPECT_EQ(failed->cause, c.cause);
    // A lost or strange reply leaves the block as the file has it; a corrupted or refused write
    // does not.
    EXPECT_EQ(rig.model->ReadFlash(failed->address, 4096) ==
                  ExpectedBlocks(rig.file, WrittenSet::Sections1And2, 0)[failed->block].second,
              c.blockHoldsFile);
    ASSERT_NE(rig.listener.Ended(), nullptr);
    EXPECT_EQ(rig.listener.Ended()->cause, c.cause);
    std::vector<FailureCause> notWritten;
    for (const auto& e : rig.listener.events)
      if (e.kind == K::BlockNotWritten) notWritten.push_back(e.cause);
    EXPECT_EQ(notWritten, c.notWritten == FailureCause::None ? std::vector<FailureCause>{} : std::vector{c.notWritten});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    row(c);
  }
}

// A file that another program changes on disk while an update runs.
class ChangingSource final : public FirmwareSource {
 public:
  // The shared buffer stands for the file on disk: the test changes it through its own pointer
  // while the run goes on.
  explicit ChangingSource(std::shared_ptr<Bytes> bytes) : bytes_(std::move(bytes)) {}
  // ReadAll refuses a file larger than maxBytes and otherwise copies whatever the buffer holds at
  // the time of the call.
  bool ReadAll(std::uint64_t maxBytes, Bytes& out) override {
    if (bytes_->size() > maxBytes) return false;
    out = *bytes_;
    return true;
  }

 private:
  std::shared_ptr<Bytes> bytes_;
};

// The engine must work from the bytes read when the file was loaded: a truncation, in-place
// rewrite, shorter replacement or growth after that must not change what is sent or checked.
TEST(UpdateEngine, FileChangedDuringTheRunChangesNothingSentOrChecked) {
  struct Case {
    const char* name;
    bool afterFirstBlock;  // else while the confirmation is up
    std::function<void(Bytes&)> change;
  } const cases[] = {
      {"truncated", false, [](Bytes& b) { b.resize(5000); }},
      {"rewritten in place", true, [](Bytes& b) { std::fill(b.begin() + 200, b.end(), 0x5A); }},
      {"replaced by a shorter file", true, [](Bytes& b) { b = File(4096, 10, 10); }},
      {"grown", false, [](Bytes& b) { b.insert(b.begin() + 100, 3000, 0x00); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes original = File(3 * 4096 + 100, 4096 + 50, 100);
    SimRig rig(Adapter(kProductTwoStage), original);
    // disk starts as the same bytes as original and is the buffer the change is made in.
    auto disk = std::make_shared<Bytes>(original);
    bool changed = false;
    // changed makes the change happen only once, even though progress is reported for every block.
    auto change = [&] {
      if (!changed) c.change(*disk);
      changed = true;
    };
    if (c.afterFirstBlock) {
      rig.listener.onProgress = [&](std::uint32_t) { change(); };
    } else {
      rig.listener.onConfirm = change;
    }
    // LoadFirmware reads the source before the run, so the later change only touches disk.
    EXPECT_TRUE(LoadFirmware(std::make_unique<ChangingSource>(disk), rig.firmware));
    EXPECT_EQ(rig.RunLoaded(), UpdateEnding::Success);
    EXPECT_TRUE(changed);
    // The adapter holds the file as it was opened, and every check compared against it.
    EXPECT_TRUE(rig.FlashMatchesFile(WrittenSet::Sections1And2));
  }
}

TEST(UpdateEngine, NeitherFamilyMeansNoRun) {
  SimRig rig(Adapter(), File(4096, 0, 10));
  // No family is set for the adapter's product, so the run ends with NoDevice before any exchange
  // and the only listener call is its ending.
  rig.family.FlashLoader = 0;
  EXPECT_EQ(rig.Run(), UpdateEnding::NoDevice);
  EXPECT_EQ(rig.model->StatsSnapshot().exchanges, 0u);
  const std::vector<std::string> calls = {"ended:NoDevice"};
  EXPECT_EQ(rig.listener.calls, calls);
}

// Names go into the JSON documents and the test labels: every value has one, and no two
// share it.
TEST(UpdateNames, EveryValueHasItsOwnName) {
  // Walks every value from 0 up to last: each must have a name other than "?" and no name may
  // repeat; the value after last must map to "?".
  auto check = [](const char* what, auto last, auto name) {
    SCOPED_TRACE(what);
    std::set<std::string> seen;
    for (int v = 0; v <= static_cast<int>(last); ++v) {
      const std::string n = name(static_cast<decltype(last)>(v));
      EXPECT_NE(n, "?") << v;
      EXPECT_TRUE(seen.insert(n).second) << n;
    }
    // One past the last value tells that the name table ends where the enum does.
    EXPECT_EQ(std::string(name(static_cast<decltype(last)>(static_cast<int>(last) + 1))), "?");
  };
  check("UpdatePhase", kLastUpdatePhase, UpdatePhaseName);
  check("UpdateEnding", kLastUpdateEnding, UpdateEndingName);
  check("FailureCause", kLastFailureCause, FailureCauseName);
}

}  // namespace
}  // namespace korbex
