// Help pages in the user's browser.
#include <glibmm/miscutils.h>

#include "luiBrowser.h"
#include "luiDlg.h"
#include "luiTuvexSupport.h"
#include "luiUtils.h"

namespace lui {
namespace Utils {

void
OpenHelp(cui::DlgMgr *dlgMgr, const utf::string &topic)
{
   // The topic is a fixed identifier of the program, never outside input.
   std::string page = Glib::build_filename(std::string(GetLibDir()), "help", "index.html");
   auto *mgr = dynamic_cast<lui::DlgMgr *>(dlgMgr);
   Browser::OpenURL(mgr != nullptr ? mgr->GetParent() : nullptr,
                    "file://" + page + "#" + std::string(topic), false);
}

} // namespace Utils
} // namespace lui
