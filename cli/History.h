#pragma once
// The history of korbex-update's flash runs: one row per adapter per run in an SQLite
// database in the user's state folder, so that a run that did not finish (a failure, a
// stop, a kill, a power loss) is told to the user the next time the adapter is seen.
//
// The history never stops or changes an update. Every call below returns normally
// whatever the database does: a database that cannot be made, is read-only, stays
// locked past the busy time-out, is damaged or is not ours makes the history go quiet
// for the rest of the process, and Warning() says why in one line. The file itself is
// never deleted, emptied or rewritten by us: a damaged one is left as it is.
//
// Safe for several threads (flash --all) and several processes at once: WAL, a busy
// time-out, and every write in a transaction of its own.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/Adapters.h"

struct sqlite3;

namespace korbex::cli {

// Where the history is kept, from the environment: KORBEX_HISTORY=off (nowhere),
// KORBEX_HISTORY=PATH (that file), else $XDG_STATE_HOME/korbex-update/history.sqlite
// (~/.local/state/… when unset) or %LOCALAPPDATA%\Korbex Update\history.sqlite.
// Runs against simulated adapters are kept only in a file KORBEX_HISTORY names.
struct HistoryPlace {
  bool on = false;
  bool named = false;  // KORBEX_HISTORY names the file
  std::filesystem::path path;
  std::string offBecause;  // when off: why, for `history`
};
HistoryPlace FindHistoryPlace(bool simulated);

// One run on one adapter, as recorded.
struct HistoryRun {
  std::int64_t id = 0;
  std::string startedAt, endedAt;  // UTC, "2026-12-13T20:40:05Z"; endedAt empty while unfinished
  std::string program;             // "2.16 (commit 0123456789ab)"
  // The adapter: key is its serial number, else its USB port, else its path, with the
  // kind in front ("serial:SIM-0001"), so that rows of one adapter find each other
  // across restarts (which may change its path and product id).
  std::string adapterKey, serial, port, path;
  int productId = 0;
  std::string versionBefore, versionAfter;  // "v1.2"; empty when not read
  std::string filePath;                     // absolute
  std::int64_t fileSize = 0;
  std::string fileSha256;  // lower-case hex
  std::string firmware;    // the confirmation text: "firmware V2.16"
  std::string ending;      // kUnfinished, or the engine's ending (Success, Failure, Stopped)
  std::string cause;       // the engine's cause name ("None" when none)
  // The block that failed first (from 1), when a block did.
  std::optional<int> failedSection;
  std::optional<std::uint32_t> failedBlock, failedAddress;
  std::uint32_t written = 0, skipped = 0, verified = 0;
  std::int64_t pid = 0;  // the process that ran it

  bool Succeeded() const { return ending == "Success"; }
};

// An unfinished row whose process is still korbex-update and running: a run going on
// now (another program updating the adapter), not one that was cut off.
bool StillRunning(const HistoryRun& run);

// What a row says until its run ends: a run killed or cut off by a power loss keeps it.
inline constexpr const char* kUnfinished = "Unfinished";

// The key a row of this adapter is found by (HistoryRun::adapterKey).
std::string HistoryKey(const AdapterEntry& e);

// Now, UTC, as the rows hold it.
std::string UtcNow();

class History {
 public:
  explicit History(HistoryPlace place);
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  const HistoryPlace& Place() const { return place_; }

  // The last run recorded on the adapter with this key, or nothing (none recorded, the
  // history off, or unreadable: then Warning says why). Never makes the file.
  std::optional<HistoryRun> LastRun(const std::string& adapterKey);
  // Every run, newest first (those of one adapter key when not empty). False when the
  // history could not be read (Warning says why); an absent file is an empty history.
  bool Runs(const std::string& adapterKey, std::vector<HistoryRun>& runs);
  // Adds the row of a run about to write to its adapter, ending kUnfinished and its
  // end time empty (durable before the first erase). Its id, or 0 when not recorded.
  std::int64_t Begin(const HistoryRun& run);
  // The run's ending, cause, end time (now), blocks and first failed block, for the
  // row Begin returned; nothing for id 0.
  void End(std::int64_t id, const HistoryRun& run);
  // The adapter's version read after its restart.
  void SetVersionAfter(std::int64_t id, const std::string& version);

  // Why the history was not read or written in this process, in one line (the first
  // failure); empty when nothing failed.
  std::string Warning() const;

 private:
  // Opens the database once: false when it is off, broken, or (unless create) absent.
  bool Ready(bool create);
  bool Fail(const std::string& what);
  bool Exec(const char* sql);

  HistoryPlace place_;
  mutable std::mutex mutex_;
  sqlite3* db_ = nullptr;
  bool broken_ = false;
  std::string warning_;
};

}  // namespace korbex::cli
