// macOS: a power-management assertion that keeps the system from sleeping when idle
// while it is held (IOKit's IOPMAssertionCreateWithName); dropping the hold releases it.
// A user's explicit sleep (the lid, the menu) is not the system's to refuse.
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/pwr_mgt/IOPMLib.h>

#include "cli/SleepInhibitor.h"
#include "text/Texts.h"

namespace korbex::cli {
namespace {

class PowerAssertion final : public SystemSleepHold {
 public:
  explicit PowerAssertion(IOPMAssertionID id) : id_(id) {}
  ~PowerAssertion() override { IOPMAssertionRelease(id_); }

 private:
  IOPMAssertionID id_;
};

}  // namespace

std::unique_ptr<SystemSleepHold> HoldOffSleep(std::string& how, std::string& why) {
  // The reason the system shows (pmset -g assertions): the dialog's.
  const std::string reason = ToUtf8(kShutdownBlockReason.english);
  CFStringRef name = CFStringCreateWithCString(kCFAllocatorDefault, reason.c_str(), kCFStringEncodingUTF8);
  if (!name) {
    why = "the reason could not be made a CFString";
    return nullptr;
  }
  IOPMAssertionID id = kIOPMNullAssertionID;
  const IOReturn result =
      IOPMAssertionCreateWithName(kIOPMAssertionTypePreventUserIdleSystemSleep, kIOPMAssertionLevelOn, name, &id);
  CFRelease(name);
  if (result != kIOReturnSuccess) {
    why = "IOPMAssertionCreateWithName failed (IOReturn " + std::to_string(result) + ")";
    return nullptr;
  }
  how = "power assertion PreventUserIdleSystemSleep";
  return std::make_unique<PowerAssertion>(id);
}

}  // namespace korbex::cli
