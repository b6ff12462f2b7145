// A build without SQLite (the Windows build): no history is kept or read, and
// `history` says so. The rest of cli/History.h behaves as with the history off.
#include <ctime>

#include "cli/History.h"

namespace korbex::cli {

HistoryPlace FindHistoryPlace(bool) {
  HistoryPlace place;
  place.offBecause = "this build of korbex-update keeps no history";
  return place;
}

std::string HistoryKey(const AdapterEntry& e) { return e.path; }

std::string UtcNow() { return {}; }

bool StillRunning(const HistoryRun&) { return false; }

History::History(HistoryPlace place) : place_(std::move(place)) {}
History::~History() = default;
std::optional<HistoryRun> History::LastRun(const std::string&) { return std::nullopt; }
bool History::Runs(const std::string&, std::vector<HistoryRun>& runs) {
  runs.clear();
  return true;
}
std::int64_t History::Begin(const HistoryRun&) { return 0; }
void History::End(std::int64_t, const HistoryRun&) {}
void History::SetVersionAfter(std::int64_t, const std::string&) {}
std::string History::Warning() const { return {}; }

}  // namespace korbex::cli
