#pragma once
// The update sequence: file checks, confirmation, write pass, check passes, head,
// image record, Finish. Portable: it reaches the adapter only through BootLink and
// tells its front end what happens through UpdateListener's events, then returns one
// UpdateOutcome. What the user sees of it (a dialog's button and boxes, a console's
// bar, a page's states) each front end decides for itself.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "identity/AdapterIdentity.h"
#include "protocol/BootProtocol.h"
#include "update/FirmwareImage.h"
#include "update/LoaderQuery.h"
#include "update/UpdateOutcome.h"

namespace korbex {

struct UpdateEvent {
  enum class Kind {
    Phase,            // phase changed
    Started,          // the file's structure is sound and a device is present: the run takes the adapter
    Progress,         // progress (percent of the bytes of the written sections)
    LogLine,          // a line for the operation log
    BlockSkipped,     // write pass: already equal on the adapter
    BlockWritten,     // write pass: erased and sent
    BlockNotWritten,  // write pass: a piece was not acknowledged (cause says which)
    BlockVerified,    // check pass or head check: equal
    BlockDiffers,     // check pass or head check: the adapter answered with another CRC
    BlockUnanswered,  // check pass or head check: no answer for the block (lost reply, adapter gone)
  } kind = Kind::Phase;
  UpdatePhase phase = UpdatePhase::Checking;
  int section = 0;               // 1, 2 or 3
  std::uint32_t block = 0;       // index within the section, from 0
  std::uint32_t blockCount = 0;  // blocks of the section
  std::uint32_t address = 0;     // device address of the block
  FailureCause cause = FailureCause::None;
  std::uint32_t progress = 0;   // with Progress: 0..100
  std::u16string_view logLine;  // with LogLine: valid during the call
};

// What the engine tells its front end, on the worker's thread.
class UpdateListener {
 public:
  virtual ~UpdateListener() = default;
  virtual void OnUpdateEvent(const UpdateEvent& event) = 0;
  // The confirmation of the firmware version shown (text such as "firmware V2.16").
  // True to go on. The run waits for the answer.
  virtual bool ConfirmFirmware(std::u16string_view text) = 0;
  // The run is over (every ending). Called as the run's last act, so whatever the
  // front end does at the ending happens before the run returns; the same outcome is
  // then returned.
  virtual void OnEnded(const UpdateOutcome& outcome) { (void)outcome; }
};

// Everything one run works on. The engine reads the file and the identity and changes
// nothing of either: what the front end keeps of a run (its file, its session) it
// settles itself from the outcome.
struct UpdateContext {
  BootLink& link;
  const FirmwareFile& firmware;  // loaded and judged (LoadFirmware)
  const AdapterIdentity& adapter;
  UpdateListener& listener;
  // Set by the front end to stop the worker between two exchanges.
  const std::atomic<bool>* stopRequested = nullptr;
};

// The sequence. Refuses a file whose structure is not sound and then, once it has
// taken the adapter (Started), a file whose verdict refuses the written set, before
// anything is sent; asks the user to confirm; queries the loader; writes sections 1
// and 2, or section 3 alone for an adapter whose version is a single number, skipping
// blocks the adapter already holds; verifies every written block (the head after
// SaveHead, whether or not SaveHead was acknowledged) and ends in Success only when
// all are equal. Whether the adapter went away is told by the channel's failed reads
// and writes during the run.
UpdateOutcome RunFlashLoaderUpdate(const UpdateContext& ctx);

// The text of the confirmation: "firmware V%d.%d[ beta%x]" from headers 1 and 2, or
// "firmware V%d[ beta%x]" from header 3 for a single-number device.
std::u16string ConfirmationText(const FirmwareHeaders& headers, bool singleNumberVersion);

// Progress position after done bytes of total, in percent, clamped to 100.
std::uint32_t ProgressPosition(std::uint64_t done, std::uint64_t total);

}  // namespace korbex
