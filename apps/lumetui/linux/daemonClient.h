/*
 * The GUI's side of the GUI-daemon protocol. lumet::common::IPCDispatch carries out the
 * daemon's commands through its platform hooks and sends what a GUI tells the daemon
 * about its VM (may it open, it starts, kiosk start, closed), going on as if the daemon
 * had agreed while there is none. lumet::IPCLumetDispatch owns the client connection to
 * the daemon's socket, connects with its timed retries, registers the VM, asks the daemon
 * to raise the next or previous GUI and does the window work behind the daemon's
 * commands (raise, iconify, the cycling buttons, close).
 *
 * OpenVM asks before the GUI reaches a VM's process whether another GUI holds the VM;
 * openRefused tells the application that one does.
 *
 * The daemon is another process: a message that breaks the protocol (an unknown word, a
 * wrong argument count, a reply of the wrong length) is logged and dropped, and a bad
 * reply counts as no daemon for that request. The kiosk password never leaves the GUI:
 * the daemon gets a digest of it (KioskPasswordDigest), which compares as the password
 * would.
 *
 * The application object makes one IPCLumetDispatch and keeps it for the process's life.
 */
#ifndef LUMET_DAEMON_CLIENT_H
#define LUMET_DAEMON_CLIENT_H

#include <sigc++/sigc++.h>

#include <cstdint>
#include <memory>

#include "ipcDispatch.h"

namespace lumet {


class IPCLumetDispatch : public common::IPCDispatch {
public:
   IPCLumetDispatch();
   ~IPCLumetDispatch() override;

   bool ExecuteCommandInternal(int id, utf::string command, cui::ipc::Strings args,
                               cui::ipc::ReplySlot reply) override;
   void OnOpenVMResponse(cui::ipc::Strings reply) override;
   void OnKioskVerifyVMResponse(cui::ipc::Strings reply) override;
   void MoveToFront(bool fullscreen) override;
   void ExecuteCloseLumet() override;
   void ExecuteSwitchingEnabled(bool enabled) override;

   /*
    * Connects to the daemon at socketPath. After a failure with attempt at most kMaxRetry
    * it tries again delay*delay milliseconds later with that product as the new delay
    * and attempt + 1; the product keeps only its low 32 bits, as the retry table has it
    * (from 10: 100 ms, 10 s, about 28 hours, 21.7 days, then at once, then never).
    * Always false.
    */
   virtual bool Init(const utf::string &socketPath, uint32_t delay, int attempt);

   void OpenVM(const utf::string &path);
   void RegisterVM(const utf::string &path);
   void OnCycleVM(bool forward);
   void CheckExitDialog();
   void OnCheckExitDialogResponse(cui::ipc::Strings reply);
   void MinimizeWindow();
   void HandleFailure();

   // The daemon refused this GUI's VM start: its close concerns this GUI alone (it was
   // granted the open, so the daemon has it down as a holder, but it never ran there).
   bool StartRefused() const { return startRefused; }

   static constexpr int kMaxRetry = 4;

   sigc::signal<void> daemonConnected;
   sigc::signal<void> openAllowed;
   // The daemon refused OpenVM: another GUI of the display holds the VM (and has been
   // brought to the front).
   sigc::signal<void> openRefused;
   sigc::signal<void> exitPromptSwitched;
   // The daemon refused the VM or closes every GUI: the application closes with the
   // VM's closing power state (SetVMPowerStateAndClose).
   sigc::signal<void> closeRequested;

protected:
   // The main-loop timer of a retry (a one-shot of ms milliseconds at default priority).
   virtual void ScheduleRetry(uint32_t ms, const sigc::slot<void> &retry);

private:
   void OnDisconnected(int id, int code, utf::string text);

   std::unique_ptr<lui::ipc::ClientConnection> connection;
   std::unique_ptr<cui::ipc::Control> control;
   sigc::connection retry;
   // The path of the open the daemon is asked about, and the last one it granted (the
   // daemon's entry for this GUI).
   utf::string askedPath;
   utf::string grantedPath;
   bool asking = false;
   bool daemonGone = false;
   bool startRefused = false;
};

} // namespace lumet

#endif
