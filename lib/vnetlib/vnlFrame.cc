/*
 * The library frame: load count, the log and its mask, the private root, the raw
 * answer accessors and the fixed queries.
 */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "strutil.h"
#include "vnlInt.h"

// Stays 0 while the first VNL_Load is still running, so code called from there sees the library as
// not loaded.
static uint16 gLoadCount;
// NULL means no log: VNLLog then drops its lines and VNLLogFd returns -1.
static FILE *gLogStream;
static uint32 gLogMask = VNL_LOG_DEFAULT;
// Kept without a trailing slash, because fixed paths that begin with one are appended to it
// directly.
static std::string gRoot;

extern "C" {

void
VNL_SetRoot(const char *root)
{
   gRoot = root ? root : "";
   // "/srv/test//" becomes "/srv/test", and "/" becomes empty, which means no private root.
   while (!gRoot.empty() && gRoot.back() == '/') {
      gRoot.pop_back();
   }
}

// The pointer may refer to gRoot's own storage, so it must not be freed or kept across a
// VNL_SetRoot call.
const char *
VNL_GetRoot(void)
{
   return gRoot.empty() ? "/" : gRoot.c_str();
}

// Plain concatenation: root "/srv/test" and "/etc/x" give "/srv/test/etc/x". The caller frees the
// result.
char *
VNLRootPath(const char *fixedPath)
{
   std::string p = gRoot + fixedPath;
   return strdup(p.c_str());
}

uint16
VNLLoadCount(void)
{
   return gLoadCount;
}

int
VNLLogFd(void)
{
   return gLogStream ? fileno(gLogStream) : -1;
}

void
VNLLog(uint32 level, const char *func, const char *fmt, ...)
{
   // One shared bit between mask and level is enough. Both tests come before any formatting, so a
   // suppressed line costs little.
   if (!(gLogMask & level) || gLogStream == NULL) {
      return;
   }
   // The API macros pass NULL to get separator lines without a name prefix.
   if (func != NULL) {
      fputs(func, gLogStream);
      fputs(" - ", gLogStream);
   }
   va_list ap;
   va_start(ap, fmt);
   vfprintf(gLogStream, fmt, ap);
   va_end(ap);
   fputc('\n', gLogStream);
}

/* On this host the file-creation record keeps nothing. */
Bool VNLFileCreationDBLoad(void) { return TRUE; }
Bool VNLFileCreationDBUnload(void) { return TRUE; }
Bool VNLFileCreationDBAddDir(const char *) { return TRUE; }
Bool VNLFileCreationDBAddFile(const char *, const char *) { return TRUE; }
Bool VNLFileCreationDBRemoveDir(const char *) { return TRUE; }
Bool VNLFileCreationDBRemoveFile(const char *) { return TRUE; }

uint32
VNLGetLogLevel(void)
{
   int32 v;
   // A missing, unreadable or negative answer falls back to the default mask.
   if (!VNLNetCfgGetAnswerInt32(NULL, "VNL_LOGLEVEL", &v) || v < 0) {
      return VNL_LOG_DEFAULT;
   }
   return (uint32)v;
}

Bool
VNLSetLogLevel(uint32 mask)
{
   char buf[16];
   // The longest text, "0xffffffff", takes 11 bytes with its terminator, so 16 are enough.
   snprintf(buf, sizeof buf, "0x%x", mask);
   return VNLNetCfgSetAnswerString(NULL, "VNL_LOGLEVEL", buf);
}

Bool
VNLGetLogFileName(char *buf, size_t size)
{
   const char *v;
   // The >= keeps a byte for the terminator: a 256-byte buffer takes names up to 255 characters.
   // On FALSE, buf is left untouched.
   if (!VNLNetCfgGetAnswerString(NULL, "VNL_LOG_FILE", &v) || strlen(v) >= size) {
      return FALSE;
   }
   memcpy(buf, v, strlen(v) + 1);
   return TRUE;
}

static FILE *
OpenLog(const char *path)
{
   /* Appended to, never followed through a link planted in the log's place. */
   int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
   if (fd < 0) {
      return NULL;
   }
   // On success the stream owns fd and fclose closes it; on failure fd is still ours to close.
   FILE *f = fdopen(fd, "ab+");
   if (f == NULL) {
      close(fd);
   } else {
      /* Each line reaches the file at once: readers and a crash see the whole story. */
      setvbuf(f, NULL, _IOLBF, 0);
   }
   return f;
}

Bool
VNL_Load(void)
{
   static const char *F = "VNL_Load";
   // A nested load only raises the count; each one needs its own VNL_Unload.
   if (gLoadCount != 0) {
      gLoadCount++;
      VNLLog(VNL_LOG_INFO, F, "vnetlib is already loaded");
      return TRUE;
   }
   char *logPath = VNLRootPath(VNL_LOG_FILE_PATH);
   gLogStream = OpenLog(logPath);
   if (gLogStream == NULL) {
      free(logPath);
      return FALSE;
   }
   // An earlier load may have left another mask behind, and the stored one cannot be read until
   // the database is loaded.
   gLogMask = VNL_LOG_DEFAULT;
   VNL_API_ENTER(F);
   char *dbPath = VNLRootPath(VNL_CONFIG_FILE);
   if (!VNLNetCfgLoad(dbPath, NULL, FALSE)) {
      VNLLog(VNL_LOG_ERR, F, "Error loading the vnet configuration, file used: %s", dbPath);
      // FALSE for write-back, so a failed load does not save its cache.
      VNLNetCfgUnload(NULL, FALSE);
      VNLFileCreationDBUnload();
      VNL_API_EXIT(F);
      fclose(gLogStream);
      gLogStream = NULL;
      free(dbPath);
      free(logPath);
      return FALSE;
   }
   if (!VNLFileCreationDBLoad()) {
      VNLLog(VNL_LOG_ERR, F, "Failed to load the file creation database");
      VNLNetCfgUnload(NULL, FALSE);
      VNLFileCreationDBUnload();
      fclose(gLogStream);
      gLogStream = NULL;
      free(dbPath);
      free(logPath);
      return FALSE;
   }
   gLogMask = VNLGetLogLevel();
   char name[256];
   // The default log may be named with or without the private root; either spelling keeps the
   // stream already open.
   if (VNLGetLogFileName(name, sizeof name) && strcmp(name, logPath) != 0 &&
       strcmp(name, VNL_LOG_FILE_PATH) != 0) {
      FILE *f = OpenLog(name);
      if (f != NULL) {
         // The old stream is closed only once the new one is open, so a bad name leaves logging
         // where it was.
         fclose(gLogStream);
         gLogStream = f;
      } else {
         VNLLog(VNL_LOG_ERR, F, "fopen: opening log file: %s failed, error: %s", name,
                strerror(errno));
      }
   }
   // One line per level: those that appear show which levels the mask lets through.
   VNLLog(VNL_LOG_ERR, F, "LOG_ERR logged");
   VNLLog(VNL_LOG_ERRCMN, F, "LOG_ERRCMN logged");
   VNLLog(VNL_LOG_WRN, F, "LOG_WRN logged");
   VNLLog(VNL_LOG_OK, F, "LOG_OK logged");
   VNLLog(VNL_LOG_INFO, F, "LOG_INFO logged");
   VNLLog(VNL_LOG_INFO2, F, "LOG_INFO2 logged");
   VNLLog(VNL_LOG_ARGS, F, "LOG_ARGS logged");
   VNLLog(VNL_LOG_INFO, F, "Config file used: %s", dbPath);
   VNLGetDefaultBridgeVnet(NULL);
   // Set only after every step that can fail, so a failed load leaves 0 and the next call starts
   // afresh.
   gLoadCount = 1;
   VNLLog(VNL_LOG_OK, F, "Successfully initialized Vnetlib");
   VNL_API_EXIT(F);
   free(dbPath);
   free(logPath);
   return TRUE;
}

void
VNL_Unload(void)
{
   static const char *F = "VNL_Unload";
   VNL_API_ENTER(F);
   if (gLoadCount == 0) {
      VNLLog(VNL_LOG_INFO, F, "vnetlib is not loaded");
   } else if (--gLoadCount == 0) {
      // After two loads the first unload only lowers the count to 1; the second arrives here and
      // writes the database back.
      VNLNetCfgUnload(NULL, TRUE);
      VNLFileCreationDBUnload();
      VNLSettingsReset();
      VNLLog(VNL_LOG_OK, F, "Vnetlib unloaded.");
      fclose(gLogStream);
      gLogStream = NULL;
   }
   // After the last unload the stream is gone, so these closing lines are dropped.
   VNL_API_EXIT(F);
}

uint32 VNL_GetVnetCount(void) { return VNL_VNET_COUNT; }
uint32 VNL_GetVersion(void) { return VNL_VERSION; }

// Tests the load count before the arguments; b is examined only when needB is set.
static Bool
AnswerGate(const char *f, const void *a, const void *b, Bool needB)
{
   if (gLoadCount == 0) {
      VNLLog(VNL_LOG_ERR, f, "Vnetlib Un-Initialized, Aborting\n");
      return FALSE;
   }
   if (a == NULL || (needB && b == NULL)) {
      VNLLog(VNL_LOG_ERR, f, "Invalid argument");
      return FALSE;
   }
   return TRUE;
}

Bool
VNL_VnetCfgGetAnswer(const char *name, const char **value)
{
   // __func__ is taken here, so the log names the public call and not the gate.
   return AnswerGate(__func__, name, value, TRUE) &&
          VNLNetCfgGetAnswerString(NULL, name, value);
}

Bool
VNL_VnetCfgRemoveAnswer(const char *name)
{
   return AnswerGate(__func__, name, NULL, FALSE) && VNLNetCfgRemoveAnswer(NULL, name);
}

Bool
VNL_VnetCfgAddAnswer(const char *name, const char *value)
{
   return AnswerGate(__func__, name, value, TRUE) &&
          VNLNetCfgSetAnswerString(NULL, name, value);
}

Bool
VNL_SetDefaultLogLevel(uint32 mask)
{
   if (mask > VNL_LOG_MAX) {
      VNLLog(VNL_LOG_ERR, __func__, "Invalid log level: %x, max log level: %x", mask,
             VNL_LOG_MAX);
      return FALSE;
   }
   // Changes the stored answer only. gLogMask keeps its value until a later first load reads the
   // answer.
   return VNLSetLogLevel(mask);
}

uint32
VNL_GetDefaultLogLevel(void)
{
   return VNLGetLogLevel();
}

} // extern "C"
