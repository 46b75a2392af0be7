/*
 * Allocation that never fails: a failed allocation ends the process through Panic with
 * "Unrecoverable memory allocation failure at %s:%d\n" naming the caller's source line.
 * Everything returned is the caller's to free().
 */
#ifndef SAFE_ALLOC_H
#define SAFE_ALLOC_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

void *UtilSafeMalloc0(size_t size, const char *file, int line);
void *UtilSafeCalloc0(size_t nmemb, size_t size, const char *file, int line);
void *UtilSafeRealloc0(void *ptr, size_t size, const char *file, int line);
char *UtilSafeStrdup0(const char *s, const char *file, int line);
char *UtilSafeStrndup0(const char *s, size_t n, const char *file, int line);

#define Util_SafeMalloc(size) UtilSafeMalloc0((size), __FILE__, __LINE__)
#define Util_SafeCalloc(n, size) UtilSafeCalloc0((n), (size), __FILE__, __LINE__)
#define Util_SafeRealloc(p, size) UtilSafeRealloc0((p), (size), __FILE__, __LINE__)
#define Util_SafeStrdup(s) UtilSafeStrdup0((s), __FILE__, __LINE__)
#define Util_SafeStrndup(s, n) UtilSafeStrndup0((s), (n), __FILE__, __LINE__)

/* Overwrites with zeros in a way the compiler may not drop (for secrets). */
void Util_Zero(void *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* SAFE_ALLOC_H */
