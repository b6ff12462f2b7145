#include "cli/Adapters.h"


namespace korbex::cli {

bool MaybeSameAdapter(const AdapterEntry& before, const AdapterEntry& now) {
  if (!before.port.empty() && !now.port.empty()) return before.port == now.port;
  if (!before.serial.empty() && !now.serial.empty()) return before.serial == now.serial;
  return true;
}

std::optional<AdapterEntry> AdapterBackend::AwaitRestart(const AdapterEntry& before, const std::atomic<bool>& stop) {
  Clock& clock = SystemClock();
  const std::uint64_t start = clock.NowMs();
  // First let the old device go away, so the adapter that is still on its way down
  // is not taken for the restarted one. A device that never vanishes (it restarted
  // faster than one poll) is accepted after kRestartVanishMs.
  while (clock.NowMs() - start < kRestartVanishMs && !stop.load()) {
    bool present = false;
    for (const auto& e : Enumerate()) present |= e.path == before.path && e.productId == before.productId;
    if (!present) break;
    clock.SleepMs(kRestartPollMs);
  }
  const std::uint64_t appearStart = clock.NowMs();
  while (clock.NowMs() - appearStart < kRestartAppearMs && !stop.load()) {
    const auto entries = Enumerate();
    // The same path when it kept it, else the first supported adapter that may be this
    // one (not one that is certainly another).
    const AdapterEntry* pick = nullptr;
    for (const auto& e : entries)
      if (!pick && MaybeSameAdapter(before, e)) pick = &e;
    for (const auto& e : entries)
      if (e.path == before.path && MaybeSameAdapter(before, e)) pick = &e;
    if (pick) {
      clock.SleepMs(kRestartSettleMs);
      return *pick;
    }
    clock.SleepMs(kRestartPollMs);
  }
  return std::nullopt;
}

bool AdapterBackend::AwaitAdapter(const std::string& path, std::uint32_t timeoutMs, const std::atomic<bool>& stop) {
  Clock& clock = SystemClock();
  const std::uint64_t start = clock.NowMs();
  for (bool waited = false;; waited = true) {
    for (const auto& e : Enumerate()) {
      if (path.empty() || e.path == path) {
        if (waited) clock.SleepMs(kRestartSettleMs);  // it has only just appeared
        return true;
      }
    }
    if (stop.load() || clock.NowMs() - start >= timeoutMs) return false;
    clock.SleepMs(kRestartPollMs);
  }
}

OpenStatus HoldAdapter(const std::string& lockPath, AdapterLock& lock, std::string& message) {
  AdapterHolder holder;
  switch (lock.Take(lockPath, &holder, &message)) {
    case AdapterLockStatus::Held:
      return OpenStatus::Ok;
    case AdapterLockStatus::Busy:
      message = holder.Describe();
      return OpenStatus::Busy;
    case AdapterLockStatus::Failed:
      break;
  }
  return OpenStatus::Failed;
}

}  // namespace korbex::cli
