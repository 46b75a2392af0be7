#include "cuiStreamMgr.h"

#include <glib/gstdio.h>
#include <glibmm/checksum.h>
#include <glibmm/miscutils.h>
#include <strings.h>

#include "cuiError.h"
#include "cuiHttpDownload.h"
#include "cuiText.h"
#include "log.h"
#include "msg.h"

namespace cui {

namespace {

// A configuration file is small; anything larger is not one.
constexpr uint64_t kMaxConfigBytes = 1 << 20;

bool
HasPrefix(const utf::string &s, const char *prefix)
{
   return strncasecmp(s.c_str(), prefix, strlen(prefix)) == 0;
}

// The address's last path segment, when it is a name safe to keep on disk.
utf::string
FileNameOf(const utf::string &url)
{
   std::string u = url;
   size_t scheme = u.find("://");
   std::string rest = scheme == std::string::npos ? u : u.substr(scheme + 3);
   size_t cut = rest.find_first_of("?#");
   if (cut != std::string::npos) {
      rest = rest.substr(0, cut);
   }
   size_t slash = rest.find('/');
   std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
   std::string name = path.substr(path.rfind('/') + 1);
   bool plain = name.size() > 5 && name[0] != '.' &&
                name.compare(name.size() - 5, 5, ".kyrn") == 0;
   for (char c : name) {
      if (!(g_ascii_isalnum(c) || c == '.' || c == '_' || c == '-')) {
         plain = false;
      }
   }
   return plain ? utf::string(name) : utf::string("stream.kyrn");
}

} // namespace

bool
StreamMgr::IsStreamUrl(const utf::string &path)
{
   return HasPrefix(path, "http://") || HasPrefix(path, "https://");
}

utf::string
StreamMgr::GetLocalPath(const utf::string &url)
{
   std::string digest = Glib::Checksum::compute_checksum(Glib::Checksum::CHECKSUM_SHA256,
                                                         std::string(url));
   return Glib::build_filename(Glib::get_home_dir(), ".zorvik", "streams",
                               digest.substr(0, 32), std::string(FileNameOf(url)));
}

void
StreamMgr::CreateVMFromUrl(const utf::string &url, Host *, const AbortSlot &aborted,
                           const sigc::slot<void, const utf::string &> &created)
{
   utf::string local = GetLocalPath(url);
   std::string dir = Glib::path_get_dirname(std::string(local));
   if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
      cui::Error e(cui::Format(MSGID(cui.stream.noFolder)
                               "The virtual machine at %s cannot be kept in %s.",
                               url, utf::string(dir)));
      PostToMainLoop([aborted, e]() { aborted(false, e); });
      return;
   }
   Log("StreamMgr: fetching %s\n", url.c_str());
   http::Download(
      url, local, kMaxConfigBytes,
      [aborted](bool cancelled, const cui::Error &e) { aborted(cancelled, e); },
      [created, local]() { created(local); });
}

} // namespace cui
