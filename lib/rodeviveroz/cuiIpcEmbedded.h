/*
 * The GUI run inside another program's window: the embedding program's commands arrive
 * on an inherited channel (lui::IPCMgr, the GUI-daemon wire form: one "C" line per
 * operation) and cui::IPCEmbedded turns each into one of its operations, which the
 * program fills in. The channel's end, or bytes that break the wire form, end the
 * embedded GUI (HandleFailure, then Shutdown).
 *
 * The words and their arguments (a window id is a decimal X window id):
 *    ConnectVM host user password datacenter path windowId
 *    ConnectVM host password path windowId
 *    DisconnectVM
 *    Shutdown
 *    SetFullscreen 1|0
 *    AttachRemoteDevice a b c
 *    DetachRemoteDevice a
 * A command with another word, another count or a bad window id or flag is logged by its
 * word and count alone (passwords travel here) and dropped.
 */
#ifndef RODEVIVEROZ_CUI_IPC_EMBEDDED_H
#define RODEVIVEROZ_CUI_IPC_EMBEDDED_H

#include <sigc++/sigc++.h>

#include "cuiIpc.h"
#include "utfString.h"

namespace lui {
class IPCMgr;
}

namespace cui {

class VM;

class IPCMgrDispatch : public virtual sigc::trackable {
public:
   virtual ~IPCMgrDispatch();

   virtual void SetIPCMgr(lui::IPCMgr *mgr) { ipcMgr = mgr; }
   virtual void SetVM(VM *newVM) { vm = newVM; }
   virtual void ExecuteCommand(const utf::string &command, const ipc::Strings &args) = 0;
   // The channel failed or ended.
   virtual void HandleFailure() = 0;

protected:
   lui::IPCMgr *ipcMgr = nullptr;
   VM *vm = nullptr;
};

class IPCEmbedded : public IPCMgrDispatch {
public:
   void ExecuteCommand(const utf::string &command, const ipc::Strings &args) override;
   void HandleFailure() override;

   virtual void ConnectVM(const utf::string &host, const utf::string &user,
                          const utf::string &password, const utf::string &datacenter,
                          const utf::string &path, int windowId) = 0;
   virtual void ConnectVM(const utf::string &host, const utf::string &password,
                          const utf::string &path, int windowId) = 0;
   virtual void DisconnectVM() = 0;
   virtual void Shutdown() = 0;
   virtual void SetFullscreen(bool on) = 0;
   virtual void AttachRemoteDevice(const utf::string &a, const utf::string &b,
                                   const utf::string &c) = 0;
   virtual void DetachRemoteDevice(const utf::string &a) = 0;

   // A decimal X window id that fits in an int, above 0; false otherwise.
   static bool ParseWindowId(const utf::string &text, int *id);
};

} // namespace cui

#endif
