/*
 * Turns a request for an update check into one log line; dlgMgr is only tested for null, not used.
 */
#include "luiWebUpdate.h"

#include "log.h"

namespace lui {
namespace WebUpdate {

void
Check(cui::DlgMgr *dlgMgr, int product, bool onStartup, bool manual)
{
   Log("WebUpdate: check for product %d (on start-up %s, manual %s, %s dialog manager)\n",
       product, onStartup ? "yes" : "no", manual ? "yes" : "no",
       dlgMgr != nullptr ? "with a" : "no");
}

} // namespace WebUpdate
} // namespace lui
