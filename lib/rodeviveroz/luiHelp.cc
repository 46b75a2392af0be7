// Help topics are pages of the information host ("url.infoHost"), named by the topic in
// the query, percent-encoded but for the unreserved characters, so that no topic text
// can change the address's form; no topic is the help's first page.
#include <stdlib.h>

#include <glib.h>

#include "config.h"
#include "log.h"
#include "luiBrowser.h"
#include "luiDlg.h"
#include "luiUtils.h"
#include "url.h"

namespace lui {
namespace Utils {

bool
OpenHelp(Gtk::Window *parent, const std::string &topic)
{
   char *host = Config_GetString(URL_INFO_HOST_DEFAULT, "url.infoHost");
   // No topic: the help's own first page.
   std::string url = std::string("http://") + (host != nullptr ? host : URL_INFO_HOST_DEFAULT) +
                     "/help";
   free(host);
   if (!topic.empty()) {
      static const char hex[] = "0123456789ABCDEF";
      std::string encoded;
      for (unsigned char ch : topic) {
         if (g_ascii_isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            encoded += static_cast<char>(ch);
         } else {
            encoded += '%';
            encoded += hex[ch >> 4];
            encoded += hex[ch & 15];
         }
      }
      url += "?topic=" + encoded;
   }
   if (url.empty()) {
      Log("OpenHelp: no page for the help topic \"%s\"\n", topic.c_str());
      return false;
   }
   Log("OpenHelp: topic \"%s\"\n", topic.c_str());
   return Browser::OpenURL(parent, url, false);
}

void
OpenHelp(cui::DlgMgr *dlgMgr, const utf::string &topic)
{
   auto *mgr = dynamic_cast<lui::DlgMgr *>(dlgMgr);
   OpenHelp(mgr != nullptr ? mgr->GetParent() : nullptr, std::string(topic));
}

} // namespace Utils
} // namespace lui
