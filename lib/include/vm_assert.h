/*
 * Fatal-error hook and the invariant macros built on it.
 *
 * The library never ends a process by itself except through Panic. Every program may
 * supply its own Panic; the core library carries a default one (used when nothing else
 * defines the symbol) so that the library loads and runs on its own.
 */
#ifndef VM_ASSERT_H
#define VM_ASSERT_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

void Panic(const char *fmt, ...) PRINTF_DECL(1, 2) NORETURN;

/* Source path as the messages give it, without the build tree's prefix. */
#ifndef ZV_SOURCE_FILE
#define ZV_SOURCE_FILE __FILE__
#endif

#define ASSERT_BUG(bug, cond) \
   do { if (UNLIKELY(!(cond))) { \
      Panic("ASSERT %s:%d bugNr=%d\n", ZV_SOURCE_FILE, __LINE__, (int)(bug)); } } while (0)
#define VERIFY(cond) ASSERT_BUG(0, cond)

#ifdef NDEBUG_ASSERTS_OFF
#define ASSERT(cond) ((void)0)
#else
#define ASSERT(cond) ASSERT_BUG(0, cond)
#endif

#define NOT_REACHED() Panic("NOT_REACHED %s:%d\n", ZV_SOURCE_FILE, __LINE__)
#define NOT_IMPLEMENTED() Panic("NOT_IMPLEMENTED %s:%d\n", ZV_SOURCE_FILE, __LINE__)
#define ASSERT_MEM_ALLOC(p) \
   do { if (UNLIKELY((p) == NULL)) { \
      Panic("Unrecoverable memory allocation failure at %s:%d\n", ZV_SOURCE_FILE, __LINE__); } } while (0)
#define ASSERT_NOT_IMPLEMENTED(cond) \
   do { if (UNLIKELY(!(cond))) { NOT_IMPLEMENTED(); } } while (0)

#ifdef __cplusplus
}
#endif

#endif /* VM_ASSERT_H */
