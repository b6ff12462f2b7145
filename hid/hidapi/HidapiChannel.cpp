/*
 * Backs the report channel and adapter enumeration with hidapi. Open closes any earlier device
 * first and sorts a failed open into permission, absence or other error, from errno and the device
 * node. The raw read and write answer NotOpen or 0 while no device is open, and ReportChannel
 * builds reads and writes on them.
 */
#include "hid/hidapi/HidapiChannel.h"

#include <hidapi/hidapi.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwchar>

#include "hid/DeviceFamily.h"
#include "text/Texts.h"

namespace korbex {
namespace {

// hidapi's strings are wchar_t: UTF-32 here (Linux, macOS).
std::string Narrow(const wchar_t* text) {
  std::string out;
  // Each wchar_t is taken as one code point and appended as UTF-8; a null string gives an empty
  // result.
  for (; text && *text; ++text) AppendUtf8(out, static_cast<char32_t>(*text));
  return out;
}

}  // namespace

std::vector<HidDeviceEntry> EnumerateHidapiDevices() {
  std::vector<HidDeviceEntry> out;
  if (hid_init() != 0) return out;
  // Product id 0 lists every product of the vendor; IsSupportedDevice then keeps the supported
  // ones.
  hid_device_info* list = hid_enumerate(kVendorId, 0);
  for (const hid_device_info* d = list; d; d = d->next) {
    if (!IsSupportedDevice(d->vendor_id, d->product_id) || !d->path) continue;
    HidDeviceEntry e;
    e.path = d->path;
    e.vendorId = d->vendor_id;
    e.productId = d->product_id;
    e.interfaceNumber = d->interface_number;
    e.product = Narrow(d->product_string);
    e.serial = Narrow(d->serial_number);
    out.push_back(std::move(e));
  }
  // Freed only after every field has been copied into owned strings.
  hid_free_enumeration(list);
  return out;
}

HidapiChannel::HidapiChannel() = default;

HidapiChannel::~HidapiChannel() { Close(); }

HidOpenStatus HidapiChannel::Open(const std::string& path, std::string& message) {
  Close();
  if (hid_init() != 0) {
    message = "hidapi could not be initialised";
    return HidOpenStatus::Failed;
  }
  // Cleared so that an errno left by an earlier call is not taken as this open's cause.
  errno = 0;
  device_ = hid_open_path(path.c_str());
  const int openErrno = errno;
  if (device_) return HidOpenStatus::Ok;

  message = Narrow(hid_error(nullptr));
  // hidapi folds every failure into NULL; the node itself tells a permission problem
  // (no udev rule) from a device that has gone.
  const bool isNode = path.rfind("/dev/", 0) == 0;
  // A "/dev/" node that exists but cannot be opened for reading and writing counts as
  // PermissionDenied, even when errno is 0.
  if (openErrno == EACCES || openErrno == EPERM ||
      (isNode && access(path.c_str(), F_OK) == 0 && access(path.c_str(), R_OK | W_OK) != 0)) {
    if (message.empty()) message = std::strerror(EACCES);
    return HidOpenStatus::PermissionDenied;
  }
  // Tested after permission, so a node that exists never lands here through its access check.
  if (openErrno == ENOENT || openErrno == ENODEV || (isNode && access(path.c_str(), F_OK) != 0)) {
    if (message.empty()) message = std::strerror(ENOENT);
    return HidOpenStatus::NotFound;
  }
  if (message.empty()) message = openErrno ? std::strerror(openErrno) : "hid_open_path failed";
  return HidOpenStatus::Failed;
}

void HidapiChannel::Close() {
  if (device_) {
    hid_close(device_);
    device_ = nullptr;
  }
}

int HidapiChannel::WriteRaw(const std::uint8_t* bytes, std::size_t count) {
  if (!device_) return 0;
  const int written = hid_write(device_, bytes, count);
  // A partial write is a failure: 40 of 65 bytes accepted returns 0.
  return written >= 0 && static_cast<std::size_t>(written) == count ? 1 : 0;
}

ReadStatus HidapiChannel::ReadRaw(std::uint8_t (&report)[kReportSize]) {
  if (!device_) return ReadStatus::NotOpen;
  std::uint8_t data[kReportDataSize] = {};
  const int got = hid_read_timeout(device_, data, sizeof data, kHidapiReadTimeoutMs);
  // Any negative result returns before report is touched, as the ReadRaw contract requires.
  if (got < 0) return ReadStatus::Failed;
  if (got == 0) return ReadStatus::Timeout;
  // A short report keeps zeros in the bytes that did not come.
  report[0] = 0x00;
  std::memcpy(report + 1, data, kReportDataSize);
  return ReadStatus::Ok;
}

}  // namespace korbex
