/*
 * Host facts behind the lock protocol: this host's machine ID, the execution ID and
 * start time of processes, whether a member's owner is still alive, and the small
 * path, directory and privilege helpers the lock code needs.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <netdb.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "fileLock.h"
#include "posix.h"
#include "fileLockInt.h"
#include "file.h"
#include "log.h"
#include "safeAlloc.h"
#include "vm_assert.h"

namespace {

std::atomic<char *> gMachineID{nullptr};
std::atomic<int> gProcessId{0};

const char kBase64[] =
   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";


/* Hash of the host name (h = h x 33 + c over its unsigned bytes), 0 without a name. */
uint32
FileLockHostNameHash()
{
   struct utsname u;
   if (uname(&u) != 0 || u.nodename[0] == '\0') {
      Warning("%s Hostinfo_HostName failure; providing default.\n", "Hostinfo_MachineID");
      return 0;
   }
   const char *name = u.nodename;
   struct hostent he;
   struct hostent *res = nullptr;
   char work[1024];
   int herr;
   if (gethostbyname_r(u.nodename, &he, work, sizeof work, &res, &herr) == 0 &&
       res != nullptr && res->h_name != nullptr && res->h_name[0] != '\0') {
      name = res->h_name;
   }
   uint32 h = 5381;
   for (const unsigned char *p = (const unsigned char *)name; *p != '\0'; p++) {
      h = h * 33 + *p;
   }
   return h;
}


/* The first ethN hardware address, as a little-endian 64-bit value; 0 when none. */
uint64
FileLockHardwareID()
{
   for (unsigned n = 0; n < 8; n++) {
      int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (s < 0) {
         return 0;
      }
      struct ifreq ifr;
      memset(&ifr, 0, sizeof ifr);
      snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "eth%u", n);
      int rc = ioctl(s, SIOCGIFHWADDR, &ifr);
      int err = errno;
      close(s);
      if (rc == 0) {
         uint64 id = 0;
         for (int i = 0; i < 6; i++) {
            id |= (uint64)(uint8)ifr.ifr_hwaddr.sa_data[i] << (8 * i);
         }
         return id;
      }
      if (err != ENODEV) {
         return 0;
      }
   }
   return 0;
}


int
Base64Value(char c)
{
   const char *p = c != '\0' ? strchr(kBase64, c) : nullptr;
   return p != nullptr ? (int)(p - kBase64) : -1;
}

} // namespace


std::string
FileLockEncodeMachineID(const uint8 id[12])
{
   std::string out;
   for (int i = 0; i < 12; i += 3) {
      uint32 v = (uint32)id[i] << 16 | (uint32)id[i + 1] << 8 | id[i + 2];
      out += kBase64[v >> 18];
      out += kBase64[(v >> 12) & 63];
      out += kBase64[(v >> 6) & 63];
      out += kBase64[v & 63];
   }
   /* "/" cannot appear in what may one day be part of a file name. */
   for (char &c : out) {
      if (c == '/') {
         c = '-';
      }
   }
   return out;
}


bool
FileLockDecodeMachineID(const char *text, uint8 id[12])
{
   std::string s = text;
   for (char &c : s) {
      if (c == '-') {
         c = '/';
      }
   }
   /* Standard padded base-64 that decodes to exactly 12 bytes: 16 characters, no "=". */
   if (s.size() != 16) {
      return false;
   }
   for (size_t i = 0, o = 0; i < 16; i += 4) {
      int v[4];
      for (int k = 0; k < 4; k++) {
         v[k] = Base64Value(s[i + k]);
         if (v[k] < 0) {
            return false;
         }
      }
      uint32 w = (uint32)v[0] << 18 | (uint32)v[1] << 12 | (uint32)v[2] << 6 | (uint32)v[3];
      id[o++] = (uint8)(w >> 16);
      id[o++] = (uint8)(w >> 8);
      id[o++] = (uint8)w;
   }
   return true;
}


const char *
FileLockGetMachineID(void)
{
   char *id = gMachineID.load(std::memory_order_acquire);
   if (id != nullptr) {
      return id;
   }

   uint32 hash = FileLockHostNameHash();
   uint64 hw = FileLockHardwareID();
   uint8 raw[12];
   for (int i = 0; i < 4; i++) {
      raw[i] = (uint8)(hash >> (8 * i));
   }
   for (int i = 0; i < 8; i++) {
      raw[4 + i] = (uint8)(hw >> (8 * i));
   }
   char *mine = Util_SafeStrdup(FileLockEncodeMachineID(raw).c_str());
   char *expected = nullptr;
   if (gMachineID.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
      return mine;
   }
   free(mine);   // another thread published first; every caller sees one value
   return expected;
}


pid_t
FileLockGetProcessId(void)
{
   int pid = gProcessId.load();
   return pid > 0 ? (pid_t)pid : getpid();
}


std::string
FileLockGetExecutionID(void)
{
   return std::to_string((long)FileLockGetProcessId());
}


extern "C" void
FileLock_SetProcessId(int processId, Bool flag)
{
   (void)flag;
   gProcessId.store(processId);
}


uint64
FileLockProcessStartTime(pid_t pid)
{
   char path[64];
   snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
   int fd = Posix_Open(path, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return 0;
   }
   char buf[1024];
   ssize_t n;
   do {
      n = read(fd, buf, sizeof buf - 1);
   } while (n < 0 && errno == EINTR);
   close(fd);
   if (n <= 0) {
      return 0;
   }
   buf[n] = '\0';
   char *nl = strchr(buf, '\n');
   if (nl != nullptr) {
      *nl = '\0';
   }
   /* The command name may hold blanks and parentheses: count from the last ")". */
   char *p = strrchr(buf, ')');
   if (p == nullptr) {
      return 0;
   }
   p++;
   /* Field 3 follows the ")"; the start time is field 22. */
   for (int field = 3; field < 22; field++) {
      while (*p == ' ') {
         p++;
      }
      while (*p != ' ' && *p != '\0') {
         p++;
      }
      if (*p == '\0') {
         return 0;
      }
   }
   while (*p == ' ') {
      p++;
   }
   char *end;
   errno = 0;
   unsigned long long v = strtoull(p, &end, 10);
   if (end == p || errno != 0 || (*end != ' ' && *end != '\0')) {
      return 0;
   }
   return (uint64)v;
}


void
FileLockRaisePrivilege(uid_t *saved)
{
   *saved = geteuid();
   if (*saved != 0) {
      (void)setresuid((uid_t)-1, 0, (uid_t)-1);
   }
}


void
FileLockRestorePrivilege(uid_t saved)
{
   (void)setresuid((uid_t)-1, saved == 0 ? 0 : getuid(), (uid_t)-1);
}


bool
IsValidProcess(pid_t pid)
{
   int rc = FileLockAsRoot([pid] { return kill(pid, 0); });
   if (rc == 0 || errno == EPERM) {
      return true;
   }
   if (errno == ESRCH) {
      return false;
   }
   Log("FILE: %s Unexpected errno (%d), assuming valid.\n", "IsValidProcess", errno);
   return true;
}


bool
FileLockValidOwner(const char *executionID, const char *payload)
{
   int pid;
   char extra;
   if (executionID == nullptr || sscanf(executionID, "%d%c", &pid, &extra) != 1) {
      Warning("FILE: %s pid conversion error on %s. Assuming valid.\n",
              "FileLockValidOwner", executionID != nullptr ? executionID : "(null)");
      return true;
   }
   if (!IsValidProcess(pid)) {
      return false;
   }
   if (payload == nullptr || strncmp(payload, "pc=", 3) != 0) {
      return true;
   }
   unsigned long long recorded;
   if (sscanf(payload + 3, "%llu%c", &recorded, &extra) != 1) {
      Warning("FILE: %s payload conversion error on %s. Assuming valid.\n",
              "FileLockValidOwner", payload);
      return true;
   }
   /* A different start time means the id now belongs to another process. */
   uint64 current = FileLockProcessStartTime(pid);
   if (recorded == 0 || current == 0) {
      return true;
   }
   return recorded == current;
}


bool
FileLockMachineIDMatch(const char *hostID, const char *otherID)
{
   bool hostUUID = strncmp(hostID, "uuid=", 5) == 0;
   bool otherUUID = strncmp(otherID, "uuid=", 5) == 0;

   if (hostUUID && otherUUID) {
      return strcmp(hostID + 5, otherID + 5) == 0;
   }
   if (hostUUID) {
      /*
       * A host that names itself by UUID still knows its old-style ID (the one this
       * writer computes); the hardware halves decide.
       */
      uint8 mine[12];
      uint8 theirs[12];
      if (!FileLockDecodeMachineID(FileLockGetMachineID(), mine)) {
         Warning("%s: unexpected decode problem #1 (%s)\n", "OldMachineIDMatch", hostID);
         return false;
      }
      if (!FileLockDecodeMachineID(otherID, theirs)) {
         Warning("%s: unexpected decode problem #2 (%s)\n", "OldMachineIDMatch", otherID);
         return false;
      }
      return memcmp(mine + 4, theirs + 4, 8) == 0;
   }
   if (otherUUID) {
      return false;
   }
   return strcmp(hostID, otherID) == 0;
}


std::string
FileLockLocationChecksum(const std::string &lockDir)
{
   uint32 h = 5381;
   for (char c : lockDir) {
      /* Bytes count as signed values, as the members of older writers were made. */
      h = h * 33 + (uint32)(int32)(int8)c;
   }
   return std::to_string(h);
}


bool
FileLockListDirectory(const std::string &dir, std::vector<std::string> &names)
{
   char **ids = nullptr;
   int n = File_ListDirectory(dir.c_str(), &ids);
   if (n < 0) {
      return false;
   }
   names.clear();
   for (int i = 0; i < n; i++) {
      if (ids[i] != nullptr) {   // a name the host encoding cannot give is no lock file
         names.push_back(ids[i]);
      }
      free(ids[i]);
   }
   free(ids);
   return true;
}


std::string
FileLockFullPath(const char *path)
{
   if (path == nullptr) {
      return "";
   }
   char *full = File_FullPath(path);
   if (full == nullptr) {
      return "";
   }
   std::string out = full;
   free(full);
   return out;
}
