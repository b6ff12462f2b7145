#pragma once
// What a front end keeps of one adapter between its version query and its updates:
// what the query learned of the adapter's version (and so which set an update writes),
// and the flag that keeps a query and an update apart. The dialog holds one for the
// process, the page one for its life, the command-line tool one per adapter. The
// engine never sees it: it is handed an AdapterIdentity taken from it.
#include <atomic>
#include <cstdint>

namespace korbex {

inline constexpr std::uint32_t kVersionNotRead = 0x5A5A5A5A;

// Shared by the dialog's thread and its worker, so atomic.
struct UpdateSession {
  std::atomic<int> updateRunning{0};  // a run holds the adapter (the front end sets and clears it)
  std::atomic<std::uint32_t> deviceVersion{kVersionNotRead};
  std::atomic<std::uint32_t> deviceVersionMinor{0};
  std::atomic<std::uint32_t> deviceBeta{0};
  // Set by a single-number reply, kept by a two-number one; cleared by the front end
  // after a run that ends so (KeepsWrittenSet).
  std::atomic<int> singleNumberVersion{0};
  std::atomic<int> replySingleNumber{0};  // the form of the last reply, as the caption shows it
};

}  // namespace korbex
