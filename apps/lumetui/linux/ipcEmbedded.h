/*
 * lumet::IPCEmbedded: what the embedding program's commands do to this GUI. ConnectVM
 * opens a VM (by path when no host is given, else on that server) and puts the view into
 * a plug for the program's X window; DisconnectVM takes it out and closes the VM;
 * Shutdown closes the VM and leaves the main loop; SetFullscreen moves the view into a
 * full-screen window of its own and back into the same plug.
 *
 * The full-screen window is made once and kept (hidden) after leaving full screen: the
 * view keeps it as its dialog manager, so deleting it would leave the view pointing at
 * nothing. A second SetFullscreen(true) while it shows does nothing.
 */
#ifndef LUMET_IPC_EMBEDDED_H
#define LUMET_IPC_EMBEDDED_H

#include "cuiIpcEmbedded.h"

namespace lumet {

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

   Window *fullscreenWindow = nullptr;   // non-null while the view is shown full screen
   Window *keptWindow = nullptr;         // the full-screen window, once made
   unsigned int embedWindowId = 0;
   bool viewHeld = false;   // an Unembed's hold on the view is still taken
};

} // namespace lumet

#endif
