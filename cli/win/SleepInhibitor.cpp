// Windows: the execution state that keeps the system from sleeping. Windows keeps it
// per thread and drops it with the thread, and --all's adapters run on threads of
// their own that end one by one: a thread of the hold's own keeps it until released.
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "cli/SleepInhibitor.h"

namespace korbex::cli {
namespace {

class ExecutionState final : public SystemSleepHold {
 public:
  ExecutionState() {
    std::unique_lock<std::mutex> lock(mutex_);
    thread_ = std::thread([this] {
      // The answer is the state before, which may be none; asked again, it is ours when it took.
      constexpr EXECUTION_STATE kHeld = ES_CONTINUOUS | ES_SYSTEM_REQUIRED;
      SetThreadExecutionState(kHeld);
      const bool taken = SetThreadExecutionState(kHeld) == kHeld;
      std::unique_lock<std::mutex> held(mutex_);
      taken_ = taken;
      answered_ = true;
      changed_.notify_all();
      changed_.wait(held, [this] { return released_; });
      SetThreadExecutionState(ES_CONTINUOUS);
    });
    changed_.wait(lock, [this] { return answered_; });
  }
  ~ExecutionState() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  bool Taken() const { return taken_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool answered_ = false, taken_ = false, released_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<SystemSleepHold> HoldOffSleep(std::string& how, std::string& why) {
  auto state = std::make_unique<ExecutionState>();
  if (!state->Taken()) {
    why = "SetThreadExecutionState failed";
    return nullptr;
  }
  how = "execution state ES_SYSTEM_REQUIRED";
  return state;
}

}  // namespace korbex::cli
