/*
 * Conversion of names between Unicode and the host's current encoding, shared by the
 * Posix_ layer and the few file functions that need one converted name for several
 * host calls in a row. Internal to the core library.
 */
#ifndef POSIX_INT_H
#define POSIX_INT_H

#include "vm_basic_types.h"
#include "unicodeTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * New byte string of a name in the current encoding; NULL when the name is NULL or
 * cannot be represented (tell the two apart by the argument).
 */
char *PosixEncodeName(const char *name);

/* New Unicode string of host bytes in the current encoding; NULL for NULL. */
Unicode PosixDecodeName(const char *bytes);

#ifdef __cplusplus
}
#endif

#endif /* POSIX_INT_H */
