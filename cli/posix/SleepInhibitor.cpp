// Linux: a logind inhibitor lock, held for as long as its descriptor is open. The
// system bus is the one sd-bus finds (DBUS_SYSTEM_BUS_ADDRESS when set).
#include "cli/SleepInhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "text/Texts.h"

namespace korbex::cli {
namespace {

// A bus that answers nothing must not keep the update waiting long.
constexpr std::uint64_t kCallTimeoutUs = 3'000'000;

class InhibitorLock final : public SystemSleepHold {
 public:
  explicit InhibitorLock(int fd) : fd_(fd) {}
  ~InhibitorLock() override { close(fd_); }

 private:
  int fd_;
};

std::string Reason(int negativeErrno, const sd_bus_error* error = nullptr) {
  if (error && sd_bus_error_is_set(error)) return error->message ? error->message : error->name;
  return std::strerror(-negativeErrno);
}

}  // namespace

std::unique_ptr<SystemSleepHold> HoldOffSleep(std::string& how, std::string& why) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    why = "no system bus: " + Reason(r);
    return nullptr;
  }
  sd_bus_set_method_call_timeout(bus, kCallTimeoutUs);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // The reason the system shows to whoever tries to sleep or shut down: the dialog's.
  const std::string reason = ToUtf8(kShutdownBlockReason.english);
  r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "Inhibit", &error, &reply, "ssss", "sleep:shutdown:idle", "korbex-update", reason.c_str(),
                         "block");
  std::unique_ptr<SystemSleepHold> hold;
  int fd = -1;
  if (r < 0) {
    why = "logind: " + Reason(r, &error);
  } else if ((r = sd_bus_message_read(reply, "h", &fd)) < 0) {
    why = "logind's answer: " + Reason(r);
  } else if ((fd = fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) {
    // The reply owns its descriptor; the lock lives on in a copy of our own.
    why = std::string("logind's descriptor: ") + std::strerror(errno);
  } else {
    hold = std::make_unique<InhibitorLock>(fd);
    how = "logind inhibitor lock";
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return hold;
}

}  // namespace korbex::cli
