/*
 * Copyright 2026 Korbex Update developers
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

#pragma once

#include <fwupdplugin.h>

#include "fu-korbex-firmware.h"

typedef enum {
	FU_KORBEX_READ_OK,
	FU_KORBEX_READ_TIMEOUT,
	FU_KORBEX_READ_ERROR,
} FuKorbexReadStatus;

/* how reports reach the adapter: the hidraw node, or a recorded exchange in the tests */
typedef struct {
	/* one output report, report id first */
	gboolean (*write)(gpointer user_data, const guint8 *buf, gsize bufsz);
	/* one input report's 64 data bytes, waiting at most the read time-out */
	FuKorbexReadStatus (*read)(gpointer user_data, guint8 *buf, gsize bufsz);
	void (*sleep)(gpointer user_data, guint ms);
} FuKorbexLinkIo;

#define FU_KORBEX_REPORT_SIZE 65 /* report id and 64 bytes */

typedef struct {
	const FuKorbexLinkIo *io;
	gpointer user_data;
	/* short reports are copied over the last one and sent whole: the bytes after them
	 * go out as earlier short reports left them, which the loader has always seen */
	guint8 shared_out[FU_KORBEX_REPORT_SIZE];
	guint8 reply[64];
	FuKorbexReadStatus last_read;
} FuKorbexLink;

/* what the version reply says */
typedef struct {
	gboolean single_number;
	guint8 major; /* or the single number */
	guint8 minor;
	guint8 beta; /* 0: a release */
} FuKorbexVersion;

void
fu_korbex_link_init(FuKorbexLink *self, const FuKorbexLinkIo *io, gpointer user_data);
gboolean
fu_korbex_link_query_version(FuKorbexLink *self, FuKorbexVersion *version, GError **error);
gboolean
fu_korbex_link_update(FuKorbexLink *self,
		      FuKorbexFirmware *firmware,
		      gboolean two_stage,
		      FuKorbexWrittenSet set,
		      FuProgress *progress,
		      GError **error);
