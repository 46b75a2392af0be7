/* Allocation wrappers that turn exhaustion into the standard panic. */
#include <stdlib.h>
#include <string.h>

#include "safeAlloc.h"
#include "vm_assert.h"

static NORETURN void
UtilAllocFailed(const char *file, int line)
{
   Panic("Unrecoverable memory allocation failure at %s:%d\n", file, line);
}

void *
UtilSafeMalloc0(size_t size, const char *file, int line)
{
   void *p = malloc(size ? size : 1);
   if (p == NULL) {
      UtilAllocFailed(file, line);
   }
   return p;
}

void *
UtilSafeCalloc0(size_t nmemb, size_t size, const char *file, int line)
{
   void *p = calloc(nmemb ? nmemb : 1, size ? size : 1);
   if (p == NULL) {
      UtilAllocFailed(file, line);
   }
   return p;
}

void *
UtilSafeRealloc0(void *ptr, size_t size, const char *file, int line)
{
   void *p = realloc(ptr, size ? size : 1);
   if (p == NULL) {
      UtilAllocFailed(file, line);
   }
   return p;
}

char *
UtilSafeStrdup0(const char *s, const char *file, int line)
{
   char *p;
   if (s == NULL) {
      return NULL;
   }
   p = strdup(s);
   if (p == NULL) {
      UtilAllocFailed(file, line);
   }
   return p;
}

char *
UtilSafeStrndup0(const char *s, size_t n, const char *file, int line)
{
   char *p;
   if (s == NULL) {
      return NULL;
   }
   p = strndup(s, n);
   if (p == NULL) {
      UtilAllocFailed(file, line);
   }
   return p;
}

void
Util_Zero(void *buf, size_t size)
{
   if (buf != NULL && size != 0) {
      explicit_bzero(buf, size);
   }
}
