// The credential dialogs' shared parts, and the dialog manager's default: no credential
// dialogs where the platform shows none.
#include "cuiDlgAuth.h"

#include "cuiServerKey.h"

namespace cui {

void
WipeString(std::string &text)
{
   WipeString(&text);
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
