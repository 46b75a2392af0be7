/*
 * lui::TuvexHelperClient: a GUI's side of the seamless-window helper's protocol, for one
 * VM in Tuvex mode. It reaches the user's helper daemon (starting "bin/zorvik-tuvex-helper
 * --daemon" under the library directory when none answers), describes its VM there
 * (COMMAND_ID_ADD_VM with name, configuration path and colour, COMMAND_ID_SET_TUVEX_ACTIVE
 * 1, COMMAND_ID_SHOW_APPS_BUTTON) and hands on what the daemon asks of the VM: a program
 * to start in the guest (COMMAND_ID_GHI_LAUNCH, one command line) and the opening of the
 * VM's applications menu next to its button (COMMAND_ID_SHOW_APPS_MENU: the button's
 * screen x, y, width and height). MenuClosed tells the daemon the menu went, so its
 * launcher may hide again. Going away closes the connection, which the daemon takes as
 * the VM's removal. Everything runs on the GTK main loop; the signals come from it.
 */
#ifndef RODEVIVEROZ_LUI_TUVEX_HELPER_CLIENT_H
#define RODEVIVEROZ_LUI_TUVEX_HELPER_CLIENT_H

#include <sigc++/sigc++.h>

#include <memory>

#include "cuiIpc.h"
#include "luiTuvexWords.h"
#include "utfString.h"

namespace lui {

class TuvexHelperClient : public cui::ipc::Dispatch {
public:
   TuvexHelperClient(const utf::string &name, const utf::string &cfgPath,
                     const cui::Color &color);
   ~TuvexHelperClient() override;

   // Whether the VM is registered with a daemon (false before it connected, after the
   // connection went, or when no daemon could be reached).
   bool IsConnected() const { return connected_; }
   void MenuClosed();

   sigc::signal<void, utf::string> ghiLaunch;
   // (x, y, width, height) of the VM's button on the screen
   sigc::signal<void, int, int, int, int> showAppsMenu;
   // The daemon could not be reached, or its connection went (the reason).
   sigc::signal<void, utf::string> lost;

   void ExecuteCommand(int id, utf::string command, cui::ipc::Strings args,
                       cui::ipc::ReplySlot reply) override;

private:
   void OnConnected();
   void OnLost(const utf::string &why);

   utf::string name_, cfgPath_;
   cui::Color color_;
   std::unique_ptr<ipc::ClientConnection> cnx_;
   std::unique_ptr<cui::ipc::Control> control_;
   sigc::connection connecting_;
   bool connected_ = false;
};

} // namespace lui

#endif
