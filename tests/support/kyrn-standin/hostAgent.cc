// The stand-in as the host agent (zorvik-hostd): a client the daemon hands over after a
// login keeps its connection for the whole session. It first gets the report line every
// hand-off gets, then line commands:
//
//   list            -> "vm <id> <name> <state>" per VM the client's user may open, then
//                      "end <count>"; id is the VM's configuration path on this host,
//                      the only name the daemon opens a VM by; state is "poweredOn",
//                      "poweredOff" or "suspended". Fields are percent-escaped (bytes
//                      below 0x21, '%' and 0x7f as %XX).
//   anything else   -> "err unknown command"
//
// Lines end in CRLF. The registered VMs are the configuration paths of the host's
// inventory file (HOST_INVENTORY, one absolute path a line, '#' comments); a VM is
// listed only when the user the daemon vouched for may read its configuration, so that
// the list shows no VM the login could not open. The name is the configuration's
// displayName (else the file's name), the state its standin.execState (else
// "poweredOff"). The session ends when the client closes (or after a day); the process
// lives while any session does.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "standin.h"

namespace standin {

namespace {

const char kInventory[] = "/etc/zorvik/vmInventory";
const size_t kMaxLine = 1024;
const size_t kMaxVMs = 100000;
const long kSessionSeconds = 24 * 3600;

std::atomic<int> sessions{ 0 };

std::string
Escape(const std::string &s)
{
   std::string o;
   for (unsigned char c : s) {
      if (c <= 0x20 || c == '%' || c == 0x7f) {
         char b[4];
         snprintf(b, sizeof b, "%%%02X", c);
         o += b;
      } else {
         o += (char)c;
      }
   }
   return o;
}

// Read permission of st for the user, as access(2) would decide it for that user.
bool
MayRead(const struct passwd &pw, const std::vector<gid_t> &groups, const struct stat &st)
{
   if (pw.pw_uid == 0) {
      return true;
   }
   if (st.st_uid == pw.pw_uid) {
      return (st.st_mode & S_IRUSR) != 0;
   }
   for (gid_t g : groups) {
      if (g == st.st_gid) {
         return (st.st_mode & S_IRGRP) != 0;
      }
   }
   return (st.st_mode & S_IROTH) != 0;
}

// name = "value" of a configuration, first match; def when absent.
std::string
ConfigValue(const std::string &path, const std::string &key, const std::string &def)
{
   std::ifstream in(path);
   std::string line;
   for (int n = 0; n < 10000 && std::getline(in, line); n++) {
      size_t eq = line.find('=');
      if (eq == std::string::npos) {
         continue;
      }
      std::string k = line.substr(0, eq);
      k.erase(0, k.find_first_not_of(" \t"));
      k.erase(k.find_last_not_of(" \t") + 1);
      if (k != key) {
         continue;
      }
      std::string v = line.substr(eq + 1);
      size_t a = v.find('"');
      size_t b = v.rfind('"');
      return a != std::string::npos && b > a ? v.substr(a + 1, b - a - 1) : def;
   }
   return def;
}

std::string
Listing(const std::string &user)
{
   struct passwd pwBuf, *pw = nullptr;
   char buf[4096];
   if (user.empty() || getpwnam_r(user.c_str(), &pwBuf, buf, sizeof buf, &pw) != 0 ||
       pw == nullptr) {
      // No login behind the connection: nothing to show.
      return "err no user\r\n";
   }
   int n = 64;
   std::vector<gid_t> groups(n);
   if (getgrouplist(user.c_str(), pw->pw_gid, groups.data(), &n) < 0) {
      groups.resize(n > 0 && n < 65536 ? n : 1);
      n = (int)groups.size();
      getgrouplist(user.c_str(), pw->pw_gid, groups.data(), &n);
   }
   groups.resize(n > 0 ? n : 0);

   std::string out;
   size_t count = 0;
   std::ifstream in(kInventory);
   std::string path;
   for (size_t lines = 0; lines < kMaxVMs && std::getline(in, path); lines++) {
      if (path.empty() || path[0] != '/') {
         continue;
      }
      struct stat st;
      if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !MayRead(*pw, groups, st)) {
         continue;
      }
      std::string base = path.substr(path.rfind('/') + 1);
      std::string name = ConfigValue(path, "displayName", base);
      std::string state = ConfigValue(path, "standin.execState", "poweredOff");
      if (state != "poweredOn" && state != "suspended") {
         state = "poweredOff";
      }
      out += "vm " + Escape(path) + " " + Escape(name) + " " + state + "\r\n";
      count++;
   }
   return out + "end " + std::to_string(count) + "\r\n";
}

bool
WriteAll(int fd, const std::string &text)
{
   for (size_t off = 0; off < text.size();) {
      ssize_t n = write(fd, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      off += (size_t)n;
   }
   return true;
}

void
Session(int fd, bool ssl, std::string report, std::string user)
{
   if (ssl) {
      fd = TlsAcceptRelayed(fd);
   } else {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
   }
   if (fd >= 0 && WriteAll(fd, report)) {
      std::string pending;
      time_t end = time(nullptr) + kSessionSeconds;
      // Bounded by the session's length; each pass waits at most a second.
      while (time(nullptr) < end) {
         struct pollfd p = { fd, POLLIN, 0 };
         int r = poll(&p, 1, 1000);
         if (r < 0 && errno == EINTR) {
            continue;
         }
         if (r == 0) {
            continue;
         }
         char b[512];
         ssize_t got = r > 0 ? read(fd, b, sizeof b) : -1;
         if (got <= 0) {
            break;
         }
         pending.append(b, (size_t)got);
         bool ok = true;
         for (size_t nl; ok && (nl = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') {
               line.pop_back();
            }
            ok = WriteAll(fd, line == "list" ? Listing(user) : "err unknown command\r\n");
         }
         if (!ok || pending.size() > kMaxLine) {
            break;
         }
      }
   }
   if (fd >= 0) {
      close(fd);
   }
   sessions--;
}

} // namespace

void
HostAgentHandoff(int fd, bool ssl, const std::string &report, const std::string &user)
{
   sessions++;
   std::thread(Session, fd, ssl, report, user).detach();
}

bool
HostAgentBusy()
{
   return sessions.load() > 0;
}

} // namespace standin
