#pragma once
// The commands of korbex-update. Each returns its exit code (cli/ExitCodes.h) and
// reports through Output; none of them prints on its own. Each lives in its own file
// (cli/ListCommand.cpp, InfoCommand, InspectCommand, VerifyCommand, FlashCommand,
// MakeDemoFirmwareCommand); the step they share is in cli/Connect.h.
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/Output.h"
#include "cli/SimulatedBackend.h"
#include "update/Sha256.h"

namespace korbex::cli {

struct ToolOptions {
  std::string device;                  // --device PATH
  bool yes = false;                    // -y
  SimulatedAdapters simulated;         // --simulate, parsed: one simulated adapter each
  std::FILE* trace = nullptr;          // --trace FILE, header written
  std::uint32_t waitSeconds = 0;       // --wait[=SECONDS] of info, verify, flash; 0: no wait
  std::optional<Sha256Digest> sha256;  // --sha256 HEX of verify and flash
  // --all of verify and flash: every adapter at once.
  bool all = false;
  // --all: the one confirmation for all adapters was answered OK.
  bool confirmedForAll = false;
};

// What flash or verify did with the adapter's blocks (unset: it did not get so far),
// for the summary of a run over several adapters.
struct BlockCounts {
  struct Flashed {
    unsigned written = 0, skipped = 0;
  };
  struct Verified {
    unsigned equal = 0, differing = 0;
  };
  std::optional<Flashed> flash;
  std::optional<Verified> verify;
};

class SleepInhibitor;
class History;
struct AdapterEntry;

struct Tool {
  Output& out;
  ToolOptions options;
  std::atomic<bool> stop{false};      // Ctrl-C
  BlockCounts blocks = {};            // set by flash and verify
  SleepInhibitor* sleepHold = nullptr;  // flash: taken when writing begins, shared by --all's adapters
  History* history = nullptr;           // the runs recorded (cli/History.h); null: none kept
  std::string firmwarePath = {};        // flash: FILE as given, for its row in the history
};

int RunList(Tool& tool);
int RunInfo(Tool& tool);
int RunInspect(Tool& tool, const std::string& file);
int RunVerify(Tool& tool, const std::string& file);
int RunFlash(Tool& tool, const std::string& file);
int RunHistory(Tool& tool);

// When the last run recorded on this adapter did not end in success: one line saying
// when, which file and firmware, and to run flash again (Output::Notice), and its row
// as doc["lastRun"]. Nothing otherwise.
void NoteLastRun(Tool& tool, const AdapterEntry& entry, nlohmann::json& doc);

// Writes a firmware file of our own making (never a vendor image) for the demo and
// for trying the tool: three sections of pseudo-random bytes, model code 0x4B50.
struct DemoFileSpec {
  std::uint32_t section1 = 6 * 4096 + 1000;
  std::uint32_t section2 = 2 * 4096;
  std::uint32_t section3 = 3 * 4096;
  std::uint32_t seed = 1;
};
int RunMakeDemoFirmware(Tool& tool, const std::string& file, const DemoFileSpec& demo);

}  // namespace korbex::cli
