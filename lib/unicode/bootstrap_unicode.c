/*
 * TEMPORARY stand-in for the Unicode module (UTF-8 only). The Unicode module's owner
 * deletes this file.
 */
#include <stdlib.h>
#include "unicodeTypes.h"
#include "safeAlloc.h"

void Unicode_Free(Unicode str) { free(str); }
Unicode Unicode_Duplicate(const char *str) { return Util_SafeStrdup(str); }
