/*
 * Small helpers internal to the utilities, posix layer and file modules.
 */
#ifndef UTIL_INT_H
#define UTIL_INT_H

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Text of an error number; the buffer is per thread. errno is unchanged. */
static inline const char *
UtilErrText(int err)
{
   static __thread char buf[128];
   int saved = errno;
   const char *s = strerror_r(err, buf, sizeof buf);
   errno = saved;
   return s;
}

static inline const char *
UtilErrString(void)
{
   return UtilErrText(errno);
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
