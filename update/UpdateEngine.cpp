#include "update/UpdateEngine.h"

#include <algorithm>
#include <optional>

#include "identity/VersionText.h"
#include "protocol/Checksums.h"
#include "text/Texts.h"
#include "update/BlockTransfer.h"

namespace korbex {
namespace {

constexpr std::uint8_t Code(BootCommand c) { return static_cast<std::uint8_t>(c); }

// How a write pass over one section ended.
struct PassResult {
  bool stopRequested = false;  // the front end asked to stop
  std::uint32_t reached = 0;   // bytes of the section covered: all blocks, or up to the block that stopped it
};

// One run of the update: the fixed buffers every block goes through, the outcome it
// builds as it goes, and the steps.
class FlashRun {
 public:
  explicit FlashRun(const UpdateContext& ctx)
      : ctx_(ctx), link_(ctx.link), file_(ctx.firmware), ioFailuresAtStart_(ctx.link.Channel().IoFailures()) {}
  UpdateOutcome Execute();

 private:
  bool StopRequested() const { return ctx_.stopRequested != nullptr && ctx_.stopRequested->load(); }

  void Emit(const UpdateEvent& event) { ctx_.listener.OnUpdateEvent(event); }
  void Phase(UpdatePhase phase, int section = 0) {
    UpdateEvent e;
    e.phase = phase;
    e.section = section;
    Emit(e);
  }
  void Progress(std::uint32_t position) {
    UpdateEvent e;
    e.kind = UpdateEvent::Kind::Progress;
    e.progress = position;
    Emit(e);
  }
  // A block event, counted in the outcome as it is told.
  void Block(UpdateEvent::Kind kind, UpdatePhase phase, const SectionPlan& p, std::uint32_t block,
             std::uint32_t count, std::uint32_t address, FailureCause cause = FailureCause::None);

  PassResult WritePass(const SectionPlan& p, std::uint64_t progressBase, std::uint64_t progressTotal);
  // Verifies blocks from..to-1 of the section (check pass or head check), emitting
  // BlockVerified, BlockDiffers (with differsCause) or BlockUnanswered for each. The
  // run's ending at the first block not proven or at a stop request; nothing when all
  // are proven.
  std::optional<UpdateOutcome> CheckBlocks(const SectionPlan& p, std::uint32_t from, std::uint32_t to,
                                           UpdatePhase phase, FailureCause differsCause);

  // Every ending: whether the adapter went away, then the front end told.
  UpdateOutcome End(UpdateEnding ending, FailureCause cause = FailureCause::None);
  UpdateOutcome Refuse(const FileCheckResult& check);

  const UpdateContext& ctx_;
  BootLink& link_;
  const FirmwareFile& file_;
  const unsigned ioFailuresAtStart_;
  UpdateOutcome outcome_;
  WritePlan plan_;
  LoaderParameters loader_;
  BlockBuffers buffers_;
};

void FlashRun::Block(UpdateEvent::Kind kind, UpdatePhase phase, const SectionPlan& p, std::uint32_t block,
                     std::uint32_t count, std::uint32_t address, FailureCause cause) {
  using K = UpdateEvent::Kind;
  const BlockRef ref{p.section, block, count, address, phase, cause};
  switch (kind) {
    case K::BlockSkipped: ++outcome_.skipped; break;
    case K::BlockWritten: ++outcome_.written; break;
    case K::BlockVerified: ++outcome_.verified; break;
    case K::BlockNotWritten: outcome_.notWritten.push_back(ref); break;
    case K::BlockDiffers: outcome_.differing.push_back(ref); break;
    case K::BlockUnanswered: outcome_.unanswered.push_back(ref); break;
    default: break;
  }
  UpdateEvent e;
  e.kind = kind;
  e.phase = phase;
  e.section = p.section;
  e.block = block;
  e.blockCount = count;
  e.address = address;
  e.cause = cause;
  Emit(e);
}

PassResult FlashRun::WritePass(const SectionPlan& p, std::uint64_t progressBase, std::uint64_t progressTotal) {
  using K = BlockWriteResult::Kind;
  PassResult result;
  const std::uint32_t unit = loader_.eraseUnitSize;
  const std::uint32_t count = BlockCount(p.writtenLength, unit);
  Phase(UpdatePhase::WritePass, p.section);
  for (std::uint32_t i = 0; i < count; ++i) {
    const BlockWriteResult w = WriteBlock(link_, file_.image, p, i, unit, ctx_.stopRequested, buffers_);
    const std::uint32_t a = BlockAddress(p, i, unit);
    result.reached = i * unit;
    switch (w.kind) {
      case K::StopRequested:
        result.stopRequested = true;
        return result;
      case K::AlreadyEqual:
        Block(UpdateEvent::Kind::BlockSkipped, UpdatePhase::WritePass, p, i, count, a);
        break;
      case K::Written:
        Block(UpdateEvent::Kind::BlockWritten, UpdatePhase::WritePass, p, i, count, a);
        break;
      case K::NotWritten:
        Block(UpdateEvent::Kind::BlockNotWritten, UpdatePhase::WritePass, p, i, count, a, w.cause);
        // The checks below find what is missing.
        if (w.StopsPass()) return result;
        break;
    }
    Progress(ProgressPosition(progressBase + static_cast<std::uint64_t>(i + 1) * unit, progressTotal));
  }
  result.reached = count * unit;
  return result;
}

std::optional<UpdateOutcome> FlashRun::CheckBlocks(const SectionPlan& p, std::uint32_t from, std::uint32_t to,
                                                   UpdatePhase phase, FailureCause differsCause) {
  const std::uint32_t count = BlockCount(p.writtenLength, kBlockSize);
  for (std::uint32_t b = from; b < to; ++b) {
    if (StopRequested()) return End(UpdateEnding::Stopped);
    const FileBlockCheck c = CheckFileBlock(link_, file_.image, p, b, buffers_.block);
    if (c.reply.outcome == BlockCheck::Equal) {
      Block(UpdateEvent::Kind::BlockVerified, phase, p, b, count, c.address);
      continue;
    }
    // A lost reply proves nothing either way: the run fails all the same, but the block
    // is not reported as different from the file.
    const bool differs = c.reply.outcome == BlockCheck::Differs;
    const FailureCause cause = differs ? differsCause : FailureCause::CheckUnanswered;
    Block(differs ? UpdateEvent::Kind::BlockDiffers : UpdateEvent::Kind::BlockUnanswered, phase, p, b, count,
          c.address, cause);
    return End(UpdateEnding::Failure, cause);
  }
  return std::nullopt;
}

UpdateOutcome FlashRun::End(UpdateEnding ending, FailureCause cause) {
  outcome_.ending = ending;
  outcome_.cause = cause;
  // A run that succeeded may well see the adapter go: it restarts after Finish.
  outcome_.adapterGone = ending != UpdateEnding::Success && link_.Channel().IoFailures() != ioFailuresAtStart_;
  ctx_.listener.OnEnded(outcome_);
  return outcome_;
}

UpdateOutcome FlashRun::Refuse(const FileCheckResult& check) {
  UpdateEvent e;
  e.kind = UpdateEvent::Kind::LogLine;
  e.logLine = kFileMismatch;
  Emit(e);
  outcome_.fileCheck = check;
  return End(UpdateEnding::FileRefused);
}

UpdateOutcome FlashRun::Execute() {
  Phase(UpdatePhase::Checking);
  const FirmwareHeaders& headers = file_.headers;
  // Nothing is sent for a file whose sections do not lie inside it; the run has not
  // taken the adapter.
  if (FileCheckResult check = CheckFileStructure(headers, file_.image.Size()); !check.ok()) return Refuse(check);
  const bool twoStage = ctx_.adapter.twoStage;
  if (!twoStage && !ctx_.adapter.flashLoader) return End(UpdateEnding::NoDevice);
  outcome_.started = true;
  UpdateEvent started;
  started.kind = UpdateEvent::Kind::Started;
  Emit(started);

  const bool single = ctx_.adapter.singleNumberVersion;
  outcome_.writtenSet = WrittenSetFor(ctx_.adapter);
  // The rest of the file's verdict (model code, a written set with nothing to write
  // or whose blocks wrap the address space) before anything is sent, the TwoStage
  // loader's first QueryLoader included: a refused file sends nothing.
  if (const FileCheckResult& verdict = file_.VerdictFor(outcome_.writtenSet); !verdict.ok()) return Refuse(verdict);

  if (twoStage) {
    if (StopRequested()) return End(UpdateEnding::Stopped);
    // The loader of this family expects to be asked once before anything else; the
    // answer is asked for again below.
    Phase(UpdatePhase::QueryLoader);
    GreetLoader(link_);
  }

  Phase(UpdatePhase::Confirm);
  if (!ctx_.listener.ConfirmFirmware(ConfirmationText(headers, single))) return End(UpdateEnding::Cancelled);

  if (StopRequested()) return End(UpdateEnding::Stopped);
  Phase(UpdatePhase::QueryLoader);
  if (!QueryLoaderParameters(link_, loader_)) return End(UpdateEnding::Quiet);
  // Only the loader's answer tells whether a section is longer than the part the
  // loader keeps; QueryLoader is a question, so still nothing has been written.
  if (FileCheckResult planned = PlanWrite(headers, outcome_.writtenSet, loader_.loaderSize, plan_); !planned.ok()) {
    return Refuse(planned);
  }
  // Every block sent and every check covers 4096 bytes; another unit would erase
  // what is not rewritten or leave bytes unerased. Refused before the first erase.
  if (loader_.eraseUnitSize != kSupportedEraseUnit) return End(UpdateEnding::Failure, FailureCause::EraseUnitUnsupported);
  const std::uint32_t unit = loader_.eraseUnitSize;

  // Write passes. Progress counts the bytes of all written sections.
  std::uint64_t total = 0;
  for (int s = 0; s < plan_.count; ++s) total += plan_.plans[s].writtenLength;
  std::uint64_t base = 0;
  for (int s = 0; s < plan_.count; ++s) {
    const PassResult pass = WritePass(plan_.plans[s], base, total);
    if (pass.stopRequested) return End(UpdateEnding::Stopped);
    // A pass that stopped at a refused piece does not end the run: the checks below
    // find what is missing.
    base += pass.reached;
  }

  // Check pass: all blocks but the head of section 1 (3), then all of section 2.
  // Checks step by the 4096 bytes a CheckBlock covers, which is the erase unit here.
  for (int s = 0; s < plan_.count; ++s) {
    const SectionPlan& p = plan_.plans[s];
    Phase(UpdatePhase::CheckPass, p.section);
    const std::uint32_t count = BlockCount(p.writtenLength, unit);
    if (auto ended = CheckBlocks(p, s == 0 ? 2 : 0, count, UpdatePhase::CheckPass, FailureCause::BlockDiffers)) {
      return *ended;
    }
  }

  // The loader holds the head until SaveHead. The head is checked whether or not
  // SaveHead was acknowledged (a lost acknowledgement is not a lost head, and an
  // unsaved head must not pass for success), and only for blocks the section has.
  if (StopRequested()) return End(UpdateEnding::Stopped);
  Phase(UpdatePhase::SaveHead);
  link_.Transact({.code = Code(BootCommand::SaveHead)});
  const SectionPlan& head = plan_.plans[0];
  Phase(UpdatePhase::HeadCheck, head.section);
  const std::uint32_t headBlocks = std::min<std::uint32_t>(2, BlockCount(head.writtenLength, unit));
  if (auto ended = CheckBlocks(head, 0, headBlocks, UpdatePhase::HeadCheck, FailureCause::HeadDiffers)) {
    return *ended;
  }

  if (StopRequested()) return End(UpdateEnding::Stopped);
  Phase(UpdatePhase::ImageInfo);
  std::uint8_t info[16];
  const std::uint16_t infoLength = BuildImageInfoRecord(headers, outcome_.writtenSet, info);
  // Not examined: every block is verified already.
  link_.SendPayloadWithCrc(Code(BootCommand::SetImageInfo), info, PayloadCrc16(info, infoLength), infoLength);

  if (StopRequested()) return End(UpdateEnding::Stopped);
  Phase(UpdatePhase::Finish);
  link_.SendFinish();  // not examined: the adapter restarts into the new firmware
  return End(UpdateEnding::Success);
}

}  // namespace

std::u16string ConfirmationText(const FirmwareHeaders& headers, bool singleNumberVersion) {
  const qv_firmware_header& shown = singleNumberVersion ? headers.h3 : headers.h1;
  const VersionNumbers v{singleNumberVersion, shown.version(), headers.h2.version(), shown.beta()};
  const std::string text = "firmware " + FormatVersion('V', v, false);
  return std::u16string(text.begin(), text.end());
}

std::uint32_t ProgressPosition(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 100;
  const std::uint64_t position = done * 100 / total;
  return position > 100 ? 100 : static_cast<std::uint32_t>(position);
}

UpdateOutcome RunFlashLoaderUpdate(const UpdateContext& ctx) {
  FlashRun run(ctx);
  return run.Execute();
}

}  // namespace korbex
