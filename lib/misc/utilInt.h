/*
 * Small helpers internal to the utilities, posix layer and file modules.
 */
#ifndef UTIL_INT_H
#define UTIL_INT_H

#include <errno.h>
#include <string.h>
#include <unistd.h>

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

/*
 * Runs with the effective user id switched to root, then back: to 0 when it was 0,
 * else to the real user id. errno of the call survives the switch back.
 */
static inline uid_t
UtilBeginRoot(void)
{
   uid_t was = geteuid();
   int saved = errno;
   if (setresuid((uid_t)-1, 0, (uid_t)-1) != 0) {
      errno = saved;
   }
   return was;
}

static inline void
UtilEndRoot(uid_t was)
{
   int saved = errno;
   if (setresuid((uid_t)-1, was == 0 ? 0 : getuid(), (uid_t)-1) != 0) {
      /* Nothing better to do: the caller's id was never raised. */
   }
   errno = saved;
}

#ifdef __cplusplus
}
#endif

#endif /* UTIL_INT_H */
