/*
 * Copyright 2026 Korbex Update developers
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

#pragma once

#include <fwupdplugin.h>

#define FU_TYPE_KORBEX_DEVICE (fu_korbex_device_get_type())
G_DECLARE_FINAL_TYPE(FuKorbexDevice, fu_korbex_device, FU, KORBEX_DEVICE, FuHidrawDevice)
