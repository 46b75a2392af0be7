/*
 * The platform-independent half of the GUI's side of the GUI-daemon protocol: the
 * daemon's commands carried out through the platform's hooks, and the requests a GUI
 * sends while its VM opens, starts and closes, answered as if the daemon agreed while no
 * daemon is connected. A message that breaks the protocol is logged and dropped; the
 * kiosk password goes out as its digest.
 */
#ifndef LUMET_COMMON_IPC_DISPATCH_H
#define LUMET_COMMON_IPC_DISPATCH_H

#include <sigc++/sigc++.h>

#include "cuiIpc.h"
#include "utfString.h"

namespace lumet {

namespace common {

class IPCDispatch : public cui::ipc::Dispatch {
public:
   IPCDispatch();
   ~IPCDispatch() override;

   void ExecuteCommand(int id, utf::string command, cui::ipc::Strings args,
                       cui::ipc::ReplySlot reply) override;
   // True: the platform handled the command (no reply is sent for it).
   virtual bool ExecuteCommandInternal(int id, utf::string command, cui::ipc::Strings args,
                                       cui::ipc::ReplySlot reply) = 0;
   virtual void OnOpenVMResponse(cui::ipc::Strings reply) = 0;
   virtual void OnKioskVerifyVMResponse(cui::ipc::Strings reply);
   virtual void MoveToFront(bool fullscreen) = 0;
   virtual void ExecuteCloseLumet() = 0;
   virtual void ExecuteSwitchingEnabled(bool enabled) = 0;

   bool IsConnected() const { return connected; }

   void OpenVM(const utf::string &path);
   void FinishOpenVM(const utf::string &path, bool fullscreen);
   // The password is sent as its digest.
   void FinishOpenKioskVM(const utf::string &path, const utf::string &kioskPassword,
                          const utf::string &kioskHotKey);
   void CloseVM(bool thisVMOnly);

   /*
    * What the daemon gets in place of a kiosk password: the hex text of PBKDF2-HMAC-SHA-1
    * over it with the protocol's fixed salt and round count, so that equal passwords give
    * equal digests in every GUI. An empty password (none set) stays empty.
    */
   static utf::string KioskPasswordDigest(const utf::string &password);

   // The daemon granted a VM start, or there is no daemon to ask.
   sigc::signal<void> openGranted;

protected:
   // A command that breaks the protocol: logged; the caller drops it.
   static void LogBrokenCommand(const utf::string &command, size_t count);
   // Whether a reply holds its one string; else logged, and the caller goes on as
   // without the daemon for that request.
   static bool ReplyFits(const cui::ipc::Strings &reply, const char *request);

   bool connected = false;
};

} // namespace common

} // namespace lumet

#endif
