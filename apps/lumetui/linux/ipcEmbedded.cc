#include "ipcEmbedded.h"

#include <functional>

#include <glibmm/main.h>
#include <gtkmm/main.h>

#include "log.h"
#include "lumet.h"
#include "shellSeam.h"
#include "window.h"
#include "windowContent.h"

namespace lumet {

IPCEmbedded::IPCEmbedded() = default;

IPCEmbedded::~IPCEmbedded() = default;

bool
IPCEmbedded::VMOpen() const
{
   Lumet *app = Lumet::sLumet;
   return app != nullptr && (app->vm != nullptr || app->opening);
}

void
IPCEmbedded::DropStaleEmbed()
{
   Lumet *app = Lumet::sLumet;
   if (embedWindowId == 0) {
      return;
   }
   Log("Embedding control: the last open left no VM; its plug goes.\n");
   if (fullscreenWindow != nullptr) {
      SetFullscreen(false);
   }
   app->Unembed(true);
   viewHeld = true;
   embedWindowId = 0;
   app->shellView->SetChromeVisible(false);
}

void
IPCEmbedded::EmbedView(unsigned int windowId)
{
   Lumet *app = Lumet::sLumet;
   // Embed lets go of one hold on the view; after a DisconnectVM the Unembed's is it.
   if (!viewHeld) {
      app->shellView->GetWidget().reference();
   }
   viewHeld = false;
   app->Embed(windowId);
   embedWindowId = windowId;
   // Embedded, the host's window is the frame: the view shows the console alone, for
   // every VM the program connects to, not only the first.
   app->shellView->SetChromeVisible(false);
}

void
IPCEmbedded::ConnectVM(const utf::string &host, const utf::string &user,
                       const utf::string &password, const utf::string &datacenter,
                       const utf::string &path, int windowId)
{
   OpenAndEmbed(windowId, [&](Lumet *app) {
      if (host.empty()) {
         // No server: the VM of this host, by its path.
         app->OpenVM(path);
      } else {
         app->OpenVM(host, user, password, datacenter, path);
      }
   });
}

void
IPCEmbedded::ConnectVM(const utf::string &host, const utf::string &ticket,
                       const utf::string &id, int windowId)
{
   OpenAndEmbed(windowId, [&](Lumet *app) {
      if (host.empty()) {
         // No server to issue a ticket: the VM of this host, by its path.
         app->OpenVM(id);
      } else {
         app->OpenVM(host, ticket, id);
      }
   });
}

void
IPCEmbedded::OpenAndEmbed(int windowId, const std::function<void(Lumet *)> &open)
{
   Lumet *app = Lumet::sLumet;
   if (app == nullptr || VMOpen()) {
      Log("Embedding control: a VM is open already; ConnectVM ignored.\n");
      return;
   }
   DropStaleEmbed();
   open(app);
   EmbedView(static_cast<unsigned int>(windowId));
}

void
IPCEmbedded::DisconnectVM()
{
   Lumet *app = Lumet::sLumet;
   if (app == nullptr) {
      return;
   }
   if (fullscreenWindow != nullptr) {
      SetFullscreen(false);
   }
   if (embedWindowId != 0) {
      app->Unembed(true);
      viewHeld = true;
   }
   app->CloseVM(cui::EmptySlot(), cui::AbortSlot());
   embedWindowId = 0;
}

void
IPCEmbedded::Shutdown()
{
   Lumet *app = Lumet::sLumet;
   if (app != nullptr) {
      app->CloseVM(cui::EmptySlot(), cui::AbortSlot());
   }
   Gtk::Main::quit();
}

void
IPCEmbedded::OnLeaveFullscreenRequested()
{
   // The request comes from inside the window's own handlers (its Restore action, F11,
   // the window manager's state change), which must not see their window deleted.
   if (leavePending) {
      return;
   }
   leavePending = true;
   Glib::signal_timeout().connect_once(
      [this]() {
         leavePending = false;
         Log("Embedding control: full screen left from the window\n");
         SetFullscreen(false);
      },
      0);
}

void
IPCEmbedded::SetFullscreen(bool on)
{
   Lumet *app = Lumet::sLumet;
   if (app == nullptr || app->shellView == nullptr) {
      return;
   }
   Gtk::Widget &view = app->shellView->GetWidget();
   if (on) {
      // Already full screen: a second window would be left behind. Nothing embedded:
      // there is no view of a VM to show.
      if (fullscreenWindow != nullptr || embedWindowId == 0) {
         return;
      }
      app->Unembed(false);
      fullscreenShell = app->shellFactory.makeWindow(app->shellView, START_NORMAL);
      fullscreenWindow = app->window;
      fullscreenShell->GetWindow().add_accel_group(app->uiManager->get_accel_group());
      app->uiManager->insert_action_group(fullscreenShell->GetActionGroup(), 0);
      app->uiManager->ensure_update();
      // Unembed kept the view alive; the window holds it now.
      view.unreference();
      fullscreenWindow->show();
      app->shellView->SetChromeVisible(true);
      fullscreenWindow->SetFullscreen(true);
      leaveCnx = fullscreenWindow->leaveFullscreenRequested.connect(
         sigc::mem_fun(*this, &IPCEmbedded::OnLeaveFullscreenRequested));
      return;
   }
   if (fullscreenWindow == nullptr) {
      return;
   }
   // The window leaves full screen itself first, so that the view, its drawer and the
   // console are out of full screen as well when they go back into the plug.
   leaveCnx.disconnect();
   if (fullscreenWindow->GetFullscreen()) {
      fullscreenWindow->SetFullscreen(false);
   }
   app->shellView->SetChromeVisible(false);
   // Nothing may reach the window once it is gone: the view's dialogs go back to the
   // embedded program's plain host, its actions leave the UI manager.
   if (auto *content = dynamic_cast<WindowView *>(app->shellView)) {
      content->SetDlgMgr(nullptr);
   }
   app->uiManager->remove_action_group(fullscreenShell->GetActionGroup());
   app->uiManager->ensure_update();
   // Held across the window's end; Embed lets go of it once the plug has the view.
   view.reference();
   Window *window = fullscreenWindow;
   ShellWindow *shell = fullscreenShell;
   fullscreenWindow = nullptr;
   fullscreenShell = nullptr;
   delete shell;
   delete window;
   app->Embed(embedWindowId);
}

void
IPCEmbedded::AttachRemoteDevice(const utf::string &, const utf::string &, const utf::string &)
{
}

void
IPCEmbedded::DetachRemoteDevice(const utf::string &)
{
}

} // namespace lumet
