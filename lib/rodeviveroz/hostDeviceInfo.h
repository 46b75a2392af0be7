/*
 * The host device information layer: lists the host's removable devices for the device
 * menus. HostDeviceInfo_Init takes the kinds of device to watch (a bit set of the
 * HOST_DEVICE_INFO_ kinds) and may be called again, each call naming every kind to watch;
 * it returns TRUE when the layer is ready.
 */
#ifndef RODEVIVEROZ_HOST_DEVICE_INFO_H
#define RODEVIVEROZ_HOST_DEVICE_INFO_H

#include "vm_basic_types.h"

#define HOST_DEVICE_INFO_BLOCK 2
#define HOST_DEVICE_INFO_USB 4

#ifdef __cplusplus
extern "C" {
#endif

Bool HostDeviceInfo_Init(int kinds);
int HostDeviceInfo_GetKinds(void);

#ifdef __cplusplus
}
#endif

#endif
