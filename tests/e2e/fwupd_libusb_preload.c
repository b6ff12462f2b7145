/*
 * Preloaded into fwupdtool by tests/e2e/fwupd_cases.py. Debian 12's fwupd 2.0.20 binds
 * its udev netlink socket to the process id, an address libusb 1.0.26's libusb_init()
 * has already taken for its own hotplug monitor; the bind fails and fwupd then runs
 * without its udev backend, so every command that watches for replugs (install,
 * install-blob) finds no hidraw device at all (fwupd issue 8083; upstream fwupd now
 * sets up its udev backend before libusb). Told not to discover devices, libusb starts
 * no monitor, as newer fwupd asks of libusb 1.0.27 and later. fwupd finds USB devices
 * through its udev backend either way.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <libusb-1.0/libusb.h>

int
libusb_init(libusb_context **ctx)
{
	int (*next)(libusb_context **) = (int (*)(libusb_context **))dlsym(RTLD_NEXT, "libusb_init");
	libusb_set_option(NULL, LIBUSB_OPTION_WEAK_AUTHORITY);
	return next(ctx);
}
