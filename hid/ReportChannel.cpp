/*
 * Implements the report semantics shared by every backend: reads strip and writes add the leading
 * report id around the backend's raw primitives, and failed I/O on an open channel is counted in
 * an atomic. Also supplies one real steady clock for the process and a virtual clock that moves
 * only when slept on.
 */
#include "hid/ReportChannel.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace korbex {

ReadStatus ReportChannel::ReadReport(std::uint8_t* dst, std::uint8_t n) {
  if (!IsReadOpen()) return ReadStatus::NotOpen;
  std::uint8_t report[kReportSize];
  const ReadStatus status = ReadRaw(report);
  // A time-out is an ordinary empty wait and is not counted; Failed, or a NotOpen the backend
  // itself returns, adds one.
  if (status != ReadStatus::Ok && status != ReadStatus::Timeout) ioFailures_.fetch_add(1, std::memory_order_relaxed);
  if (status == ReadStatus::Ok && n != 0) {
    // Data starts after the id in report[0]; n above 64 is clamped, so n = 200 copies 64 bytes.
    std::memcpy(dst, report + 1, n > kReportDataSize ? kReportDataSize : n);
  }
  return status;
}

int ReportChannel::WriteReport(const std::uint8_t* data, std::uint8_t n) {
  if (n > kReportDataSize) n = kReportDataSize;
  // The buffer changes before the open check, so even a write on a closed channel alters the tail
  // that later short writes carry.
  sharedOutputReport_[0] = 0x00;
  if (n) std::memcpy(sharedOutputReport_ + 1, data, n);
  if (!IsWriteOpen()) return 0;
  return CountedWrite(sharedOutputReport_, kReportSize);
}

int ReportChannel::WriteReportWithId(const std::uint8_t* data, std::uint8_t id, std::uint8_t n) {
  if (n > kReportDataSize) n = kReportDataSize;
  std::uint8_t report[kReportSize];
  report[0] = id;
  if (n) std::memcpy(report + 1, data, n);
  if (!IsWriteOpen()) return 0;
  // Only n + 1 bytes go out: n = 3 sends the id and three data bytes.
  return CountedWrite(report, static_cast<std::size_t>(n) + 1);
}

int ReportChannel::CountedWrite(const std::uint8_t* bytes, std::size_t count) {
  const int written = WriteRaw(bytes, count);
  // Both callers return before this when not open, so only refusals on an open channel are
  // counted.
  if (written == 0) ioFailures_.fetch_add(1, std::memory_order_relaxed);
  return written;
}

namespace {
class SteadyClock final : public Clock {
 public:
  void SleepMs(std::uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  std::uint64_t NowMs() override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
};
}  // namespace

Clock& SystemClock() {
  // A function-local static, built once on first call; C++ makes that first construction
  // thread-safe.
  static SteadyClock clock;
  return clock;
}

void VirtualClock::SleepMs(std::uint32_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Sleeping advances virtual time by ms at once instead of blocking.
  now_ += ms;
}

std::uint64_t VirtualClock::NowMs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

}  // namespace korbex
