/*
 * What every Unicode representation shares: start-up, buffer validation and lengths, and
 * printable escapes of raw buffers.
 */
#include <stdlib.h>
#include <string.h>

#include "codeset.h"
#include "escape.h"
#include "safeAlloc.h"
#include "unicodeBase.h"
#include "unicodeTypes.h"
#include "vm_assert.h"

// Start-up finds the process's local encoding and converts the argument and environment vectors to
// Unicode, ending the process if either step fails. The other functions work on raw buffers and
// share one convention: a negative length means the buffer is terminated and is to be measured.
// Measuring depends on the width of a code unit, so the encoding is resolved before the length is
// taken.
extern "C" void
Unicode_Init(int argc, char ***argv, char ***envp)
{
   const char *codeSet;
   UnicodeEncoding enc;

   if (!CodeSet_Init()) {
      Panic("Failed to initialize codeset.\n");
   }
   codeSet = CodeSet_GetCurrentCodeSet();
   enc = UnicodeIANALookup(codeSet);
   // An unknown name yields an invalid value, which must not get any further: turning such a value
   // into a name ends the process with a less helpful message.
   if (!Unicode_IsEncodingValid(enc)) {
      Panic("Unsupported local character encoding \"%s\".\n", codeSet);
   }
   if (argv != NULL) {
      // The extra entry is the closing NULL, so the new vector stays NULL-terminated.
      Unicode *list = Unicode_AllocList(*argv, argc + 1, STRING_ENCODING_DEFAULT);
      if (list == NULL) {
         Panic("Unsupported local character encoding \"%s\".\n",
               Unicode_EncodingEnumToName(enc));
      }
      *argv = list;
   }
   if (envp != NULL) {
      // The environment comes without a count, so -1 has the entries counted up to the NULL.
      Unicode *list = Unicode_AllocList(*envp, -1, STRING_ENCODING_DEFAULT);
      if (list == NULL) {
         Panic("Unsupported local character encoding \"%s\".\n",
               Unicode_EncodingEnumToName(enc));
      }
      *envp = list;
   }
}

extern "C" Bool
Unicode_IsValidASCII(const char *buffer, ssize_t lengthInBytes)
{
   // Unsigned bytes matter: as a signed char, 0xE9 would be -23 and pass the test below.
   const unsigned char *p = (const unsigned char *)buffer;

   if (lengthInBytes < 0) {
      lengthInBytes = (ssize_t)strlen(buffer);
   }
   for (ssize_t i = 0; i < lengthInBytes; i++) {
      if (p[i] >= 0x80) {
         return FALSE;
      }
   }
   return TRUE;
}

extern "C" Bool
Unicode_IsBufferValid(const void *buffer, ssize_t lengthInBytes, UnicodeEncoding encoding)
{
   // No buffer counts as valid, whatever length is given.
   if (buffer == NULL) {
      return TRUE;
   }
   encoding = Unicode_ResolveEncoding(encoding);
   if (lengthInBytes < 0) {
      lengthInBytes = Unicode_LengthInBytes(buffer, encoding);
   }
   if (encoding == STRING_ENCODING_US_ASCII) {
      return Unicode_IsValidASCII((const char *)buffer, lengthInBytes);
   }
   return CodeSet_Validate((const char *)buffer, lengthInBytes,
                           Unicode_EncodingEnumToName(encoding));
}

// The terminator is not counted but must be present, as nothing else bounds the scan.
extern "C" ssize_t
Unicode_LengthInBytes(const void *buffer, UnicodeEncoding encoding)
{
   encoding = Unicode_ResolveEncoding(encoding);
   switch (encoding) {
   case STRING_ENCODING_UTF16_LE:
   case STRING_ENCODING_UTF16_BE:
   case STRING_ENCODING_UTF16: {
      const uint8 *p = (const uint8 *)buffer;
      ssize_t n = 0;

      // Both bytes of one unit must be zero. Stepping by 2 keeps the zero halves of neighbouring
      // units from being taken for the end.
      while (p[n] != 0 || p[n + 1] != 0) {
         n += 2;
      }
      return n;
   }
   case STRING_ENCODING_UTF32_LE:
   case STRING_ENCODING_UTF32_BE:
   case STRING_ENCODING_UTF32: {
      const uint8 *p = (const uint8 *)buffer;
      ssize_t n = 0;

      while (p[n] != 0 || p[n + 1] != 0 || p[n + 2] != 0 || p[n + 3] != 0) {
         n += 4;
      }
      return n;
   }
   default:
      return (ssize_t)strlen((const char *)buffer);
   }
}

// Counts units, not characters: a surrogate pair adds 2.
extern "C" ssize_t
Unicode_UTF16Strlen(const utf16_t *utf16)
{
   ssize_t n = 0;

   while (utf16[n] != 0) {
      n++;
   }
   return n;
}

extern "C" char *
Unicode_EscapeBuffer(const void *buffer, ssize_t lengthInBytes, UnicodeEncoding encoding)
{
   /* Control bytes, the backslash and everything outside printable ASCII. */
   static const int toEscape[256] = {
      1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
      1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
      1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
      1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
      1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
      1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
      1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
      1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
      1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
      1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
   };

   encoding = Unicode_ResolveEncoding(encoding);
   if (lengthInBytes < 0) {
      lengthInBytes = Unicode_LengthInBytes(buffer, encoding);
   }
   // The table is indexed by byte value, so wide encodings are escaped byte by byte: "hi" in
   // UTF-16LE becomes h\x00i\x00. Escaping the backslash itself keeps the output unambiguous.
   return (char *)Escape_DoString("\\x", toEscape, buffer, (size_t)lengthInBytes, NULL);
}

extern "C" const char *
Unicode_AsUTF8(ConstUnicode str)
{
   // Strings are already held as UTF-8, so this is the same pointer, not a copy to be freed.
   return str;
}

extern "C" ssize_t
Unicode_LengthInCodeUnits(ConstUnicode str)
{
   // A code unit is a UTF-8 byte here, so "é" counts as 2.
   return (ssize_t)strlen(str);
}
