/*
 * Host facts behind the lock protocol: this host's machine ID, the execution ID and
 * start time of processes, whether a member's owner is still alive, and the small
 * path, directory and privilege helpers the lock code needs.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "fileLock.h"
#include "base64.h"
#include "hostinfo.h"
#include "procId.h"
#include "posix.h"
#include "fileLockInt.h"
#include "file.h"
#include "log.h"
#include "safeAlloc.h"
#include "vm_assert.h"

namespace {

std::atomic<char *> gMachineID{nullptr};
std::atomic<int> gProcessId{0};

} // namespace


std::string
FileLockEncodeMachineID(const uint8 id[12])
{
   char text[17];
   size_t written;
   VERIFY(Base64_Encode(id, 12, text, sizeof text, &written) && written == 16);
   /* "/" cannot appear in what may one day be part of a file name. */
   for (char *c = text; *c != '\0'; c++) {
      if (*c == '/') {
         *c = '-';
      }
   }
   return text;
}


bool
FileLockDecodeMachineID(const char *text, uint8 id[12])
{
   /* Exactly the 16 characters that 12 bytes encode to: no padding, no blanks. */
   if (strlen(text) != 16) {
      return false;
   }
   char s[17];
   memcpy(s, text, sizeof s);
   for (char *c = s; *c != '\0'; c++) {
      if (*c == '-') {
         *c = '/';
      }
   }
   size_t length;
   return Base64_Decode(s, id, 12, &length) && length == 12;
}


const char *
FileLockGetMachineID(void)
{
   char *id = gMachineID.load(std::memory_order_acquire);
   if (id != nullptr) {
      return id;
   }

   uint32 hash;
   uint64 hw;
   Hostinfo_MachineID(&hash, &hw);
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
      (void)ProcId_SetResUid((uid_t)-1, 0, (uid_t)-1);
   }
}


void
FileLockRestorePrivilege(uid_t saved)
{
   (void)ProcId_SetResUid((uid_t)-1, saved == 0 ? 0 : getuid(), (uid_t)-1);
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
