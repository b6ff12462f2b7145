/*
 * Copyright 2026 Korbex Update developers
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

#include "config.h"

#include "fu-korbex-device.h"
#include "fu-korbex-firmware.h"
#include "fu-korbex-link.h"

/* the product id of a running adapter; the other one (0x2D93) is its loader alone */
#define FU_KORBEX_DEVICE_PID_RUNNING 0x6E41

/* the time-out of every read, as the loader's answers have always been waited for */
#define FU_KORBEX_DEVICE_READ_TIMEOUT_MS  200
#define FU_KORBEX_DEVICE_WRITE_TIMEOUT_MS 1000

struct _FuKorbexDevice {
	FuHidrawDevice parent_instance;
	gboolean single_number; /* the version reply was one number: section 3 is written */
};

G_DEFINE_TYPE(FuKorbexDevice, fu_korbex_device, FU_TYPE_HIDRAW_DEVICE)

static gboolean
fu_korbex_device_io_write(gpointer user_data, const guint8 *buf, gsize bufsz)
{
	FuKorbexDevice *self = FU_KORBEX_DEVICE(user_data);
	g_autoptr(GError) error_local = NULL;
	if (!fu_udev_device_write(FU_UDEV_DEVICE(self),
				  buf,
				  bufsz,
				  FU_KORBEX_DEVICE_WRITE_TIMEOUT_MS,
				  FU_IO_CHANNEL_FLAG_NONE,
				  &error_local)) {
		/* the reads that follow find nothing, which decides the exchange */
		g_debug("failed to write report: %s", error_local->message);
		return FALSE;
	}
	return TRUE;
}

static FuKorbexReadStatus
fu_korbex_device_io_read(gpointer user_data, guint8 *buf, gsize bufsz)
{
	FuKorbexDevice *self = FU_KORBEX_DEVICE(user_data);
	gsize bytes_read = 0;
	g_autoptr(GError) error_local = NULL;
	if (!fu_udev_device_read(FU_UDEV_DEVICE(self),
				 buf,
				 bufsz,
				 &bytes_read,
				 FU_KORBEX_DEVICE_READ_TIMEOUT_MS,
				 FU_IO_CHANNEL_FLAG_NONE,
				 &error_local)) {
		if (g_error_matches(error_local, FWUPD_ERROR, FWUPD_ERROR_TIMED_OUT))
			return FU_KORBEX_READ_TIMEOUT;
		g_debug("failed to read report: %s", error_local->message);
		return FU_KORBEX_READ_ERROR;
	}
	if (bytes_read != bufsz) {
		g_debug("short report of %" G_GSIZE_FORMAT " bytes", bytes_read);
		return FU_KORBEX_READ_ERROR;
	}
	return FU_KORBEX_READ_OK;
}

static void
fu_korbex_device_io_sleep(gpointer user_data, guint ms)
{
	fu_device_sleep(FU_DEVICE(user_data), ms);
}

static const FuKorbexLinkIo fu_korbex_device_io = {
    fu_korbex_device_io_write,
    fu_korbex_device_io_read,
    fu_korbex_device_io_sleep,
};

static gboolean
fu_korbex_device_setup(FuDevice *device, GError **error)
{
	FuKorbexDevice *self = FU_KORBEX_DEVICE(device);
	FuKorbexLink link;
	FuKorbexVersion version = {0};
	g_autofree gchar *str = NULL;

	/* FuHidrawDevice->setup */
	if (!FU_DEVICE_CLASS(fu_korbex_device_parent_class)->setup(device, error))
		return FALSE;

	/* only the loader answers: it is listed so that an interrupted update can be
	 * finished. It cannot say which firmware it holds; the engine installs nothing on a
	 * device without a version, so it shows 0.0, below every release */
	if (fu_device_get_pid(device) != FU_KORBEX_DEVICE_PID_RUNNING) {
		fu_device_add_flag(device, FWUPD_DEVICE_FLAG_IS_BOOTLOADER);
		fu_device_set_version_format(device, FWUPD_VERSION_FORMAT_PAIR);
		fu_device_set_version(device, "0.0");
		return TRUE;
	}
	fu_device_remove_flag(device, FWUPD_DEVICE_FLAG_IS_BOOTLOADER);
	fu_korbex_link_init(&link, &fu_korbex_device_io, self);
	if (!fu_korbex_link_query_version(&link, &version, error))
		return FALSE;
	self->single_number = version.single_number;
	if (version.single_number) {
		fu_device_set_version_format(device, FWUPD_VERSION_FORMAT_PLAIN);
		str = g_strdup_printf("%u", version.major);
	} else {
		fu_device_set_version_format(device, FWUPD_VERSION_FORMAT_PAIR);
		str = g_strdup_printf("%u.%u", version.major, version.minor);
	}
	fu_device_set_version(device, str);
	return TRUE;
}

static gboolean
fu_korbex_device_write_firmware(FuDevice *device,
				FuFirmware *firmware,
				FuProgress *progress,
				FwupdInstallFlags flags,
				GError **error)
{
	FuKorbexDevice *self = FU_KORBEX_DEVICE(device);
	FuKorbexLink link;
	gboolean running = fu_device_get_pid(device) == FU_KORBEX_DEVICE_PID_RUNNING;
	FuKorbexWrittenSet set = running && self->single_number
				     ? FU_KORBEX_WRITTEN_SET_SECTION_3
				     : FU_KORBEX_WRITTEN_SET_SECTIONS_1_2;

	fu_korbex_link_init(&link, &fu_korbex_device_io, self);
	if (!fu_korbex_link_update(&link,
				   FU_KORBEX_FIRMWARE(firmware),
				   running,
				   set,
				   progress,
				   error))
		return FALSE;

	/* the finish command restarts the adapter, under the other product id or the same */
	fu_device_add_flag(device, FWUPD_DEVICE_FLAG_WAIT_FOR_REPLUG);
	return TRUE;
}

static void
fu_korbex_device_set_progress(FuDevice *device, FuProgress *progress)
{
	fu_progress_set_id(progress, G_STRLOC);
	fu_progress_add_step(progress, FWUPD_STATUS_DECOMPRESSING, 0, "prepare-fw");
	fu_progress_add_step(progress, FWUPD_STATUS_DEVICE_RESTART, 0, "detach");
	fu_progress_add_step(progress, FWUPD_STATUS_DEVICE_WRITE, 90, "write");
	fu_progress_add_step(progress, FWUPD_STATUS_DEVICE_RESTART, 10, "attach");
	fu_progress_add_step(progress, FWUPD_STATUS_DEVICE_BUSY, 0, "reload");
}

static void
fu_korbex_device_init(FuKorbexDevice *self)
{
	FuDevice *device = FU_DEVICE(self);
	fu_device_add_protocol(device, "com.korbex.loader");
	fu_device_add_flag(device, FWUPD_DEVICE_FLAG_UPDATABLE);
	fu_device_add_flag(device, FWUPD_DEVICE_FLAG_UNSIGNED_PAYLOAD);
	fu_device_add_private_flag(device, FU_DEVICE_PRIVATE_FLAG_ADD_COUNTERPART_GUIDS);
	/* the adapter comes back from Finish under the other product id: one device */
	fu_device_add_private_flag(device, FU_DEVICE_PRIVATE_FLAG_REPLUG_MATCH_GUID);
	fu_device_set_remove_delay(device, FU_DEVICE_REMOVE_DELAY_RE_ENUMERATE);
	fu_device_set_firmware_gtype(device, FU_TYPE_KORBEX_FIRMWARE);
	fu_device_set_version_format(device, FWUPD_VERSION_FORMAT_PAIR);
	fu_udev_device_add_open_flag(FU_UDEV_DEVICE(self), FU_IO_CHANNEL_OPEN_FLAG_READ);
	fu_udev_device_add_open_flag(FU_UDEV_DEVICE(self), FU_IO_CHANNEL_OPEN_FLAG_WRITE);
}

static void
fu_korbex_device_class_init(FuKorbexDeviceClass *klass)
{
	FuDeviceClass *device_class = FU_DEVICE_CLASS(klass);
	device_class->setup = fu_korbex_device_setup;
	device_class->write_firmware = fu_korbex_device_write_firmware;
	device_class->set_progress = fu_korbex_device_set_progress;
}
