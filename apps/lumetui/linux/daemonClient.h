/*
 * The GUI's side of the GUI-daemon protocol. lumet::common::IPCDispatch sends what a
 * GUI tells the daemon about its VM (opened, kiosk opened, closed) and answers without
 * the daemon when there is none; lumet::IPCLumetDispatch owns the client connection to
 * the daemon's socket, connects (retrying from the main loop while the daemon starts)
 * and handles the daemon's commands.
 *
 * The application object makes one IPCLumetDispatch and keeps it for the process's life.
 */
#ifndef LUMET_DAEMON_CLIENT_H
#define LUMET_DAEMON_CLIENT_H

#include <sigc++/sigc++.h>

#include <memory>

#include "cuiIpc.h"
#include "utfString.h"

namespace lumet {

namespace common {

class IPCDispatch : public cui::ipc::Dispatch {
public:
   IPCDispatch();
   ~IPCDispatch() override;

   bool IsConnected() const { return connected_; }

   void FinishOpenVM(const utf::string &identity, bool fullscreen);
   void FinishOpenKioskVM(const utf::string &identity, const utf::string &kioskPassword,
                          const utf::string &kioskHotKey);
   void CloseVM(bool thisVMOnly);

   virtual void OnKioskVerifyVMResponse(cui::ipc::Strings reply);

   // The daemon let the VM open (or there is no daemon to ask).
   sigc::signal<void> openAccepted;

protected:
   bool connected_ = false;
};

} // namespace common

class IPCLumetDispatch : public common::IPCDispatch {
public:
   IPCLumetDispatch();
   ~IPCLumetDispatch() override;

   // Connects to the daemon at socketPath; on failure retries itself after delay*delay
   // milliseconds with the squared delay while attempt is at most kMaxRetry.
   virtual void Init(const utf::string &socketPath, unsigned int delay, int attempt);

   void RegisterVM(const utf::string &identity);

   void ExecuteCommand(int id, utf::string command, cui::ipc::Strings args,
                       cui::ipc::ReplySlot reply) override;
   void OnKioskVerifyVMResponse(cui::ipc::Strings reply) override;

   // The retry after a failed Init, in milliseconds; beyond the first two the square
   // of the delay would not fit a main-loop timeout, so it stops growing there.
   static unsigned int RetryInterval(unsigned int delay);

   static constexpr int kMaxRetry = 4;
   static constexpr unsigned int kMaxInterval = 60000;

   sigc::signal<void> connected;
   // The daemon refused the VM: the application closes (SetVMPowerStateAndClose).
   sigc::signal<void> closeRequested;
   // The daemon asked for the next (true) or previous (false) GUI's VM.
   sigc::signal<void, bool, bool> switchRequested;

private:
   void OnDisconnected(int id, int code, utf::string text);

   std::unique_ptr<lui::ipc::ClientConnection> cnx_;
   std::unique_ptr<cui::ipc::Control> control_;
   sigc::connection retry_;
};

} // namespace lumet

#endif
