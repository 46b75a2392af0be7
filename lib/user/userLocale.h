/*
 * The user's language as the process environment names it, for choosing a message
 * catalog. The string returned is the caller's (free()).
 */
#ifndef USER_LOCALE_H
#define USER_LOCALE_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The language part (before any '_', '.' or '@') of the first of LC_ALL, LC_MESSAGES and
 * LANG that is set and not empty; NULL when none is, for the "C" and "POSIX" locales, and
 * for a language part that is not plain letters.
 */
char *Locale_GetUserLanguage(void);

#ifdef __cplusplus
}
#endif

#endif /* USER_LOCALE_H */
