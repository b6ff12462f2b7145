// SimulatedChannel: the ReportChannel primitives over an AdapterModel, with the trace.
#include "sim/SimulatedChannel.h"

namespace korbex::sim {

SimulatedChannel::SimulatedChannel(AdapterModel& model, Clock& clock, LinkConfig link)
    : model_(model), latency_(clock, link) {}

// Each write is traced, even one to a disconnected adapter. The result is 1 when the model took
// the report and 0 once it is gone, so a Disconnect fault raised by this very report reads as a
// failed write.
int SimulatedChannel::WriteRaw(const std::uint8_t* bytes, std::size_t count) {
  if (traceOn_) trace_.push_back({TraceEntry::Kind::Write, std::vector<std::uint8_t>(bytes, bytes + count)});
  if (model_.Disconnected()) return 0;
  model_.HandleOutputReport(bytes, count, latency_.ReplyReadyAt());
  // A Disconnect fault on this very report: the device was gone before it arrived.
  return model_.Disconnected() ? 0 : 1;
}

ReadStatus SimulatedChannel::ReadRaw(std::uint8_t (&report)[kReportSize]) {
  if (model_.Disconnected()) {
    if (traceOn_) trace_.push_back({TraceEntry::Kind::ReadFailed, {}});
    return ReadStatus::Failed;
  }
  const std::uint64_t start = latency_.NowMs();
  const std::uint64_t timeoutAt = start + latency_.ReadTimeoutMs();
  std::uint64_t readyAt = 0;
  // A reply due after timeoutAt stays queued for a later read. For example, with now 1000, a
  // time-out of 500 and a reply ready at 1600, the read waits until 1500 and returns Timeout.
  if (model_.NextReplyReadyAt(readyAt) && readyAt <= timeoutAt) {
    latency_.WaitUntil(readyAt);
    if (model_.PopInputReport(report)) {
      if (traceOn_)
        trace_.push_back({TraceEntry::Kind::Read, std::vector<std::uint8_t>(report + 1, report + kReportSize)});
      return ReadStatus::Ok;
    }
  }
  latency_.WaitUntil(timeoutAt);
  if (traceOn_) trace_.push_back({TraceEntry::Kind::ReadTimeout, {}});
  return ReadStatus::Timeout;
}

}  // namespace korbex::sim
