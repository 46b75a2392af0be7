/*
 * lumet::IPCEmbedded: what the embedding program's commands do to this GUI. ConnectVM
 * opens a VM (by path when no host is given, else on that server: by datacentre and path
 * with a user's login, or by managed-object id with a clone ticket) and puts the view
 * into a plug for the program's X window; DisconnectVM takes it out and closes the VM;
 * Shutdown closes the VM and leaves the main loop; SetFullscreen moves the view into a
 * full-screen window of its own and back into the same plug, deleting that window.
 *
 * A VM counts as open from the start of its open until it is closed, as the application
 * knows it: an open that failed or was cancelled leaves nothing open, and the next
 * ConnectVM starts afresh with a new plug.
 */
#ifndef LUMET_IPC_EMBEDDED_H
#define LUMET_IPC_EMBEDDED_H

#include <functional>

#include "cuiIpcEmbedded.h"

namespace lumet {

class Lumet;
class ShellWindow;
class Window;

class IPCEmbedded : public cui::IPCEmbedded {
public:
   IPCEmbedded();
   ~IPCEmbedded() override;

   void ConnectVM(const utf::string &host, const utf::string &user,
                  const utf::string &password, const utf::string &datacenter,
                  const utf::string &path, int windowId) override;
   void ConnectVM(const utf::string &host, const utf::string &password,
                  const utf::string &path, int windowId) override;
   void DisconnectVM() override;
   void Shutdown() override;
   void SetFullscreen(bool on) override;
   void AttachRemoteDevice(const utf::string &a, const utf::string &b,
                           const utf::string &c) override;
   void DetachRemoteDevice(const utf::string &a) override;

private:
   bool VMOpen() const;
   // Before an open: an earlier ConnectVM whose open failed or was cancelled left its
   // plug; it goes, and with it that window id.
   void DropStaleEmbed();
   void EmbedView(unsigned int windowId);
   // The connects' common road: refused while a VM is open, else the stale plug goes,
   // open starts the VM's open and the view is embedded in the window.
   void OpenAndEmbed(int windowId, const std::function<void(Lumet *)> &open);
   // The user left full screen from the window itself: back into the plug, once the
   // window's own handler has returned.
   void OnLeaveFullscreenRequested();

   ShellWindow *fullscreenShell = nullptr;   // the full-screen window's owner
   Window *fullscreenWindow = nullptr;       // non-null while the view is shown full screen
   unsigned int embedWindowId = 0;
   bool viewHeld = false;   // an Unembed's hold on the view is still taken
   bool leavePending = false;
   sigc::connection leaveCnx;   // the full-screen window's leave request
};

} // namespace lumet

#endif
