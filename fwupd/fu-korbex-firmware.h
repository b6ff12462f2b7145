/*
 * Copyright 2026 Korbex Update developers
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

#pragma once

#include <fwupdplugin.h>

#define FU_TYPE_KORBEX_FIRMWARE (fu_korbex_firmware_get_type())
G_DECLARE_FINAL_TYPE(FuKorbexFirmware, fu_korbex_firmware, FU, KORBEX_FIRMWARE, FuFirmware)

FuFirmware *
fu_korbex_firmware_new(void);
