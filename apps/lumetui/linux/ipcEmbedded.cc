#include "ipcEmbedded.h"

#include <gtkmm/main.h>

#include "log.h"
#include "lumet.h"
#include "window.h"

namespace lumet {

IPCEmbedded::IPCEmbedded() = default;

IPCEmbedded::~IPCEmbedded() = default;

bool
IPCEmbedded::VMOpen() const
{
   Lumet *app = Lumet::sLumet;
   return embedWindowId != 0 || (app != nullptr && (app->vm != nullptr || app->opening));
}

void
IPCEmbedded::ConnectVM(const utf::string &host, const utf::string &user,
                       const utf::string &password, const utf::string &datacenter,
                       const utf::string &path, int windowId)
{
   Lumet *app = Lumet::sLumet;
   if (app == nullptr || VMOpen()) {
      Log("Embedding control: a VM is open already; ConnectVM ignored.\n");
      return;
   }
   if (host.empty()) {
      // No server: the VM of this host, by its path.
      app->OpenVM(path);
   } else {
      app->OpenRemoteVM(host, user, password, datacenter, path, false);
   }
   // Embed lets go of one hold on the view; after a DisconnectVM the Unembed's is it.
   if (!viewHeld) {
      app->shellView->GetWidget().reference();
   }
   viewHeld = false;
   app->Embed(static_cast<unsigned int>(windowId));
   embedWindowId = static_cast<unsigned int>(windowId);
}

void
IPCEmbedded::ConnectVM(const utf::string &host, const utf::string &password,
                       const utf::string &path, int windowId)
{
   ConnectVM(host, utf::string(), password, utf::string(), path, windowId);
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
   app->Unembed(true);
   viewHeld = true;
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
IPCEmbedded::SetFullscreen(bool on)
{
   Lumet *app = Lumet::sLumet;
   if (app == nullptr || app->shellView == nullptr) {
      return;
   }
   Gtk::Widget &view = app->shellView->GetWidget();
   if (on) {
      // Already full screen: a second window would be left behind.
      if (fullscreenWindow != nullptr) {
         return;
      }
      app->Unembed(false);
      if (keptWindow == nullptr) {
         ShellWindow *shell = app->shellFactory.makeWindow(app->shellView, START_NORMAL);
         keptWindow = app->window;
         shell->GetWindow().add_accel_group(app->uiManager->get_accel_group());
         app->uiManager->insert_action_group(shell->GetActionGroup(), 0);
         app->uiManager->ensure_update();
         keptWindow->leaveFullscreenRequested.connect(
            sigc::bind(sigc::mem_fun(*this, &IPCEmbedded::SetFullscreen), false));
      } else {
         keptWindow->add(view);
         app->window = keptWindow;
      }
      // Unembed kept the view alive; the window holds it now.
      view.unreference();
      fullscreenWindow = keptWindow;
      fullscreenWindow->show();
      app->shellView->SetChromeVisible(true);
      fullscreenWindow->SetFullscreen(true);
      return;
   }
   if (fullscreenWindow == nullptr) {
      return;
   }
   app->shellView->SetChromeVisible(false);
   fullscreenWindow->SetFullscreen(false);
   // Held across the removal; Embed lets go of it once the plug has the view.
   view.reference();
   fullscreenWindow->remove();
   fullscreenWindow->hide();
   fullscreenWindow = nullptr;
   app->window = nullptr;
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
