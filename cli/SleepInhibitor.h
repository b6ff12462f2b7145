#pragma once
// Sleep and shutdown held off while an adapter is written: a machine that suspends or
// powers off in the middle of the write pass leaves the adapter half written. Taken
// when the first write pass begins, released when the object goes (every ending of the
// run). How the system is asked is the platform's (cli/posix, cli/win, SleepInhibitorNone).
#include <memory>
#include <mutex>
#include <string>

namespace korbex::cli {

class Output;

// What the platform holds; dropping it lets go.
class SystemSleepHold {
 public:
  virtual ~SystemSleepHold() = default;
};

// Asks the system to hold off sleep and shutdown; null with why set when it cannot
// (no system bus, no logind, a system without a way).
std::unique_ptr<SystemSleepHold> HoldOffSleep(std::string& how, std::string& why);

// One hold for a whole run, --all's adapters included: the first write pass takes it,
// later ones find it taken. Its destructor releases it.
class SleepInhibitor {
 public:
  // Takes the hold once; -v says whether it was taken. Safe from several threads.
  void Take(Output& out);

 private:
  std::mutex mutex_;
  bool tried_ = false;
  std::unique_ptr<SystemSleepHold> hold_;
};

}  // namespace korbex::cli
