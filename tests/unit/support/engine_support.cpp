/*
 * Test doubles and a simulated rig for the update engine. ScriptedChannel replays queued read
 * results and keeps a copy of every report written. RecordingListener turns each engine callback
 * into a short string, and routes log lines into the OperationLog it was given. SimRig builds the
 * simulated adapter, its channel, a BootLink and an in-memory log, all on one virtual clock. It
 * then runs identification and the flash-loader update, and decodes afterwards what reached the
 * adapter: flash contents, the boot commands in its trace, and the UTF-16 log text.
 */
#include "support/engine_support.h"

#include <algorithm>
#include <cstring>

#include "text/Texts.h"

namespace korbex::test {
namespace {

// Little-endian 32-bit read from four bytes.
std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

// Byte 0 stays 0 and byte 1 is 5; status and echo go little-endian into bytes 2–3 and 4–5, and the
// address into 14–17. Only the first 46 data bytes are kept, since 18 + 46 fills all 64.
Reply64 LoaderReply(std::uint16_t echoCode, std::uint16_t status, std::uint32_t echoAddress, const Bytes& data) {
  Reply64 r{};
  r[1] = 5;
  r[2] = static_cast<std::uint8_t>(status);
  r[3] = static_cast<std::uint8_t>(status >> 8);
  r[4] = static_cast<std::uint8_t>(echoCode);
  r[5] = static_cast<std::uint8_t>(echoCode >> 8);
  for (int i = 0; i < 4; ++i) r[14 + i] = static_cast<std::uint8_t>(echoAddress >> (8 * i));
  std::copy_n(data.begin(), std::min<std::size_t>(data.size(), 46), r.begin() + 18);
  return r;
}

// onWrite gets the stored copy, so it can queue replies before the next read; the return value is
// writeResult whatever the count.
int ScriptedChannel::WriteRaw(const std::uint8_t* bytes, std::size_t count) {
  writes.emplace_back(bytes, bytes + count);
  if (onWrite) onWrite(writes.back());
  return writeResult;
}

// An empty script yields Timeout; only timeouts advance the clock by 200 ms, and other failure
// statuses return at once.
ReadStatus ScriptedChannel::ReadRaw(std::uint8_t (&report)[kReportSize]) {
  ++readCalls;
  Read next{ReadStatus::Timeout, {}};
  if (!script.empty()) {
    next = script.front();
    script.pop_front();
  }
  if (next.status != ReadStatus::Ok) {
    if (clock_ != nullptr && next.status == ReadStatus::Timeout) clock_->SleepMs(200);
    return next.status;
  }
  // Slot 0 is the report id, so the 64 reply bytes go in from index 1.
  report[0] = 0;
  std::copy(next.data.begin(), next.data.end(), report + 1);
  return ReadStatus::Ok;
}

bool MemoryOutputFile::Write(const void* data, std::size_t size) {
  auto p = static_cast<const std::uint8_t*>(data);
  bytes->insert(bytes->end(), p, p + size);
  return true;
}

// Only Started, Progress and LogLine are turned into calls or log lines; every other kind is kept
// in events alone.
void RecordingListener::OnUpdateEvent(const UpdateEvent& e) {
  events.push_back(e);
  switch (e.kind) {
    case UpdateEvent::Kind::Started:
      calls.push_back("started");
      break;
    case UpdateEvent::Kind::Progress:
      progress.push_back(e.progress);
      calls.push_back("progress:" + std::to_string(e.progress));
      if (onProgress) onProgress(e.progress);
      break;
    case UpdateEvent::Kind::LogLine:
      log_.AppendLog(e.logLine);
      break;
    default:
      break;
  }
}

// The text is stored as UTF-8, and onConfirm runs before the answer is returned.
bool RecordingListener::ConfirmFirmware(std::u16string_view text) {
  calls.push_back("confirm:" + ToUtf8(text));
  if (onConfirm) onConfirm();
  return confirmAnswer;
}

void RecordingListener::OnEnded(const UpdateOutcome& outcome) {
  outcome_ = outcome;
  ended_ = true;
  calls.push_back(std::string("ended:") + UpdateEndingName(outcome.ending));
}

// Empty until OnEnded has stored an outcome.
std::u16string RecordingListener::Result(std::uint16_t language) const {
  return ended_ ? std::u16string(ResultText(outcome_, language)) : std::u16string();
}

int RecordingListener::Count(UpdateEvent::Kind kind) const {
  return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.kind == kind; }));
}

// The model is built first, because the channel takes it and the clock, and the link takes the
// channel. Trace is enabled so SentCommands has writes to decode, and the log writes through a
// MemoryOutputFile that shares logBytes.
SimRig::SimRig(sim::AdapterConfig config, Bytes fileBytes) : file(std::move(fileBytes)) {
  model = std::make_unique<sim::AdapterModel>(std::move(config));
  channel = std::make_unique<sim::SimulatedChannel>(*model, clock);
  channel->EnableTrace(true);
  link = std::make_unique<BootLink>(*channel, clock);
  family.FlashLoader = model->Config().productId == kProductFlashLoader;
  family.TwoStage = model->Config().productId == kProductTwoStage;
  log.Create(std::make_unique<MemoryOutputFile>(logBytes));
}

// The loaded firmware is kept in firmware, which RunLoaded then uses.
UpdateEnding SimRig::Run() {
  LoadFirmware(std::make_unique<MemoryFirmwareSource>(file), firmware);
  return RunLoaded();
}

// The stop flag is passed by address, so a callback that sets it is seen by the running update.
UpdateEnding SimRig::RunLoaded() {
  const AdapterIdentity adapter = IdentifyAdapter(family, session, {});
  return RunFlashLoaderUpdate({*link, firmware, adapter, listener, &stop}).ending;
}

// An empty result on a failed plan. Otherwise each section gives BlockCount blocks of kBlockSize,
// read padded from firstSentOffset and addressed from firstAddress.
std::vector<std::pair<std::uint32_t, Bytes>> ExpectedBlocks(const Bytes& file, WrittenSet set,
                                                            std::uint32_t loaderSize) {
  FirmwareFile f;
  LoadFirmware(std::make_unique<MemoryFirmwareSource>(file), f);
  WritePlan plan;
  std::vector<std::pair<std::uint32_t, Bytes>> out;
  if (!PlanWrite(f.headers, set, loaderSize, plan).ok()) return out;
  for (int s = 0; s < plan.count; ++s) {
    const SectionPlan& p = plan.plans[s];
    for (std::uint32_t b = 0; b < BlockCount(p.writtenLength, kBlockSize); ++b) {
      Bytes block(kBlockSize);
      f.image.ReadPadded(p.firstSentOffset + b * kBlockSize, block.data(), kBlockSize);
      out.emplace_back(p.firstAddress + b * kBlockSize, std::move(block));
    }
  }
  return out;
}

// Sized to the highest block end and filled with 0xFF in the gaps. For example, 4096-byte blocks
// at 0x1000 and 0 give 8192 bytes; a block listed later overwrites an earlier one where they
// overlap.
Bytes FlashWith(const std::vector<std::pair<std::uint32_t, Bytes>>& blocks) {
  std::size_t size = 0;
  for (const auto& [address, bytes] : blocks) size = std::max<std::size_t>(size, address + bytes.size());
  Bytes flash(size, 0xFF);
  for (const auto& [address, bytes] : blocks) std::copy(bytes.begin(), bytes.end(), flash.begin() + address);
  return flash;
}

// Fails on an empty block list, so a plan that could not be made never passes as a match.
bool SimRig::FlashMatchesFile(WrittenSet set) const {
  const auto blocks = ExpectedBlocks(file, set, model->Config().loaderSize);
  if (blocks.empty()) return false;
  for (const auto& [address, bytes] : blocks) {
    if (model->ReadFlash(address, kBlockSize) != bytes) return false;
  }
  return true;
}

// Reads and writes shorter than 18 bytes are skipped. A low byte of 0x0B marks a record, with its
// index in d[2]; any other code is read as 16-bit from d[1..2], with value and address at d+9 and
// d+13.
std::vector<SimRig::Sent> SimRig::SentCommands() const {
  std::vector<Sent> out;
  for (const auto& t : channel->Trace()) {
    if (t.kind != sim::TraceEntry::Kind::Write || t.bytes.size() < 18) continue;
    const std::uint8_t* d = t.bytes.data() + 1;  // after the report id
    if (d[0] != 5) continue;
    if (d[1] == 0x0B) {
      out.push_back({0x0B, d[2], 0});
      continue;
    }
    const std::uint16_t code = static_cast<std::uint16_t>(d[1] | d[2] << 8);
    if (code == 0x21 || code == 0x1D00) continue;  // version request, short command
    out.push_back({code, Get32(d + 9), Get32(d + 13)});
  }
  return out;
}

// Skips the 2-byte byte-order mark, then pairs bytes low first; an odd trailing byte is dropped.
std::u16string SimRig::LogText() const {
  std::u16string text;
  for (std::size_t i = 2; i + 1 < logBytes->size(); i += 2) {
    text += static_cast<char16_t>((*logBytes)[i] | (*logBytes)[i + 1] << 8);
  }
  return text;
}

}  // namespace korbex::test
