#include "cli/SleepInhibitor.h"

#include "cli/Output.h"
#include "text/Messages.h"

namespace korbex::cli {

void SleepInhibitor::Take(Output& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (tried_) return;
  tried_ = true;
  std::string how, why;
  hold_ = HoldOffSleep(how, why);
  // Not being able to is no reason to refuse the update: the user asked for it.
  out.Detail(hold_ ? Text(Msg::SleepHeldOff, out.Language(), {how})
                   : Text(Msg::SleepNotHeldOff, out.Language(), {why}));
}

}  // namespace korbex::cli
