#pragma once
// The step the adapter commands share before they do their own work: open the firmware
// file and judge it, pick and open the adapter, ask a TwoStage adapter its version, and
// judge the file again for the set that adapter takes. Each step reports its own
// failure through Output and returns the exit code (kExitOk to go on), so a command
// only returns what a step returned.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/Adapters.h"
#include "cli/Commands.h"
#include "cli/TraceChannel.h"
#include "hid/DeviceFamily.h"
#include "identity/UpdateSession.h"
#include "protocol/BootProtocol.h"
#include "text/FilePaths.h"
#include "update/FirmwareImage.h"

namespace korbex::cli {

// --- the firmware file ---------------------------------------------------------

// The command's firmware file. Its verdict.check (and refusedSet) is the file's: the
// first set that refuses it; RefuseForWrittenSet judges by the set the adapter takes
// once that is known.
using OpenedFile = FirmwareFile;

// Why the file is refused, naming the set when the refusal depends on it, in the language.
std::string RefusalReason(const OpenedFile& f, std::uint16_t language);

// Opens the file and judges it for both written sets. With setKnownLater a refusal that
// depends on the set is left to RefuseForWrittenSet; every other refusal is made here,
// before any adapter is touched. Returns kExitOk, or kExitFileRefused after reporting
// why (a refusal of a file that opened only when reportRefusal).
int OpenAndCheckFile(Tool& tool, const std::string& file, OpenedFile& f, bool reportRefusal, bool setKnownLater);

// The verdict for the set this adapter takes: kExitOk, or kExitFileRefused, reported.
int RefuseForWrittenSet(Tool& tool, const OpenedFile& f, WrittenSet set);

// --- adapters ------------------------------------------------------------------

// The simulated adapters with --simulate (their loader heads placed for headers, the
// command's file: MakeSimulatedBackend), else the system's adapters.
std::unique_ptr<AdapterBackend> MakeBackend(Tool& tool, const FirmwareHeaders* headers = nullptr);

// The channel of one opened adapter, watched (and traced with --trace).
struct Connection {
  AdapterEntry entry;
  std::unique_ptr<ReportChannel> device;
  std::unique_ptr<TraceChannel> channel;
  std::unique_ptr<BootLink> link;
};

// Opens this adapter into c: kExitOk, or kExitCannotOpen / kExitNoAdapter, reported.
int OpenEntry(Tool& tool, AdapterBackend& backend, const AdapterEntry& entry, Connection& c);

// The adapters present, listed once the backend's watch has started. With --wait and
// none that is wanted (any adapter when wanted is empty), waits for one and lists
// again. False after reporting why (no adapter support, none came in time, a Ctrl-C);
// true with whatever is present otherwise, which may still be none.
bool WatchAndList(Tool& tool, AdapterBackend& backend, const std::string& wanted, std::vector<AdapterEntry>& entries);

// Picks the adapter (--device, or the only one present, waiting with --wait) and opens
// it; starts the backend's watch first. Reports the adapter in the document.
int Connect(Tool& tool, AdapterBackend& backend, Connection& c);

// Asks a TwoStage adapter for its version. Returns kExitOk or kExitLoaderSilent.
int QueryVersion(Tool& tool, Connection& c, UpdateSession& session, std::u16string& caption);

// For an opened adapter: its family, its version when TwoStage (reported), the written
// set that follows (in the document), and the file's verdict for that set.
int IdentifyForFile(Tool& tool, const OpenedFile& f, Connection& c, DeviceFamily& family, UpdateSession& session);

// What a command on one adapter with a file works on.
struct FileAndAdapter {
  OpenedFile file;
  std::unique_ptr<AdapterBackend> backend;
  Connection connection;
  DeviceFamily family;
  UpdateSession session;
};

// Opens and checks the file, makes the backend, connects to the adapter and identifies
// it for the file (IdentifyForFile); then runs work on them. The simulated flash is
// saved whatever happened (SaveSimulatedFlash). The exit code of the first step that
// failed, else work's.
int WithFileAndAdapter(Tool& tool, const std::string& file, const std::function<int(FileAndAdapter&)>& work);

// flash-out of each simulated adapter the run opened, whatever the command's result:
// returns code; a flash-out that could not be written is an output lost (Output::
// OutputLost). backend may be null (nothing made yet) or hardware (nothing to save).
int SaveSimulatedFlash(Tool& tool, AdapterBackend* backend, int code);

}  // namespace korbex::cli
