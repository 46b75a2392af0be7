/*
 * The per-process log file: naming and opening it, writing each line with a time stamp
 * and the thread name, size rotation with numbered backups, throttling of a process that
 * logs too fast, and a header at the top of every new file.
 *
 * Formatting happens on the caller's stack before the lock is taken; each line is one
 * gathered write of prefix and text, so a line in the steady state costs no heap.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config.h"
#include "file.h"
#include "hostinfo.h"
#include "log.h"
#include "logInt.h"
#include "msg.h"
#include "posix.h"
#include "productState.h"
#include "safeAlloc.h"
#include "str.h"
#include "url.h"
#include "util.h"
#include "utilSafeTmp.h"
#include "vthread.h"
#include "vm_assert.h"

// Every line travels the same path. A public entry point formats it, or hands it to a registered
// callback, and LogWriteMessage then takes the lock, applies the throttles, adds the prefix,
// writes the pieces and rotates the file once it has grown too big. All of this works on the one
// shared logState, which Log_InitEx fills in before Log_SwitchFile picks a name and opens the
// file. Rotation and switching call back into the logger while they hold the lock, for headers and
// for reports of failed renames, so the locks must be recursive and the rotating flag must stop a
// rotation inside a rotation.
#define LOG_SOURCE "lib/log/log"
#define LOG_BUF_SIZE 4096
#define LOG_PREFIX_SIZE 64


// The members not listed start as zero, so logging is disabled and lines are dropped until
// Log_SetParameters enables it. The descriptor has to start at -1 because 0 is a valid descriptor
// and would pass the check in LogWriteMessage.
LogState logState = {
   -1,       /* fd */
   TRUE,     /* quietWarnings */
};
// Starts zeroed, and a bytesPerSec of 0 keeps the guest throttle off until Log_InitGuestThrottle
// sets a rate.
LogThrottleInfo guestLogThrottleInfo;

namespace {

VmTimeType (*logClock)(void);

// Microseconds of wall-clock time, used for the throttle intervals.
VmTimeType
LogNow()
{
   if (logClock != nullptr) {
      return logClock();
   }
   VmTimeType now;
   Hostinfo_WallClockUS(&now);
   return now;
}

pthread_mutex_t
MakeRecursiveMutex()
{
   pthread_mutex_t m;
   pthread_mutexattr_t attr;
   pthread_mutexattr_init(&attr);
   pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
   pthread_mutex_init(&m, &attr);
   pthread_mutexattr_destroy(&attr);
   return m;
}

/* Used before initialisation and after exit, so that writes are never unguarded. */
pthread_mutex_t fallbackLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// Picks the first lock available: the registered function, then the state's own mutex, then the
// fallback. The LockGuard destructor repeats this order, so a change to one must be made in the
// other.
void
LogLock(LogState *s)
{
   if (s->lockFunc != nullptr) {
      s->lockFunc(TRUE);
   } else if (s->lockInited) {
      pthread_mutex_lock(&s->lock);
   } else {
      pthread_mutex_lock(&fallbackLock);
   }
}

// Records which lock applied on entry and releases that same one. Log_InitEx depends on this:
// Log_SetParameters runs there before the state's mutex exists and so uses the fallback lock.
struct LockGuard {
   LogState *s;
   LogLockFunc *func;   /* the lock function taken, so a change meanwhile is harmless */
   bool inited;
   explicit LockGuard(LogState *state)
      : s(state), func(state->lockFunc), inited(state->lockInited)
   {
      LogLock(s);
   }
   ~LockGuard()
   {
      if (func != nullptr) {
         func(FALSE);
      } else if (inited) {
         pthread_mutex_unlock(&s->lock);
      } else {
         pthread_mutex_unlock(&fallbackLock);
      }
   }
};


/* The throttle step for a text of n bytes; TRUE: suppress it. */
bool
LogThrottle(LogThrottleInfo *t, size_t n, const char **text, const char *marker)
{
   // Bytes are counted as offered, even when the text is then suppressed, so a throttled process
   // is released only when it really logs less.
   t->totalBytes += n;
   if (t->totalBytes < t->threshold) {
      return false;
   }
   // A throttled log is measured again after a minute, an unthrottled one after five seconds.
   // Between measurements the last verdict stands.
   VmTimeType interval = t->throttled ? 60000000 : 5000000;
   VmTimeType now = LogNow();
   if (t->lastCheckUS > now) {
      /* The clock was set back: start measuring again from here. */
      t->lastCheckUS = now;
      t->lastCheckBytes = t->totalBytes;
      return t->throttled;
   }
   if (now - t->lastCheckUS <= interval) {
      return t->throttled;
   }
   uint64 secs = (uint64)(now - t->lastCheckUS) / 1000000;
   // With lastCheckUS still 0, the first measurement spans the time since 1970, so the rate comes
   // out near 0 and the call only sets the baseline. Later, 12000 bytes in 5.2 seconds count as 5
   // whole seconds, which gives 2400 bytes per second and exceeds a limit of 1000.
   uint64 rate = (t->totalBytes - t->lastCheckBytes) / (secs != 0 ? secs : 1);
   t->lastCheckUS = now;
   t->lastCheckBytes = t->totalBytes;
   if (rate > t->bytesPerSec) {
      bool was = t->throttled;
      t->throttled = TRUE;
      *text = marker;
      // When the limit is first exceeded this answers false with the marker in place of the text,
      // so the marker is written once and that message is dropped. If the log was already
      // throttled it answers true and nothing is written.
      return was;
   }
   t->throttled = FALSE;
   return false;
}

// Builds the prefix and answers its length. The longest case just fits the caller's 65 bytes: a
// 58-character stamp grows by 4 with milliseconds to 62, the thread name then gets no room, and
// the separator and terminator bring it to 65.
size_t
LogMakePrefix(LogState *s, char *prefix)
{
   size_t len = 0;
   prefix[0] = '\0';
   if (s->timeStamp) {
      struct timeval tv;
      gettimeofday(&tv, NULL);
      /* Callers hold the log lock: the text of the current second is kept. */
      static time_t cachedSecs = -1;
      // 59 bytes limit the stamp to 58 characters, which the size of the prefix buffer relies on.
      // In the C locale the stamp takes 17.
      static char cachedStamp[59];
      static size_t cachedLen;
      if (tv.tv_sec != cachedSecs) {
         time_t secs = tv.tv_sec;
         struct tm tm;
         localtime_r(&secs, &tm);
         cachedLen = strftime(cachedStamp, sizeof cachedStamp, "%b %d %H:%M:%S: ", &tm);
         cachedSecs = cachedLen > 0 ? tv.tv_sec : -1;
      }
      memcpy(prefix, cachedStamp, cachedLen + 1);
      len = cachedLen;
      // Steps back over the closing colon and space, then puts them back after the milliseconds:
      // "10:20:30: " becomes "10:20:30.045: ".
      if (s->millisec && len > 1) {
         int ms = (int)(tv.tv_usec / 1000);
         len -= 2;
         prefix[len++] = '.';
         prefix[len++] = (char)('0' + ms / 100);
         prefix[len++] = (char)('0' + ms / 10 % 10);
         prefix[len++] = (char)('0' + ms % 10);
         prefix[len++] = ':';
         prefix[len++] = ' ';
         prefix[len] = '\0';
      }
   }
   if (s->threadName) {
      const char *name = VThread_CurName();
      if (name == nullptr) {
         name = "";
      }
      // A long thread name is cut so that the prefix, with its separator, never passes 64
      // characters.
      size_t room = len < 62 ? 62 - len : 0;
      size_t n = MIN(strlen(name), room);
      memcpy(prefix + len, name, n);
      len += n;
      memcpy(prefix + len, "| ", 2);
      len += 2;
      prefix[len] = '\0';
   }
   return len;
}

/* Writes all of the pieces; answers the bytes written. */
ssize_t
WriteAll(int fd, struct iovec *iov, int count)
{
   ssize_t total = 0;
   while (count > 0) {
      ssize_t n = writev(fd, iov, count);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         return total;
      }
      total += n;
      // Steps over the pieces already written and trims the one cut short. With a prefix of 20 and
      // a text of 50, a write of 30 drops the prefix and leaves 40 bytes of text, starting at
      // offset 10.
      while (count > 0 && (size_t)n >= iov->iov_len) {
         n -= (ssize_t)iov->iov_len;
         iov++;
         count--;
      }
      if (count > 0) {
         iov->iov_base = (char *)iov->iov_base + n;
         iov->iov_len -= (size_t)n;
      }
   }
   return total;
}

int LogOpenFile(const char *path);
void LogWriteHeader(LogState *s);
void LogBackupByRenumber(const char *path, int keep, bool fast);

// The single way into the file for ordinary lines and headers. It checks enabled again under the
// lock, since the callers' own checks are made without it.
void
LogWriteMessage(LogState *s, const char *text, bool fromGuest)
{
   LockGuard guard(s);
   if (!s->enabled || s->fd < 0) {
      return;
   }
   size_t n = strlen(text);
   bool suppressGuest = false, suppress = false;
   // The guest throttle runs first and sees guest text only. Guest text then also counts towards
   // the process throttle, even if the guest throttle has already suppressed it, and either of the
   // two can drop the message.
   if (fromGuest && guestLogThrottleInfo.bytesPerSec != 0) {
      suppressGuest = LogThrottle(&guestLogThrottleInfo, n, &text,
                                  "\n<<< Guest Log Throttled >>>\n");
   }
   if (s->throttle.bytesPerSec != 0) {
      suppress = LogThrottle(&s->throttle, n, &text, "\n<<< Log Throttled >>>\n");
   }
   if (suppress || suppressGuest) {
      return;
   }

   char prefix[LOG_PREFIX_SIZE + 1];
   size_t prefixLen = LogMakePrefix(s, prefix);

   const char *p = text;
   // Each line of a message gets its own prefix and its own write. "a\nb" gives two prefixed
   // pieces and leaves midLine set, so a following "c\n" continues the line of "b" without a
   // prefix.
   while (*p != '\0') {
      const char *nl = strchr(p, '\n');
      size_t len = nl != nullptr ? (size_t)(nl - p) + 1 : strlen(p);
      struct iovec iov[2];
      int count = 0;
      if (prefixLen > 0 && !s->midLine) {
         iov[count].iov_base = prefix;
         iov[count++].iov_len = prefixLen;
      }
      iov[count].iov_base = const_cast<char *>(p);
      iov[count++].iov_len = len;
      ssize_t written = WriteAll(s->fd, iov, count);
      if (written > 0) {
         s->bytesWritten += (uint64)written;
      }
      s->midLine = p[len - 1] != '\n';
      p += len;
   }

   // The size is checked only after the whole text is written, so one message is not split between
   // two files. The rotating flag matters because the backup and the header below both log through
   // this function again.
   if (s->rotateSize != 0 && s->bytesWritten > s->rotateSize && !s->rotating &&
       s->fileName != nullptr) {
      s->rotating = TRUE;
      if (s->keepOld > 0) {
         LogBackupByRenumber(s->fileName, s->keepOld, s->fastRotation);
      }
      // Opened after the backup step has moved the old file aside, so that the name leads to a new
      // file.
      int fd = LogOpenFile(s->fileName);
      if (fd < 0) {
         Msg_Append(MSG_MAGIC "(msg.log.switchFailed)Unable to open log file \"%s\". "
                    "Check your configuration to make sure that the path specified for "
                    "the log file is valid, and that you have write privileges in this "
                    "directory.\n", s->fileName);
         close(s->fd);
         // With no descriptor, later lines are dropped until a file is opened again.
         s->fd = -1;
      } else {
         s->bytesWritten = 0;
         s->midLine = FALSE;
         // dup2 puts the new file behind the existing descriptor number, so logState.fd keeps its
         // value through a rotation.
         dup2(fd, s->fd);
         close(fd);
         LogWriteHeader(s);
      }
      s->rotating = FALSE;
   }
}

// Text longer than the 4096-byte buffer is cut. It goes straight to the file and ignores a
// registered logFunc, so headers land in the log file even when a callback takes the ordinary
// lines.
void PRINTF_DECL(2, 3)
LogWriteFormatted(LogState *s, const char *fmt, ...)
{
   char buf[LOG_BUF_SIZE];
   va_list ap;
   va_start(ap, fmt);
   Str_Vsnprintf(buf, sizeof buf, fmt, ap);
   va_end(ap);
   LogWriteMessage(s, buf, false);
}

void
LogWriteHeader(LogState *s)
{
   LogWriteFormatted(s, "Log for %s pid=%d version=%s build=%s option=%s\n",
                     s->appName != nullptr ? s->appName : "",
                     (int)getpid(), s->appVersion != nullptr ? s->appVersion : "",
                     ProductState_GetBuildNumberString(), "Release");
   LogWriteFormatted(s, "Host codepage=%s encoding=%s\n", LogCurrentCodeSet(),
                     LogCurrentEncodingName());
}

/*
 * Opens (creating) a log file for appending. A symbolic link is refused without being
 * followed, so a link planted in a shared directory cannot make the log create or
 * append to a file elsewhere.
 */
int
LogOpenFile(const char *path)
{
   // Read access is needed because CopyContent reads the log back through this descriptor.
   // O_APPEND sends each write to the end of the file, even after CopyContent has moved the offset
   // to the start.
   int fd = Posix_Open(path, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW, 0644);
   if (fd < 0) {
      // Saved at once, because the lstat below may change errno before the message is built. ELOOP
      // can also come from links in the parent directories, so lstat decides which message fits.
      int err = errno;
      struct stat lst;
      if (err == ELOOP && Posix_Lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode)) {
         Msg_Append(MSG_MAGIC "(msg.log.openIsLink)Log file '%s' is a symbolic link.\n",
                    path);
      } else {
         Msg_Append(MSG_MAGIC "(msg.log.openFailed)Cannot open/create log file '%s': "
                    "%s\n", path, LogErrString(err));
      }
      return -1;
   }
   struct stat fst, lst;
   if (fstat(fd, &fst) != 0) {
      Msg_Append(MSG_MAGIC "(msg.log.openFstatFailed)Cannot fstat file %s: '%s'\n", path,
                 LogErrString(errno));
      close(fd);
      return -1;
   }
   if (Posix_Lstat(path, &lst) != 0) {
      Msg_Append(MSG_MAGIC "(msg.log.openLstatFailed)Cannot stat file %s: '%s'\n", path,
                 LogErrString(errno));
      close(fd);
      return -1;
   }
   if (S_ISLNK(lst.st_mode)) {
      Msg_Append(MSG_MAGIC "(msg.log.openIsLink)Log file '%s' is a symbolic link.\n",
                 path);
      close(fd);
      return -1;
   }
   // Compares the file that was opened with the one the path names now. A difference means the
   // path was replaced between the two calls, and lines would go to a file that nobody finds under
   // that name.
   if (fst.st_dev != lst.st_dev || fst.st_ino != lst.st_ino) {
      Msg_Append(MSG_MAGIC "(msg.log.openChanged)Log file '%s' has changed.\n", path);
      close(fd);
      return -1;
   }
   return fd;
}

// Splits at the last dot of the file name and leaves the dot in the extension. "/tmp/x.log" gives
// "/tmp/x" and ".log", while "/a.b/x" has its dot in a directory and gets an empty extension.
void
SplitExtension(const std::string &path, std::string *stem, std::string *ext)
{
   size_t dot = path.rfind('.');
   size_t slash = path.rfind('/');
   if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
      *stem = path;
      ext->clear();
   } else {
      *stem = path.substr(0, dot);
      *ext = path.substr(dot);
   }
}

// Moves the file at path into the numbered backups. The slow way shifts every copy up by one, so 0
// is the newest; the fast way renames only the current file, and the highest number is the newest.
// The callers make sure that keep is above 0.
void
LogBackupByRenumber(const char *path, int keep, bool fast)
{
   std::string stem, ext;
   if (!fast) {
      SplitExtension(path, &stem, &ext);
      auto copy = [&](int k) { return stem + "-" + std::to_string(k) + ext; };
      std::string last = copy(keep - 1);
      if (Posix_Unlink(last.c_str()) != 0 && errno != ENOENT) {
         Log("LOG failed to remove %s failed: %s\n", last.c_str(), LogErrString(errno));
      }
      // Goes from the highest number down so that no copy overwrites one still to be moved. With
      // keep 3, x-2.log is removed, x-1.log becomes x-2.log, x-0.log becomes x-1.log and x.log
      // becomes x-0.log. Missing copies are normal, hence the ENOENT test.
      for (int k = keep - 2; k >= 0; k--) {
         std::string from = copy(k), to = copy(k + 1);
         if (Posix_Rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
            Log("LOG failed to rename %s -> %s failed: %s\n", from.c_str(), to.c_str(),
                LogErrString(errno));
         }
      }
      std::string first = copy(0);
      if (Posix_Rename(path, first.c_str()) != 0 && errno != ENOENT) {
         Log("LOG failed to rename %s -> %s failed: %s\n", path, first.c_str(),
             LogErrString(errno));
      }
      return;
   }

   char *fullPath = File_FullPath(path);
   if (fullPath == NULL) {
      Log("LogBackupByRenumber: failed to get full path for '%s'.\n", path);
      return;
   }
   std::string full = fullPath;
   char *dirPart = NULL, *basePart = NULL;
   File_GetPathName(fullPath, &dirPart, &basePart);
   free(fullPath);
   std::string dir = dirPart != NULL ? dirPart : "";
   std::string base = basePart != NULL ? basePart : "";
   free(dirPart);
   free(basePart);
   if (dir.empty() || base.empty()) {
      Log("LogBackupByRenumber: failed to get base dir for path '%s'.\n", path);
      return;
   }
   SplitExtension(base, &stem, &ext);
   DIR *d = Posix_OpenDir(dir.c_str());
   if (d == NULL) {
      Log("LogBackupByRenumber: failed to read the directory '%s'.\n", dir.c_str());
      return;
   }
   std::string scan = stem + "-%u" + ext + "%n";
   std::vector<unsigned> numbers;
   struct dirent *e;
   while ((e = readdir(d)) != NULL) {
      unsigned num;
      int consumed = -1;
      // sscanf answers 1 as soon as the number is read, even if the extension then differs. Only a
      // consumed count equal to the name's length proves a full match, so "x-3.txt" and
      // "x-3.log.gz" are not taken for backups of x.log.
      if (sscanf(e->d_name, scan.c_str(), &num, &consumed) == 1 && consumed >= 0 &&
          (size_t)consumed == strlen(e->d_name)) {
         numbers.push_back(num);
      }
   }
   closedir(d);
   unsigned maxN = 0, minN = 0;
   if (!numbers.empty()) {
      maxN = minN = numbers[0];
      for (unsigned v : numbers) {
         maxN = MAX(maxN, v);
         minN = MIN(minN, v);
      }
   }
   // With no backups yet, maxN is 0 and the first one gets number 1.
   std::string to = dir + "/" + stem + "-" + std::to_string(maxN + 1) + ext;
   if (Posix_Rename(full.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      Log("LogBackupByRenumber: failed to rename %s -> %s failed: %s\n", full.c_str(),
          to.c_str(), LogErrString(errno));
   }
   // The list was read before the rename, so the new backup is not counted in it. With keep 3 and
   // backups 5, 6 and 7, the current file becomes 8 and the loop removes just 5, which leaves
   // three.
   if ((int)numbers.size() >= keep) {
      for (unsigned v = minN; v <= minN + (unsigned)numbers.size() - (unsigned)keep; v++) {
         std::string victim = dir + "/" + stem + "-" + std::to_string(v) + ext;
         if (Posix_Unlink(victim.c_str()) != 0 && errno != ENOENT) {
            Log("LogBackupByRenumber: failed to remove %s: %s\n", victim.c_str(),
                LogErrString(errno));
         }
      }
   }
}


// Returns the state to before initialisation and destroys its mutex, so no LockGuard on that mutex
// may be live here. The directory and the lock function are cleared too and must be set again,
// while the callbacks, quietWarnings and alwaysKeep survive.
void
LogFreeState(LogState *s)
{
   if (s->fd >= 0) {
      close(s->fd);
      s->fd = -1;
   }
   s->enabled = FALSE;
   s->rotateSize = 0;
   s->initialized = FALSE;
   s->lockFunc = nullptr;
   free(s->fileName);
   free(s->dir);
   free(s->appName);
   free(s->appVersion);
   free(s->suffix);
   s->fileName = s->dir = s->appName = s->appVersion = s->suffix = nullptr;
   if (s->lockInited) {
      s->lockInited = FALSE;
      pthread_mutex_destroy(&s->lock);
   }
}

// Also loads the process throttle limits, replacing whatever limits were set before.
void
ReadDisplaySettings(LogState *s)
{
   s->keep = Config_GetTriState(-1, "log.keep");
   s->timeStamp = Config_GetBool(TRUE, "log.timeStamp");
   s->millisec = Config_GetBool(TRUE, "log.millisec");
   s->threadName = Config_GetBool(TRUE, "log.threadName");
   s->throttle.threshold = (uint32)Config_GetLong(1000000, "log.throttleThreshold");
   s->throttle.bytesPerSec = (uint32)Config_GetLong(1000, "log.throttleBytesPerSec");
}

bool
SameFile(int a, int b)
{
   struct stat sa, sb;
   return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
          sa.st_ino == sb.st_ino;
}

// Used when a switch fails. The previous file, if one is open, stays in use, and the second
// message tells the user so.
void
AppendSwitchFailed(const LogState *s, const char *name)
{
   Msg_Append(MSG_MAGIC "(msg.log.switchFailed)Unable to open log file \"%s\". Check "
              "your configuration to make sure that the path specified for the log file "
              "is valid, and that you have write privileges in this directory.\n", name);
   if (s->fd >= 0 && s->fileName != nullptr) {
      Msg_Append(MSG_MAGIC "(msg.log.switchFailedHasOldFile)The current log file is "
                 "still '%s'.\n", s->fileName);
   }
}

/* Moves the old file's content into newFd; FALSE (with its message) on failure. */
bool
CopyContent(LogState *s, int newFd, const char *newName)
{
   // In append mode the old log is added after what the new file already holds; otherwise the new
   // file is emptied first.
   if (!s->append && ftruncate(newFd, 0) != 0) {
      Msg_Append(MSG_MAGIC "(msg.log.copyFtruncateFailed)Cannot truncate log file '%s': "
                 "%s\n", newName, LogErrString(errno));
      return false;
   }
   if (lseek(s->fd, 0, SEEK_SET) < 0) {
      Msg_Append(MSG_MAGIC "(msg.log.copyLseekFailed)Cannot seek to start of file '%s': "
                 "%s\n", s->fileName, LogErrString(errno));
      return false;
   }
   std::vector<char> buf(16384);
   for (;;) {
      ssize_t n = read(s->fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         break;
      }
      struct iovec iov = {buf.data(), (size_t)n};
      // A short count means the copy is incomplete, for example on a full disk, so the switch is
      // given up while the old file is still in place.
      if (WriteAll(newFd, &iov, 1) != n) {
         Msg_Append(MSG_MAGIC "(msg.log.copyWriteFailed)Write error copying data to "
                    "'%s': %s\n", newName, LogErrString(errno));
         return false;
      }
   }
   return true;
}

} // namespace

extern "C" {

// Affects the throttle only, since the time stamps in the file come from gettimeofday. A null
// pointer brings back the real clock.
void
LogSetClockForTest(VmTimeType (*clock)(void))
{
   logClock = clock;
}

void
LogV(const char *fmt, va_list ap)
{
   LogState *s = &logState;
   // A registered callback takes the line even when logging is disabled.
   if (s->logFunc != nullptr) {
      s->logFunc(fmt, ap);
      return;
   }
   if (!s->enabled) {
      return;
   }
   char buf[LOG_BUF_SIZE];
   Str_Vsnprintf(buf, sizeof buf, fmt, ap);
   LogWriteMessage(s, buf, false);
}

void
Log(const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   LogV(fmt, ap);
   va_end(ap);
}

// Works like LogV, except that the text is also measured against the guest throttle.
void
Log_FromGuest(const char *fmt, ...)
{
   LogState *s = &logState;
   va_list ap;
   va_start(ap, fmt);
   if (s->logFunc != nullptr) {
      s->logFunc(fmt, ap);
   } else if (s->enabled) {
      char buf[LOG_BUF_SIZE];
      Str_Vsnprintf(buf, sizeof buf, fmt, ap);
      LogWriteMessage(s, buf, true);
   }
   va_end(ap);
}

void
WarningV(const char *fmt, va_list ap)
{
   LogState *s = &logState;
   if (s->warningFunc != nullptr) {
      s->warningFunc(fmt, ap);
      return;
   }
   // Formats once and uses the text twice, because a va_list cannot be walked a second time. It
   // does so even when logging is disabled, since the echo to standard error depends only on
   // quietWarnings and is not throttled.
   char buf[LOG_BUF_SIZE];
   Str_Vsnprintf(buf, sizeof buf, fmt, ap);
   LogWriteMessage(s, buf, false);
   if (!s->quietWarnings) {
      fputs(buf, stderr);
      fflush(stderr);
   }
}

void
Warning(const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   WarningV(fmt, ap);
   va_end(ap);
}

// Takes the text as it is, so percent signs are harmless and the 4096-byte limit does not apply.
// It also passes by any registered callback.
void
Log_WriteString(const char *text)
{
   LogWriteMessage(&logState, text, false);
}

Bool
Log_Init(const char *fileName, const char *config, const char *suffix)
{
   return Log_InitWithConfig(fileName, config, suffix, ProductState_GetName(),
                             ProductState_GetVersion());
}

Bool
Log_InitWithConfig(const char *fileName, const char *config, const char *suffix,
                   const char *appName, const char *appVersion)
{
   uint32 rotateSize = (uint32)Config_GetLong(0, "log.rotateSize");
   uint32 bytesPerSec = (uint32)Config_GetLong(1000, "log.throttleBytesPerSec");
   uint32 threshold = (uint32)Config_GetLong(1000000, "log.throttleThreshold");
   int keepOld = Config_GetLong(3, "log.keepold");
   Bool append = Config_GetBool(FALSE, "log.append");
   Bool logging = Config_GetBool(TRUE, "logging");
   // copyOld is set only when the caller names no file. A log named by the configuration is thus
   // backed up and started afresh unless log.append is set, while a file named by the caller is
   // continued.
   return Log_InitEx(fileName, config, suffix, appName, appVersion, logging, append,
                     keepOld, threshold, bytesPerSec, fileName == NULL, rotateSize);
}

Bool
Log_InitEx(const char *fileName, const char *config, const char *suffix,
           const char *appName, const char *appVersion, Bool logging, Bool append,
           int keepOld, uint32 throttleThreshold, uint32 throttleBytesPerSec,
           Bool copyOld, uint32 rotateSize)
{
   LogState *s = &logState;
   if (s->initialized) {
      // A second initialisation first closes the old file and frees the old strings, which the
      // assignments below would otherwise leak.
      Log_Exit();
   }
   s->suffix = Util_SafeStrdup(suffix != NULL ? suffix : "");
   s->appName = Util_SafeStrdup(appName != NULL ? appName : "");
   s->appVersion = Util_SafeStrdup(appVersion != NULL ? appVersion : "");
   Log_SetParameters(logging, append, keepOld, rotateSize, FALSE);
   // Must follow Log_SetParameters, which loads the limits from the configuration; the caller's
   // values are meant to win.
   s->throttle.threshold = throttleThreshold;
   s->throttle.bytesPerSec = throttleBytesPerSec;
   s->throttle.throttled = FALSE;
   s->throttle.totalBytes = 0;
   s->throttle.lastCheckUS = 0;
   s->throttle.lastCheckBytes = 0;
   s->rotating = FALSE;
   s->lock = MakeRecursiveMutex();
   s->lockInited = TRUE;
   // With neither a name nor a configuration key no file is opened, yet initialisation succeeds.
   // Lines are dropped until Log_SwitchFile is called.
   if (fileName != NULL || config != NULL) {
      if (!Log_SwitchFile(fileName, config, copyOld)) {
         LogFreeState(s);
         return FALSE;
      }
   }
   s->initialized = TRUE;
   return TRUE;
}

void
Log_SetParameters(Bool logging, Bool append, int keepOld, uint32 rotateSize,
                  Bool fastRotation)
{
   LogState *s = &logState;
   LockGuard guard(s);
   s->enabled = logging;
   s->append = append;
   s->keepOld = keepOld;
   s->rotateSize = rotateSize;
   s->fastRotation = fastRotation;
   ReadDisplaySettings(s);
}

// Moves the log to another file, trying the cheapest way first: keep the open file if the name is
// unchanged, rename it, and only then open the new one and copy. When logging is disabled it
// succeeds without opening anything.
Bool
Log_SwitchFile(const char *fileName, const char *config, Bool copyOld)
{
   LogState *s = &logState;
   LockGuard guard(s);
   if (!s->enabled) {
      return TRUE;
   }

   std::string name;
   bool defaultName = false;
   if (fileName != NULL) {
      name = fileName;
   } else {
      char *configured = nullptr;
      if (config != NULL) {
         configured = Config_GetPathName(NULL, "%s", config);
      }
      if (configured != nullptr) {
         name = configured;
         free(configured);
      } else {
         const char *sep = s->suffix != nullptr && *s->suffix != '\0' ? "-" : "";
         char *templ;
         if (s->dir != nullptr) {
            templ = Str_Asprintf(NULL, "%s%s%s%s.log", s->dir, "/zorvik", sep, s->suffix);
         } else {
            char *tmp = Util_GetSafeTmpDir(TRUE);
            if (tmp == NULL) {
               Panic("Cannot get temporary directory for log file.\n");
            }
            // With the suffix "ui" the name ends in "ui-$PID.log", and with an empty one in
            // "$PID.log". Only this fallback counts as a default name: it skips the backup step,
            // and Log_RemoveFile may delete it when log.keep is not set.
            templ = Str_Asprintf(NULL, "%s/%s%s$PID.log", tmp, s->suffix, sep);
            free(tmp);
            defaultName = true;
         }
         char *expanded = templ != nullptr ? Util_ExpandString(templ) : nullptr;
         free(templ);
         if (expanded == nullptr) {
            Msg_Reset(TRUE);
            Panic("Cannot get log file name.\n");
         }
         name = expanded;
         free(expanded);
      }
   }

   bool done = s->fd >= 0 && s->fileName != nullptr && name == s->fileName;
   if (!done) {
      // Clears the new name by moving any file already there into the backups, since the rename
      // below would replace it.
      if (s->keepOld > 0 && !defaultName && copyOld && !s->append) {
         LogBackupByRenumber(name.c_str(), s->keepOld, s->fastRotation);
      }
      // The rename fails when the new name lies on another file system, and the copy further down
      // then does the work.
      if (copyOld && !s->append && s->fd >= 0 && s->fileName != nullptr &&
          Posix_Rename(s->fileName, name.c_str()) == 0) {
         done = true;   /* the open descriptor follows the renamed file */
      }
   }
   if (!done) {
      int fd = LogOpenFile(name.c_str());
      if (fd < 0) {
         AppendSwitchFailed(s, name.c_str());
         return FALSE;
      }
      // No log was open before, so there is nothing to carry over, and the new descriptor is taken
      // as it is.
      if (s->fd < 0) {
         s->fd = fd;
         if (copyOld && !s->append) {
            (void)!ftruncate(fd, 0);
         }
         s->bytesWritten = 0;
         s->midLine = FALSE;
         free(s->fileName);
         s->fileName = Util_SafeStrdup(name.c_str());
         LogWriteHeader(s);
      } else if (!copyOld) {
         dup2(fd, s->fd);
         close(fd);
         s->midLine = FALSE;
      } else {
         bool same = false;
         struct stat so, sn;
         // If both files hold 500 bytes, one byte is added through the old descriptor. Sizes of
         // 501 and 501 mean one file, 501 and 500 mean two, and the extra byte is then cut off.
         // Missing a match would let CopyContent empty the very log it is about to copy.
         if (fstat(s->fd, &so) == 0 && fstat(fd, &sn) == 0 && so.st_size == sn.st_size) {
            /* One file under two names grows on both sides. */
            (void)!write(s->fd, "\n", 1);
            struct stat so2, sn2;
            if (fstat(s->fd, &so2) == 0 && fstat(fd, &sn2) == 0) {
               same = so2.st_size == sn2.st_size;
            }
            (void)!ftruncate(s->fd, so.st_size);
         }
         same = same || SameFile(s->fd, fd);
         if (same) {
            close(fd);
         } else if (CopyContent(s, fd, name.c_str())) {
            // The descriptor moves to the new file before the old one is removed, so a warning
            // about a failed unlink already goes to the new log.
            dup2(fd, s->fd);
            close(fd);
            if (Posix_Unlink(s->fileName) != 0) {
               Warning("Failed to unlink log file '%s': %s\n", s->fileName,
                       LogErrString(errno));
            }
         } else {
            close(fd);
            if (Posix_Unlink(name.c_str()) != 0) {
               Msg_Append(MSG_MAGIC "(msg.log.switchUnlinkFailed)Failed to remove log "
                          "file '%s': %s\n", name.c_str(), LogErrString(errno));
            }
            AppendSwitchFailed(s, name.c_str());
            return FALSE;
         }
      }
   }

   free(s->fileName);
   s->fileName = Util_SafeStrdup(name.c_str());
   URL_SetParam(URL_PARAM_LOGFILE, s->fileName);
   s->defaultName = defaultName;
   struct stat st;
   // Counts what the file already holds, so a continued log rotates by its full size and not just
   // by what this process adds.
   if (fstat(s->fd, &st) == 0) {
      s->bytesWritten = (uint64)st.st_size;
   } else {
      Log("LOG fstat failed: %s\n", LogErrString(errno));
      s->bytesWritten = 0;
   }
   return TRUE;
}

// Used only when neither a file name nor a configured path is given, and it takes effect at the
// next Log_SwitchFile.
void
Log_SetDirectory(const char *dir)
{
   LogState *s = &logState;
   LockGuard guard(s);
   free(s->dir);
   s->dir = dir != NULL ? Util_SafeStrdup(dir) : nullptr;
}

Bool
Log_RemoveFile(Bool force)
{
   LogState *s = &logState;
   LockGuard guard(s);
   if (!s->initialized) {
      Log("LOG trying to remove log file when not initialized.\n");
      return TRUE;
   }
   if (s->fileName == nullptr) {
      return TRUE;
   }
   // force overrides everything, then alwaysKeep, then log.keep. When log.keep is unset (-1), only
   // a file with the default temporary name goes: a configured log stays, and one named after the
   // process is deleted.
   bool remove = force || (!s->alwaysKeep && s->keep != 1 &&
                           (s->keep == 0 || s->defaultName));
   if (!remove) {
      return TRUE;
   }
   // Logged before the descriptor is closed, because afterwards the line would be dropped.
   Log("LOG removing %s.\n", s->fileName);
   if (s->fd >= 0) {
      close(s->fd);
      s->fd = -1;
   }
   Bool ok = Posix_Unlink(s->fileName) == 0;
   free(s->fileName);
   s->fileName = nullptr;
   return ok;
}

// Reads its settings from the configuration and not from logState, so it also works for a file
// that is not the open log.
void
Log_BackupOldFiles(const char *fileName)
{
   int keep = Config_GetLong(3, "log.keepold");
   if (keep > 0) {
      LogBackupByRenumber(fileName, keep, Config_GetBool(FALSE, "log.fastRotation"));
   }
}

void
Log_Exit(void)
{
   LogState *s = &logState;
   pthread_mutex_lock(&fallbackLock);
   LogFreeState(s);
   pthread_mutex_unlock(&fallbackLock);
}

// The string is freed by the next Log_SwitchFile that succeeds, even under the same name, and by
// Log_RemoveFile and Log_Exit when they drop the file. A caller that needs it longer must copy it.
const char *
Log_GetFileName(void)
{
   return logState.fileName;
}

Bool
Log_IsEnabled(void)
{
   return logState.enabled;
}

LogState *
Log_SetAlwaysKeep(Bool alwaysKeep)
{
   LockGuard guard(&logState);
   logState.alwaysKeep = alwaysKeep;
   return &logState;
}

// Switches off the process throttle only; the guest throttle has its own limit. A later
// Log_SetParameters loads the configured rate again.
LogState *
Log_DisableThrottling(void)
{
   /* Called from the panic path and signal handlers: no lock, one store. */
   logState.throttle.bytesPerSec = 0;
   return &logState;
}

Bool
Log_GetQuietWarnings(void)
{
   return logState.quietWarnings;
}

LogState *
Log_SetQuietWarnings(Bool quiet)
{
   logState.quietWarnings = quiet;
   return &logState;
}

// A null pointer hands that kind of message back to the log file.
LogState *
Log_RegisterCallbacks(LogBasicFunc *logFunc, LogBasicFunc *warningFunc)
{
   LockGuard guard(&logState);
   logState.logFunc = logFunc;
   logState.warningFunc = warningFunc;
   return &logState;
}

// The function is called with TRUE to lock and FALSE to unlock. It must allow nested locking by
// one thread, because headers and rotation messages are written while the lock is held.
LogState *
Log_SetLockFunc(LogLockFunc *lockFunc)
{
   logState.lockFunc = lockFunc;
   return &logState;
}

// The default rate of 0 leaves guest text unthrottled unless the configuration sets a limit.
// Clearing the counters makes the next measurement a fresh baseline.
LogState *
Log_InitGuestThrottle(void)
{
   LockGuard guard(&logState);
   guestLogThrottleInfo.throttled = FALSE;
   guestLogThrottleInfo.threshold =
      (uint32)Config_GetLong(500000, "log.guestThrottleThreshold");
   guestLogThrottleInfo.bytesPerSec =
      (uint32)Config_GetLong(0, "log.guestThrottleBytesPerSec");
   guestLogThrottleInfo.totalBytes = 0;
   guestLogThrottleInfo.lastCheckUS = 0;
   guestLogThrottleInfo.lastCheckBytes = 0;
   return &logState;
}

} // extern "C"
