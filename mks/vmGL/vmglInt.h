/*
 * Internals shared by the loader, the guarded calls and the identity code.
 */
#ifndef VMGL_INT_H
#define VMGL_INT_H

#include "vmgl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Looks one extension entry up in libGL into its table slot: the name, then with "ARB",
 * then with "EXT" appended. */
Bool VMGLLoadEntry(const char *name);
/* Records the words of a failed call and logs the panic. */
void VMGLRecordPanic(const uint32 *args);
/* Clears VMGLInfo and frees its strings. */
void VMGLClearInfo(void);

#ifdef __cplusplus
}
#endif

#endif
