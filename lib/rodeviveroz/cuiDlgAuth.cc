// The credential dialogs' shared parts, and the dialog manager's default: no credential
// dialogs where the platform shows none.
#include "cuiDlgAuth.h"

namespace cui {

void
WipeString(std::string &text)
{
   volatile char *p = text.empty() ? nullptr : &text[0];
   for (size_t i = 0; p != nullptr && i < text.size(); i++) {
      p[i] = 0;
   }
   text.clear();
}

DlgAuthenticate *
DlgMgr::NewAuthenticate(int, const utf::string &, const utf::string &)
{
   return nullptr;
}

DlgActivate *
DlgMgr::NewActivate(int, const utf::string &, const utf::string &)
{
   return nullptr;
}

DlgChangePassword *
DlgMgr::NewChangePassword(const utf::string &)
{
   return nullptr;
}

} // namespace cui
