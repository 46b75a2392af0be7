#include "daemonClient.h"

#include <glibmm/main.h>

#include <cstdio>

#include "cuiMKS.h"
#include "log.h"
#include "luiXRaise.h"
#include "lumet.h"
#include "view.h"
#include "window.h"

// Xlib only after the gtkmm headers: its macros clash with theirs.
#include <gdk/gdkx.h>

namespace lumet {

using cui::ipc::Strings;


IPCLumetDispatch::IPCLumetDispatch() = default;

IPCLumetDispatch::~IPCLumetDispatch()
{
   retry.disconnect();
   SetControl(nullptr);
   control.reset();
   connection.reset();
}

void
IPCLumetDispatch::ScheduleRetry(uint32_t ms, const sigc::slot<void> &again)
{
   retry = Glib::signal_timeout().connect(
      [again]() {
         again();
         return false;
      },
      ms);
}

bool
IPCLumetDispatch::Init(const utf::string &socketPath, uint32_t delay, int attempt)
{
   if (!connection) {
      connection = std::make_unique<lui::ipc::ClientConnection>();
      connection->disconnected.connect(sigc::mem_fun(*this, &IPCLumetDispatch::OnDisconnected));
   }
   if (!control) {
      control = std::make_unique<cui::ipc::Control>(*connection);
   }
   if (!connection->ConnectSocketClient(socketPath)) {
      Log("IPCLumetDispatch::Init: Connection initialization failed.\n");
      if (attempt <= kMaxRetry) {
         // Only the low 32 bits of the square count.
         uint32_t next = delay * delay;
         ScheduleRetry(next, [this, socketPath, next, attempt]() {
            Init(socketPath, next, attempt + 1);
         });
      }
      return false;
   }

   SetControl(control.get());
   control->message.connect(sigc::mem_fun(*this, &IPCLumetDispatch::ReceiveMessage));
   Lumet *app = Lumet::sLumet;
   if (app != nullptr && app->view != nullptr) {
      app->view->nextVMKeyPressed.connect(
         sigc::bind(sigc::mem_fun(*this, &IPCLumetDispatch::OnCycleVM), true));
      app->view->previousVMKeyPressed.connect(
         sigc::bind(sigc::mem_fun(*this, &IPCLumetDispatch::OnCycleVM), false));
   }
   if (app != nullptr && app->window != nullptr) {
      app->window->cycleForward.connect(
         sigc::bind(sigc::mem_fun(*this, &IPCLumetDispatch::OnCycleVM), true));
      app->window->cycleBackward.connect(
         sigc::bind(sigc::mem_fun(*this, &IPCLumetDispatch::OnCycleVM), false));
   }
   connected = true;
   Log("IPCLumetDispatch::Init: connected to the daemon at %s (attempt %d).\n",
       socketPath.c_str(), attempt);
   daemonConnected.emit();
   return false;
}

void
IPCLumetDispatch::OpenVM(const utf::string &path)
{
   // The daemon has this GUI down as the holder of a path it granted: asking again would
   // find that entry and refuse us our own VM. A daemon that went away answers nothing.
   if (!connected || daemonGone || path == grantedPath) {
      openAllowed.emit();
      return;
   }
   askedPath = path;
   asking = true;
   common::IPCDispatch::OpenVM(path);
}

void
IPCLumetDispatch::RegisterVM(const utf::string &path)
{
   if (connected) {
      SendCommand(-1, cui::ipc::BC_RegisterVM, Strings{path});
   }
}

void
IPCLumetDispatch::OnCycleVM(bool forward)
{
   Lumet *app = Lumet::sLumet;
   ViewConsole *mks = app != nullptr && app->view != nullptr ? app->view->GetMKS() : nullptr;
   if (mks != nullptr) {
      mks->SetGrabState(cui::MKS::GRAB_UNGRABBED_SOFT);
   }
   bool fullscreen = false;
   if (app != nullptr && app->window != nullptr) {
      lui::Window::WindowMode mode = app->window->GetWindowMode();
      fullscreen = mode == lui::Window::WINDOW_FULLSCREEN || mode == lui::Window::WINDOW_KIOSK;
   }
   SendCommand(-1, cui::ipc::BC_Switch,
               Strings{forward ? cui::ipc::BC_Arg_Forward : cui::ipc::BC_Arg_Backward,
                       fullscreen ? cui::ipc::BC_Arg_Fullscreen : cui::ipc::BC_Arg_Window});
}

void
IPCLumetDispatch::CheckExitDialog()
{
   if (connected) {
      SendAndReceive(-1, cui::ipc::BC_GetNumVMsOpened, Strings(),
                     sigc::mem_fun(*this, &IPCLumetDispatch::OnCheckExitDialogResponse));
   }
}

void
IPCLumetDispatch::OnCheckExitDialogResponse(Strings reply)
{
   if (!ReplyFits(reply, cui::ipc::BC_GetNumVMsOpened)) {
      return;
   }
   int count = 0;
   if (sscanf(reply[0].c_str(), "%d", &count) != 1) {
      count = 0;
   }
   if (count > 1) {
      OnCycleVM(false);
      exitPromptSwitched.emit();
   }
}

void
IPCLumetDispatch::MinimizeWindow()
{
   Lumet *app = Lumet::sLumet;
   if (app != nullptr && app->window != nullptr) {
      app->window->iconify();
   }
}

void
IPCLumetDispatch::HandleFailure()
{
   SendCommand(-1, cui::ipc::BC_VMClosed);
}

bool
IPCLumetDispatch::ExecuteCommandInternal(int, utf::string command, Strings args,
                                         cui::ipc::ReplySlot)
{
   if (command != cui::ipc::KCC_Minimize) {
      return false;
   }
   if (!args.empty()) {
      LogBrokenCommand(command, args.size());
      return true;
   }
   MinimizeWindow();
   return true;
}

void
IPCLumetDispatch::OnOpenVMResponse(Strings reply)
{
   asking = false;
   if (!ReplyFits(reply, cui::ipc::BC_VMOpened)) {
      openAllowed.emit();
      return;
   }
   if (reply[0] == cui::ipc::KCC_Failure) {
      Log("This virtual machine is already open. Closing Lumet.\n");
      openRefused.emit();
      return;
   }
   grantedPath = askedPath;
   openAllowed.emit();
}

void
IPCLumetDispatch::OnKioskVerifyVMResponse(Strings reply)
{
   if (ReplyFits(reply, cui::ipc::BC_FinishVMOpened) && reply[0] == cui::ipc::KCC_Failure) {
      Log("This virtual machine is incompatible with a Kiosk Mode VM that is already open, "
          "or you are trying to open a Kiosk Mode VM with other VMs open. Closing Lumet.\n");
      startRefused = true;
      closeRequested.emit();
      return;
   }
   openGranted.emit();
}

void
IPCLumetDispatch::MoveToFront(bool fullscreen)
{
   Lumet *app = Lumet::sLumet;
   if (app == nullptr || app->window == nullptr) {
      return;
   }
   Window *window = app->window;
   ViewConsole *mks = app->view != nullptr ? app->view->GetMKS() : nullptr;
   window->deiconify();
   if (app->view != nullptr && app->view->GetViewMode() == View::VIEW_MODE_KIOSK) {
      // The window stays in its kiosk layout; the input goes back to the VM.
      if (mks != nullptr) {
         mks->SetGrabState(cui::MKS::GRAB_GRABBED);
      }
   } else if (!fullscreen) {
      if (mks != nullptr) {
         mks->SetGrabState(cui::MKS::GRAB_GRABBED);
      }
   } else {
      window->SetFullscreen(true);
      if (mks != nullptr) {
         mks->SetGrabState(cui::MKS::GRAB_UNGRABBED_SOFT);
      }
   }
   Glib::RefPtr<Gdk::Window> gdkWindow = window->get_window();
   if (!gdkWindow) {
      return;
   }
   // Under a server grab nothing else reaches the server between reading its time and
   // the raise; the grab is always released before returning.
   gdk_x11_grab_server();
   guint32 time = gdk_x11_get_server_time(gdkWindow->gobj());
   lui::XUtils::RaiseWindow(gdkWindow, Glib::RefPtr<Gdk::Window>(), time);
   gdk_x11_ungrab_server();
}

void
IPCLumetDispatch::ExecuteCloseLumet()
{
   Lumet *app = Lumet::sLumet;
   if (app != nullptr && app->window != nullptr &&
       app->window->GetWindowMode() == lui::Window::WINDOW_KIOSK) {
      // The display's kiosk set-up was left in another GUI, past its prompt: this one
      // leaves kiosk mode too, which closes it, instead of asking again.
      Log("IPCLumetDispatch: the daemon closes the kiosk display; leaving kiosk mode.\n");
      app->window->SetKioskMode(false);
      return;
   }
   closeRequested.emit();
}

void
IPCLumetDispatch::ExecuteSwitchingEnabled(bool enabled)
{
   Lumet *app = Lumet::sLumet;
   if (app != nullptr && app->window != nullptr) {
      app->window->EnableCyclingButtons(enabled);
   }
}

void
IPCLumetDispatch::OnDisconnected(int, int code, utf::string text)
{
   // The connection layer sends nothing more on a lost connection; the state stays
   // connected, as the GUI does not go back to the daemon-less answers then.
   Log("IPCLumetDispatch: the daemon went away (%d: %s); running on without it.\n", code,
       text.c_str());
   daemonGone = true;
   // Its answer to an open will never come: the open goes on as without a daemon.
   if (asking) {
      asking = false;
      openAllowed.emit();
   }
}

} // namespace lumet
