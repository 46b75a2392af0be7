/*
 * cui::StreamMgr: virtual machines opened from a web address. The address names a VM's
 * configuration file served over http or https; it is downloaded into a folder of its
 * own below the user's "~/.zorvik/streams" (one folder per address, named by a digest
 * of it), and the local configuration is what gets opened. The file's name comes from
 * the address's last path segment, kept only when it is a plain ".kyrn" name; any other
 * becomes "stream.kyrn". A download that fails leaves an earlier copy as it was.
 * A VM opened from such a copy is a streamed VM; closing the GUI powers it off.
 */
#ifndef RODEVIVEROZ_CUI_STREAM_MGR_H
#define RODEVIVEROZ_CUI_STREAM_MGR_H

#include <sigc++/sigc++.h>

#include "cuiSlots.h"
#include "utfString.h"

namespace cui {

class Host;

class StreamMgr {
public:
   // Whether path is an address this manager opens (http:// or https://, any case).
   static bool IsStreamUrl(const utf::string &path);
   // The local configuration path the address is kept at.
   static utf::string GetLocalPath(const utf::string &url);
   // Whether the configuration at cfgPath is the local copy of an address (it lies in a
   // folder of this manager's own).
   static bool IsStreamVM(const utf::string &cfgPath);
   // Whether the streamed VM at cfgPath is kept for offline use. Only the configuration
   // is ever fetched, and nothing of the VM is held back for the network: no streamed VM
   // has anything kept offline, so this is false for every one of them.
   static bool GetSaveOffline(const utf::string &cfgPath);
   // Downloads the configuration; created gets its local path, or aborted the failure
   // (the download's error). Exactly one runs, later, from the main loop.
   static void CreateVMFromUrl(const utf::string &url, Host *host, const AbortSlot &aborted,
                               const sigc::slot<void, const utf::string &> &created);
};

} // namespace cui

#endif
