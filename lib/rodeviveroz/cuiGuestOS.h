/*
 * The guest operating systems a new VM can be made for (cui::GuestOSInfo) and the
 * settings each one asks of its VM. GetGuestOSList gives the list for a configuration
 * version (the versions known are 7 and 8); the entries are values, copied freely.
 */
#ifndef RODEVIVEROZ_CUI_GUEST_OS_H
#define RODEVIVEROZ_CUI_GUEST_OS_H

#include <vector>

#include "cuiVMDevice.h"
#include "utfString.h"

namespace cui {

struct GuestOSInfo {
   utf::string id;          // the configuration's "guestOS" word
   utf::string name;        // shown to the user
   utf::string family;      // the group the selector lists it under
   bool scsiDisk = false;   // the disk goes on the SCSI controller, else on IDE
   vmdevice::SCSICtlr::Type scsiType = vmdevice::SCSICtlr::TYPE_LSILOGIC;
   bool optionalDevice = false;  // a serial port
   bool sound = true;
   bool adapterModel = false;    // the network adapter is the newer model
   int colorDepth = 24;
   unsigned int memSizeMB = 256;
   unsigned int minMemMB = 32;   // the memory the guest accepts
   unsigned int maxMemMB = 8192;
};

// The guests known to a configuration version; empty for a version not known.
std::vector<GuestOSInfo> GetGuestOSList(int cfgVersion);

} // namespace cui

#endif
