/*
 * The per-user private temporary directory: a directory below the system's temporary
 * directory, owned by the effective user and accessible to nobody else, and temporary
 * files created inside it. Paths returned are new strings the caller frees.
 */
#ifndef UTIL_SAFE_TMP_H
#define UTIL_SAFE_TMP_H

#include "vm_basic_types.h"
#include "unicodeTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* useConf: the configured temporary directory ("tmpDirectory") takes precedence. */
Unicode Util_GetSafeTmpDir(Bool useConf);
/* A new file in the safe directory (or in a full path's directory): fd, or -1. */
int Util_MakeSafeTemp(const char *tag, Unicode *presult);

#ifdef __cplusplus
}
#endif

#endif /* UTIL_SAFE_TMP_H */
