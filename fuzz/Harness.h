#pragma once
// What both fuzz targets need to run a whole update: a listener that confirms at once
// and keeps what the engine told, and the comparison of the adapter's flash with the
// blocks of a file.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/Checksums.h"
#include "text/Texts.h"
#include "sim/SimulatedAdapter.h"
#include "update/FirmwareImage.h"
#include "update/UpdateEngine.h"

namespace korbex::fuzzsupport {

// Confirms at once (or cancels), and keeps what the engine told.
class ConfirmingListener final : public UpdateListener {
 public:
  explicit ConfirmingListener(bool confirm = true) : confirm_(confirm) {}
  void OnUpdateEvent(const UpdateEvent& e) override {
    if (e.kind == UpdateEvent::Kind::Started) ++started;
    if (e.kind == UpdateEvent::Kind::Progress && e.progress > 100) progressOver100 = true;
    if (e.kind == UpdateEvent::Kind::LogLine && e.logLine == kFileMismatch) ++mismatchLines;
  }
  bool ConfirmFirmware(std::u16string_view) override {
    ++confirmations;
    return confirm_;
  }
  void OnEnded(const UpdateOutcome& outcome) override {
    ++ended;
    endedWith = outcome.ending;
    endedStarted = outcome.started;
  }

  // Every run ends once, with the outcome it returns, and says it took the adapter
  // exactly when its outcome says so.
  bool EndedAs(const UpdateOutcome& outcome) const {
    return ended == 1 && endedWith == outcome.ending && endedStarted == outcome.started &&
           started == (outcome.started ? 1 : 0);
  }

  int started = 0;
  int ended = 0;
  int confirmations = 0;
  int mismatchLines = 0;  // "文件不匹配" in the log: a refused file
  bool progressOver100 = false;
  UpdateEnding endedWith = UpdateEnding::NotRun;
  bool endedStarted = false;

 private:
  bool confirm_;
};

// Block b of a section as the update sends it: 4096 file bytes, 0xFF past the end.
inline void FileBlock(const std::vector<std::uint8_t>& file, const SectionPlan& p, std::uint32_t b,
                      std::uint8_t (&out)[kBlockSize]) {
  const std::uint64_t at = static_cast<std::uint64_t>(p.firstSentOffset) + static_cast<std::uint64_t>(b) * kBlockSize;
  std::memset(out, kErasedByte, kBlockSize);
  if (at < file.size()) {
    const std::uint64_t n = file.size() - at < kBlockSize ? file.size() - at : kBlockSize;
    std::memcpy(out, file.data() + at, static_cast<std::size_t>(n));
  }
}

// Every block of the plan against the adapter's committed flash. A block whose bytes
// differ but whose CRC-16 equals the file's passes: no CheckBlock can tell those
// apart, so an engine cannot be blamed for them. Returns the first block that
// differs as "section:block", or an empty string.
inline std::string FirstBlockNotOnAdapter(const sim::AdapterModel& model, const std::vector<std::uint8_t>& file,
                                          const WritePlan& plan) {
  std::uint8_t want[kBlockSize];
  for (int s = 0; s < plan.count; ++s) {
    const SectionPlan& p = plan.plans[s];
    const std::uint32_t blocks = BlockCount(p.writtenLength, kBlockSize);
    for (std::uint32_t b = 0; b < blocks; ++b) {
      FileBlock(file, p, b, want);
      const std::vector<std::uint8_t> have = model.ReadFlash(p.firstAddress + b * kBlockSize, kBlockSize);
      if (std::memcmp(have.data(), want, kBlockSize) == 0) continue;
      if (PayloadCrc16(have.data(), kBlockSize) == PayloadCrc16(want, kBlockSize)) continue;
      return std::to_string(p.section) + ":" + std::to_string(b);
    }
  }
  return {};
}

}  // namespace korbex::fuzzsupport
