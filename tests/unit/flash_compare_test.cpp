// The read-only comparison of the adapter's flash with a file (verify): every block of
// the written set asked once, nothing erased or written, and a lost reply or a gone
// adapter told apart from a block that differs.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "support/engine_support.h"
#include "support/test_files.h"
#include "update/FlashCompare.h"

namespace korbex {
namespace {

using test::Adapter;
using test::Bytes;
using test::ExpectedBlocks;
using test::File;
using test::kAddress2;
using test::SimRig;

FirmwareFile Load(const Bytes& bytes) {
  FirmwareFile f;
  EXPECT_TRUE(LoadFirmware(std::make_unique<MemoryFirmwareSource>(bytes), f));
  return f;
}

TEST(FlashCompare, ReportsEveryBlockAndWritesNothing) {
  const Bytes file = File(0x100 + 3 * 4096, 4096 + 1, 10);
  auto blocks = ExpectedBlocks(file, WrittenSet::Sections1And2, 0x100);
  ASSERT_EQ(blocks.size(), 5u);
  blocks[1].second[100] ^= 1;        // section 1, block 1 differs
  blocks.erase(blocks.begin() + 4);  // section 2, block 1 erased on the adapter
  auto config = Adapter();
  config.loaderSize = 0x100;
  config.initialFlash = test::FlashWith(blocks);
  SimRig rig(config, file);
  const FirmwareFile f = Load(file);
  std::vector<BlockComparison> seen;
  const FlashCompareResult result =
      CompareFlash(*rig.link, f, WrittenSet::Sections1And2, [&](const BlockComparison& c) { seen.push_back(c); });
  EXPECT_EQ(result.status, FlashCompareResult::Status::Compared);
  EXPECT_EQ(result.blocks, 5u);
  EXPECT_EQ(result.equal, 3u);
  EXPECT_EQ(result.differing, 2u);
  EXPECT_FALSE(result.Matches());
  ASSERT_EQ(seen.size(), 5u);
  const std::uint32_t addresses[] = {0, 4096, 8192, kAddress2, kAddress2 + 4096};
  const bool equal[] = {true, false, true, true, false};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].address, addresses[i]);
    EXPECT_EQ(seen[i].equal, equal[i]) << i;
    EXPECT_TRUE(seen[i].answered);
  }
  EXPECT_EQ(seen[4].deviceCrc, 0xBFFE) << "an erased block";
  const auto stats = rig.model->StatsSnapshot();
  EXPECT_EQ(stats.erases + stats.dataPackets + stats.records + stats.saveHeads + stats.finishes, 0u);

  // A file an update would refuse is refused here too, before the loader is asked.
  const Bytes wraps = File(4096, 4097, 10, {.address2 = 0xFFFFF000});
  SimRig refused(Adapter(), wraps);
  const FlashCompareResult r = CompareFlash(*refused.link, Load(wraps), WrittenSet::Sections1And2, nullptr);
  EXPECT_EQ(r.status, FlashCompareResult::Status::FileRefused);
  EXPECT_EQ(r.fileCheck.check, FileCheck::AddressWraps);
  EXPECT_EQ(refused.model->StatsSnapshot().exchanges, 0u);

  SimRig silent(Adapter(kProductFlashLoader, "ignore:QueryLoader"), file);
  EXPECT_EQ(CompareFlash(*silent.link, f, WrittenSet::Sections1And2, nullptr).status,
            FlashCompareResult::Status::LoaderSilent);
}

// A check without an answer says nothing about the block; a read that fails with an
// error means the adapter left, and nothing more is asked of it.
TEST(FlashCompare, ALostReplyOrAGoneAdapterIsNotADifference) {
  struct Case {
    const char* faults;
    FlashCompareResult::Status status;
    std::uint32_t blocks, equal, differing, unanswered;
  } const cases[] = {
      {"", FlashCompareResult::Status::Compared, 3, 3, 0, 0},
      {"wrong-crc:CheckBlock@2", FlashCompareResult::Status::Compared, 3, 2, 1, 0},
      {"drop:CheckBlock@2", FlashCompareResult::Status::Compared, 3, 2, 0, 1},
      {"ignore:CheckBlock@2", FlashCompareResult::Status::Compared, 3, 2, 0, 1},
      {"disconnect:CheckBlock@2", FlashCompareResult::Status::AdapterGone, 2, 1, 0, 1},
  };
  const Bytes file = File(3 * 4096, 0, 10);
  // ASSERT_ inside ends only its row.
  auto row = [&file](const Case& c) {
    auto config = Adapter(kProductFlashLoader, c.faults);
    config.initialFlash = test::FlashWith(ExpectedBlocks(file, WrittenSet::Sections1And2, 0));
    SimRig rig(config, file);
    std::vector<BlockComparison> seen;
    const FlashCompareResult r = CompareFlash(*rig.link, Load(file), WrittenSet::Sections1And2,
                                              [&](const BlockComparison& b) { seen.push_back(b); });
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.blocks, c.blocks);
    EXPECT_EQ(r.equal, c.equal);
    EXPECT_EQ(r.differing, c.differing);
    EXPECT_EQ(r.unanswered, c.unanswered);
    EXPECT_EQ(r.Matches(), c.equal == 3);
    ASSERT_EQ(seen.size(), c.blocks);
    // Every report written, reaching the adapter or not: QueryLoader and one check per block asked.
    const auto writes = std::count_if(rig.channel->Trace().begin(), rig.channel->Trace().end(),
                                      [](const sim::TraceEntry& e) { return e.kind == sim::TraceEntry::Kind::Write; });
    EXPECT_EQ(writes, 1 + static_cast<long>(c.blocks)) << "nothing is asked after the adapter left";
    if (c.blocks > 1) {
      EXPECT_EQ(seen[1].answered, c.unanswered == 0);
      EXPECT_FALSE(seen[1].equal && c.equal < 3);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    row(c);
  }
}

}  // namespace
}  // namespace korbex
