/*
 * The daemon's side of the GUI-daemon protocol: one VM path per connected GUI, no VM held
 * by two GUIs (the holder is raised instead), kiosk VMs and normal VMs never side by side,
 * the switching state broadcast to every GUI, the switch to the next or previous GUI, and
 * lastGUIClosed once the last entry has gone.
 *
 * The transport stays outside: messages arrive through ExecuteCommand and leave through
 * the cui::ipc::Dispatch base; Disconnect is the transport's to fill in. The kiosk
 * password arrives as the GUI's digest of it; it is compared and kept, never logged.
 */
#ifndef LUMETUI_DAEMON_IPC_DISPATCH_H
#define LUMETUI_DAEMON_IPC_DISPATCH_H

#include <map>

#include "cuiIpc.h"

namespace lumetDaemon {
namespace common {

class IPCDispatch : public cui::ipc::Dispatch {
public:
   enum KioskState { kNone = 0, kKiosk = 1, kNormal = 2 };

   IPCDispatch();
   ~IPCDispatch() override;

   void ExecuteCommand(int id, utf::string command, cui::ipc::Strings args,
                       cui::ipc::ReplySlot reply) override;
   virtual bool ExecuteCommandInternal(int id, const utf::string &command,
                                       const cui::ipc::Strings &args,
                                       const cui::ipc::ReplySlot &reply);
   virtual void Disconnect(int id);
   virtual void UpdateSwitching();

   // The slot for the transport's disconnection signal.
   void OnConnectionLost(int id, int code, utf::string text);

   const std::map<int, utf::string> &GetVMTable() const { return vms_; }
   int GetKioskState() const { return kioskState_; }

   sigc::signal<void> lastGUIClosed;

private:
   int RecordVM(int id, const utf::string &path);
   int GetAdjacentConnection(int id, bool forward) const;
   void HandleRegisterVM(int id, const utf::string &path);
   void HandleVMOpened(int id, const utf::string &path, cui::ipc::Strings *reply);
   void HandleFinishVMOpened(int id, const utf::string &path, bool fullscreen,
                             cui::ipc::Strings *reply);
   void HandleFinishKioskVMOpened(int id, const utf::string &path, const utf::string &password,
                                  const utf::string &hotKey, cui::ipc::Strings *reply);
   void HandleVMClosed(int id, bool thisVMOnly);
   void HandleSwitch(int id, bool forward, bool fullscreen);
   void RecordAndAnswer(int id, const utf::string &path, bool fullscreen,
                        cui::ipc::Strings *reply, bool ownCounts);

   std::map<int, utf::string> vms_;
   int kioskState_ = kNone;
   utf::string kioskPassword_;
   utf::string kioskHotKey_;
};

} // namespace common
} // namespace lumetDaemon

#endif
