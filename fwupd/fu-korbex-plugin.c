/*
 * Copyright 2026 Korbex Update developers
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

#include "config.h"

#include "fu-korbex-device.h"
#include "fu-korbex-firmware.h"
#include "fu-korbex-plugin.h"

struct _FuKorbexPlugin {
	FuPlugin parent_instance;
};

G_DEFINE_TYPE(FuKorbexPlugin, fu_korbex_plugin, FU_TYPE_PLUGIN)

static void
fu_korbex_plugin_setup(GObject *obj)
{
	FuPlugin *plugin = FU_PLUGIN(obj);
	fu_plugin_add_udev_subsystem(plugin, "hidraw");
	fu_plugin_add_device_gtype(plugin, FU_TYPE_KORBEX_DEVICE);
	fu_plugin_add_firmware_gtype(plugin, NULL, FU_TYPE_KORBEX_FIRMWARE);
}

static void
fu_korbex_plugin_init(FuKorbexPlugin *self)
{
}

static void
fu_korbex_plugin_class_init(FuKorbexPluginClass *klass)
{
	FuPluginClass *plugin_class = FU_PLUGIN_CLASS(klass);
	plugin_class->constructed = fu_korbex_plugin_setup;
}

#ifdef FU_KORBEX_MODULAR
/* built as a separate module for a fwupd that was not compiled with this plugin: the
 * daemon and fwupdtool look this symbol up in every libfu_plugin_*.so they load */
G_MODULE_EXPORT void
fu_plugin_init_vfuncs(FuPluginVfuncs *vfuncs)
{
	vfuncs->constructed = fu_korbex_plugin_setup;
}
#endif
