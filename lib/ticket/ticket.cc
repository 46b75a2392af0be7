/*
 * Login tickets: the root-only ticket directory, creating, sweeping and checking ticket
 * files. Everything that touches the directory goes through one descriptor of it,
 * opened without following links and checked for its owner and mode, so a path a user
 * could swap under us is never followed as root.
 */
#include "ticket.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "log.h"
#include "random.h"
#include "vm_assert.h"

namespace {

const size_t kStoredMax = 256;   // bytes of a ticket file that may hold the ticket text

int
TicketSeteuid(uid_t uid)
{
   return seteuid(uid);
}

/*
 * Opens the ticket directory, making it (mode 0700) when it is missing. -1 when it
 * cannot be made or is not a safe place: not a directory (a link included), not root's,
 * or writable by others; such a directory is left untouched.
 */
int
TicketOpenDir()
{
   // Without the trailing slash, which would make the kernel follow a link there.
   char dir[sizeof TICKET_DIR];
   snprintf(dir, sizeof dir, "%.*s", (int)(sizeof TICKET_DIR - 2), TICKET_DIR);
   uid_t saved = geteuid();
   if (saved != 0 && TicketSeteuid(0) != 0) {
      Warning("[Ticket] Cannot become root to use %s: %s\n", dir, strerror(errno));
      return -1;
   }
   if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
      Warning("[Ticket] Cannot create %s: %s\n", dir, strerror(errno));
   }
   int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   struct stat st;
   if (fd < 0) {
      Warning("[Ticket] Ticket directory %s unusable (%s); tickets disabled.\n", dir,
              strerror(errno));
   } else if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
              (st.st_mode & 022) != 0) {
      Warning("[Ticket] Ticket directory %s is not root's or is open to others; "
              "tickets disabled.\n", dir);
      close(fd);
      fd = -1;
   } else if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
      Warning("[Ticket] LimitFileAccess: chmod(%s, %#o) failed: %d/%s\n", dir, 0700, errno,
              strerror(errno));
      close(fd);
      fd = -1;
   }
   if (saved != 0) {
      TicketSeteuid(saved);
   }
   return fd;
}

bool
IsHex(char c)
{
   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Equal texts of equal length, compared without an early exit.
bool
ConstantTimeEqual(const char *a, size_t aLen, const char *b, size_t bLen)
{
   size_t n = aLen < bLen ? aLen : bLen;
   unsigned char diff = aLen != bLen;
   for (size_t i = 0; i < n; i++) {
      diff |= (unsigned char)a[i] ^ (unsigned char)b[i];
   }
   return diff == 0;
}

bool
CreateText(char *out)
{
   unsigned char b[16];
   if (!Random_Crypto(sizeof b, b)) {
      return false;
   }
   b[6] = (b[6] & 0x0f) | 0x40;   // version 4, random
   b[8] = (b[8] & 0x3f) | 0x80;
   snprintf(out, TICKET_TEXT_LEN + 1,
            "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
            b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
            b[13], b[14], b[15]);
   explicit_bzero(b, sizeof b);
   return true;
}

bool
WriteAll(int fd, const char *p, size_t n)
{
   while (n > 0) {
      ssize_t w = write(fd, p, n);
      if (w < 0 && errno == EINTR) {
         continue;
      }
      if (w <= 0) {
         return false;
      }
      p += w;
      n -= (size_t)w;
   }
   return true;
}

bool
SweepDir(int dirFd)
{
   int listFd = dup(dirFd);
   DIR *d = listFd < 0 ? NULL : fdopendir(listFd);
   if (d == NULL) {
      if (listFd >= 0) {
         close(listFd);
      }
      Log("[Ticket] Unable to open dir %s\n", TICKET_DIR);
      return false;
   }
   time_t now = time(NULL);
   bool ok = true;
   const size_t prefixLen = strlen(TICKET_PREFIX);
   struct dirent *e;
   while (ok && (e = readdir(d)) != NULL) {
      const char *name = e->d_name;
      // Besides tickets: what a writer or a checker that died midway left behind.
      bool leftover = strncmp(name, "new-", 4) == 0 || strncmp(name, "used-", 5) == 0;
      if (!leftover && (strncmp(name, TICKET_PREFIX, prefixLen) != 0 ||
                        ((unsigned char)name[prefixLen] & 0xc0) == 0x80)) {
         continue;
      }
      struct stat st;
      if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
         if (errno == ENOENT) {
            continue;   // used or swept by another daemon meanwhile
         }
         Log("[Ticket] Failed to stat ticket %s\n", name);
         ok = false;
      } else if (now - st.st_mtime > TICKET_LIFETIME) {
         if (unlinkat(dirFd, name, 0) != 0 && errno != ENOENT) {
            Log("[Ticket] Failed to remove stale ticket %s\n", name);
            ok = false;
         }
      }
   }
   closedir(d);
   return ok;
}

} // namespace

extern "C" Bool
Ticket_IsWellFormed(const char *text)
{
   if (text == NULL || strlen(text) != TICKET_TEXT_LEN) {
      return FALSE;
   }
   for (int i = 0; i < TICKET_TEXT_LEN; i++) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? text[i] != '-' : !IsHex(text[i])) {
         return FALSE;
      }
   }
   return TRUE;
}

extern "C" int
Ticket_Create(const char *data, char **ticket)
{
   *ticket = NULL;
   if (data == NULL || strchr(data, '\n') != NULL) {
      Warning("[Ticket] Ticket data must be one line.\n");
      return -1;
   }
   int dirFd = TicketOpenDir();
   if (dirFd < 0) {
      Log("[Ticket] Failed to setup ticket dir.\n");
      return -1;
   }
   char text[TICKET_TEXT_LEN + 1];
   if (!CreateText(text)) {
      Warning("[Ticket] No random bytes for a ticket.\n");
      close(dirFd);
      return -1;
   }
   char name[64];
   snprintf(name, sizeof name, "%s%.*s", TICKET_PREFIX, TICKET_NAME_CHARS, text);
   // Written under a private name and renamed into place, so a check never sees half a
   // ticket and a ticket with the same leading characters is replaced whole.
   char tmp[64];
   unsigned char r[8];
   bool ok = Random_Crypto(sizeof r, r);
   snprintf(tmp, sizeof tmp, "new-%02x%02x%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3],
            r[4], r[5], r[6], r[7]);
   int fd = ok ? openat(dirFd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600)
               : -1;
   ok = fd >= 0 && fchmod(fd, 0600) == 0 && WriteAll(fd, text, strlen(text)) &&
        WriteAll(fd, "\n", 1) && WriteAll(fd, data, strlen(data)) && WriteAll(fd, "\n", 1);
   if (fd >= 0) {
      ok = close(fd) == 0 && ok;
   }
   ok = ok && renameat(dirFd, tmp, dirFd, name) == 0;
   if (!ok) {
      Warning("[Ticket] Failed to write ticket %s: %s\n", name, strerror(errno));
      if (fd >= 0) {
         unlinkat(dirFd, tmp, 0);
      }
      explicit_bzero(text, sizeof text);
      close(dirFd);
      return -1;
   }
   close(dirFd);
   *ticket = strdup(text);
   explicit_bzero(text, sizeof text);
   return *ticket != NULL ? 0 : -1;
}

extern "C" Bool
Ticket_RemoveStale(void)
{
   int dirFd = TicketOpenDir();
   if (dirFd < 0) {
      Log("[Ticket] Unable to open dir %s\n", TICKET_DIR);
      return FALSE;
   }
   bool ok = SweepDir(dirFd);
   close(dirFd);
   return ok;
}

extern "C" Bool
Ticket_MatchContents(const char *ticket, const char *contents, size_t length, char *data,
                     size_t size)
{
   VERIFY(size >= 2);
   size_t limit = length < kStoredMax ? length : kStoredMax;
   size_t stored = 0;
   while (stored < limit && isgraph((unsigned char)contents[stored])) {
      stored++;
   }
   if (!ConstantTimeEqual(contents, stored, ticket, strlen(ticket))) {
      Log("[Ticket] Invalid ticket\n");
      return FALSE;
   }
   size_t off = stored + 1;
   size_t n = 0;
   if (off < length) {
      n = length - off;
      if (n > size - 1) {
         n = size - 1;
      }
      memcpy(data, contents + off, n);
   }
   data[n] = '\0';
   char *nl = (char *)memchr(data, '\n', n);
   if (nl != NULL) {
      *nl = '\0';
   }
   return TRUE;
}

extern "C" Bool
Ticket_Check(const char *ticket, char *data, size_t size)
{
   VERIFY(size >= 2);
   data[0] = '\0';
   int dirFd = TicketOpenDir();
   if (dirFd < 0) {
      return FALSE;
   }
   if (!SweepDir(dirFd)) {
      close(dirFd);
      return FALSE;
   }
   size_t len = strlen(ticket);
   if (len < TICKET_NAME_CHARS) {
      Log("[Ticket] Ticket is too short.  Actual %zu, expected at least %d\n", len,
          TICKET_NAME_CHARS);
      close(dirFd);
      return FALSE;
   }
   if (!Ticket_IsWellFormed(ticket)) {
      Log("[Ticket] Ticket text is not a ticket.\n");
      close(dirFd);
      return FALSE;
   }
   char name[64];
   snprintf(name, sizeof name, "%s%.*s", TICKET_PREFIX, TICKET_NAME_CHARS, ticket);
   int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0) {
      Log("[Ticket] Ticket not found: %s%s\n", TICKET_DIR, name);
      close(dirFd);
      return FALSE;
   }
   Bool ok = FALSE;
   struct stat st;
   size_t cap = kStoredMax + size;
   char *buf = (char *)malloc(cap);
   size_t got = 0;
   if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
       (st.st_mode & 07777) != 0600) {
      Warning("[Ticket] Ticket file %s%s is not a root-only regular file; refused.\n",
              TICKET_DIR, name);
   } else if (buf != NULL) {
      while (got < cap) {
         ssize_t r = read(fd, buf + got, cap - got);
         if (r < 0 && errno == EINTR) {
            continue;
         }
         if (r <= 0) {
            break;
         }
         got += (size_t)r;
      }
      ok = Ticket_MatchContents(ticket, buf, got, data, size);
   }
   if (ok) {
      /*
       * Used once: the file moves to a name of this process and is removed. Whoever
       * loses the race with another daemon finds no file to move; a file that is not
       * the one we read (replaced meanwhile) is put back.
       */
      char mine[64];
      snprintf(mine, sizeof mine, "used-%d", (int)getpid());
      struct stat moved;
      if (renameat(dirFd, name, dirFd, mine) != 0) {
         Log("[Ticket] Ticket %s%s already used.\n", TICKET_DIR, name);
         ok = FALSE;
      } else if (fstatat(dirFd, mine, &moved, AT_SYMLINK_NOFOLLOW) != 0 ||
                 moved.st_ino != st.st_ino || moved.st_dev != st.st_dev) {
         renameat(dirFd, mine, dirFd, name);
         Log("[Ticket] Ticket %s%s changed while checked.\n", TICKET_DIR, name);
         ok = FALSE;
      } else {
         unlinkat(dirFd, mine, 0);
      }
      if (!ok) {
         data[0] = '\0';
      }
   }
   if (buf != NULL) {
      explicit_bzero(buf, cap);
      free(buf);
   }
   close(fd);
   close(dirFd);
   return ok;
}
