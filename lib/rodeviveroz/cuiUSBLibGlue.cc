#include "cuiUSBLibGlue.h"

#include "hostDeviceInfo.h"
#include "log.h"

namespace cui {

namespace {
bool gInitialized = false;
}

bool
USBLibGlue_Init()
{
   // The main loop's thread only, as every caller of the UI library.
   if (gInitialized) {
      return false;
   }
   gInitialized = true;
   // Whatever the start-up chose to follow before (the block devices) stays followed.
   HostDeviceInfo_Init(HostDeviceInfo_GetKinds() | HOST_DEVICE_INFO_USB);
   Log("USBLibGlue: initialised\n");
   return true;
}

bool
USBLibGlue_IsInitialized()
{
   return gInitialized;
}

} // namespace cui
