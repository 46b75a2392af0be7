/*
 * Utilities shared by the whole library (the backtraces are in utilBacktrace.cc).
 */
#define ZV_SOURCE_FILE "lib/misc/util"

#include <ctype.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "escape.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "msg.h"
#include "posix.h"
#include "posixInt.h"
#include "procId.h"
#include "safeAlloc.h"
#include "str.h"
#include "util.h"
#include "utilInt.h"
#include "vm_assert.h"

/* ---------------------------------------------------------------------------------- */
/* Expansion of "~" and "$VAR"                                                        */

#define UTIL_MAX_CHUNKS 100

static bool
UtilIsNameChar(char c)
{
   return isalnum((unsigned char)c) || c == '_';
}

/* The value a "~" or "~user" chunk stands for, or the chunk itself when unknown. */
static std::string
UtilExpandTilde(const std::string &chunk)
{
   if (chunk.size() == 1) {
      const char *home = Posix_Getenv("HOME");
      if (home == NULL) {
         Log("Could not expand environment variable HOME.\n");
         return chunk;
      }
      return home;
   }
   std::string user = chunk.substr(1);
   struct passwd *pw = Posix_Getpwnam(user.c_str());
   if (pw == NULL || pw->pw_dir == NULL) {
      Log("Could not get information for user '%s'.\n", user.c_str());
      return chunk;
   }
   return pw->pw_dir;
}

static std::string
UtilExpandVariable(const std::string &chunk, const char *whole)
{
   std::string name = chunk.substr(1);
   if (name.empty()) {
      return chunk;
   }
   const char *value = Posix_Getenv(name.c_str());
   if (value != NULL) {
      return value;
   }
   if (strcasecmp(name.c_str(), "PID") == 0) {
      return std::to_string((long)getpid());
   }
   if (strcasecmp(name.c_str(), "USER") == 0) {
      struct passwd *pw = Posix_Getpwuid(getuid());
      return pw != NULL && pw->pw_name != NULL ? pw->pw_name : "unknown";
   }
   Warning("Environment variable '%s' not defined in '%s'.\n", name.c_str(), whole);
   return "";
}

char *
Util_ExpandString(const char *fileName)
{
   if (fileName == NULL) {
      return NULL;
   }
   if (fileName[0] != '~' && strchr(fileName, '$') == NULL) {
      return Util_SafeStrdup(fileName);
   }

   std::vector<std::string> chunks;
   const char *p = fileName;
   if (*p == '~') {
      const char *end = strchr(p, '/');
      size_t len = end != NULL ? (size_t)(end - p) : strlen(p);
      chunks.emplace_back(p, len);
      p += len;
   }
   while (*p != '\0') {
      const char *end;
      if (*p == '$') {
         end = p + 1;
         while (UtilIsNameChar(*end)) {
            end++;
         }
      } else {
         end = strchr(p, '$');
         if (end == NULL) {
            end = p + strlen(p);
         }
      }
      if (chunks.size() == UTIL_MAX_CHUNKS) {
         Msg_Append("@&!*@*@(msg.util.expandStringTooManyChunks)"
                    "Filename \"%s\" has too many chunks.\n", fileName);
         return NULL;
      }
      chunks.emplace_back(p, (size_t)(end - p));
      p = end;
   }

   std::string result;
   for (size_t i = 0; i < chunks.size(); i++) {
      const std::string &c = chunks[i];
      if (i == 0 && c[0] == '~') {
         result += UtilExpandTilde(c);
      } else if (c[0] == '$') {
         result += UtilExpandVariable(c, fileName);
      } else {
         result += c;
      }
   }
   return Util_SafeStrdup(result.c_str());
}

Bool
Util_EnsureDirectory(const char *path, int mode)
{
   char *p = Util_ExpandString(path);
   if (p == NULL) {
      return FALSE;
   }
   Bool ok = FALSE;
   struct stat st;
   if (Posix_Stat(p, &st) != 0) {
      if (Posix_Mkdir(p, (mode_t)mode) != 0) {
         Msg_Append("@&!*@*@(msg.util.msde.mkdir)Cannot create directory \"%s\": %s.\n", p,
                    UtilErrString());
         goto done;
      }
   } else if (!S_ISDIR(st.st_mode)) {
      Msg_Append("@&!*@*@(msg.util.msde.notDir)"
                 "The path \"%s\" exists, but it is not a directory.\n", p);
      goto done;
   }
   if (FileIO_CheckAccess(p, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE | FILEIO_ACCESS_EXEC |
                                FILEIO_ACCESS_EXISTS) != FILEIO_SUCCESS) {
      Msg_Append("@&!*@*@(msg.util.msde.noAccess)Directory \"%s\" is not accessible: %s.\n", p,
                 UtilErrString());
      goto done;
   }
   ok = TRUE;
done:
   free(p);
   return ok;
}

/* ---------------------------------------------------------------------------------- */
/* Derived names and small string helpers                                             */

char *
Util_DeriveFileName(const char *source, const char *name, const char *ext)
{
   if (source == NULL || (name == NULL && ext == NULL)) {
      Warning("invalid use of function\n");
      return NULL;
   }
   char *dir = NULL;
   char *base = NULL;
   File_GetPathName(source, &dir, &base);
   /*
    * A path in the root directory has an empty directory part: it must not read as a
    * bare name, or the derived file would land in whatever the working directory is.
    */
   if (dir[0] == '\0' && source[0] == '/') {
      free(dir);
      dir = Util_SafeStrdup("/");
   }
   bool noDir = dir[0] == '\0' || strcmp(dir, ".") == 0;
   const char *sep = dir[0] != '\0' && dir[strlen(dir) - 1] == '/' ? "" : "/";
   char *result;

   if (name != NULL) {
      if (File_IsFullPath(name) || noDir) {
         result = ext != NULL ? Str_SafeAsprintf(NULL, "%s.%s", name, ext)
                              : Str_SafeAsprintf(NULL, "%s", name);
      } else {
         result = ext != NULL ? Str_SafeAsprintf(NULL, "%s%s%s.%s", dir, sep, name, ext)
                              : Str_SafeAsprintf(NULL, "%s%s%s", dir, sep, name);
      }
   } else {
      char *dot = strrchr(base, '.');
      if (dot != NULL) {
         *dot = '\0';
      }
      result = noDir ? Str_SafeAsprintf(NULL, "%s.%s", base, ext)
                     : Str_SafeAsprintf(NULL, "%s%s%s.%s", dir, sep, base, ext);
   }
   free(dir);
   free(base);
   return result;
}

Bool
Util_IsAbsolutePath(const char *path)
{
   return path != NULL && path[0] == '/';
}

char *
Util_GetCanonicalPath(const char *path)
{
   return Posix_RealPath(path);
}

Bool
Util_StrEqual(const char *a, const char *b)
{
   return strcmp(a, b) == 0;
}

int
Util_CompareDotted(const char *s1, const char *s2)
{
   int a[5] = {0}, b[5] = {0};

   if (sscanf(s1, "%d.%d.%d.%d.%d", &a[0], &a[1], &a[2], &a[3], &a[4]) < 1) {
      a[0] = 1;
      a[1] = a[2] = a[3] = a[4] = 0;
   }
   if (sscanf(s2, "%d.%d.%d.%d.%d", &b[0], &b[1], &b[2], &b[3], &b[4]) < 1) {
      b[0] = 1;
      b[1] = b[2] = b[3] = b[4] = 0;
   }
   for (int i = 0; i < 5; i++) {
      if (a[i] != b[i]) {
         return a[i] < b[i] ? -1 : 1;
      }
   }
   return 0;
}

static const char utilHex[] = "0123456789ABCDEF";

/*
 * Both directions hold what they join or split (a session's client key password among
 * them) in one working buffer, sized once so that no reallocation leaves a copy behind,
 * and wiped before it is freed.
 */
char *
Util_CombineStrings(char **sources, int count)
{
   size_t total = 0;
   for (int i = 0; i < count; i++) {
      total += strlen(sources[i]) + 1;
   }
   char *joined = (char *)Util_SafeMalloc(total + 1);
   size_t at = 0;
   for (int i = 0; i < count; i++) {
      size_t n = strlen(sources[i]) + 1;
      memcpy(joined + at, sources[i], n);
      at += n;
   }
   int flags[256] = {};
   flags[0] = 1;
   flags['#'] = 1;
   char *line = (char *)Escape_Do('#', flags, joined, total, NULL);
   Util_Zero(joined, total + 1);
   free(joined);
   ASSERT_MEM_ALLOC(line);
   return line;
}

char **
Util_SeparateStrings(char *source, int *count)
{
   size_t rawLen = 0;
   char *raw = (char *)Escape_Undo('#', source, strlen(source), &rawLen);
   ASSERT_MEM_ALLOC(raw);

   size_t pieces = 0;
   for (size_t i = 0; i < rawLen; i++) {
      pieces += raw[i] == '\0';
   }
   char **out = (char **)Util_SafeCalloc(pieces + 1, sizeof(char *));
   size_t start = 0, n = 0;
   for (size_t i = 0; i < rawLen; i++) {
      if (raw[i] == '\0') {
         out[n++] = Util_SafeStrdup(raw + start);
         start = i + 1;
      }
   }
   /* Escape_Undo sized its buffer by the escaped text; shrunk escapes leave bytes past rawLen. */
   Util_Zero(raw, strlen(source) + 1);
   free(raw);
   *count = (int)pieces;
   return out;
}

Bool
Util_BufferToHex(char *buf, size_t size, const uint8 *data, size_t length)
{
   if (size == 0) {
      return FALSE;
   }
   size_t n = MIN((size - 1) / 3, length);
   char *p = buf;
   for (size_t i = 0; i < n; i++) {
      *p++ = ' ';
      *p++ = utilHex[data[i] >> 4];
      *p++ = utilHex[data[i] & 0xF];
   }
   *p = '\0';
   return size >= length;
}

Bool
Util_IsRoundNumber(uint32 n)
{
   if (n < 100) {
      return TRUE;
   }
   if (n < 10000) {
      return n % 100 == 0;
   }
   if (n < 1000000) {
      return n % 10000 == 0;
   }
   return n % 1000000 == 0;
}

/* ---------------------------------------------------------------------------------- */
/* Lines and files                                                                    */

int
Util_ReadLine(FILE *stream, char **line, size_t maxLen, size_t *length)
{
   std::string buf;
   bool any = false;

   *line = NULL;
   if (length != NULL) {
      *length = 0;
   }
   for (;;) {
      int c = getc(stream);
      if (c == EOF) {
         if (ferror(stream)) {
            return UTIL_READLINE_ERROR;
         }
         if (!any) {
            return UTIL_READLINE_EOF;
         }
         break;
      }
      any = true;
      if (c == '\n') {
         break;
      }
      if (c == '\r') {
         int next = getc(stream);
         if (next != '\n' && next != EOF && ungetc(next, stream) == EOF) {
            return UTIL_READLINE_ERROR;
         }
         if (next == EOF && ferror(stream)) {
            return UTIL_READLINE_ERROR;
         }
         break;
      }
      if (maxLen != 0 && buf.size() >= maxLen) {
         errno = E2BIG;
         return UTIL_READLINE_ERROR;
      }
      try {
         buf += (char)c;
      } catch (const std::bad_alloc &) {
         errno = ENOMEM;
         return UTIL_READLINE_ERROR;
      }
   }
   char *out = (char *)malloc(buf.size() + 1);
   if (out == NULL) {
      errno = ENOMEM;
      return UTIL_READLINE_ERROR;
   }
   memcpy(out, buf.data(), buf.size());
   out[buf.size()] = '\0';
   *line = out;
   if (length != NULL) {
      *length = buf.size();
   }
   return UTIL_READLINE_LINE;
}

Bool
Util_GetProcessName(pid_t pid, char *buf, size_t bufOutSize)
{
   char path[64];
   char contents[129];
   char name[129];

   snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
   int fd = Posix_Open(path, O_RDONLY);
   if (fd < 0) {
      Log("Util_GetProcessName: Error: cannot open %s\n", path);
      return FALSE;
   }
   ssize_t n;
   do {
      n = read(fd, contents, 128);
   } while (n < 0 && errno == EINTR);
   close(fd);
   if (n < 0) {
      Log("Util_GetProcessName: Error: could not read %s\n", path);
      return FALSE;
   }
   contents[n] = '\0';
   if (sscanf(contents, "Name:   %128[^\n]\n", name) != 1) {
      Log("Util_GetProcessName: Error, could not parse contents of %s\n", path);
      return FALSE;
   }
   /* The kernel escapes backslashes and newlines in process names. */
   Escape_UnescapeCString(name);
   size_t len = strlen(name);
   if (len + 1 > bufOutSize) {
      Log("Util_GetProcessName: Error, process name (%zu bytes) is larger than output buffer\n",
          len);
      return FALSE;
   }
   memcpy(buf, name, len + 1);
   return TRUE;
}

#define UTIL_WANTED_FDS 2048

int
Util_EnsureFdLimit(int *current, int *wanted)
{
   struct rlimit lim;

   if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
      NOT_IMPLEMENTED();
   }
   if (current != NULL) {
      *current = (int)MIN(lim.rlim_cur, (rlim_t)INT32_MAX);
   }
   if (wanted != NULL) {
      *wanted = UTIL_WANTED_FDS;
   }
   if (lim.rlim_cur >= UTIL_WANTED_FDS) {
      return 0;
   }

   rlim_t oldSoft = lim.rlim_cur;
   rlim_t oldHard = lim.rlim_max;
   bool tryRoot = true;
   int err = 0;

   if (oldHard >= UTIL_WANTED_FDS) {
      struct rlimit want = {UTIL_WANTED_FDS, oldHard};
      if (setrlimit(RLIMIT_NOFILE, &want) == 0) {
         return 0;
      }
      err = errno;
      tryRoot = err == EPERM;
   }
   if (tryRoot) {
      struct rlimit want = {UTIL_WANTED_FDS, UTIL_WANTED_FDS};
      uid_t was = geteuid();
      (void)ProcId_SetResUid((uid_t)-1, 0, (uid_t)-1);
      int r = setrlimit(RLIMIT_NOFILE, &want);
      err = errno;
      (void)ProcId_SetResUid((uid_t)-1, was != 0 ? getuid() : 0, (uid_t)-1);
      if (r == 0) {
         return 0;
      }
   }
   struct rlimit fallback = {oldHard, oldHard};
   if (setrlimit(RLIMIT_NOFILE, &fallback) == 0) {
      return 0;
   }
   err = errno;
   Log("UTIL: Failed to set number of fds at %u, was %u: %s (%d)\n", UTIL_WANTED_FDS,
       (unsigned)oldSoft, UtilErrText(err), err);
   return err;
}

/* ---------------------------------------------------------------------------------- */
/* Process and platform                                                               */

pid_t
Util_GetThreadId(void)
{
   static bool useGetpid;

   if (!useGetpid) {
      pid_t tid = gettid();
      if (tid != -1) {
         return tid;
      }
      useGetpid = true;
   }
   return getpid();
}

Bool
Util_IsEffectiveRoot(void)
{
   return geteuid() == 0;
}

void
Util_Exit(int status)
{
   exit(status);
}

void
Util_ExitProcessAbruptly(int status)
{
   exit(status);
}

void *
Util_Dlopen(const char *path, int flags)
{
   int saved = errno;
   char *p = NULL;
   if (path != NULL) {
      p = PosixEncodeName(path);
      if (p == NULL) {
         errno = EINVAL;
         return NULL;
      }
   }
   errno = saved;
   void *h = dlopen(p, flags);
   saved = errno;
   free(p);
   errno = saved;
   return h;
}

uint32
Util_NextPrime(uint32 n)
{
   if (n > 4294967291U) {
      NOT_IMPLEMENTED();
   }
   if (n < 3) {
      return 2;
   }
   uint32 c = (n % 2 == 0) ? n + 1 : n;
   for (;; c += 2) {
      bool prime = true;
      for (uint32 d = 3; d <= 65521 && (uint64)d * d <= c; d += 2) {
         if (c % d == 0) {
            prime = false;
            break;
         }
      }
      if (prime) {
         return c;
      }
   }
}
