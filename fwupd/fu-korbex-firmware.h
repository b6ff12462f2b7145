/*
 * Copyright 2026 Korbex Update developers
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

#pragma once

#include <fwupdplugin.h>

#define FU_TYPE_KORBEX_FIRMWARE (fu_korbex_firmware_get_type())
G_DECLARE_FINAL_TYPE(FuKorbexFirmware, fu_korbex_firmware, FU, KORBEX_FIRMWARE, FuFirmware)

/* which sections of the file an adapter takes: a single-number version reply means
 * section 3 alone */
typedef enum {
	FU_KORBEX_WRITTEN_SET_SECTIONS_1_2,
	FU_KORBEX_WRITTEN_SET_SECTION_3,
} FuKorbexWrittenSet;

/* one section as it is written to the adapter */
typedef struct {
	guint section;		/* 1, 2 or 3 */
	guint32 first_offset;	/* file offset of the first byte sent */
	guint32 written_length; /* bytes sent */
	guint32 first_address;	/* device address of the first byte sent */
	guint32 check_value;	/* value of block checks and leading pieces */
	guint32 trail_value;	/* value of trailing pieces */
} FuKorbexSectionPlan;

FuFirmware *
fu_korbex_firmware_new(void);
gboolean
fu_korbex_firmware_plan(FuKorbexFirmware *self,
			FuKorbexWrittenSet set,
			guint32 loader_size,
			FuKorbexSectionPlan *plans,
			guint *count,
			GError **error);
GBytes *
fu_korbex_firmware_read_block(FuKorbexFirmware *self, guint64 offset, gsize count);
gsize
fu_korbex_firmware_get_image_info(FuKorbexFirmware *self, FuKorbexWrittenSet set, guint8 *buf);
