/*
 * The helper daemon's dispatcher on its socket: the command handling of common/ with the
 * server connection and control it owns (made by Listen), and LaunchVM, which starts the
 * product's GUI for a VM and reaps it when it ends.
 */
#ifndef TUVEX_HELPER_IPC_TUVEX_DAEMON_H
#define TUVEX_HELPER_IPC_TUVEX_DAEMON_H

#include <glibmm/spawn.h>

#include <map>
#include <memory>

#include "common/ipcTuvexDaemon.h"

namespace tuvexHelper {

class IPCTuvexDaemon : public common::IPCTuvexDaemon {
public:
   IPCTuvexDaemon();
   ~IPCTuvexDaemon() override;

   bool LaunchVM(const utf::string &path) override;
   bool Listen(const utf::string &socketPath);
   void ExecuteCommand(int id, utf::string command, cui::ipc::Strings args,
                       cui::ipc::ReplySlot reply) override;

   /*
    * Peers that have neither added a VM nor asked for a launch hold places of the
    * socket's table: once it is near full, those that stayed silent for the grace time
    * are dropped, so that idle connections cannot lock out a GUI.
    */
   static constexpr size_t kNearFull = lui::ipc::ServerConnection::kMaxPeers - 16;
   static constexpr unsigned kRegisterGraceMs = 3000;

private:
   void OnGUIEnded(Glib::Pid child, int status, utf::string path);
   void OnAccepted(int id);
   void OnPeerGone(int id, int code, utf::string text);
   bool DropSilentPeers();

   std::map<int, gint64> silent_;            // peers not yet registered: when accepted
   sigc::connection sweep_;

   std::map<utf::string, Glib::Pid> guis_;   // the GUI last started for each path
   std::unique_ptr<lui::ipc::ServerConnection> server_;
   std::unique_ptr<cui::ipc::Control> control_;
};

} // namespace tuvexHelper

#endif
