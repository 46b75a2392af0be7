/*
 * Kernel-module library, first half: the running kernel (release, version code, SMP,
 * page offset), program lookup, the compiler that matches the kernel's, and the check
 * that a directory holds the running kernel's include files.
 */
#include "modconf.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <string>

#include "file.h"
#include "fileIO.h"
#include "installerdb.h"
#include "log.h"
#include "modconfInt.h"
#include "posix.h"
#include "safeAlloc.h"
#include "str.h"
#include "util.h"
#include "utilSafeTmp.h"

ModConfState modConfState = {};

namespace {

// One per thread: the module tool probes compilers away from its main loop.
thread_local char programBuffer[4097];

#ifdef MODCONF_TEST_ROOT
std::string testRoot;
#endif

void
ModConfFreeStr(char **p)
{
   free(*p);
   *p = NULL;
}

/*
 * Runs the program at path with argv, the given standard input text (may be NULL) and collects at most
 * limit bytes of its standard output (everything when limit is 0). False when it could
 * not be run, did not exit with status 0, or did not end within
 * MODCONF_PROGRAM_TIMEOUT_MS: a compiler that hangs must not hang its caller, so the
 * child leads a process group of its own, which is killed whole at the deadline.
 */
bool
ModConfRunCapture(const char *path, const char *const argv[], const char *input, size_t limit,
                  std::string *output, bool *stopped = NULL)
{
   if (stopped != NULL) {
      *stopped = false;
   }
   int in[2] = {-1, -1};
   int out[2];
   output->clear();
   if (input != NULL && pipe2(in, O_CLOEXEC) != 0) {
      return false;
   }
   if (pipe2(out, O_CLOEXEC) != 0) {
      if (input != NULL) {
         close(in[0]);
         close(in[1]);
      }
      return false;
   }
   pid_t pid = fork();
   if (pid < 0) {
      if (input != NULL) {
         close(in[0]);
         close(in[1]);
      }
      close(out[0]);
      close(out[1]);
      return false;
   }
   if (pid == 0) {
      setpgid(0, 0);
      if (input != NULL) {
         dup2(in[0], STDIN_FILENO);
      } else {
         close(STDIN_FILENO);
      }
      dup2(out[1], STDOUT_FILENO);
      /*
       * Only async-signal-safe calls here: the module tool probes from a worker thread
       * while its main thread runs on, and a lock the other thread held at the fork
       * (an allocator's, the log's) would never be released in this child.
       */
      execv(path, (char *const *)argv);
      _exit(1);
   }
   // Both sides set the group, so the kill below never misses a child not yet set up.
   setpgid(pid, pid);
   close(out[1]);
   int64 deadline = g_get_monotonic_time() + (int64)MODCONF_PROGRAM_TIMEOUT_MS * 1000;
   bool timedOut = false;
   if (input != NULL) {
      // The texts written are a few hundred bytes: far below what a pipe holds.
      close(in[0]);
      size_t len = strlen(input);
      size_t done = 0;
      while (done < len) {
         ssize_t n = write(in[1], input + done, len - done);
         if (n < 0 && errno == EINTR) {
            continue;
         }
         if (n <= 0) {
            break;
         }
         done += (size_t)n;
      }
      close(in[1]);
   }
   char buf[4096];
   for (;;) {
      int64 left = deadline - g_get_monotonic_time();
      if (left <= 0) {
         timedOut = true;
         break;
      }
      struct pollfd pfd = {out[0], POLLIN, 0};
      int r = poll(&pfd, 1, (int)((left + 999) / 1000));
      if (r < 0 && errno == EINTR) {
         continue;
      }
      if (r < 0) {
         break;
      }
      if (r == 0) {
         continue;
      }
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         break;
      }
      if (limit == 0 || output->size() < limit) {
         size_t take = (size_t)n;
         if (limit != 0 && output->size() + take > limit) {
            take = limit - output->size();
         }
         output->append(buf, take);
      }
   }
   close(out[0]);
   int status = 0;
   for (;;) {
      if (timedOut) {
         kill(-pid, SIGKILL);
         kill(pid, SIGKILL);
      }
      pid_t w = waitpid(pid, &status, timedOut ? 0 : WNOHANG);
      if (w == pid) {
         break;
      }
      if (w < 0 && errno == EINTR) {
         continue;
      }
      if (w < 0) {
         return false;
      }
      // The output ended before the program did: it still has until the deadline.
      int64 left = deadline - g_get_monotonic_time();
      if (left <= 0) {
         timedOut = true;
         continue;
      }
      g_usleep(MIN(left, 10000));
   }
   if (timedOut) {
      // What else it left in its group goes too.
      kill(-pid, SIGKILL);
      Log("%s did not end within %d ms; stopped, its answer unknown.\n", path,
          MODCONF_PROGRAM_TIMEOUT_MS);
      output->clear();
      if (stopped != NULL) {
         *stopped = true;
      }
      return false;
   }
   return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* The compiler's answer to option (and second, when given), or "" when it gives nothing. */
std::string
ModConfDumpVersion(const char *gccPath, const char *option, const char *second = NULL,
                   bool *stopped = NULL)
{
   const char *argv[] = {"gcc", option, second, NULL};
   std::string out;
   if (!ModConfRunCapture(gccPath, argv, NULL, 255, &out, stopped) || out.empty()) {
      return "";
   }
   if (out.back() == '\n') {
      out.pop_back();
   }
   return out;
}

} // namespace

extern "C" {

char *
ModConfSystemPath(const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   char *path = Str_SafeVasprintf(NULL, fmt, ap);
   va_end(ap);
#ifdef MODCONF_TEST_ROOT
   if (!testRoot.empty()) {
      char *rooted = Str_SafeAsprintf(NULL, "%s%s", testRoot.c_str(), path);
      free(path);
      return rooted;
   }
#endif
   return path;
}

#ifdef MODCONF_TEST_ROOT
void
ModConfSetTestRoot(const char *root)
{
   testRoot = root != NULL ? root : "";
}
#endif

const char *
ModConfFindProgram(const char *name)
{
   if (name == NULL || *name == '\0') {
      return NULL;
   }
   gchar *found = g_find_program_in_path(name);
   if (found == NULL) {
      return NULL;
   }
   Str_Snprintf(programBuffer, sizeof programBuffer, "%s", found);
   g_free(found);
   return programBuffer;
}

char *
ModConfShellQuote(const char *text)
{
   std::string q = "'";
   for (const char *p = text; *p != '\0'; p++) {
      if (*p == '\'') {
         q += "'\\''";
      } else {
         q += *p;
      }
   }
   q += "'";
   return Util_SafeStrdup(q.c_str());
}

Bool
ModConfParseKernelVersion(const char *release, unsigned int numbers[4])
{
   if (release == NULL) {
      return FALSE;
   }
   unsigned int n[4] = {0, 0, 0, 0};
   int got = sscanf(release, "%u.%u.%u.%u", &n[0], &n[1], &n[2], &n[3]);
   if (got != 3 && got != 4) {
      return FALSE;
   }
   memcpy(numbers, n, sizeof n);
   return TRUE;
}

Bool
ModConfParseGccVersion(const char *text, uint8 *major, uint8 *minor)
{
   unsigned int a;
   unsigned int b;
   if (text == NULL || sscanf(text, "%u.%u", &a, &b) != 2) {
      Log("Unable to parse gcc version\n");
      return FALSE;
   }
   *major = (uint8)a;
   *minor = (uint8)b;
   return TRUE;
}

char *
ModConfNormalizeRelease(const char *release)
{
   int a;
   int b;
   int c;
   if (sscanf(release, "%d.%d.%d", &a, &b, &c) == 3) {
      const char *rest = strstr(release, "el");
      if (rest == NULL) {
         rest = strstr(release, "EL");
      }
      if (rest != NULL) {
         return Str_SafeAsprintf(NULL, "%d.%d.%d-%s", a, b, c, rest);
      }
   }
   return Util_SafeStrdup(release);
}

char *
ModConfKernelCompilerFromText(const char *text, size_t length, ModConfCompilerKind *kind)
{
   std::string t(text, strnlen(text, length));
   *kind = MODCONF_COMPILER_UNKNOWN;
   static const char marker[] = "gcc version ";
   size_t at = t.find(marker);
   if (at != std::string::npos) {
      at += sizeof marker - 1;
      if (t.compare(at, 5, "egcs-") == 0) {
         at += 5;
      }
      size_t end = t.find(' ', at);
      if (end == std::string::npos) {
         return NULL;
      }
      *kind = MODCONF_COMPILER_GCC;
      return Util_SafeStrdup(t.substr(at, end - at).c_str());
   }
   /*
    * A clang kernel says "(clang version 23.1.0, LLD 23.1.0)" or "(Debian clang version
    * 14.0.6, ...)": the version is the digits and dots that follow.
    */
   static const char clang[] = "clang version ";
   at = t.find(clang);
   if (at == std::string::npos) {
      return NULL;
   }
   at += sizeof clang - 1;
   size_t end = t.find_first_not_of("0123456789.", at);
   if (end == std::string::npos || end == at || t[at] == '.') {
      return NULL;
   }
   *kind = MODCONF_COMPILER_CLANG;
   return Util_SafeStrdup(t.substr(at, end - at).c_str());
}

char *
ModConfKernelGccVersionFromText(const char *text, size_t length)
{
   ModConfCompilerKind kind;
   return ModConfKernelCompilerFromText(text, length, &kind);
}

char *
ModConfPageOffsetFromLine(const char *line)
{
   size_t len = strlen(line);
   if (len != 15 && len != 17) {
      return NULL;
   }
   return Str_SafeAsprintf(NULL, "%c%c000000", line[0], line[1]);
}

/*
 * The page offset from the kernel's symbol table: the first " printk" line short enough
 * to be a 32-bit kernel's. The kernel prints every address at its pointer's width, so
 * once a line's address alone is too long for such a line, none after it can be short
 * enough: a 64-bit kernel's table ends the reading at its first line, instead of the
 * kernel formatting all of its megabytes, which was most of the tool's start-up.
 */
static char *
ModConfPageOffsetFromSymbols(const char *path)
{
   FILE *f = fopen(path, "r");
   if (f == NULL) {
      return NULL;
   }
   const size_t kMaxAddress = 17 - strlen(" printk");
   char *line = NULL, *offset = NULL;
   size_t cap = 0;
   ssize_t n;
   while (offset == NULL && (n = getline(&line, &cap, f)) > 0) {
      if (line[n - 1] == '\n') {
         line[n - 1] = '\0';
      }
      if (strcspn(line, " ") > kMaxAddress) {
         break;
      }
      if (strstr(line, " printk") != NULL) {
         offset = ModConfPageOffsetFromLine(line);
      }
   }
   free(line);
   fclose(f);
   return offset;
}

Bool
ModConfMacroFromLine(const char *line, char **value)
{
   if (strncmp(line, "VM_CHECK", 8) != 0) {
      return FALSE;
   }
   *value = NULL;
   const char *q = strchr(line, '"');
   if (q != NULL) {
      const char *q2 = strchr(q + 1, '"');
      if (q2 != NULL) {
         *value = (char *)Util_SafeMalloc(q2 - q);
         memcpy(*value, q + 1, q2 - q - 1);
         (*value)[q2 - q - 1] = '\0';
      }
      return TRUE;
   }
   std::string v = strlen(line) > 9 ? line + 9 : "";
   size_t nl = v.find('\n');
   if (nl != std::string::npos) {
      v.erase(nl);
   }
   *value = Util_SafeStrdup(v.c_str());
   return TRUE;
}

/* ModConf_Init from a given uname record (ModConf_Init passes the real one). */
Bool
ModConfInitWith(const struct utsname *uts)
{
   ModConfState *s = &modConfState;
   for (char **p : {&s->libDir, &s->initScriptDir, &s->release, &s->machine, &s->version}) {
      ModConfFreeStr(p);
   }
   s->libDir = InstallerDB_GetLibDir();
   s->initScriptDir = InstallerDB_GetInitScriptDir();
   if (s->libDir == NULL || s->initScriptDir == NULL) {
      return FALSE;
   }
   s->release = Util_SafeStrdup(uts->release);
   s->machine = Util_SafeStrdup(uts->machine);
   s->version = Util_SafeStrdup(uts->version);
   s->smp = strstr(s->version, " SMP ") != NULL;
   if (!ModConfParseKernelVersion(s->release, s->versionNumbers)) {
      return FALSE;
   }
   s->versionCode = (s->versionNumbers[0] << 16) | (s->versionNumbers[1] << 8) |
                    s->versionNumbers[2];
   ModConfFreeStr(&s->pageOffset);
   if (s->versionCode > 0x0200ff) {
      char *kallsyms = ModConfSystemPath("/proc/kallsyms");
      s->pageOffset = ModConfPageOffsetFromSymbols(kallsyms);
      free(kallsyms);
   }
   char *tmp = Util_GetSafeTmpDir(TRUE);
   if (tmp == NULL) {
      return FALSE;
   }
   ModConfFreeStr(&s->buildDir);
   s->buildDir = Str_SafeAsprintf(NULL, "%s/modules", tmp);
   free(tmp);
   File_DeleteDirectoryTree(s->buildDir);
   if (!File_CreateDirectory(s->buildDir)) {
      ModConfFreeStr(&s->buildDir);
      return FALSE;
   }
   return TRUE;
}

Bool
ModConf_Init(void)
{
   struct utsname uts;
   if (uname(&uts) != 0) {
      return FALSE;
   }
   return ModConfInitWith(&uts);
}

void
ModConf_Exit(void)
{
   ModConfState *s = &modConfState;
   ModConfFreeStr(&s->libDir);
   ModConfFreeStr(&s->initScriptDir);
   ModConfFreeStr(&s->release);
   ModConfFreeStr(&s->machine);
   ModConfFreeStr(&s->version);
   ModConfFreeStr(&s->pageOffset);
   if (s->buildDir != NULL) {
      File_DeleteDirectoryTree(s->buildDir);
      ModConfFreeStr(&s->buildDir);
   }
   s->toolsFound = FALSE;
}

char *
ModConf_GetKernelRelease(void)
{
   return modConfState.release != NULL ? Util_SafeStrdup(modConfState.release) : NULL;
}

char *
ModConf_GetGccVersion(const char *gccPath)
{
   if (gccPath == NULL) {
      return NULL;
   }
   /*
    * Newer compilers print their major version only for "-dumpversion"; their full
    * version comes with "-dumpfullversion", which older ones pass over when both are
    * given, printing the other: one compiler start answers for both kinds. A compiler
    * that refuses the pair, or prints nothing for it, is asked "-dumpversion" alone.
    */
   bool stopped = false;
   std::string v = ModConfDumpVersion(gccPath, "-dumpfullversion", "-dumpversion", &stopped);
   v = v.substr(0, v.find('\n'));
   // One that had to be stopped is not given a second chance to hang.
   if (v.empty() && !stopped) {
      v = ModConfDumpVersion(gccPath, "-dumpversion");
   }
   return v.empty() ? NULL : Util_SafeStrdup(v.c_str());
}

char *
ModConfKernelCompilerFromConfig(const char *line, ModConfCompilerKind *kind)
{
   *kind = MODCONF_COMPILER_UNKNOWN;
   static const char key[] = "CONFIG_CC_VERSION_TEXT=\"";
   const char *at = line != NULL ? strstr(line, key) : NULL;
   if (at == NULL) {
      return NULL;
   }
   at += sizeof key - 1;
   const char *end = strchr(at, '"');
   if (end == NULL) {
      return NULL;
   }
   std::string text(at, end - at);
   /*
    * "gcc (Debian 12.2.0-14) 12.2.0", "clang version 16.0.6 (...)": the word after
    * "version ", else the last word; a version starts with a digit.
    */
   std::string word;
   size_t v = text.find("version ");
   if (v != std::string::npos) {
      size_t from = v + 8;
      word = text.substr(from, text.find(' ', from) - from);
   } else {
      size_t last = text.find_last_of(' ');
      word = last == std::string::npos ? text : text.substr(last + 1);
   }
   while (!word.empty() && (word.back() == ',' || word.back() == ')')) {
      word.pop_back();
   }
   if (word.empty() || word[0] < '0' || word[0] > '9') {
      return NULL;
   }
   *kind = text.find("clang") != std::string::npos ? MODCONF_COMPILER_CLANG
                                                   : MODCONF_COMPILER_GCC;
   return Util_SafeStrdup(word.c_str());
}

char *
ModConfKernelGccVersionFromConfig(const char *line)
{
   ModConfCompilerKind kind;
   return ModConfKernelCompilerFromConfig(line, &kind);
}

ModConfCompilerKind
ModConfCompilerKindFromBanner(const char *text)
{
   if (text == NULL || *text == '\0') {
      return MODCONF_COMPILER_UNKNOWN;
   }
   std::string first(text, strcspn(text, "\n"));
   return first.find("clang version ") != std::string::npos ? MODCONF_COMPILER_CLANG
                                                            : MODCONF_COMPILER_GCC;
}

ModConfCompilerKind
ModConfGetCompilerKind(const char *path)
{
   if (path == NULL || *path == '\0') {
      return MODCONF_COMPILER_UNKNOWN;
   }
   const char *argv[] = {"gcc", "--version", NULL};
   std::string out;
   if (!ModConfRunCapture(path, argv, NULL, 4096, &out)) {
      return MODCONF_COMPILER_UNKNOWN;
   }
   return ModConfCompilerKindFromBanner(out.c_str());
}

namespace {

/* The compiler the kernel's configuration names, from the first file that tells. */
char *
KernelGccVersionFromConfigFiles(ModConfCompilerKind *kind)
{
   struct utsname u;
   const char *release = modConfState.release;
   if (release == NULL) {
      if (uname(&u) != 0) {
         return NULL;
      }
      release = u.release;
   }
   char *paths[] = {ModConfSystemPath("/lib/modules/%s/build/.config", release),
                    ModConfSystemPath("/boot/config-%s", release)};
   char *found = NULL;
   for (char *path : paths) {
      if (found == NULL) {
         char **lines = Grep_File(path, "CONFIG_CC_VERSION_TEXT=", "\n");
         for (char **l = lines; l != NULL && *l != NULL && found == NULL; l++) {
            found = ModConfKernelCompilerFromConfig(*l, kind);
         }
         Grep_FreeResult(lines);
      }
      free(path);
   }
   if (found == NULL) {
      /* The running kernel's own copy, when it keeps one. */
      char *path = ModConfSystemPath("/proc/config.gz");
      gzFile gz = gzopen(path, "rb");
      free(path);
      if (gz != NULL) {
         char line[512];
         while (found == NULL && gzgets(gz, line, sizeof line) != NULL) {
            found = ModConfKernelCompilerFromConfig(line, kind);
         }
         gzclose(gz);
      }
   }
   return found;
}

} // namespace

ModConfCompilerKind
ModConf_GetKernelCompiler(char **version)
{
   ModConfCompilerKind kind = MODCONF_COMPILER_UNKNOWN;
   if (version != NULL) {
      *version = NULL;
   }
   char *path = ModConfSystemPath("/proc/version");
   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   FileIOResult r = FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   free(path);
   if (!FILEIO_IsSuccess(r)) {
      return kind;
   }
   char buf[256];
   size_t got = 0;
   r = FileIO_Read(&fd, buf, 255, &got);
   FileIO_Close(&fd);
   if (r != FILEIO_SUCCESS && r != FILEIO_READ_ERROR_EOF) {
      return kind;
   }
   buf[got] = '\0';
   char *v = ModConfKernelCompilerFromText(buf, got, &kind);
   if (v == NULL && strstr(buf, "gcc version ") == NULL) {
      /* Current kernels may name their compiler in their configuration only. */
      v = KernelGccVersionFromConfigFiles(&kind);
   }
   if (v == NULL) {
      kind = MODCONF_COMPILER_UNKNOWN;
   }
   if (version != NULL) {
      *version = v;
   } else {
      free(v);
   }
   return kind;
}

char *
ModConf_GetKernelGccVersion(void)
{
   char *version;
   ModConf_GetKernelCompiler(&version);
   return version;
}

int
ModConf_CompareGccVersion(const char *gccPath)
{
   char *kernel;
   ModConfCompilerKind kind = ModConf_GetKernelCompiler(&kernel);
   char *mine = ModConf_GetGccVersion(gccPath);
   uint8 aMajor;
   uint8 aMinor;
   uint8 bMajor;
   uint8 bMinor;
   int result = 0;
   if (mine != NULL && kernel != NULL && ModConfParseGccVersion(mine, &aMajor, &aMinor) &&
       ModConfParseGccVersion(kernel, &bMajor, &bMinor)) {
      if (aMajor != bMajor) {
         result = 1;
      } else {
         result = aMinor == bMinor ? 2 : 3;
      }
      /*
       * A clang kernel's modules are built with clang: a gcc of the same version
       * number is still another compiler.
       */
      if (result != 1 && kind == MODCONF_COMPILER_CLANG &&
          ModConfGetCompilerKind(gccPath) != MODCONF_COMPILER_CLANG) {
         result = 1;
      }
   }
   free(mine);
   free(kernel);
   return result;
}

namespace {

/*
 * For a clang kernel: CC, then clang-<major>, then clang; the first found in PATH that is
 * a clang of the kernel's major version. The state's compiler version becomes its.
 */
char *
FindClang(const char *kernelVersion)
{
   ModConfState *s = &modConfState;
   uint8 kMajor = MODCONF_VERSION_UNKNOWN;
   uint8 kMinor = MODCONF_VERSION_UNKNOWN;
   if (!ModConfParseGccVersion(kernelVersion, &kMajor, &kMinor)) {
      return NULL;
   }
   std::string versioned = "clang-" + std::to_string(kMajor);
   const char *names[] = {Posix_Getenv("CC"), versioned.c_str(), "clang"};
   for (const char *n : names) {
      const char *found = ModConfFindProgram(n);
      if (found == NULL) {
         continue;
      }
      std::string path = found;
      char *version = ModConf_GetGccVersion(path.c_str());
      uint8 major = MODCONF_VERSION_UNKNOWN;
      uint8 minor = MODCONF_VERSION_UNKNOWN;
      bool parsed = version != NULL && ModConfParseGccVersion(version, &major, &minor);
      free(version);
      if (parsed && major == kMajor &&
          ModConfGetCompilerKind(path.c_str()) == MODCONF_COMPILER_CLANG) {
         s->gccMajor = major;
         s->gccMinor = minor;
         Log("Kernel compiled with: clang %d.%d; using %s\n", kMajor, kMinor, path.c_str());
         return Util_SafeStrdup(path.c_str());
      }
   }
   Log("Can't locate clang %d (%s or clang) for a kernel built with clang %s.\n", kMajor,
       versioned.c_str(), kernelVersion);
   return NULL;
}

} // namespace

char *
ModConf_FindGcc(void)
{
   ModConfState *s = &modConfState;
   char *kernelVersion;
   if (ModConf_GetKernelCompiler(&kernelVersion) == MODCONF_COMPILER_CLANG) {
      char *found = FindClang(kernelVersion);
      free(kernelVersion);
      return found;
   }
   free(kernelVersion);
   const char *names[] = {Posix_Getenv("CC"), "gcc", "egcs", "kgcc"};
   const char *found = NULL;
   for (const char *n : names) {
      if ((found = ModConfFindProgram(n)) != NULL) {
         break;
      }
   }
   if (found == NULL) {
      Log("Can't locate gcc.\n");
      return NULL;
   }
   std::string path = found;
   char *version = ModConf_GetGccVersion(path.c_str());
   if (version == NULL) {
      Log("Unable to determine version from gcc %s\n", path.c_str());
      return NULL;
   }
   ModConfParseGccVersion(version, &s->gccMajor, &s->gccMinor);
   free(version);

   uint8 kMajor = MODCONF_VERSION_UNKNOWN;
   uint8 kMinor = MODCONF_VERSION_UNKNOWN;
   char *kernel = ModConf_GetKernelGccVersion();
   if (kernel != NULL) {
      ModConfParseGccVersion(kernel, &kMajor, &kMinor);
      free(kernel);
   }
   if (s->gccMajor == kMajor) {
      return Util_SafeStrdup(path.c_str());
   }

   char *alt = Str_SafeAsprintf(NULL, "gcc-%d.%d", kMajor, kMinor);
   found = ModConfFindProgram(alt);
   free(alt);
   if (found == NULL) {
      return NULL;
   }
   path = found;
   version = ModConf_GetGccVersion(path.c_str());
   if (version == NULL) {
      return NULL;
   }
   Log("GCC version: %s\n", version);
   ModConfParseGccVersion(version, &s->gccMajor, &s->gccMinor);
   free(version);
   Log("GCC version: %d.%d\n", s->gccMajor, s->gccMinor);
   Log("Kernel compiled with: GCC %d.%d\n", kMajor, kMinor);
   if (s->gccMajor == MODCONF_VERSION_UNKNOWN || s->gccMinor == MODCONF_VERSION_UNKNOWN ||
       s->gccMajor != kMajor) {
      return NULL;
   }
   return Util_SafeStrdup(path.c_str());
}

namespace {

/*
 * The values of macros as the headers define them, from one preprocessor run: values[i]
 * is a new string or NULL for macros[i]. Each macro has its own marker line after the
 * includes, and the n-th marker line of the output carries the n-th value.
 */
void
ModConfGetHeaderMacros(const char *const *headers, size_t count, const char *includeDir,
                       const char *const *macros, size_t nMacros, char **values)
{
   for (size_t i = 0; i < nMacros; i++) {
      values[i] = NULL;
   }
   const char *gcc = ModConfFindProgram("gcc");
   if (gcc == NULL) {
      Log("GCC isn't available, I can't preprocess anything.\n");
      return;
   }
   std::string gccPath = gcc;
   std::string text = "#define __KERNEL__\n";
   for (size_t i = 0; i < count; i++) {
      text += "#include <";
      text += headers[i];
      text += ">\n";
   }
   text += "\n";
   for (size_t i = 0; i < nMacros; i++) {
      text += "VM_CHECK ";
      text += macros[i];
      text += "\n";
   }

   /*
    * The preprocessor runs from an argument vector with the text on its standard
    * input, so no character of the include directory reaches a shell.
    */
   std::string inc = std::string("-I") + includeDir;
   const char *argv[] = {"gcc", "-E", inc.c_str(), "-", NULL};
   std::string out;
   ModConfRunCapture(gccPath.c_str(), argv, text.c_str(), 0, &out);

   /* Lines are read in pieces of at most 127 bytes. */
   size_t pos = 0;
   size_t found = 0;
   while (pos < out.size() && found < nMacros) {
      size_t nl = out.find('\n', pos);
      size_t end = nl == std::string::npos ? out.size() : nl + 1;
      if (end - pos > 127) {
         end = pos + 127;
      }
      std::string piece = out.substr(pos, end - pos);
      pos = end;
      char *value;
      if (ModConfMacroFromLine(piece.c_str(), &value)) {
         values[found++] = value;
      }
   }
}

} // namespace

char *
ModConfGetHeaderMacro(const char *const *headers, size_t count, const char *includeDir,
                      const char *macro)
{
   char *value;
   ModConfGetHeaderMacros(headers, count, includeDir, &macro, 1, &value);
   return value;
}

Bool
ModConf_ValidateHeaderDir(const char *dir)
{
   ModConfState *s = &modConfState;
   if (dir == NULL || s->release == NULL) {
      return FALSE;
   }
   std::string d = dir;
   if (!File_IsFile((d + "/linux/version.h").c_str())) {
      return FALSE;
   }
   const char *headers[3] = {"linux/version.h", NULL, NULL};
   size_t count = 1;
   if (File_IsFile((d + "/linux/utsrelease.h").c_str())) {
      headers[count++] = "linux/utsrelease.h";
   }
   /*
    * Without the configuration header the check fails whatever the release says.
    * With it, the release and the SMP setting come from one preprocessor run: each
    * compiler start costs tens of milliseconds, and a row is validated on every change.
    */
   if (!File_Exists((d + "/linux/autoconf.h").c_str())) {
      return FALSE;
   }
   headers[count++] = "linux/autoconf.h";
   const char *macros[] = {"UTS_RELEASE", "CONFIG_SMP"};
   char *values[2];
   ModConfGetHeaderMacros(headers, count, dir, macros, 2, values);
   char *uts = values[0];
   char *smp = values[1];
   bool ok = uts != NULL && strcmp(uts, s->release) == 0;
   if (ok) {
      ok = smp != NULL && strtol(smp, NULL, 10) == (s->smp ? 1 : 0);
   }
   free(smp);
   unsigned int numbers[4];
   if (ok) {
      ok = ModConfParseKernelVersion(uts, numbers);
   }
   free(uts);
   if (ok) {
      if ((uint32)(s->versionCode - 0x020000) > 0x500) {
         ok = File_Exists((d + "/../Makefile").c_str()) &&
              File_Exists((d + "/../.config").c_str());
      } else {
         ok = File_IsDirectory((d + "/asm").c_str()) && File_IsDirectory((d + "/net").c_str());
         if (ok && s->pageOffset != NULL) {
            const char *page[] = {"asm/page.h"};
            char *off = ModConfGetHeaderMacro(page, 1, dir, "__PAGE_OFFSET");
            ok = off != NULL && strcasecmp(off, s->pageOffset) == 0;
            free(off);
         }
      }
   }
   return ok ? TRUE : FALSE;
}

char *
ModConf_GetHeaderDir(void)
{
   char *dir = ModConfSystemPath("/lib/modules/preferred/build/include");
   if (ModConf_ValidateHeaderDir(dir)) {
      return dir;
   }
   free(dir);
   if (modConfState.release == NULL) {
      return NULL;
   }
   dir = ModConfSystemPath("/lib/modules/%s/build/include", modConfState.release);
   if (ModConf_ValidateHeaderDir(dir)) {
      return dir;
   }
   free(dir);
   return NULL;
}

} // extern "C"
