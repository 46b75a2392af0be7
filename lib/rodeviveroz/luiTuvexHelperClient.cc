#include "luiTuvexHelperClient.h"

#include <glibmm/miscutils.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "cuiText.h"
#include "log.h"
#include "luiTuvexSupport.h"

namespace lui {

namespace {

namespace words = cui::ipc::TuvexHelper;

// A decimal integer as the daemon formats it ("%d"); false for anything else.
bool
ReadInt(const utf::string &text, int *out)
{
   const char *s = text.c_str();
   char *end = nullptr;
   errno = 0;
   long v = strtol(s, &end, 10);
   if (text.empty() || end == s || *end != '\0' || errno != 0 || v < -(1L << 30) ||
       v > (1L << 30)) {
      return false;
   }
   *out = static_cast<int>(v);
   return true;
}

} // namespace

TuvexHelperClient::TuvexHelperClient(const utf::string &name, const utf::string &cfgPath,
                                     const cui::Color &color)
   : name_(name), cfgPath_(cfgPath), color_(color), cnx_(std::make_unique<ipc::ClientConnection>()),
     control_(std::make_unique<cui::ipc::Control>(*cnx_))
{
   SetControl(control_.get());
   control_->message.connect(sigc::mem_fun(*this, &TuvexHelperClient::ReceiveMessage));
   cnx_->disconnected.connect([this](int, int, const utf::string &text) {
      OnLost(text.empty() ? utf::string("the helper daemon closed the connection") : text);
   });
   std::string program = Glib::build_filename(Utils::GetLibDir(), "bin/zorvik-tuvex-helper");
   connecting_ = ipc::ConnectToDaemon(
      *cnx_, ipc::TuvexHelper::GetDaemonSocketPath(), program, {program, "--daemon"},
      [this](const cui::Error &e) { OnLost(e.what()); },
      sigc::mem_fun(*this, &TuvexHelperClient::OnConnected));
}

TuvexHelperClient::~TuvexHelperClient()
{
   connecting_.disconnect();
   if (connected_) {
      SendCommand(-1, words::COMMAND_ID_REMOVE_VM);
   }
   SetControl(nullptr);
   control_.reset();
   cnx_.reset();
}

void
TuvexHelperClient::OnConnected()
{
   connected_ = true;
   Log("lui::TuvexHelperClient: %s registered with the helper daemon\n", cfgPath_.c_str());
   SendCommand(-1, words::COMMAND_ID_ADD_VM, {name_, cfgPath_, "", "", color_.ToString()});
   SendCommand(-1, words::COMMAND_ID_SET_TUVEX_ACTIVE, {"1"});
   SendCommand(-1, words::COMMAND_ID_SHOW_APPS_BUTTON);
}

void
TuvexHelperClient::OnLost(const utf::string &why)
{
   bool was = connected_;
   connected_ = false;
   Log("lui::TuvexHelperClient: %s: %s\n", was ? "the helper daemon went" : "no helper daemon",
       cui::SanitizeMessage(why, true).c_str());
   lost.emit(why);
}

void
TuvexHelperClient::MenuClosed()
{
   if (connected_) {
      SendCommand(-1, words::COMMAND_ID_MENU_CLOSED);
   }
}

void
TuvexHelperClient::ExecuteCommand(int, utf::string command, cui::ipc::Strings args,
                                  cui::ipc::ReplySlot)
{
   if (command == words::COMMAND_ID_GHI_LAUNCH && args.size() == 1) {
      ghiLaunch.emit(args[0]);
      return;
   }
   int v[4];
   if (command == words::COMMAND_ID_SHOW_APPS_MENU && args.size() == 4 &&
       ReadInt(args[0], &v[0]) && ReadInt(args[1], &v[1]) && ReadInt(args[2], &v[2]) &&
       ReadInt(args[3], &v[3]) && v[2] >= 0 && v[3] >= 0) {
      showAppsMenu.emit(v[0], v[1], v[2], v[3]);
      return;
   }
   // The daemon is the user's own; still, a word or form this side does not know is only
   // logged.
   Log("lui::TuvexHelperClient: dropped the helper's command [%s] with %zu arguments\n",
       cui::SanitizeMessage(command, true).c_str(), args.size());
}

} // namespace lui
