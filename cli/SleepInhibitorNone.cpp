// Systems with neither logind nor the Windows execution state: nothing to ask.
#include "cli/SleepInhibitor.h"

namespace korbex::cli {

std::unique_ptr<SystemSleepHold> HoldOffSleep(std::string&, std::string& why) {
  why = "not supported on this system";
  return nullptr;
}

}  // namespace korbex::cli
