/*
 * Copyright 2026 Korbex Update developers
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

#pragma once

#include <fwupdplugin.h>

G_DECLARE_FINAL_TYPE(FuKorbexPlugin, fu_korbex_plugin, FU, KORBEX_PLUGIN, FuPlugin)
