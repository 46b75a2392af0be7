/*
 * The host device information layer: lists the host's removable devices for the device
 * menus. HostDeviceInfo_Init takes the kinds of device to watch (a bit set: 2 the block
 * devices) and may be called again; it returns TRUE when the layer is ready.
 */
#ifndef RODEVIVEROZ_HOST_DEVICE_INFO_H
#define RODEVIVEROZ_HOST_DEVICE_INFO_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

Bool HostDeviceInfo_Init(int kinds);
int HostDeviceInfo_GetKinds(void);

#ifdef __cplusplus
}
#endif

#endif
