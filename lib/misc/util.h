/*
 * Utilities the whole library shares: "~" and "$VAR" expansion of names, derived file
 * names, dotted-version comparison, string lists stored on one line, lines of any
 * length, the kernel thread id, process names, the descriptor limit, dlopen on Unicode
 * paths, small predicates and diagnostic stack backtraces.
 *
 * Every returned string or array is new and belongs to the caller (free()).
 */
#ifndef UTIL_H
#define UTIL_H

#include <stdio.h>
#include <sys/types.h>

#include "vm_basic_types.h"
#include "unicodeTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Strings and paths */
char *Util_ExpandString(const char *fileName);
Bool Util_EnsureDirectory(const char *path, int mode);
char *Util_DeriveFileName(const char *source, const char *name, const char *ext);
Bool Util_IsAbsolutePath(const char *path);
char *Util_GetCanonicalPath(const char *path);
Bool Util_StrEqual(const char *a, const char *b);
int Util_CompareDotted(const char *s1, const char *s2);
char *Util_CombineStrings(char **sources, int count);
char **Util_SeparateStrings(char *source, int *count);
Bool Util_BufferToHex(char *buf, size_t size, const uint8 *data, size_t length);
Bool Util_IsRoundNumber(uint32 n);

/* Lines and files */
typedef enum {
   UTIL_READLINE_ERROR = 0,
   UTIL_READLINE_EOF = 1,
   UTIL_READLINE_LINE = 2,
} UtilReadLineResult;

int Util_ReadLine(FILE *stream, char **line, size_t maxLen, size_t *length);
Bool Util_GetProcessName(pid_t pid, char *buf, size_t bufOutSize);
int Util_EnsureFdLimit(int *current, int *wanted);

/* Process and platform */
pid_t Util_GetThreadId(void);
Bool Util_IsEffectiveRoot(void);
void Util_Exit(int status) NORETURN;
void Util_ExitProcessAbruptly(int status) NORETURN;
void *Util_Dlopen(const char *path, int flags);
uint32 Util_NextPrime(uint32 n);

/* Backtraces. An output function is called as func(clientData, format, arguments...). */
typedef void (*Util_OutputFunc)(void *data, const char *fmt, ...);

void Util_Backtrace(int bugNr);
void Util_BacktraceWithFunc(int bugNr, Util_OutputFunc outFunc, void *outFuncData);
void Util_BacktraceFromFrame(uintptr_t *basePtr);
void Util_BacktraceFromFrameWithFunc(uintptr_t *basePtr, Util_OutputFunc outFunc,
                                     void *outFuncData);
int Util_BacktraceToBuffer(uintptr_t *basePtr, uintptr_t *buffer, int len);
void Util_LogWrapper(void *ignored, const char *fmt, ...) PRINTF_DECL(2, 3);
void Util_LogLoadedObjects(void *address);

#ifdef __cplusplus
}
#endif

#endif /* UTIL_H */
