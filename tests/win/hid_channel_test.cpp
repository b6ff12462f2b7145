// CHid against the simulated adapter served on a named pipe: real CreateFileW,
// WriteFile, overlapped ReadFile, WaitForSingleObject and CancelIo.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "hid/win/Hid.h"
#include "protocol/BootProtocol.h"
#include "sim/FirmwareFixture.h"
#include "support/engine_support.h"
#include "tests/win/support/PipeAdapter.h"
#include "text/Texts.h"
#include "update/UpdateEngine.h"

using korbex::wintest::PipeAdapter;
using korbex::wintest::Report;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Whole milliseconds on the steady clock since start, truncated by duration_cast; the tests use it
// to bound how long a read blocked.
long long MillisecondsSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// The server sees writes on its own threads: wait (bounded) until count arrived.
bool WaitForReceived(PipeAdapter& adapter, std::size_t count) {
  // Polls at most 200 times, 10 ms apart, so it gives up after about 2 s; the result is a fresh
  // check after the loop, so a count reached during the last sleep still counts as arrived.
  for (int i = 0; i < 200 && adapter.ReceivedCount() < count; ++i) Sleep(10);
  return adapter.ReceivedCount() >= count;
}

// The same bounded poll of about 2 s for any condition; the predicate is evaluated once more after
// the loop, so it must be cheap and safe to call repeatedly.
template <class Predicate>
bool WaitUntil(Predicate predicate) {
  for (int i = 0; i < 200 && !predicate(); ++i) Sleep(10);
  return predicate();
}

}  // namespace

// Before Open the read time-out is still its 10 ms default, a read returns NotOpen at once (well
// under 50 ms) without writing the destination, and both write forms return 0.
TEST(HidChannel, NothingHappensBeforeOpen) {
  CHid hid;
  EXPECT_EQ(hid.m_ReadTimeout, 10u);
  std::uint8_t dst[64];
  // Filling dst with 0x5A makes any byte the read wrote show up in the comparison below.
  std::memset(dst, 0x5A, sizeof dst);
  const auto start = SteadyClock::now();
  EXPECT_EQ(hid.ReadReport(dst, 64), korbex::ReadStatus::NotOpen);
  EXPECT_LT(MillisecondsSince(start), 50);
  EXPECT_EQ(Report(std::begin(dst), std::end(dst)), Report(64, 0x5A));
  const std::uint8_t data[6] = {5, 0, 0x1D, 1, 0, 0};
  EXPECT_EQ(hid.WriteReport(data, 6), 0);
  EXPECT_EQ(hid.WriteReportWithId(data, 0, 6), 0);
}

TEST(HidChannel, ReadWithoutReplyTimesOutAndLeavesTheNextReportToTheNextRead) {
  PipeAdapter adapter(nullptr);
  CHid hid;
  hid.m_DevicePath = adapter.Path();
  ASSERT_EQ(hid.Open(), 1);
  // Open replaces the 10 ms default with 200 ms; the accepted window of 190 to 1500 ms allows for
  // timer granularity and a busy machine.
  EXPECT_EQ(hid.m_ReadTimeout, 200u);

  std::uint8_t dst[64];
  std::memset(dst, 0x5A, sizeof dst);
  const auto start = SteadyClock::now();
  EXPECT_EQ(hid.ReadReport(dst, 64), korbex::ReadStatus::Timeout);
  const long long elapsed = MillisecondsSince(start);
  EXPECT_GE(elapsed, 190);
  EXPECT_LT(elapsed, 1500);
  EXPECT_EQ(Report(std::begin(dst), std::end(dst)), Report(64, 0x5A))
      << "a timed-out read must leave the destination alone";

  // The timed-out read was cancelled: the report sent now is not swallowed by it
  // (nor written into its dead buffer) but handed to the next read.
  Report report(korbex::kReportSize);
  // Byte 0, the report id position, stays zero; data byte i is i*3 truncated to 8 bits, e.g. byte
  // 100 holds 300 mod 256 = 44, so the 64 data bytes differ from the 0x5A fill.
  for (std::size_t i = 1; i < report.size(); ++i) report[i] = static_cast<std::uint8_t>(i * 3);
  adapter.SendInputReport(report);
  EXPECT_EQ(hid.ReadReport(dst, 64), korbex::ReadStatus::Ok);
  // ReadReport drops the leading id byte: dst holds the report from byte 1 on.
  EXPECT_EQ(0, std::memcmp(dst, report.data() + 1, 64));

  // n below 64 copies n data bytes and nothing more.
  std::uint8_t few[8];
  std::memset(few, 0xEE, sizeof few);
  // A new marker in byte 1 keeps this report from being mistaken for the previous one.
  report[1] = 0x42;
  adapter.SendInputReport(report);
  EXPECT_EQ(hid.ReadReport(few, 4), korbex::ReadStatus::Ok);
  // few[0] is report byte 1 and few[3] is report byte 4, while few[4] keeps 0xEE, so exactly n = 4
  // bytes were copied.
  EXPECT_EQ(few[0], 0x42);
  EXPECT_EQ(few[3], report[4]);
  EXPECT_EQ(few[4], 0xEE);
}

// WriteReport always sends 65 bytes, id 0 followed by a shared buffer that keeps whatever earlier,
// longer writes left in it.
TEST(HidChannel, WriteReportSends65BytesWithTheStaleTail) {
  PipeAdapter adapter(nullptr);
  CHid hid;
  hid.m_DevicePath = adapter.Path();
  ASSERT_EQ(hid.Open(), 1);

  std::uint8_t first[20];
  std::memset(first, 0x11, sizeof first);
  EXPECT_NE(hid.WriteReport(first, 20), 0);
  const std::uint8_t shortCommand[6] = {0x05, 0x00, 0x1D, 0x01, 0x00, 0x00};
  EXPECT_NE(hid.WriteReport(shortCommand, 6), 0);
  // Only the second report is inspected: the first 20-byte write filled wire bytes 1 to 20 with
  // 0x11, the 6-byte command then overwrote bytes 1 to 6, so bytes 7 to 20 still hold 0x11 and 21
  // to 64 were never written.
  ASSERT_TRUE(WaitForReceived(adapter, 2));

  const Report wire = adapter.Received()[1];
  ASSERT_EQ(wire.size(), 65u);
  EXPECT_EQ(wire[0], 0x00);
  EXPECT_EQ(0, std::memcmp(wire.data() + 1, shortCommand, 6));
  for (std::size_t i = 7; i <= 20; ++i) EXPECT_EQ(wire[i], 0x11) << "byte " << i << " left by the first write";
  for (std::size_t i = 21; i < 65; ++i) EXPECT_EQ(wire[i], 0x00) << "byte " << i;
}

// WriteReportWithId builds its own buffer: the id and exactly n bytes, n + 1 in all, without
// reading or changing WriteReport's shared buffer.
TEST(HidChannel, WriteReportWithIdSendsIdAndItsOwnBytesOnly) {
  PipeAdapter adapter(nullptr);
  CHid hid;
  hid.m_DevicePath = adapter.Path();
  ASSERT_EQ(hid.Open(), 1);

  std::uint8_t stale[40];
  std::memset(stale, 0x22, sizeof stale);
  EXPECT_NE(hid.WriteReport(stale, 40), 0);
  std::uint8_t request[64] = {0x05, 0x21};
  // A 64-byte request with id 0 gives 65 bytes on the wire; its zero bytes must come from request,
  // not from the 0x22 left by the 40-byte write.
  EXPECT_NE(hid.WriteReportWithId(request, 0x00, 64), 0);
  const std::uint8_t five[5] = {1, 2, 3, 4, 5};
  EXPECT_NE(hid.WriteReportWithId(five, 0x07, 5), 0);
  // The private buffer left sharedOutputReport as it was.
  const std::uint8_t one[1] = {0x99};
  EXPECT_NE(hid.WriteReport(one, 1), 0);
  ASSERT_TRUE(WaitForReceived(adapter, 4));

  const std::vector<Report> wire = adapter.Received();
  ASSERT_EQ(wire[1].size(), 65u);
  EXPECT_EQ(wire[1][0], 0x00);
  EXPECT_EQ(0, std::memcmp(wire[1].data() + 1, request, 64)) << "nothing of sharedOutputReport";
  // With id 7 and five bytes the report is six bytes long, not padded to 65.
  EXPECT_EQ(wire[2], (Report{0x07, 1, 2, 3, 4, 5}));
  ASSERT_EQ(wire[3].size(), 65u);
  EXPECT_EQ(wire[3][1], 0x99);
  // The one-byte write replaced only byte 1; bytes 2 to 40 still carry the 40-byte write's 0x22
  // and byte 41 is zero, so the two id writes in between left the shared buffer untouched.
  EXPECT_EQ(wire[3][2], 0x22);
  EXPECT_EQ(wire[3][40], 0x22);
  EXPECT_EQ(wire[3][41], 0x00);
}

// Each Open makes two pipe connections, one for writing and one for reading; a second Open on the
// same object makes a new pair, closes the old one, and sets the read time-out back to 200 ms.
TEST(HidChannel, SecondOpenReplacesAndClosesTheHandlePair) {
  PipeAdapter adapter(nullptr);
  CHid hid;
  hid.m_DevicePath = adapter.Path();
  ASSERT_EQ(hid.Open(), 1);
  // Waiting for the first pair to be connected keeps the later totals of 2 and 4 unambiguous.
  ASSERT_TRUE(WaitUntil([&] { return adapter.TotalConnections() == 2; }));
  // A value other than 200 shows that the second Open assigns the time-out again.
  hid.m_ReadTimeout = 10;
  ASSERT_EQ(hid.Open(), 1);
  EXPECT_EQ(hid.m_ReadTimeout, 200u);
  // Four connections were made; the first pair is closed again.
  EXPECT_TRUE(WaitUntil([&] { return adapter.TotalConnections() == 4 && adapter.LiveConnections() == 2; }))
      << adapter.TotalConnections() << " made, " << adapter.LiveConnections() << " live";
}

TEST(HidChannel, RefusedReadHandleLeavesWritesWorkingAndReadsNotOpen) {
  // With room for one connection, the write handle is taken and the read handle is refused; Open
  // then returns 0 but keeps the valid write handle, so writes still arrive while reads report
  // NotOpen.
  PipeAdapter adapter(nullptr, PipeAdapter::Options{1});  // room for the write handle only
  CHid hid;
  hid.m_DevicePath = adapter.Path();
  EXPECT_EQ(hid.Open(), 0);
  EXPECT_NE(hid.m_hWrite, INVALID_HANDLE_VALUE);
  EXPECT_EQ(hid.m_hRead, INVALID_HANDLE_VALUE);
  std::uint8_t dst[64] = {};
  EXPECT_EQ(hid.ReadReport(dst, 64), korbex::ReadStatus::NotOpen);
  const std::uint8_t data[6] = {5, 0, 0x1D, 1, 0, 0};
  EXPECT_NE(hid.WriteReport(data, 6), 0);
  EXPECT_TRUE(WaitForReceived(adapter, 1));
}

TEST(HidChannel, ReadFromADeviceThatIsGoneFailsInsteadOfPassingOffOldBytes) {
  // Held in a unique_ptr so the server can be destroyed while hid stays open, which stands for the
  // device leaving.
  auto adapter = std::make_unique<PipeAdapter>(nullptr);
  CHid hid;
  hid.m_DevicePath = adapter->Path();
  ASSERT_EQ(hid.Open(), 1);
  adapter.reset();  // unplugged: the server's ends of both handles are closed
  std::uint8_t dst[64];
  std::memset(dst, 0x5A, sizeof dst);
  // The read must end as Failed, neither Ok nor Timeout, without writing dst, and a later write
  // returns 0.
  const korbex::ReadStatus status = hid.ReadReport(dst, 64);
  EXPECT_NE(status, korbex::ReadStatus::Ok);
  EXPECT_EQ(status, korbex::ReadStatus::Failed);
  EXPECT_EQ(Report(std::begin(dst), std::end(dst)), Report(64, 0x5A));
  const std::uint8_t data[6] = {5, 0, 0x1D, 1, 0, 0};
  EXPECT_EQ(hid.WriteReport(data, 6), 0);
}

// The whole update, every exchange through the pipe with the real read time-out and
// the real 2000 ms wait before Finish.
TEST(HidChannel, FullUpdateWritesTheFileIntoFlash) {
  using namespace korbex;
  sim::AdapterConfig config;
  config.productId = kProductFlashLoader;
  sim::AdapterModel model(config);
  PipeAdapter adapter(&model);

  DeviceFamily family;
  family.FlashLoader = 1;
  UpdateSession session;
  // CHid is given the family and the session's updateRunning flag; the read time-out is the real
  // one set by Open.
  CHid hid(family, session.updateRunning);
  hid.m_DevicePath = adapter.Path();
  ASSERT_EQ(hid.Open(), 1);
  BootLink link(hid, SystemClock());

  const test::Bytes file = sim::MakeStandardFile(3 * kBlockSize + 100, kBlockSize + 7, 100);
  FirmwareFile firmware;
  ASSERT_TRUE(LoadFirmware(std::make_unique<MemoryFirmwareSource>(file), firmware));
  OperationLog log;
  test::RecordingListener listener(log);
  const AdapterIdentity identity = IdentifyAdapter(family, session, {});

  const auto start = SteadyClock::now();
  const UpdateEnding ending = RunFlashLoaderUpdate({link, firmware, identity, listener, nullptr}).ending;
  EXPECT_EQ(ending, UpdateEnding::Success) << static_cast<int>(ending) << " after " << adapter.ReceivedCount()
                                           << " reports; told: " << testing::PrintToString(listener.calls);
  // The lower bound comes from the 2000 ms wait before Finish, which the run does not shorten.
  EXPECT_GE(MillisecondsSince(start), 2000) << "the wait before Finish";
  EXPECT_EQ(listener.Result(), kUpdatedSuccessful);

  bool checked = false;
  // ASSERT inside the lambda only returns from the lambda, so checked records that the callback
  // ran and reached its end.
  adapter.WithModel([&](sim::AdapterModel& m) {
    const auto blocks = test::ExpectedBlocks(file, WrittenSet::Sections1And2, m.Config().loaderSize);
    // 4 + 2 blocks is what the two section sizes need rounded up to whole blocks: 3 * kBlockSize +
    // 100 needs 4 and kBlockSize + 7 needs 2.
    ASSERT_EQ(blocks.size(), 4u + 2u);
    for (const auto& [address, bytes] : blocks) {
      EXPECT_EQ(m.ReadFlash(address, kBlockSize), bytes) << "block at " << address;
    }
    EXPECT_TRUE(m.Finished());
    checked = true;
  });
  EXPECT_TRUE(checked);
}
