// Only the watched kinds are kept: the device lists are read when a menu asks.
#include "hostDeviceInfo.h"

#include "log.h"

namespace {
int gKinds = 0;
}

extern "C" Bool
HostDeviceInfo_Init(int kinds)
{
   if (gKinds != kinds) {
      Log("HostDeviceInfo: watching device kinds 0x%x\n", kinds);
   }
   gKinds = kinds;
   return TRUE;
}

extern "C" int
HostDeviceInfo_GetKinds(void)
{
   return gKinds;
}
