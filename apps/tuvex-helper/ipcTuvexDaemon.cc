#include "ipcTuvexDaemon.h"

#include <glibmm/main.h>
#include <glibmm/miscutils.h>
#include <glibmm/spawn.h>

#include "log.h"
#include "luiTuvexSupport.h"

namespace tuvexHelper {

IPCTuvexDaemon::IPCTuvexDaemon() = default;

IPCTuvexDaemon::~IPCTuvexDaemon()
{
   sweep_.disconnect();
   SetControl(nullptr);
   control_.reset();
   server_.reset();
}

bool
IPCTuvexDaemon::LaunchVM(const utf::string &path)
{
   std::string program = Glib::build_filename(lui::Utils::GetLibDir(), "bin/lumetui");
   std::vector<std::string> argv = {program, "-U", path};
   Glib::Pid pid;
   try {
      Glib::spawn_async(Glib::get_current_dir(), argv, Glib::SPAWN_DO_NOT_REAP_CHILD,
                        sigc::slot<void>(), &pid);
   } catch (const Glib::SpawnError &e) {
      Log("Unable to launch lumetui: %s\n", e.what().c_str());
      return false;
   }
   // A long-lived daemon must not gather its ended GUIs as zombies; the end of the GUI
   // started for a path drops what still waits for it (a later GUI's launches stay).
   guis_[path] = pid;
   Glib::signal_child_watch().connect(
      sigc::bind(sigc::mem_fun(*this, &IPCTuvexDaemon::OnGUIEnded), path), pid);
   return true;
}

void
IPCTuvexDaemon::OnGUIEnded(Glib::Pid child, int, utf::string path)
{
   Glib::spawn_close_pid(child);
   auto it = guis_.find(path);
   if (it == guis_.end() || it->second != child) {
      return;
   }
   guis_.erase(it);
   LaunchEnded(path);
}

void
IPCTuvexDaemon::ExecuteCommand(int id, utf::string command, cui::ipc::Strings args,
                               cui::ipc::ReplySlot reply)
{
   namespace TH = cui::ipc::TuvexHelper;
   if (command == TH::COMMAND_ID_ADD_VM || command == TH::COMMAND_ID_GHI_LAUNCH) {
      silent_.erase(id);
   }
   common::IPCTuvexDaemon::ExecuteCommand(id, command, args, reply);
}

void
IPCTuvexDaemon::OnAccepted(int id)
{
   silent_[id] = g_get_monotonic_time();
   if (server_->GetIDs().size() >= kNearFull && !sweep_.connected()) {
      DropSilentPeers();
      if (!silent_.empty()) {
         // The earliest a silent peer's grace can be over.
         sweep_ = Glib::signal_timeout().connect(
            sigc::mem_fun(*this, &IPCTuvexDaemon::DropSilentPeers), kRegisterGraceMs / 4);
      }
   }
}

void
IPCTuvexDaemon::OnPeerGone(int id, int, utf::string)
{
   silent_.erase(id);
}

bool
IPCTuvexDaemon::DropSilentPeers()
{
   if (server_->GetIDs().size() < kNearFull) {
      return false;   // room again: the sweep rests until the table fills up
   }
   gint64 now = g_get_monotonic_time();
   size_t dropped = 0;
   for (auto it = silent_.begin(); it != silent_.end();) {
      if (now - it->second >= gint64(kRegisterGraceMs) * 1000) {
         server_->DisconnectID(it->first);
         it = silent_.erase(it);
         dropped++;
      } else {
         ++it;
      }
   }
   if (dropped > 0) {
      Log("Tuvex Helper: %zu connections that neither added a VM nor asked for a launch "
          "within %u ms dropped; the socket's table was near full.\n", dropped,
          kRegisterGraceMs);
   }
   return !silent_.empty();
}

bool
IPCTuvexDaemon::Listen(const utf::string &socketPath)
{
   if (!server_) {
      server_ = std::make_unique<lui::ipc::ServerConnection>();
   }
   if (!control_) {
      control_ = std::make_unique<cui::ipc::Control>(*server_);
      SetControl(control_.get());
   }
   if (!server_->ConnectSocketServer(socketPath)) {
      return false;
   }
   server_->disconnected.connect(sigc::mem_fun(*this, &IPCTuvexDaemon::OnPeerGone));
   server_->disconnected.connect(sigc::mem_fun(*this, &IPCTuvexDaemon::HandleConnectionLost));
   server_->accepted.connect(sigc::mem_fun(*this, &IPCTuvexDaemon::OnAccepted));
   control_->message.connect(sigc::mem_fun(*this, &IPCTuvexDaemon::ReceiveMessage));
   return true;
}

} // namespace tuvexHelper
