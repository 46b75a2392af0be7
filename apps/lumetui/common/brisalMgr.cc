// The featured appliance: a file that anyone on the path to the web server may have
// written, so only its three required keys make it count, and only http(s) picture
// addresses are fetched.
#include "brisalMgr.h"

#include <glib/gstdio.h>
#include <glibmm/miscutils.h>
#include <strings.h>

#include <cstdlib>

#include "cuiHttpDownload.h"
#include "dictionary.h"
#include "file.h"
#include "log.h"
#include "url.h"
#include "util.h"

namespace lumet {
namespace common {

namespace {

constexpr int kFeaturedVMTopic = 290;

// The local picture name from the address's last four characters, or empty.
const char *
PictureName(const utf::string &imageUrl)
{
   if (imageUrl.size() <= 4) {
      return nullptr;
   }
   const char *tail = imageUrl.c_str() + imageUrl.size() - 4;
   if (strcasecmp(tail, ".BMP") == 0) {
      return "featuredvm.bmp";
   }
   if (strcasecmp(tail, ".PNG") == 0) {
      return "featuredvm.png";
   }
   return nullptr;
}

} // namespace

bool
IsWebAddress(const utf::string &url)
{
   return strncasecmp(url.c_str(), "http://", 7) == 0 ||
          strncasecmp(url.c_str(), "https://", 8) == 0;
}

BrisalMgr::BrisalMgr()
   : iniPath_(GetAppDataFilePath("featuredvm.ini"))
{
   ParseIniData();
}

BrisalMgr::~BrisalMgr() = default;

utf::string
BrisalMgr::GetAppDataFilePath(const utf::string &fileName)
{
   char *folder = Util_ExpandString("~/.zorvik");
   utf::string path = utf::string(folder != nullptr ? folder : "~/.zorvik") + "/" + fileName;
   free(folder);
   return path;
}

bool
BrisalMgr::ParseIniData()
{
   if (!File_Exists(iniPath_.c_str())) {
      return false;
   }
   Dictionary *dict = Dictionary_Create();
   struct Release {
      Dictionary *d;
      ~Release() { Dictionary_Free(d); }
   } release{dict};

   if (!Dictionary_Load(dict, iniPath_.c_str(), 0)) {
      Log("lumet::common::BrisalMgr::ParseIniData: Dictionary_Load failed for file \"%s\".\n",
          iniPath_.c_str());
      return false;
   }
   const char *required[] = {"name", "description", "downloadUrl"};
   const char *values[3];
   for (int i = 0; i < 3; i++) {
      values[i] = Dictionary_GetAsString(dict, required[i]);
      if (values[i] == nullptr) {
         Log("lumet::common::BrisalMgr::ParseIniData: Featured VM content missing mandatory "
             "key \"%s\".  Skipping.\n", required[i]);
         return false;
      }
   }
   auto optional = [dict](const char *key) {
      const char *v = Dictionary_GetAsString(dict, key);
      return utf::string(v != nullptr ? v : "");
   };
   utf::string version = optional("version");
   utf::string author = optional("author");
   utf::string imageUrl = optional("imageUrl");
   const char *picture = PictureName(imageUrl);

   featured_.name = values[0];
   featured_.description = values[1];
   featured_.version = version;
   featured_.author = author;
   featured_.imageUrl = imageUrl;
   featured_.downloadUrl = values[2];
   featured_.imagePath = picture != nullptr ? GetAppDataFilePath(picture) : utf::string();
   hasContent_ = true;
   return true;
}

void
BrisalMgr::BeginFetchContent()
{
   char *url = URL_Get(kFeaturedVMTopic, TRUE);
   if (url == nullptr) {
      return;
   }
   // The download lands beside the file it replaces: the folder must be there.
   g_mkdir_with_parents(Glib::path_get_dirname(iniPath_).c_str(), 0700);
   // A failed file download changes nothing: no failure slot.
   cui::http::Download(url, iniPath_, kMaxIniBytes, cui::AbortSlot(),
                       sigc::mem_fun(*this, &BrisalMgr::OnDownloadIniDone));
   free(url);
}

void
BrisalMgr::OnDownloadIniDone()
{
   if (!ParseIniData()) {
      hasContent_ = false;
      contentChanged.emit();
      return;
   }
   File_Unlink(GetAppDataFilePath("featuredvm.bmp").c_str());
   File_Unlink(GetAppDataFilePath("featuredvm.png").c_str());

   if (!featured_.imageUrl.empty() && !featured_.imagePath.empty()) {
      if (!IsWebAddress(featured_.imageUrl)) {
         Log("lumet::common::BrisalMgr: the picture address is not http(s); not fetched.\n");
         contentChanged.emit();
         return;
      }
      cui::http::Download(
         featured_.imageUrl, featured_.imagePath, kMaxImageBytes,
         sigc::hide(sigc::hide(sigc::mem_fun(*this, &BrisalMgr::OnDownloadImageDone))),
         sigc::mem_fun(*this, &BrisalMgr::OnDownloadImageDone));
      return;
   }
   contentChanged.emit();
}

} // namespace common
} // namespace lumet
