/*
 * Text helpers shared by the shader translator and its per-program texts.
 */
#ifndef GLSHADERTRANSTEXT_H
#define GLSHADERTRANSTEXT_H

#include <stdarg.h>
#include <stdio.h>

#include <string>

#include "safeAlloc.h"
#include "vm_basic_types.h"

namespace glshadertrans {

inline std::string
Fmt(const char *fmt, ...) PRINTF_DECL(1, 2);

// Formats into a stack buffer first and goes to the heap only for long text: 511 characters still
// fit with the terminator, 512 take the second pass. A formatting error yields an empty string.
inline std::string
Fmt(const char *fmt, ...)
{
   char buf[512];
   va_list ap;
   va_start(ap, fmt);
   int n = vsnprintf(buf, sizeof buf, fmt, ap);
   va_end(ap);
   if (n < 0) {
      return std::string();
   }
   if ((size_t)n < sizeof buf) {
      return std::string(buf, n);
   }
   std::string big((size_t)n + 1, '\0');
   // The first vsnprintf used up the argument list, so it must be started again.
   va_start(ap, fmt);
   vsnprintf(&big[0], big.size(), fmt, ap);
   va_end(ap);
   big.resize(n);
   return big;
}

inline char *
HeapString(const std::string &s)
{
   return Util_SafeStrdup(s.c_str());
}

// Indexed by a write mask with x = 1, y = 2, z = 4, w = 8: mask 5 gives ".xz". The index must be
// below 16.
inline const char *const maskSuffix[16] = {
   "", ".x", ".y", ".xy", ".z", ".xz", ".yz", ".xyz",
   ".w", ".xw", ".yw", ".xyw", ".zw", ".xzw", ".yzw", "",
};

inline bool
IsScalarUsage(uint32 usage)
{
   return usage == 4 || usage == 11 || usage == 12;
}

}  // namespace glshadertrans

#endif
