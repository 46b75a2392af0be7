/*
 * Ties a web address to one fixed place on disk and recognises that place again later. No record
 * of addresses is kept: GetLocalPath computes the path from the address alone, and IsStreamVM
 * judges a path by its shape, so the two must change together. CreateVMFromUrl asks GetLocalPath
 * for the target, makes its folder, then leaves the fetch to http::Download and passes its ending
 * on to the caller's slots.
 */
#include "cuiStreamMgr.h"

#include <glib/gstdio.h>
#include <glibmm/checksum.h>
#include <glibmm/miscutils.h>
#include <stdlib.h>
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
   // The suffix is five characters long, so a bare ".kyrn" is refused, and it is compared with
   // case: "A.KYRN" becomes "stream.kyrn".
   bool plain = name.size() > 5 && name[0] != '.' &&
                name.compare(name.size() - 5, 5, ".kyrn") == 0;
   for (char c : name) {
      if (!(g_ascii_isalnum(c) || c == '.' || c == '_' || c == '-')) {
         plain = false;
      }
   }
   return plain ? utf::string(name) : utf::string("stream.kyrn");
}

// The folder the copies' folders live in.
std::string
StreamsDir()
{
   return Glib::build_filename(Glib::get_home_dir(), ".zorvik", "streams");
}

// The path with its links resolved; the text itself when it cannot be.
std::string
Resolved(const std::string &path)
{
   // realpath allocates the result when given a null buffer, hence the free below. It fails for a
   // path that does not exist.
   char *real = realpath(path.c_str(), nullptr);
   if (real == nullptr) {
      return path;
   }
   std::string r(real);
   free(real);
   return r;
}

} // namespace

bool
StreamMgr::IsStreamVM(const utf::string &cfgPath)
{
   if (cfgPath.empty() || !Glib::path_is_absolute(std::string(cfgPath))) {
      return false;
   }
   // <streams>/<32 hex digits>/<name>.kyrn, as GetLocalPath makes it.
   std::string folder = Glib::path_get_dirname(std::string(cfgPath));
   std::string digest = Glib::path_get_basename(folder);
   if (digest.size() != 32 ||
       digest.find_first_not_of("0123456789abcdef") != std::string::npos) {
      return false;
   }
   // Both sides are resolved, so a home folder reached through a symbolic link still compares
   // equal. The file's own name is not looked at.
   return Resolved(Glib::path_get_dirname(folder)) == Resolved(StreamsDir());
}

bool
StreamMgr::GetSaveOffline(const utf::string &)
{
   return false;
}

bool
StreamMgr::IsStreamUrl(const utf::string &path)
{
   return HasPrefix(path, "http://") || HasPrefix(path, "https://");
}

utf::string
StreamMgr::GetLocalPath(const utf::string &url)
{
   // The whole address is hashed, query included, so two addresses that differ only there get
   // separate folders. The first 32 of the 64 hex digits are used, the length IsStreamVM expects.
   std::string digest = Glib::Checksum::compute_checksum(Glib::Checksum::CHECKSUM_SHA256,
                                                         std::string(url));
   return Glib::build_filename(StreamsDir(), digest.substr(0, 32), std::string(FileNameOf(url)));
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
      // Posted rather than called, so that the caller never sees its slot run before this method
      // has returned.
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
