// The guest list of new VMs.
#include "cuiGuestOS.h"

namespace cui {

std::vector<GuestOSInfo>
GetGuestOSList(int cfgVersion)
{
   if (cfgVersion != 7 && cfgVersion != 8) {
      return {};
   }
   using T = vmdevice::SCSICtlr;
   std::vector<GuestOSInfo> list;
   // id, name, family, SCSI disk, controller, optional device, sound, adapter model,
   // colour depth, memory, minimum, maximum.
   list.push_back({"winxppro", "Windows XP Professional", "Windows", false, T::TYPE_BUSLOGIC,
                   false, true, false, 24, 512, 32, 3600});
   list.push_back({"other26xlinux", "Linux 2.6.x kernel", "Linux", true, T::TYPE_LSILOGIC,
                   true, true, false, 24, 256, 32, 8192});
   list.push_back({"winvista", "Windows Vista", "Windows", true, T::TYPE_LSILOGIC, false,
                   true, false, 32, 512, 256, 8192});
   list.push_back({"longhorn", "Windows Server 2008", "Windows", true, T::TYPE_LSILOGIC,
                   false, true, false, 32, 512, 256, 8192});
   list.push_back({"darwin", "Mac OS X Server", "Other", false, T::TYPE_LSILOGIC, false,
                   false, false, 24, 1024, 512, 8192});
   list.push_back({"other", "Other", "Other", false, T::TYPE_BUSLOGIC, false, false, false,
                   16, 256, 4, 8192});
   return list;
}

} // namespace cui
