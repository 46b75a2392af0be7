/*
 * The process log: one log file per process, written by every module through Log
 * (diagnostics) and Warning (diagnostics that may also reach standard error). Lines
 * carry a time stamp and the thread name; the file rotates by size with numbered
 * backups, a process that logs too fast is throttled, and every new file starts with a
 * header naming the process.
 *
 * The whole state is the exported object logState so that the panic path and signal
 * handlers reach it without a call. Log_GetFileName returns a string owned by the state.
 * Any thread may log.
 */
#ifndef LOG_H
#define LOG_H

#include <pthread.h>

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (LogBasicFunc)(const char *fmt, va_list args);
typedef void (LogLockFunc)(Bool lock);

typedef struct LogThrottleInfo {
   Bool throttled;
   uint32 threshold;          /* bytes offered before the throttle starts checking */
   uint32 bytesPerSec;        /* rate limit; 0 switches the throttle off */
   uint64 totalBytes;         /* bytes offered so far */
   int64 lastCheckUS;         /* wall-clock microseconds of the last measurement */
   uint64 lastCheckBytes;     /* total at the last measurement */
} LogThrottleInfo;

typedef struct LogState {
   int fd;                    /* -1 when no file is open */
   Bool quietWarnings;        /* TRUE: Warning does not echo to standard error */
   LogBasicFunc *logFunc;     /* takes over Log when set */
   LogBasicFunc *warningFunc; /* takes over Warning when set */
   char *fileName;
   char *appName;
   char *appVersion;
   char *suffix;
   Bool initialized;
   Bool enabled;              /* "logging" */
   Bool append;               /* "log.append" */
   Bool timeStamp;            /* "log.timeStamp" */
   Bool millisec;             /* "log.millisec" */
   int keep;                  /* "log.keep": -1 not set, 0 false, 1 true */
   Bool alwaysKeep;
   Bool defaultName;          /* the file name is the temporary-directory default */
   Bool midLine;              /* the last write did not end a line */
   Bool threadName;           /* "log.threadName" */
   int keepOld;               /* "log.keepold" */
   Bool fastRotation;         /* "log.fastRotation" */
   char *dir;                 /* directory of default file names */
   LogLockFunc *lockFunc;
   pthread_mutex_t lock;      /* recursive: writing a header logs again */
   Bool lockInited;
   LogThrottleInfo throttle;
   uint64 bytesWritten;
   uint64 rotateSize;         /* 0: never rotate by size */
   Bool rotating;
} LogState;

extern LogState logState;
extern LogThrottleInfo guestLogThrottleInfo;

void Log(const char *fmt, ...) PRINTF_DECL(1, 2);
void Warning(const char *fmt, ...) PRINTF_DECL(1, 2);
void LogV(const char *fmt, va_list ap);
void WarningV(const char *fmt, va_list ap);
void Log_FromGuest(const char *fmt, ...) PRINTF_DECL(1, 2);
void Log_WriteString(const char *text);

Bool Log_Init(const char *fileName, const char *config, const char *suffix);
Bool Log_InitWithConfig(const char *fileName, const char *config, const char *suffix,
                        const char *appName, const char *appVersion);
Bool Log_InitEx(const char *fileName, const char *config, const char *suffix,
                const char *appName, const char *appVersion, Bool logging, Bool append,
                int keepOld, uint32 throttleThreshold, uint32 throttleBytesPerSec,
                Bool copyOld, uint32 rotateSize);
void Log_SetParameters(Bool logging, Bool append, int keepOld, uint32 rotateSize,
                       Bool fastRotation);
Bool Log_SwitchFile(const char *fileName, const char *config, Bool copyOld);
void Log_SetDirectory(const char *dir);
Bool Log_RemoveFile(Bool force);
void Log_BackupOldFiles(const char *fileName);
void Log_Exit(void);

const char *Log_GetFileName(void);
Bool Log_IsEnabled(void);
LogState *Log_SetAlwaysKeep(Bool alwaysKeep);
LogState *Log_DisableThrottling(void);
Bool Log_GetQuietWarnings(void);
LogState *Log_SetQuietWarnings(Bool quiet);
LogState *Log_RegisterCallbacks(LogBasicFunc *logFunc, LogBasicFunc *warningFunc);
LogState *Log_SetLockFunc(LogLockFunc *lockFunc);
LogState *Log_InitGuestThrottle(void);

#ifdef __cplusplus
}
#endif

#endif /* LOG_H */
