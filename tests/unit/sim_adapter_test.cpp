// The simulated adapter, driven with report bytes written out here from the loader's
// report tables (not with the host's builders), so the model is checked against the
// tables and not against the code it is meant to catch.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "sim/FirmwareFixture.h"
#include "sim/SimulatedAdapter.h"
#include "support/sim_reports.h"

// Counts heap allocations so the test can show that an exchange allocates nothing.
// (GCC flags malloc/free inside a replaced operator new/delete pair as a mismatch.)
namespace {
// Bumped by every call to the replaced operator new anywhere in the test program; the tests only
// compare two loads taken around the code they measure.
std::atomic<long> allocations{0};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Replaces the global allocation function for the whole test binary. A zero-byte request is passed
// to malloc as one byte so that a non-null pointer comes back, and a failed malloc throws
// std::bad_alloc as the standard operator new does.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Both delete forms go to free because every block came from malloc; the sized form ignores its
// size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace korbex::sim {
namespace {

using namespace testing;

// A 4096-byte block as the host sends it: 47 bytes, 67 records of 60, 29 bytes.
std::vector<Report> BlockReports(std::uint32_t address, const Bytes& block) {
  // The head WriteData carries bytes 0..46. Record k carries bytes 47+60k onward, so 67 records
  // end at 47 + 4020 = 4067. The tail WriteData at address+4067 carries the last 29 bytes: 47 +
  // 4020 + 29 = 4096.
  std::vector<Report> out{WriteData(address, block.data(), 47)};
  for (int k = 0; k < 67; ++k) out.push_back(Record(static_cast<std::uint8_t>(k), block.data() + 47 + 60 * k));
  out.push_back(WriteData(address + 4067, block.data() + 4067, 29));
  return out;
}

// With no reply, an empty Reply comes back, so the caller's checks fail on its fields instead of
// reading past an empty vector.
Reply SendOne(AdapterModel& m, const Report& r) {
  auto replies = Send(m, r);
  EXPECT_EQ(replies.size(), 1u);
  return replies.empty() ? Reply{} : replies.front();
}
// Sends the reports of BlockReports, each of which must be acknowledged.
void SendAllAcked(AdapterModel& m, const std::vector<Report>& reports) {
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const Reply r = SendOne(m, reports[i]);
    // The first and last reports are WriteData, acknowledged with code 0x03; every record between
    // them is acknowledged with 0x0B.
    const std::uint16_t code = (i == 0 || i + 1 == reports.size()) ? 0x03 : 0x0B;
    ASSERT_TRUE(r.Ack(code)) << "report " << i << " status " << r.Status() << " echo " << r.Echo();
  }
}

// at + n must not exceed v.size().
Bytes Slice(const std::vector<std::uint8_t>& v, std::size_t at, std::size_t n) {
  return Bytes(v.begin() + static_cast<std::ptrdiff_t>(at), v.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// Only flashSize is set; every other field keeps AdapterConfig's defaults.
AdapterConfig Config(std::uint32_t flashSize = 0x20000) {
  AdapterConfig c;
  c.flashSize = flashSize;
  return c;
}

// --- Loader commands -----------------------------------------------------------------

TEST(SimAdapter, CheckBlockAnswersTheCrcOfFlashAndEchoesTheAddress) {
  // Data fills only the first 0x2800 of 0x3000 bytes. The blocks can then be checked wholly in
  // data, half data and half erased, half erased and half past the end, and wholly past the end.
  AdapterConfig c = Config(0x3000);
  c.initialFlash = PatternBytes(0x2800, 7);  // the rest stays erased
  AdapterModel m(c);
  Bytes straddling = Slice(c.initialFlash, 0x2000, 0x800);
  // Block 0x2000..0x2FFF holds 0x800 bytes of data (0x2000..0x27FF), then 0x800 erased bytes.
  // Padding with 0xFF to 0x1000 gives the bytes the model should hash.
  straddling.resize(0x1000, 0xFF);  // last 0x800 bytes: past the data, then past the flash
  const struct {
    std::uint32_t address;
    std::uint16_t crc;
  } cases[] = {
      {0x0000, RefCrc(Slice(c.initialFlash, 0, 4096))},
      {0x1000, RefCrc(Slice(c.initialFlash, 0x1000, 4096))},
      {0x2000, RefCrc(straddling)},
      {0x2800, RefCrc(Bytes(4096, 0xFF))},  // half in flash (erased), half past its end
      {0x7000, 0xBFFE},                     // wholly past the end: reads as erased
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.address);
    // Every check, even past the flash, is acknowledged with 0xC3 and echoes the requested address
    // beside the CRC, so a reply can be matched to its request.
    const Reply r = SendOne(m, CheckBlock(k.address));
    EXPECT_TRUE(r.Ack(0xC3));
    EXPECT_EQ(r.EchoAddress(), k.address);
    EXPECT_EQ(r.Crc(), k.crc);
  }
  EXPECT_EQ(m.Stats().checks, 5u);
}

TEST(SimAdapter, ErasedBlockWrittenInPiecesLandsExactly) {
  AdapterConfig c = Config();
  // 0x5A fills 0x00000..0x13FFF around the block at 0x11000, so a stray write or erase next to it
  // would show.
  c.initialFlash = Bytes(0x14000, 0x5A);  // old contents everywhere around the block
  AdapterModel m(c);
  const std::uint32_t a = 0x11000;
  const Bytes block = PatternBytes(4096, 3);

  // The erase alone must already turn the whole block to 0xFF.
  EXPECT_TRUE(SendOne(m, Erase(a, 4096)).Ack(0x04));
  EXPECT_EQ(m.ReadFlash(a, 4096), Bytes(4096, 0xFF));
  SendAllAcked(m, BlockReports(a, block));

  EXPECT_EQ(m.ReadFlash(a, 4096), block);
  EXPECT_EQ(m.ReadFlash(a - 16, 16), Bytes(16, 0x5A));  // neighbours untouched
  EXPECT_EQ(m.ReadFlash(a + 4096, 16), Bytes(16, 0x5A));
  const Reply check = SendOne(m, CheckBlock(a));
  EXPECT_TRUE(check.Ack(0xC3));
  EXPECT_EQ(check.Crc(), RefCrc(block));
  EXPECT_EQ(m.Stats().erases, 1u);
  // One block costs one erase, two WriteData packets (47 and 29 bytes) and 67 records, as
  // BlockReports builds it.
  EXPECT_EQ(m.Stats().dataPackets, 2u);
  EXPECT_EQ(m.Stats().records, 67u);
}

// NOR flash only clears bits when written: a host that skips the erase gets the AND of
// old and new, and the block check must then disagree with the file.
TEST(SimAdapter, WritingWithoutEraseAndsIntoTheOldContents) {
  AdapterConfig c = Config();
  const Bytes old = PatternBytes(4096, 11);
  // 0x10000 erased bytes, then the old block at 0x10000, so the write lands on programmed data
  // with no erase first.
  c.initialFlash = Bytes(0x10000, 0xFF);
  c.initialFlash.insert(c.initialFlash.end(), old.begin(), old.end());
  AdapterModel m(c);
  const Bytes block = PatternBytes(4096, 12);
  SendAllAcked(m, BlockReports(0x10000, block));

  Bytes expected(4096);
  // Writing can only turn 1 bits into 0 bits; for example, old 0xF0 and new 0x3C leave 0x30.
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = old[i] & block[i];
  EXPECT_EQ(m.ReadFlash(0x10000, 4096), expected);
  EXPECT_NE(SendOne(m, CheckBlock(0x10000)).Crc(), RefCrc(block));

  // A partial erase restores only its own range.
  EXPECT_TRUE(SendOne(m, Erase(0x10000, 100)).Ack(0x04));
  // Erasing 100 bytes resets only offsets 0..99; from offset 100 the ANDed contents stay.
  EXPECT_EQ(m.ReadFlash(0x10000, 100), Bytes(100, 0xFF));
  EXPECT_EQ(m.ReadFlash(0x10000 + 100, 50), Slice(expected, 100, 50));
}

// Reports that break the tables are refused with status 1 and change nothing.
TEST(SimAdapter, RefusesMalformedReports) {
  const Bytes data = PatternBytes(60, 5);
  auto badCrc = WriteData(0x10000, data.data(), 47);
  // Each mutation below breaks exactly one rule that the case label names; the rest of the report
  // stays valid.
  badCrc[8] ^= 0x01;
  auto flags = Erase(0x10000, 4096);
  flags[4] = 1;
  auto badSum = Record(0, data.data());
  badSum[4] ^= 0xFF;
  auto checkPayload = CheckBlock(0x10000);
  checkPayload[18] = 0x01;  // payload address differs from the report's
  auto checkLength = CheckBlock(0x10000);
  Le(checkLength.data() + 22, 4095, 4);
  auto notKind5 = Command(0xC1, 0, 0);
  notKind5[1] = 6;
  Bytes info(16, 0x21);
  const struct {
    const char* what;
    Report report;
    std::uint16_t echo;
  } cases[] = {
      {"WriteData payload CRC off", badCrc, 0x03},
      {"WriteData of 48 bytes", WriteData(0x10000, PatternBytes(48, 1).data(), 48), 0x03},
      {"WriteData past the flash", WriteData(0x1FFF0, data.data(), 47), 0x03},
      {"Erase with flags", flags, 0x04},
      {"Erase with CRC 0", Command(0x04, 4096, 0x10000), 0x04},
      {"Erase past the flash", Erase(0x1F000, 0x2000), 0x04},
      {"record sum off", badSum, 0x0B},
      {"CheckBlock payload address", checkPayload, 0xC3},
      {"CheckBlock payload length", checkLength, 0xC3},
      {"QueryLoader with a value", Command(0xC1, 1, 0), 0xC1},
      {"SaveHead with an address", Command(0xC2, 0, 4), 0xC2},
      {"Finish with a payload length", Command(0x07, 0, 0, Bytes(1, 0)), 0x07},
      {"SetImageInfo CRC off", Command(0xC4, 16, 0, info, static_cast<std::uint16_t>(RefCrc(info) + 1)), 0xC4},
      {"SetImageInfo value not its length", Command(0xC4, 8, 0, info, RefCrc(info)), 0xC4},
      {"unknown code", Command(0x55, 0, 0x1234), 0x55},
      {"kind 6", notKind5, 0xC1},
  };
  // A fresh model over 0x20000 zero bytes for each case, so anything a refused report wrote or
  // erased would differ from initialFlash.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    AdapterConfig c = Config();
    c.initialFlash = Bytes(0x20000, 0x00);
    AdapterModel m(c);
    // A WriteData first, so a record has a base to land on.
    EXPECT_TRUE(SendOne(m, WriteData(0x10000, Bytes(47, 0x00).data(), 47)).Ack(0x03));
    const Reply r = SendOne(m, k.report);
    // Status 1 is the refusal; the reply still echoes the refused command's code, so the host can
    // tell which request failed.
    EXPECT_EQ(r.Status(), 1);
    EXPECT_EQ(r.Echo(), k.echo);
    EXPECT_EQ(m.Flash(), c.initialFlash);
    EXPECT_TRUE(m.ImageInfo().empty());
    EXPECT_FALSE(m.Finished());
  }
}

// A record needs an earlier WriteData for its base address, and its index must be 0..66. Index 66
// lands at 47 + 60*66 = 4007 and ends at 4067, where the tail WriteData begins.
TEST(SimAdapter, RecordsNeedABaseAndAnIndexInsideTheBlock) {
  AdapterModel m(Config());
  const Bytes rec = PatternBytes(60, 2);
  EXPECT_EQ(SendOne(m, Record(0, rec.data())).Status(), 1) << "no WriteData yet";
  ASSERT_TRUE(SendOne(m, Erase(0x10000, 4096)).Ack(0x04));
  ASSERT_TRUE(SendOne(m, WriteData(0x10000, rec.data(), 47)).Ack(0x03));
  EXPECT_EQ(SendOne(m, Record(67, rec.data())).Status(), 1);
  EXPECT_TRUE(SendOne(m, Record(66, rec.data())).Ack(0x0B));
  EXPECT_EQ(m.ReadFlash(0x10000 + 47 + 60 * 66, 60), rec);
}

TEST(SimAdapter, QueryLoaderReportsItsParameters) {
  AdapterConfig c = Config();
  c.loaderSize = 0x3000;
  c.eraseUnitSize = 0x2000;
  AdapterModel m(c);
  const Reply r = SendOne(m, Command(0xC1, 0, 0));
  ASSERT_TRUE(r.Ack(0xC1));
  Bytes params(r.d.begin() + 18, r.d.begin() + 34);
  // Little-endian parameters: loaderSize 0x3000 in bytes 0..3 and eraseUnitSize 0x2000 in bytes
  // 12..15, zeros between. They sit at reply bytes 18..33, and the 30 bytes after them are zero.
  const Bytes expected = {0x00, 0x30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x20, 0, 0};
  EXPECT_EQ(params, expected);
  EXPECT_EQ(Bytes(r.d.begin() + 34, r.d.end()), Bytes(30, 0));
}

TEST(SimAdapter, SetImageInfoKeepsItsPayload) {
  AdapterModel m(Config());
  const Bytes info = PatternBytes(16, 9);
  // The command's value (16) must equal the payload length, and its CRC must be the payload's CRC.
  EXPECT_TRUE(SendOne(m, Command(0xC4, 16, 0, info, RefCrc(info))).Ack(0xC4));
  EXPECT_EQ(m.ImageInfo(), info);
}

// --- The staged head -------------------------------------------------------------------

TEST(SimAdapter, HeadWritesStayStagedUntilSaveHead) {
  // With staging on, the erase and the writes to either of the two blocks from headAddress are
  // held back. Reads and CheckBlock still return the old contents until SaveHead (0xC2) commits
  // them.
  const struct {
    std::uint32_t headAddress;
    std::uint32_t block;  // one of the two head blocks
  } cases[] = {{0, 0}, {0, 0x1000}, {0x40000, 0x41000}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.block);
    AdapterConfig c = Config(0x80000);
    c.headAddress = k.headAddress;
    c.initialFlash = PatternBytes(0x80000, 4);
    AdapterModel m(c);
    const Bytes old = m.ReadFlash(k.block, 4096);
    const Bytes block = PatternBytes(4096, 5);
    EXPECT_TRUE(SendOne(m, Erase(k.block, 4096)).Ack(0x04));
    SendAllAcked(m, BlockReports(k.block, block));

    EXPECT_EQ(m.ReadFlash(k.block, 4096), old);
    EXPECT_EQ(SendOne(m, CheckBlock(k.block)).Crc(), RefCrc(old));
    EXPECT_TRUE(SendOne(m, Command(0xC2, 0, 0)).Ack(0xC2));
    EXPECT_EQ(m.ReadFlash(k.block, 4096), block);
    EXPECT_EQ(SendOne(m, CheckBlock(k.block)).Crc(), RefCrc(block));
  }
}

// The block at 0 is staged, because staging is on by default here.
TEST(SimAdapter, FinishDiscardsTheStagedHeadAndRestartsUnderTheNewProductId) {
  AdapterConfig c = Config();
  c.productId = 0x6E41;
  c.productAfterFinish = 0x2D93;
  AdapterModel m(c);
  const Bytes block = PatternBytes(4096, 6);
  SendAllAcked(m, BlockReports(0, block));
  EXPECT_EQ(m.CurrentProductId(), 0x6E41);
  EXPECT_EQ(m.Restarts(), 0u);
  // Finish restarts the model: Restarts counts it, and the product id becomes productAfterFinish.
  // The staged block is dropped, so the SaveHead that follows is acknowledged but commits nothing,
  // and flash at 0 still reads as erased.
  EXPECT_TRUE(SendOne(m, Command(0x07, 0, 0)).Ack(0x07));
  EXPECT_TRUE(m.Finished());
  EXPECT_EQ(m.Restarts(), 1u);
  EXPECT_EQ(m.CurrentProductId(), 0x2D93);
  // Nothing left to save: the restart dropped it.
  EXPECT_TRUE(SendOne(m, Command(0xC2, 0, 0)).Ack(0xC2));
  EXPECT_EQ(m.ReadFlash(0, 4096), Bytes(4096, 0xFF));
}

TEST(SimAdapter, WithoutStagingHeadWritesGoStraightToFlash) {
  AdapterConfig c = Config();
  // With staging off, the head blocks behave like any other block: written at once, with no
  // SaveHead needed.
  c.stagedHead = false;
  AdapterModel m(c);
  const Bytes block = PatternBytes(4096, 8);
  SendAllAcked(m, BlockReports(0x1000, block));
  EXPECT_EQ(m.ReadFlash(0x1000, 4096), block);
  EXPECT_EQ(SendOne(m, CheckBlock(0x1000)).Crc(), RefCrc(block));
}

// --- Version responder ---------------------------------------------------------------

TEST(SimAdapter, VersionRepliesInBothForms) {
  const struct {
    bool single;
    std::uint8_t major, minor, number, beta;
    // Expected reply bytes 4..7. In the two-number form these are major, minor, 0, beta. In the
    // single-number form they are 0, 0, number, 0x80 | beta; for example, number 0x12 and beta 3
    // give 00 00 12 83.
    std::array<std::uint8_t, 4> bytes4to7;
  } cases[] = {
      {false, 1, 0x0A, 0, 0, {0x01, 0x0A, 0x00, 0x00}},   {false, 2, 3, 0, 5, {0x02, 0x03, 0x00, 0x05}},
      {true, 0, 0, 0x12, 3, {0x00, 0x00, 0x12, 0x83}},    {true, 0, 0, 0x07, 0, {0x00, 0x00, 0x07, 0x80}},
      {true, 0, 0, 0xFF, 0x0F, {0x00, 0x00, 0xFF, 0x8F}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(int{k.number} * 256 + k.major);
    AdapterConfig c = Config();
    c.singleNumberVersion = k.single;
    c.versionMajor = k.major;
    c.versionMinor = k.minor;
    c.versionNumber = k.number;
    c.beta = k.beta;
    AdapterModel m(c);
    Report request{};  // 00 05 21 00 … as written with its id, 65 bytes
    request[1] = 0x05;
    request[2] = 0x21;
    // The short command after a failed read: 05 00 1D 01 00 00, then whatever an
    // earlier short write left in the rest of the report.
    Report retry{};
    const std::uint8_t shortCommand[] = {0x05, 0x00, 0x1D, 0x01, 0x00, 0x00};
    std::copy(std::begin(shortCommand), std::end(shortCommand), retry.begin() + 1);
    std::fill(retry.begin() + 7, retry.end(), 0xA5);
    // The version request and the short retry command must both get the same version reply, and
    // the model counts each kind separately.
    const std::pair<const char*, const Report&> sent[] = {{"version request", request}, {"short command", retry}};
    for (const auto& [what, r] : sent) {
      SCOPED_TRACE(what);
      const Reply reply = SendOne(m, r);
      EXPECT_EQ((std::array<std::uint8_t, 4>{reply.d[4], reply.d[5], reply.d[6], reply.d[7]}), k.bytes4to7);
      // A nonzero byte 1 could be taken for a loader acknowledgement.
      EXPECT_EQ(reply.d[1], 0) << "must not look like a loader acknowledgement";
    }
    EXPECT_EQ(m.Stats().versionRequests, 1u);
    EXPECT_EQ(m.Stats().shortCommands, 1u);
  }
}

TEST(SimAdapter, RejectsConfigsNoAdapterCouldHave) {
  const struct {
    std::uint8_t beta;
    // The accepted values are 0, 1 and 0x0F; 2 and 0x0E are refused as even, and 0x11 because it
    // does not fit.
    const char* message;  // empty: accepted
  } cases[] = {{0, ""},
               {1, ""},
               {0x0F, ""},
               {2, "beta 0x2 is even"},
               {0x0E, "beta 0xE is even"},
               {0x11, "beta 0x11 does not fit"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(int{k.beta});
    AdapterConfig c = Config();
    c.beta = k.beta;
    const std::string problem = AdapterModel::CheckConfig(c);
    if (*k.message == 0) {
      EXPECT_EQ(problem, "");
      // The constructor accepts a config exactly when CheckConfig returns an empty string, and
      // otherwise throws std::invalid_argument.
      EXPECT_NO_THROW(AdapterModel{c});
    } else {
      EXPECT_NE(problem.find(k.message), std::string::npos) << problem;
      EXPECT_THROW(AdapterModel{c}, std::invalid_argument);
    }
  }
  // initialFlash may not be longer than flashSize: 17 bytes against 16 is refused.
  AdapterConfig big = Config(16);
  big.initialFlash = Bytes(17, 0);
  EXPECT_NE(AdapterModel::CheckConfig(big).find("more than flashSize 16"), std::string::npos);
}

// --- The channel ---------------------------------------------------------------------

TEST(SimChannel, NothingToReadTimesOutAfterTheReadTimeout) {
  AdapterModel m(Config());
  VirtualClock clock;
  SimulatedChannel ch(m, clock);
  std::uint8_t dst[64];
  std::fill(std::begin(dst), std::end(dst), 0x77);
  // With the default link, an empty read waits the whole 200 ms of virtual time and leaves the
  // destination as it was.
  EXPECT_EQ(ch.ReadReport(dst, 64), ReadStatus::Timeout);
  EXPECT_EQ(clock.NowMs(), 200u);
  EXPECT_EQ(dst[0], 0x77);
  EXPECT_EQ(dst[63], 0x77);
}

TEST(SimChannel, ReplyIsReadableLatencyAfterItsRequest) {
  AdapterModel m(Config());
  VirtualClock clock;
  clock.Advance(1000);
  // The write at 1000 makes the reply due at 1030. The first read's 20 ms run out at 1020; the
  // second read returns as soon as the clock reaches 1030.
  SimulatedChannel ch(m, clock, LinkConfig{30, 20});
  const Report q = Command(0xC1, 0, 0);
  ASSERT_NE(ch.WriteReport(q.data() + 1, 17), 0);
  std::uint8_t dst[64] = {};
  EXPECT_EQ(ch.ReadReport(dst, 64), ReadStatus::Timeout) << "not yet due within a 20 ms read";
  EXPECT_EQ(clock.NowMs(), 1020u);
  EXPECT_EQ(ch.ReadReport(dst, 64), ReadStatus::Ok);
  EXPECT_EQ(clock.NowMs(), 1030u) << "returns at the reply's due time, not at the time-out";
  EXPECT_EQ(dst[4], 0xC1);
}

TEST(SimChannel, RealClockReadWaitsForTheLatency) {
  AdapterModel m(Config());
  SimulatedChannel ch(m, SystemClock(), LinkConfig{15, 200});
  const Report q = Command(0xC1, 0, 0);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_NE(ch.WriteReport(q.data() + 1, 17), 0);
  std::uint8_t dst[64] = {};
  EXPECT_EQ(ch.ReadReport(dst, 64), ReadStatus::Ok);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // The lower bound of 14 allows for rounding to whole milliseconds; 150 stays well below the 200
  // ms time-out.
  EXPECT_GE(elapsed, 14);
  EXPECT_LT(elapsed, 150);
}

// A clock of the caller's own that only moves when slept on (not a VirtualClock): the
// read must still get to the reply's due time instead of spinning for ever.
TEST(SimChannel, ClockThatMovesOnlyWhenSleptOnStillReachesTheReply) {
  // Time moves only inside SleepMs, so the channel must sleep toward a deadline rather than poll
  // NowMs. The reply comes at 30, and the next read, with nothing due, waits the full 200 to reach
  // 230.
  class SteppedClock final : public Clock {
   public:
    void SleepMs(std::uint32_t ms) override { now += ms; }
    std::uint64_t NowMs() override { return now; }
    std::atomic<std::uint64_t> now{0};
  } clock;
  AdapterModel m(Config());
  SimulatedChannel ch(m, clock, LinkConfig{30, 200});
  const Report q = Command(0xC1, 0, 0);
  ASSERT_NE(ch.WriteReport(q.data() + 1, 17), 0);
  std::uint8_t dst[64] = {};
  EXPECT_EQ(ch.ReadReport(dst, 64), ReadStatus::Ok);
  EXPECT_EQ(clock.NowMs(), 30u);
  EXPECT_EQ(ch.ReadReport(dst, 64), ReadStatus::Timeout);
  EXPECT_EQ(clock.NowMs(), 230u);
}

TEST(SimChannel, DisconnectedAdapterFailsWritesAndReadsAtOnce) {
  AdapterConfig c = Config();
  // By the expectations below, this fault lets the first write through and makes the adapter leave
  // with the second.
  c.faults = {FaultSpec{FaultKind::Disconnect, std::nullopt, 2, 1}};
  AdapterModel m(c);
  VirtualClock clock;
  SimulatedChannel ch(m, clock);
  const Report q = Command(0xC1, 0, 0);
  EXPECT_NE(ch.WriteReport(q.data() + 1, 17), 0);
  EXPECT_EQ(ch.WriteReport(q.data() + 1, 17), 0) << "the adapter left with this report";
  EXPECT_TRUE(m.Disconnected());
  EXPECT_EQ(ch.WriteReport(q.data() + 1, 17), 0);
  std::uint8_t dst[64] = {};
  const std::uint64_t before = clock.NowMs();
  const ReadStatus status = ch.ReadReport(dst, 64);
  EXPECT_EQ(status, ReadStatus::Failed);
  EXPECT_NE(status, ReadStatus::Timeout);
  EXPECT_NE(status, ReadStatus::NotOpen);
  // A gone adapter fails the read at once, without waiting out the time-out.
  EXPECT_EQ(clock.NowMs(), before);
  // The first write and the one carrying the disconnect are counted; the third write never reaches
  // the model.
  EXPECT_EQ(m.Stats().exchanges, 2u) << "nothing reaches a gone adapter";
}

TEST(SimChannel, ClosedChannelReadsNotOpenAndSendsNothing) {
  AdapterModel m(Config());
  VirtualClock clock;
  SimulatedChannel ch(m, clock);
  // While closed, a write returns 0 and a read returns NotOpen at once, with no virtual time
  // passing; Open makes the same channel usable again.
  ch.Close();
  const Report q = Command(0xC1, 0, 0);
  std::uint8_t dst[64] = {};
  EXPECT_EQ(ch.WriteReport(q.data() + 1, 17), 0);
  EXPECT_EQ(ch.ReadReport(dst, 64), ReadStatus::NotOpen);
  EXPECT_EQ(clock.NowMs(), 0u);
  EXPECT_EQ(m.Stats().exchanges, 0u);
  ch.Open();
  EXPECT_NE(ch.WriteReport(q.data() + 1, 17), 0);
  EXPECT_EQ(ch.ReadReport(dst, 64), ReadStatus::Ok);
}

TEST(SimChannel, TraceRecordsWritesReadsAndTimeouts) {
  AdapterModel m(Config());
  VirtualClock clock;
  SimulatedChannel ch(m, clock);
  ch.EnableTrace(true);
  const Report q = Command(0xC1, 0, 0);
  std::uint8_t dst[64] = {};
  // q is a whole Report with its id byte at index 0; the 17-byte write is traced as the full
  // 65-byte report. The read takes the QueryLoader reply, and the second read finds nothing and
  // times out.
  ch.WriteReport(q.data() + 1, 17);  // short form: 65 bytes on the wire
  ch.ReadReport(dst, 64);
  ch.ReadReport(dst, 64);
  ch.WriteReportWithId(q.data() + 1, 0, 20);  // 21 bytes
  const auto& t = ch.Trace();
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].kind, TraceEntry::Kind::Write);
  EXPECT_EQ(t[0].bytes, Bytes(q.begin(), q.end()));
  EXPECT_EQ(t[1].kind, TraceEntry::Kind::Read);
  EXPECT_EQ(t[1].bytes, Bytes(dst, dst + 64));
  EXPECT_EQ(t[2].kind, TraceEntry::Kind::ReadTimeout);
  EXPECT_EQ(t[3].kind, TraceEntry::Kind::Write);
  EXPECT_EQ(t[3].bytes.size(), 21u);
}

// The benchmark counts heap allocations per block: a whole written block, with the
// trace off, must allocate nothing in the channel or the model.
TEST(SimChannel, ExchangesAllocateNothingWithTheTraceOff) {
  AdapterModel m(Config());
  VirtualClock clock;
  SimulatedChannel ch(m, clock, LinkConfig{1, 200});
  const Bytes block = PatternBytes(4096, 13);
  // Every report is built before the count starts, so the vector's own allocations are not
  // measured. The run covers a check, an erase, a whole block and a SetImageInfo.
  std::vector<Report> reports = BlockReports(0x10000, block);
  reports.insert(reports.begin(), Erase(0x10000, 4096));
  reports.insert(reports.begin(), CheckBlock(0x10000));
  const Bytes info(8, 1);
  reports.push_back(Command(0xC4, 8, 0, info, RefCrc(info)));
  std::uint8_t dst[64];
  const long before = allocations.load();
  for (const Report& r : reports) {
    ch.WriteReportWithId(r.data() + 1, 0, 64);
    ch.ReadReport(dst, 64);
  }
  const long used = allocations.load() - before;
  EXPECT_EQ(used, 0);
  EXPECT_EQ(m.ReadFlash(0x10000, 4096), block);
  // The counter does see the channel's allocations when there are some: the trace.
  ch.EnableTrace(true);
  const long traced = allocations.load();
  ch.WriteReportWithId(reports.back().data() + 1, 0, 64);
  ch.ReadReport(dst, 64);
  EXPECT_GT(allocations.load(), traced);
}

TEST(SimAdapter, UnreadRepliesOverflowOldestFirst) {
  AdapterModel m(Config());
  // kReplyQueueSize + 3 checks with nothing read in between: the three oldest replies are dropped,
  // so the first left echoes 3*4096. The echoed address is read little-endian from input bytes
  // 15..17.
  for (std::uint32_t i = 0; i < AdapterModel::kReplyQueueSize + 3; ++i) {
    const Report r = CheckBlock(i * 4096);
    m.HandleOutputReport(r.data(), r.size());
  }
  std::uint8_t in[65];
  std::vector<std::uint32_t> echoed;
  while (m.PopInputReport(in)) echoed.push_back(in[15] | in[16] << 8 | in[17] << 16);
  ASSERT_EQ(echoed.size(), AdapterModel::kReplyQueueSize);
  EXPECT_EQ(echoed.front(), 3u * 4096);
  EXPECT_EQ(echoed.back(), (AdapterModel::kReplyQueueSize + 2) * 4096);
}

// A transport thread and a test thread may share one model.
TEST(SimAdapter, TwoThreadsShareOneModel) {
  AdapterModel m(Config());
  constexpr int kEach = 2000;
  std::atomic<int> replies{0};
  // Each thread pops whatever replies are queued, including the other thread's, so only the
  // combined total of 2*kEach is checked.
  auto worker = [&](std::uint32_t address) {
    const Report r = CheckBlock(address);
    std::uint8_t in[65];
    for (int i = 0; i < kEach; ++i) {
      m.HandleOutputReport(r.data(), r.size());
      while (m.PopInputReport(in)) replies.fetch_add(1);
    }
  };
  std::thread a(worker, 0x1000), b(worker, 0x2000);
  a.join();
  b.join();
  EXPECT_EQ(m.StatsSnapshot().exchanges, 2u * kEach);
  EXPECT_EQ(m.StatsSnapshot().checks, 2u * kEach);
  EXPECT_EQ(replies.load(), 2 * kEach);
}

}  // namespace
}  // namespace korbex::sim
