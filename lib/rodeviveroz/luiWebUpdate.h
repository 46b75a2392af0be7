/*
 * lui::WebUpdate: the check for a newer release of a product. The check itself lives
 * outside this system; here it records that it was asked for, with what.
 */
#ifndef RODEVIVEROZ_LUI_WEB_UPDATE_H
#define RODEVIVEROZ_LUI_WEB_UPDATE_H

namespace cui {
class DlgMgr;
}

namespace lui {
namespace WebUpdate {

// dlgMgr (may be null) is where any answer would be shown; product is the product code.
void Check(cui::DlgMgr *dlgMgr, int product, bool onStartup, bool manual);

} // namespace WebUpdate
} // namespace lui

#endif
