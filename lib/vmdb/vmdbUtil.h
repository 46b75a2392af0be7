/*
 * VM database paths: the pure string operations that all VM database code shares.
 *
 * A path is a NUL-terminated string of "/"-separated components of at most 253
 * characters, kept in buffers of VMDB_PATH_SIZE bytes. An absolute path begins with "/";
 * a node path ends with "/" (the root is "/"). Operations accept paths with or without
 * the final "/" and put it back where they produce one. "#" and "##" components are the
 * schema's placeholders of unordered and ordered arrays; an element is the placeholder
 * followed by a lower-case hexadecimal index ("#1f", "##a", or "##2_5" with a
 * connection tag).
 *
 * Nothing here allocates (except VmdbUtil_PoolStrdup) or locks. A result that would not
 * fit its buffer is a failure (-16, or NULL), never a truncation; output buffers may be
 * the same as an input where noted.
 */
#ifndef VMDB_UTIL_H
#define VMDB_UTIL_H

#include "vm_basic_types.h"
#include "mempool.h"

#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VMDB_PATH_SIZE 254
#define VMDB_MAX_PATH_LEN (VMDB_PATH_SIZE - 1)

/* out = rel resolved against base; out may be rel or base. 0 or -16. */
int VmdbUtil_ResolvePath(const char *base, const char *rel, char *out);
/* rel itself when already absolute with a final "/", else scratch; NULL on failure. */
const char *VmdbUtil_ResolvePathPtr(const char *base, const char *rel, char *scratch);
int VmdbUtil_GetParentPath(const char *path, char *out);
int VmdbUtil_GetLeafName(const char *path, char *out);
Bool VmdbUtil_SplitPath(const char *path, char *parent, char *leaf);
/* Schema path of an instance path: "#12" -> "#", "##3_1" -> "##". out may be path. */
int VmdbUtil_GeneralizePath(const char *path, char *out);
int VmdbUtil_MakeRelativePath(const char *path, const char *base, char *out);
const char *VmdbUtil_MakeRelativeKeepLeaf(const char *path, const char *base, char *out);
const char *VmdbUtil_RebasePath(const char *x, const char *y, const char *base, char *out);
Bool VmdbUtil_MatchPattern(const char *path, const char *pattern, Bool *consumedAll);
int VmdbUtil_GetInstancePrefix(const char *instPath, const char *schemaPath, char *out);
Bool VmdbUtil_IsPathPrefix(const char *prefix, const char *path);
Bool VmdbUtil_IsSamePath(const char *a, const char *b);
Bool VmdbUtil_EndsWith(const char *suffix, const char *text);
Bool VmdbUtil_IsArrayLeaf(const char *path);
/* The same of a path whose length the caller knows (path need not end there). */
Bool VmdbUtil_IsArrayLeafLen(const char *path, size_t len);
Bool VmdbUtil_IsOrderedArrayLeaf(const char *path);
Bool VmdbUtil_IsConcretePath(const char *path);
Bool VmdbUtil_HasNoArrayLevel(const char *path);
const char *VmdbUtil_GetOrderedIndex(const char *path);
/* Exclusive end of the key range of a node's subtree (final "/" becomes "0"). */
char *VmdbUtil_SubtreeEndKey(const char *nodePath, char *out);
Bool VmdbUtil_ValuesEqual(const char *a, const char *b);
/*
 * VmdbUtil_ValuesEqual where a call costs: NULL reads as "". Values are mostly a word or
 * a number, which differ or end within their first bytes, compared here in place.
 */
static inline Bool
VmdbUtilSameValue(const char *a, const char *b)
{
   int i;
   a = a != NULL ? a : "";
   b = b != NULL ? b : "";
   for (i = 0; i < 8; i++) {
      if (a[i] != b[i]) {
         return FALSE;
      }
      if (a[i] == '\0') {
         return TRUE;
      }
   }
   return strcmp(a + 8, b + 8) == 0;
}
/* Copy from the pool's allocator; NULL for NULL or when the pool fails. */
char *VmdbUtil_PoolStrdup(MemPool *pool, const char *s);
void VmdbUtil_FormatIndex(char *buf, size_t size, uint64 value);
uint64 VmdbUtil_ParseIndex(const char *text);

#ifdef __cplusplus
}
#endif

#endif /* VMDB_UTIL_H */
