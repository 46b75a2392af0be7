/*
 * Small helpers internal to the utilities, posix layer and file modules.
 */
#ifndef UTIL_INT_H
#define UTIL_INT_H

#include "vm_basic_types.h"
#include "err.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Text of an error number (owned by the library). errno is unchanged. */
static inline const char *
UtilErrText(int err)
{
   return Err_Errno2String(err);
}

static inline const char *
UtilErrString(void)
{
   return Err_ErrString();
}

#ifdef __cplusplus
}
#endif

#endif /* UTIL_INT_H */
