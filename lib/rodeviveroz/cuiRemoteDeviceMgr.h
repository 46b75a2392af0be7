/*
 * The remote-device manager of a VM that runs on a server: it connects a drive of that VM
 * to a disk image file or a device of this console's host. ConnectDevice opens the file
 * here (read only: a regular file or a block device), opens a connection of its own to
 * the VM process's "remoteDevice" service through the VM's server connection, says which
 * drive it serves and how big the image is, and answers the VM's block reads on a worker
 * thread for as long as the drive stays connected (cuiRemoteDeviceWire.h has the form).
 * The VM process switches the drive to the image and publishes it connected in its tree.
 *
 * Every ending reaches the main loop, later: done once the VM says the drive is
 * connected; connectFailed when it never gets there (the file, the connection or the
 * VM's refusal); deviceError when a connected drive's channel fails afterwards (the file
 * cannot be read, the connection is lost, the VM reports an error). DisconnectDevice
 * closes the channel, which the VM takes as the drive's disconnection; a drive the VM
 * disconnects itself ends without an error. changed is emitted whenever a drive becomes
 * connected or stops being so.
 *
 * Main thread only, except the workers, which touch nothing but their own channel.
 */
#ifndef RODEVIVEROZ_CUI_REMOTE_DEVICE_MGR_H
#define RODEVIVEROZ_CUI_REMOTE_DEVICE_MGR_H

#include <sigc++/sigc++.h>

#include <list>
#include <memory>

#include "cuiSlots.h"
#include "utfString.h"

namespace cui {

class VM;

class RemoteDeviceMgr : public sigc::trackable {
public:
   explicit RemoteDeviceMgr(VM &vm);
   ~RemoteDeviceMgr();

   void ConnectDevice(const utf::string &key, bool fileBacking, const utf::string &path,
                      const EmptySlot &done, const AbortSlot &connectFailed,
                      const AbortSlot &deviceError);
   // Ends the drive's channel; nothing when the key has none.
   void DisconnectDevice(const utf::string &key);
   void DisconnectAll();

   // Whether the drive of the key is connected through this manager, and to what.
   bool GetIsConnected(const utf::string &key) const;
   utf::string GetClientDevice(const utf::string &key) const;
   bool GetClientFileBacking(const utf::string &key) const;
   // How many drives are connected through this manager now.
   int GetNumConnected() const;

   sigc::signal<void> changed;

private:
   struct Shared;
   struct Channel;
   enum class Event { Attached, Failed, Error, Ended };
   void OnEvent(const std::shared_ptr<Shared> &s, Event ev, const utf::string &text);
   Channel *Find(const utf::string &key) const;
   void Stop(Channel &c);

   VM &vm_;
   std::list<std::unique_ptr<Channel>> channels_;
   std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace cui

#endif
