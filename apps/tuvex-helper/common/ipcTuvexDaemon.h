/*
 * The helper daemon's side of the seamless-window helper protocol: one VMHandle per GUI
 * connection that described its VM, the launches queued for VMs no GUI holds yet, and
 * the signals the launcher follows. The dispatcher owns its handles (the table by
 * connection); a handle given to VM-removed is deleted right after the signal. Sending
 * goes through the control installed in the cui::ipc::Dispatch base; starting a GUI is
 * LaunchVM, which does nothing here.
 *
 * Every field comes from another process (a GUI, or the --run client with text a guest
 * may have chosen): counts are checked, texts must be UTF-8, and the queues are bounded.
 */
#ifndef TUVEX_HELPER_COMMON_IPC_TUVEX_DAEMON_H
#define TUVEX_HELPER_COMMON_IPC_TUVEX_DAEMON_H

#include <sigc++/sigc++.h>

#include <list>
#include <map>
#include <memory>

#include "cuiIpc.h"
#include "luiTuvexWords.h"
#include "utfString.h"

namespace tuvexHelper {
namespace common {

/*
 * The daemon's answer to a launch from a client that holds no VM (the --run client):
 * taken (forwarded, or queued for the GUI being started), or dropped with its reason.
 * Both are words of this program alone; GUIs never get them.
 */
constexpr char kCommandLaunchTaken[] = "COMMAND_ID_GHI_LAUNCH_TAKEN";
constexpr char kCommandLaunchDropped[] = "COMMAND_ID_GHI_LAUNCH_DROPPED";

class IPCTuvexDaemon;

class VMHandle : public sigc::trackable {
public:
   VMHandle(IPCTuvexDaemon *owner, int connectionId, const utf::string &name,
            const utf::string &path, const utf::string &third, const utf::string &fourth);
   virtual ~VMHandle();

   sigc::signal<void> nameChanged;
   sigc::signal<void> detailsChanged;
   sigc::signal<void> tuvexActiveChanged;
   sigc::signal<void> appsButtonVisibleChanged;
   sigc::signal<void> colorChanged;

   int GetConnectionID() const { return connectionId_; }
   const utf::string &GetName() const { return name_; }
   const utf::string &GetPath() const { return path_; }
   const utf::string &GetThird() const { return third_; }
   const utf::string &GetFourth() const { return fourth_; }
   bool GetTuvexActive() const { return tuvexActive_; }
   bool GetAppsButtonVisible() const { return appsButtonVisible_; }
   const cui::Color &GetColor() const { return color_; }

   void SetName(const utf::string &name);
   void SetDetails(const utf::string &third, const utf::string &fourth);
   void SetColor(const cui::Color &color);
   void SetAppsButtonVisible(bool visible);
   void SetTuvexActive(bool active);

   void ShowAppsMenu(int x, int y, int width, int height);

private:
   IPCTuvexDaemon *owner_;
   int connectionId_;
   utf::string name_;
   utf::string path_;
   utf::string third_;
   utf::string fourth_;
   bool tuvexActive_ = false;
   bool appsButtonVisible_ = false;
   cui::Color color_;
};

class IPCTuvexDaemon : public cui::ipc::Dispatch {
public:
   // Launches kept for VMs that no GUI holds: paths, and lines per path.
   static constexpr size_t kMaxPendingVMs = 64;
   static constexpr size_t kMaxPendingPerVM = 64;

   IPCTuvexDaemon();
   ~IPCTuvexDaemon() override;

   void ExecuteCommand(int id, utf::string command, cui::ipc::Strings args,
                       cui::ipc::ReplySlot reply) override;
   virtual bool LaunchVM(const utf::string &path);

   sigc::signal<void, VMHandle *> vmAdded;
   sigc::signal<void, VMHandle *> vmRemoved;
   sigc::signal<void> menuClosed;
   // A drop left the daemon with no VM and no launch waiting: nothing keeps it.
   sigc::signal<void> nothingHeld;

   // The GUI started for the path ended: launches still waiting for it are dropped.
   void LaunchEnded(const utf::string &path);

   // The transport's disconnection signal: the GUI went, as if it had removed its VM.
   void HandleConnectionLost(int id, int code, utf::string text);
   void SendShowAppsMenu(int id, int x, int y, int width, int height);

   const std::map<int, std::unique_ptr<VMHandle>> &GetVMsByConnection() const
   {
      return byConnection_;
   }
   const std::map<utf::string, VMHandle *> &GetVMsByPath() const { return byPath_; }
   const std::map<utf::string, std::list<utf::string>> &GetPendingLaunches() const
   {
      return pending_;
   }

   // "#rrggbb"; anything else is black, with a warning.
   static cui::Color ParseColor(const utf::string &text);
   static bool SanityCheckCommand(const utf::string &command, const cui::ipc::Strings &args,
                                  unsigned expected);

private:
   void HandleAddVM(int id, const cui::ipc::Strings &args);
   void HandleRemoveVM(int id);
   void HandleUpdateVMInfo(int id, const cui::ipc::Strings &args);
   void HandleSetTuvexActive(int id, const utf::string &value);
   void HandleAppsButton(int id, bool shown);
   // NULL when the launch was taken, else why it was dropped.
   const char *HandleGHILaunch(const utf::string &path, const utf::string &cmdLine);
   void CheckNothingHeld();
   VMHandle *Find(int id) const;

   std::map<int, std::unique_ptr<VMHandle>> byConnection_;
   std::map<utf::string, VMHandle *> byPath_;
   std::map<utf::string, std::list<utf::string>> pending_;
};

} // namespace common
} // namespace tuvexHelper

#endif
