/*
 * Code-set conversion, ICU layer, plus what both layers share: the current code set, the
 * ASCII converters and the Unicode reference conversions.
 *
 * ICU's data is built into the library here, so the ICU layer is used whenever its
 * converters open; CodeSet_ForceLegacyLayer switches every conversion to the iconv layer.
 */
#include <errno.h>
#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include "codeset.h"
#include "codesetInt.h"
#include "codesetOld.h"
#include "safeAlloc.h"
#include "vm_assert.h"

// Converts text between named encodings through ICU, or hands the call to the iconv layer when the
// legacy flag is set. The ICU paths gather output in a growable CodeSetBuf, which CodeSetBufFinish
// terminates and passes to the caller, while failure paths release it. The named conversions
// funnel into CodeSet_GenericToGeneric, taking the current code set from a name computed once and
// cached. The ASCII converters use the same buffer but never ICU. The Utf_Convert functions stand
// apart: they write into the caller's arrays and move the caller's pointers to show how far they
// got.
#define ZV_CODESET_SOURCE "lib/misc/codeset"

static std::atomic<bool> legacyLayer{false};
// Null until the first request. Once published, the string is neither replaced nor freed, so
// pointers handed out by CodeSet_GetCurrentCodeSet stay valid.
static std::atomic<char *> currentCodeSet{nullptr};


/*
 * The output buffer.
 */

extern "C" Bool
CodeSetBufEnlarge(CodeSetBuf *buf, size_t minSize)
{
   // Capacity starts at 1024 and doubles up to 0x40000, then grows by 0x40000 a step, unless
   // minSize asks for more: an empty buffer asked for 5000 bytes gets 5000, not 1024.
   size_t newSize;
   char *p;

   if (buf->allocated == 0) {
      newSize = 1024;
   } else if (buf->allocated < 0x40000) {
      newSize = 2 * buf->allocated;
   } else {
      newSize = buf->allocated + 0x40000;
   }
   if (newSize < minSize) {
      newSize = minSize;
   }
   p = (char *)realloc(buf->data, newSize);
   // A failed realloc leaves the old block alive and buf unchanged, so the caller still owns the
   // data and must destroy it.
   if (p == NULL) {
      return FALSE;
   }
   buf->data = p;
   buf->allocated = newSize;
   return TRUE;
}

extern "C" Bool
CodeSetBufAppend(CodeSetBuf *buf, const void *bytes, size_t len)
{
   // Returning early keeps memcpy away from the null data pointer of a buffer that has not been
   // allocated yet.
   if (len == 0) {
      return TRUE;
   }
   if (buf->size + len > buf->allocated && !CodeSetBufEnlarge(buf, buf->size + len)) {
      return FALSE;
   }
   memcpy(buf->data + buf->size, bytes, len);
   buf->size += len;
   return TRUE;
}

extern "C" Bool
CodeSetBufFinish(CodeSetBuf *buf, char **bufOut, size_t *sizeOut)
{
   // Four zero bytes terminate the text for code units of up to four bytes, so UTF-8, UTF-16 and
   // UTF-32 results all end in a full NUL. The length reported to the caller leaves them out. They
   // also make an empty result a real allocated block rather than NULL.
   static const char zeros[4] = { 0, 0, 0, 0 };
   size_t len = buf->size;

   if (!CodeSetBufAppend(buf, zeros, sizeof zeros)) {
      CodeSetBufDestroy(buf);
      return FALSE;
   }
   *bufOut = buf->data;
   if (sizeOut != NULL) {
      *sizeOut = len;
   }
   // Ownership has passed to the caller; clearing the fields means a later CodeSetBufDestroy
   // cannot free the block again.
   buf->data = NULL;
   buf->size = buf->allocated = 0;
   return TRUE;
}

extern "C" void
CodeSetBufDestroy(CodeSetBuf *buf)
{
   free(buf->data);
   buf->data = NULL;
   buf->size = buf->allocated = 0;
}


/*
 * Layer selection and the current code set.
 */

extern "C" Bool
CodeSet_Init(void)
{
   UErrorCode err = U_ZERO_ERROR;
   // Opening one converter is the probe for whether ICU and its data work. The outcome overwrites
   // the flag, so calling this after CodeSet_ForceLegacyLayer returns to ICU if the probe
   // succeeds.
   UConverter *cv = ucnv_open("UTF-16LE", &err);

   if (U_SUCCESS(err) && cv != NULL) {
      ucnv_close(cv);
      legacyLayer = false;
   } else {
      legacyLayer = true;
   }
   return TRUE;
}

extern "C" void
CodeSet_ForceLegacyLayer(void)
{
   legacyLayer = true;
}

extern "C" Bool
CodeSet_IsLegacyLayer(void)
{
   return legacyLayer;
}

static char *
CodeSetLocaleCodeSet(void)
{
   // A separate locale object reads the character type settings from the environment without
   // changing the process locale. If the environment names an unknown locale, "C" is tried, and if
   // that fails too, the locale already in force answers.
   locale_t loc = newlocale(LC_CTYPE_MASK, "", (locale_t)0);
   const char *name;
   char *copy;

   if (loc == (locale_t)0) {
      loc = newlocale(LC_CTYPE_MASK, "C", (locale_t)0);
   }
   if (loc == (locale_t)0) {
      name = nl_langinfo(CODESET);
      copy = strdup(name);
   } else {
      name = nl_langinfo_l(CODESET, loc);
      // The name may live inside the locale object, so it must be copied before freelocale.
      copy = strdup(name);
      freelocale(loc);
   }
   if (copy == NULL) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", ZV_CODESET_SOURCE, __LINE__);
   }
   return copy;
}

/* The rule behind CodeSet_GetCurrentCodeSet, without the cache. The caller frees. */
extern "C" char *
CodeSetComputeCurrentCodeSet(void)
{
   const char *enc = getenv("G_FILENAME_ENCODING");
   char *copy;

   if (enc != NULL && *enc != '\0') {
      // The variable may hold a comma-separated list, of which only the first item counts:
      // "ISO-8859-1,UTF-8" gives "ISO-8859-1". The length test beside strncmp makes "@locale"
      // match as a whole item and not as a prefix of a longer name.
      const char *comma = strchr(enc, ',');
      size_t len = comma ? (size_t)(comma - enc) : strlen(enc);

      if (len == 7 && strncmp(enc, "@locale", 7) == 0) {
         return CodeSetLocaleCodeSet();
      }
      copy = strndup(enc, len);
      if (copy == NULL) {
         Panic("Unrecoverable memory allocation failure at %s:%d\n", ZV_CODESET_SOURCE,
               __LINE__);
      }
      return copy;
   }
   // Only the presence of this variable matters; even an empty value selects the locale's code
   // set.
   if (getenv("G_BROKEN_FILENAMES") != NULL) {
      return CodeSetLocaleCodeSet();
   }
   copy = strdup("UTF-8");
   if (copy == NULL) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", ZV_CODESET_SOURCE, __LINE__);
   }
   return copy;
}

extern "C" const char *
CodeSet_GetCurrentCodeSet(void)
{
   char *cur = currentCodeSet.load(std::memory_order_acquire);
   char *expected = nullptr;

   if (cur != nullptr) {
      return cur;
   }
   cur = CodeSetComputeCurrentCodeSet();
   // Threads may compute the name at the same time, but only one exchange succeeds. A loser frees
   // its own copy and returns the winner's, which the failed exchange has stored in expected, so
   // all callers share one string.
   if (!currentCodeSet.compare_exchange_strong(expected, cur)) {
      free(cur);
      return expected;
   }
   return cur;
}


/*
 * ICU layer.
 */

static bool
CodeSetSetCallbacks(UConverter *cvIn, UConverter *cvOut, unsigned int mode)
{
   UErrorCode err = U_ZERO_ERROR;
   UConverterToUCallback toU;
   UConverterFromUCallback fromU;

   // ICU converts by way of UTF-16, so trouble can arise on either side: malformed input while
   // decoding with cvIn, or a character the target lacks while encoding with cvOut. Both
   // converters get the same policy, which is to stop, substitute or skip.
   switch (mode) {
   case CSGTG_NORMAL:
      toU = UCNV_TO_U_CALLBACK_STOP;
      fromU = UCNV_FROM_U_CALLBACK_STOP;
      break;
   case CSGTG_TRANSLIT:
      toU = UCNV_TO_U_CALLBACK_SUBSTITUTE;
      fromU = UCNV_FROM_U_CALLBACK_SUBSTITUTE;
      break;
   case CSGTG_IGNORE:
      toU = UCNV_TO_U_CALLBACK_SKIP;
      fromU = UCNV_FROM_U_CALLBACK_SKIP;
      break;
   default:
      NOT_IMPLEMENTED();
   }
   ucnv_setToUCallBack(cvIn, toU, NULL, NULL, NULL, &err);
   if (U_FAILURE(err)) {
      return false;
   }
   ucnv_setFromUCallBack(cvOut, fromU, NULL, NULL, NULL, &err);
   return U_SUCCESS(err);
}

extern "C" Bool
CodeSetGenericToGenericBuf(const char *codeIn, const char *bufIn, size_t sizeIn,
                           const char *codeOut, unsigned int mode, CodeSetBuf *db)
{
   UErrorCode err = U_ZERO_ERROR;
   UConverter *cvIn = NULL;
   UConverter *cvOut = NULL;
   UChar pivot[1024];
   UChar *pivotSource = pivot;
   UChar *pivotTarget = pivot;
   const char *src = bufIn;
   const char *srcEnd = bufIn + sizeIn;
   size_t want;
   Bool ok = FALSE;

   if (mode > CSGTG_IGNORE) {
      NOT_IMPLEMENTED();
   }
   // Empty input succeeds before any converter is opened, so the encoding names are not checked.
   // The buffer stays as it was, and CodeSetBufFinish then yields just the terminator.
   if (bufIn == NULL || sizeIn == 0) {
      return TRUE;
   }
   cvIn = ucnv_open(codeIn, &err);
   if (U_FAILURE(err)) {
      goto out;
   }
   cvOut = ucnv_open(codeOut, &err);
   if (U_FAILURE(err)) {
      goto out;
   }
   if (!CodeSetSetCallbacks(cvIn, cvOut, mode)) {
      goto out;
   }

   // The first guess is one output byte per input byte plus room for the terminator. Widening
   // conversions such as ASCII text to UTF-16 outgrow it and go round the loop again.
   want = db->size + sizeIn + 4;
   for (;;) {
      char *target;

      if (db->allocated < want && !CodeSetBufEnlarge(db, want)) {
         goto out;
      }
      target = db->data + db->size;
      err = U_ZERO_ERROR;
      // The reset argument is FALSE, so a repeated call continues where the last one stopped; src,
      // both pivot pointers and the converters' state must therefore survive each pass. Flush is
      // TRUE because the whole input is present, which makes a character cut off at the end an
      // error instead of something to wait for.
      ucnv_convertEx(cvOut, cvIn, &target, db->data + db->allocated, &src, srcEnd,
                     pivot, &pivotSource, &pivotTarget, pivot + ARRAYSIZE(pivot),
                     FALSE, TRUE, &err);
      // Output written before an overflow is kept. It must be counted before the buffer grows,
      // since realloc may move the data and target would then point into the old block.
      db->size = target - db->data;
      if (err == U_BUFFER_OVERFLOW_ERROR) {
         // Twice the current capacity always exceeds it, so the next pass is sure to enlarge the
         // buffer rather than repeat the same overflow.
         want = 2 * db->allocated;
         continue;
      }
      ok = U_SUCCESS(err);
      break;
   }

out:
   if (cvIn != NULL) {
      ucnv_close(cvIn);
   }
   if (cvOut != NULL) {
      ucnv_close(cvOut);
   }
   return ok;
}

/* Whether a name spells UTF-8 (letters and digits compared without case). */
extern "C" Bool
CodeSetIsUtf8Name(const char *name)
{
   static const char want[] = "utf8";
   size_t i = 0;

   for (const char *p = name; *p != '\0'; p++) {
      char c = *p;

      if (c >= 'A' && c <= 'Z') {
         c += 'a' - 'A';
      } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
         // Punctuation is skipped, so "UTF-8", "utf_8" and "Utf8" all match, while "UTF-16" fails
         // at the 1.
         continue;
      }
      if (i >= sizeof want - 1 || want[i] != c) {
         return false;
      }
      i++;
   }
   // A name that ends early, such as "UTF", or an empty one must not pass as a match.
   return i == sizeof want - 1;
}

extern "C" Bool
CodeSet_GenericToGeneric(const char *codeIn, const char *bufIn, size_t sizeIn,
                         const char *codeOut, unsigned int mode,
                         char **bufOut, size_t *sizeOut)
{
   CodeSetBuf db = { NULL, 0, 0 };

   // The flag is tested here as well as in the named conversions, because callers may come
   // straight to this function.
   if (legacyLayer) {
      return CodeSetOld_GenericToGeneric(codeIn, bufIn, sizeIn, codeOut, mode, bufOut, sizeOut);
   }
   // Tested before the direct UTF-8 copy below, which would otherwise accept an unknown mode
   // without ever looking at it.
   if (mode > CSGTG_IGNORE) {
      NOT_IMPLEMENTED();
   }
   /*
    * Valid UTF-8 to UTF-8 comes out byte for byte in every mode; copying it directly
    * avoids two trips through the pivot for the most common conversion of all.
    */
   if (sizeIn != 0 && CodeSetIsUtf8Name(codeIn) && CodeSetIsUtf8Name(codeOut) &&
       CodeSet_IsValidUtf8(bufIn, sizeIn)) {
      // Reserving the four terminator bytes at once means that CodeSetBufFinish need not
      // reallocate.
      if (!CodeSetBufEnlarge(&db, sizeIn + 4) || !CodeSetBufAppend(&db, bufIn, sizeIn)) {
         CodeSetBufDestroy(&db);
         return FALSE;
      }
      return CodeSetBufFinish(&db, bufOut, sizeOut);
   }
   if (!CodeSetGenericToGenericBuf(codeIn, bufIn, sizeIn, codeOut, mode, &db)) {
      CodeSetBufDestroy(&db);
      return FALSE;
   }
   return CodeSetBufFinish(&db, bufOut, sizeOut);
}

extern "C" Bool
CodeSet_Utf8ToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   if (legacyLayer) {
      return CodeSetOld_Utf8ToUtf16le(bufIn, sizeIn, bufOut, sizeOut);
   }
   return CodeSet_GenericToGeneric("UTF-8", bufIn, sizeIn, "UTF-16LE", CSGTG_NORMAL, bufOut,
                                   sizeOut);
}

extern "C" Bool
CodeSet_Utf16leToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   if (legacyLayer) {
      return CodeSetOld_Utf16leToUtf8(bufIn, sizeIn, bufOut, sizeOut);
   }
   return CodeSet_GenericToGeneric("UTF-16LE", bufIn, sizeIn, "UTF-8", CSGTG_NORMAL, bufOut,
                                   sizeOut);
}

extern "C" Bool
CodeSet_Utf8ToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   if (legacyLayer) {
      return CodeSetOld_Utf8ToCurrent(bufIn, sizeIn, bufOut, sizeOut);
   }
   return CodeSet_GenericToGeneric("UTF-8", bufIn, sizeIn, CodeSet_GetCurrentCodeSet(),
                                   CSGTG_NORMAL, bufOut, sizeOut);
}

extern "C" Bool
CodeSet_CurrentToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   if (legacyLayer) {
      return CodeSetOld_CurrentToUtf8(bufIn, sizeIn, bufOut, sizeOut);
   }
   return CodeSet_GenericToGeneric(CodeSet_GetCurrentCodeSet(), bufIn, sizeIn, "UTF-8",
                                   CSGTG_NORMAL, bufOut, sizeOut);
}

extern "C" Bool
CodeSet_Utf16leToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   if (legacyLayer) {
      return CodeSetOld_Utf16leToCurrent(bufIn, sizeIn, bufOut, sizeOut);
   }
   return CodeSet_GenericToGeneric("UTF-16LE", bufIn, sizeIn, CodeSet_GetCurrentCodeSet(),
                                   CSGTG_NORMAL, bufOut, sizeOut);
}

extern "C" Bool
CodeSet_Utf16beToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   if (legacyLayer) {
      return CodeSetOld_Utf16beToCurrent(bufIn, sizeIn, bufOut, sizeOut);
   }
   return CodeSet_GenericToGeneric("UTF-16BE", bufIn, sizeIn, CodeSet_GetCurrentCodeSet(),
                                   CSGTG_NORMAL, bufOut, sizeOut);
}

extern "C" Bool
CodeSet_CurrentToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   if (legacyLayer) {
      return CodeSetOld_CurrentToUtf16le(bufIn, sizeIn, bufOut, sizeOut);
   }
   return CodeSet_GenericToGeneric(CodeSet_GetCurrentCodeSet(), bufIn, sizeIn, "UTF-16LE",
                                   CSGTG_NORMAL, bufOut, sizeOut);
}

extern "C" Bool
CodeSet_IsEncodingSupported(const char *name)
{
   UErrorCode err = U_ZERO_ERROR;
   UConverter *cv;

   if (legacyLayer) {
      return CodeSetOld_IsEncodingSupported(name);
   }
   cv = ucnv_open(name, &err);
   if (U_FAILURE(err) || cv == NULL) {
      return FALSE;
   }
   ucnv_close(cv);
   return TRUE;
}

extern "C" Bool
CodeSet_Validate(const char *buf, ssize_t size, const char *code)
{
   UErrorCode err = U_ZERO_ERROR;
   UConverter *cv;

   if (size < 0) {
      NOT_IMPLEMENTED();
   }
   if (size == 0) {
      return TRUE;
   }
   if (legacyLayer) {
      return CodeSetOld_Validate(buf, (size_t)size, code);
   }
   /* Same verdict as ICU's UTF-8 converter, an order of magnitude sooner. */
   if (CodeSetIsUtf8Name(code)) {
      return CodeSet_IsValidUtf8(buf, (size_t)size);
   }
   cv = ucnv_open(code, &err);
   if (U_FAILURE(err)) {
      NOT_IMPLEMENTED();
   }
   // A newly opened ICU converter substitutes malformed input by default, which would hide the
   // errors looked for here.
   ucnv_setToUCallBack(cv, UCNV_TO_U_CALLBACK_STOP, NULL, NULL, NULL, &err);
   if (U_FAILURE(err)) {
      NOT_IMPLEMENTED();
   }
   // With no output space ICU only measures the result. Well-formed input that yields characters
   // then ends in U_BUFFER_OVERFLOW_ERROR, while malformed input stops with a different error, so
   // here the overflow is the sign of success.
   ucnv_toUChars(cv, NULL, 0, buf, (int32_t)MIN((size_t)size, (size_t)INT32_MAX), &err);
   ucnv_close(cv);
   return err == U_BUFFER_OVERFLOW_ERROR;
}


/*
 * ASCII conversions, shared by both layers.
 */

static int
CodeSetUtf8SkipLength(const uint8 *p, size_t left)
{
   // Answers how many bytes to step over at a non-ASCII byte, so that a whole character costs one
   // substitute. For C3 A9 the lead gives n = 2 and v becomes 0xE9, so both bytes go together. A
   // stray, cut-off or otherwise rejected sequence answers 1, and since the result is never 0 the
   // caller's loop always advances.
   uint8 c = p[0];
   int n;
   uint32 v;

   if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      v = c & 0x1F;
   } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      v = c & 0x0F;
   } else if (c >= 0xF0 && c <= 0xF8) {
      n = 4;
      v = c & 0x07;
   } else {
      return 1;
   }
   if ((size_t)n > left) {
      return 1;
   }
   for (int i = 1; i < n; i++) {
      if ((p[i] & 0xC0) != 0x80) {
         return 1;
      }
      v = (v << 6) | (p[i] & 0x3F);
   }
   // Rejects values spelled with more bytes than they need: E0 80 80 decodes to 0, below 0x800, so
   // only its first byte is skipped.
   if ((n == 2 && v < 0x80) || (n == 3 && v < 0x800) || (n == 4 && v < 0x10000)) {
      return 1;
   }
   return n;
}

extern "C" Bool
CodeSet_Utf8ToAscii(const char *bufIn, size_t sizeIn, unsigned int flags,
                    char **bufOut, size_t *sizeOut)
{
   CodeSetBuf db = { NULL, 0, 0 };
   const uint8 *p = (const uint8 *)bufIn;
   size_t i = 0;

   // No input byte produces more than one output byte, so this single allocation covers the text
   // and its terminator. That is why the appends below need no check of their results.
   if (sizeIn != 0 && !CodeSetBufEnlarge(&db, sizeIn + 4)) {
      return FALSE;
   }
   while (i < sizeIn) {
      size_t run = i;

      while (run < sizeIn && p[run] < 0x80) {
         run++;
      }
      if (run > i) {
         CodeSetBufAppend(&db, p + i, run - i);
         i = run;
         continue;
      }
      // With no flags the first non-ASCII byte fails the conversion. CSGTG_ASCII_SUBST writes one
      // substitute per skipped sequence, and other nonzero flags drop the sequence without a
      // trace.
      if (flags == 0) {
         CodeSetBufDestroy(&db);
         return FALSE;
      }
      if (flags & CSGTG_ASCII_SUBST) {
         static const char sub = 0x1A;
         CodeSetBufAppend(&db, &sub, 1);
      }
      i += CodeSetUtf8SkipLength(p + i, sizeIn - i);
   }
   return CodeSetBufFinish(&db, bufOut, sizeOut);
}

extern "C" Bool
CodeSet_AsciiToUtf8(const char *bufIn, size_t sizeIn, unsigned int flags,
                    char **bufOut, size_t *sizeOut)
{
   static const char replacement[3] = { (char)0xEF, (char)0xBF, (char)0xBD };
   CodeSetBuf db = { NULL, 0, 0 };
   const uint8 *p = (const uint8 *)bufIn;

   if (sizeIn != 0 && !CodeSetBufEnlarge(&db, sizeIn + 4)) {
      return FALSE;
   }
   for (size_t i = 0; i < sizeIn; i++) {
      if (p[i] < 0x80) {
         CodeSetBufAppend(&db, p + i, 1);
      } else if (flags == 0) {
         CodeSetBufDestroy(&db);
         // Each replacement takes three bytes for one input byte, so the output can outgrow the
         // first allocation and this append may have to enlarge the buffer.
         return FALSE;
      } else if ((flags & CSGTG_ASCII_SUBST) &&
                 !CodeSetBufAppend(&db, replacement, sizeof replacement)) {
         CodeSetBufDestroy(&db);
         return FALSE;
      }
   }
   return CodeSetBufFinish(&db, bufOut, sizeOut);
}

extern "C" char *
CodeSet_NoConversion(void)
{
   return NULL;
}

extern "C" Bool
CodeSet_Utf8FormDToUtf8FormC(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   NOT_IMPLEMENTED();
}

extern "C" Bool
CodeSet_Utf8FormCToUtf8FormD(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   NOT_IMPLEMENTED();
}


/*
 * UTF-8 well-formedness and the Unicode reference conversions.
 */

/* Continuation bytes a lead byte announces (5 for bytes no UTF-8 sequence starts with). */
static const uint8 utf8Trailing[256] = {
   0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
   0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
   0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
   0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
   0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
   0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
   1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1, 1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,
   2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2, 3,3,3,3,3,3,3,3,4,4,4,4,5,5,5,5,
};

// UtfRead8 adds up whole bytes, marker bits included, and subtracts the entry for its count of
// continuation bytes to remove those markers at once. For two bytes that is (0xC0 << 6) + 0x80 =
// 0x3080.
static const uint32 utf8Offsets[6] = {
   0x00000000UL, 0x00003080UL, 0x000E2080UL, 0x03C82080UL, 0xFA082080UL, 0x82082080UL
};

// Indexed by the total length of the sequence, not by the number of continuation bytes as
// utf8Trailing is.
static const uint8 utf8FirstByteMark[7] = { 0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC };

extern "C" Bool
Utf_IsLegalUtf8(const uint8 *seq, int length)
{
   uint8 a;
   const uint8 *p = seq + length;

   // The cases fall through on purpose: p starts past the last byte and walks back, so a longer
   // sequence also passes through the tests of the shorter ones, ending at the lead byte. Lengths
   // outside 1 to 4 are refused outright.
   switch (length) {
   default:
      return FALSE;
   case 4:
      if ((a = *--p) < 0x80 || a > 0xBF) {
         return FALSE;
      }
      /* fall through */
   case 3:
      if ((a = *--p) < 0x80 || a > 0xBF) {
         return FALSE;
      }
      /* fall through */
   case 2:
      if ((a = *--p) > 0xBF) {
         return FALSE;
      }
      // The limit on the second byte depends on the lead. Below A0 after E0, or below 90 after F0,
      // the value would fit in a shorter form; above 9F after ED it would be a surrogate; above 8F
      // after F4 it would pass 0x10FFFF.
      switch (*seq) {
      case 0xE0: if (a < 0xA0) { return FALSE; } break;
      case 0xED: if (a > 0x9F) { return FALSE; } break;
      case 0xF0: if (a < 0x90) { return FALSE; } break;
      case 0xF4: if (a > 0x8F) { return FALSE; } break;
      default:   if (a < 0x80) { return FALSE; }
      }
      /* fall through */
   case 1:
      // 80 to BF are continuation bytes and cannot lead, and C0 and C1 could only start overlong
      // forms of ASCII.
      if (*seq >= 0x80 && *seq < 0xC2) {
         return FALSE;
      }
   }
   return *seq <= 0xF4;
}

extern "C" Bool
Utf_IsLegalUtf8Sequence(const uint8 *seq, const uint8 *end)
{
   // Reads the lead byte before comparing with end, so seq must point at a readable byte.
   int length = utf8Trailing[*seq] + 1;

   if (length > end - seq) {
      return FALSE;
   }
   return Utf_IsLegalUtf8(seq, length);
}

extern "C" Bool
CodeSet_IsValidUtf8(const char *buf, size_t size)
{
   const uint8 *p = (const uint8 *)buf;
   const uint8 *end = p + size;

   while (p < end) {
      /* ASCII runs eight bytes at a time. */
      while (end - p >= 8) {
         uint64 w;

         // memcpy allows any alignment. The mask picks the top bit of each of the eight bytes, so
         // byte order does not matter; one non-ASCII byte sends the loop to the byte-wise path
         // below.
         memcpy(&w, p, 8);
         if (w & CONST64U(0x8080808080808080)) {
            break;
         }
         p += 8;
      }
      if (p >= end) {
         break;
      }
      if (*p < 0x80) {
         p++;
         continue;
      }
      int length = utf8Trailing[*p] + 1;
      // The length must be tested first, or the legality check would read past the end of the
      // buffer.
      if (length > end - p || !Utf_IsLegalUtf8(p, length)) {
         return FALSE;
      }
      p += length;
   }
   return TRUE;
}

static inline bool
UtfIsSurrogate(uint32 c)
{
   return c >= 0xD800 && c <= 0xDFFF;
}

extern "C" int
Utf_Convert32To16(const uint32 **srcStart, const uint32 *srcEnd, uint16 **dstStart,
                  uint16 *dstEnd, int flags)
{
   // The Utf_Convert functions share one contract: on return the caller's pointers stand after the
   // last unit consumed and the last one written. When the destination fills up, the source still
   // points at the character that did not fit, so the caller can supply more room and call again.
   int result = UTF_CONV_OK;
   const uint32 *src = *srcStart;
   uint16 *dst = *dstStart;

   while (src < srcEnd) {
      uint32 ch;

      if (dst >= dstEnd) {
         result = UTF_CONV_DST_FULL;
         break;
      }
      ch = *src++;
      if (ch <= 0xFFFF) {
         if (UtfIsSurrogate(ch)) {
            if (flags == UTF_STRICT) {
               --src;
               result = UTF_CONV_SRC_ILLEGAL;
               break;
            }
            *dst++ = 0xFFFD;
         } else {
            *dst++ = (uint16)ch;
         }
      } else if (ch > 0x10FFFF) {
         if (flags == UTF_STRICT) {
            result = UTF_CONV_SRC_ILLEGAL;
         } else {
            *dst++ = 0xFFFD;
         }
      } else {
         // A surrogate pair is written whole or not at all; with room for one unit only, the
         // character is put back and the destination reported full.
         if (dst + 1 >= dstEnd) {
            --src;
            result = UTF_CONV_DST_FULL;
            break;
         }
         // For 0x1F600 the remainder is 0xF600; its upper ten bits 0x3D give D83D and its lower
         // ten bits 0x200 give DE00.
         ch -= 0x10000;
         *dst++ = (uint16)((ch >> 10) + 0xD800);
         *dst++ = (uint16)((ch & 0x3FF) + 0xDC00);
      }
   }
   *srcStart = src;
   *dstStart = dst;
   return result;
}

/* One code point from UTF-16 with the reference rules; 0 when it stopped (result set). */
static inline bool
UtfRead16(const uint16 **srcp, const uint16 *srcEnd, int flags, uint32 *out, int *result)
{
   const uint16 *src = *srcp;
   uint32 ch = *src++;

   if (ch >= 0xD800 && ch <= 0xDBFF) {
      // A high surrogate as the last unit is reported as short input in either mode, since its
      // partner may arrive with the next block. The caller's pointer has not moved, so the unit
      // can be offered again.
      if (src >= srcEnd) {
         *result = UTF_CONV_SRC_SHORT;
         return false;
      }
      uint32 ch2 = *src;
      if (ch2 >= 0xDC00 && ch2 <= 0xDFFF) {
         // D83D DE00 becomes (0x3D << 10) + 0x200 + 0x10000 = 0x1F600. Outside strict mode a high
         // surrogate without a partner passes through as its own value, and the unit after it is
         // left for the next call.
         ch = ((ch - 0xD800) << 10) + (ch2 - 0xDC00) + 0x10000;
         src++;
      } else if (flags == UTF_STRICT) {
         *result = UTF_CONV_SRC_ILLEGAL;
         return false;
      }
   } else if (flags == UTF_STRICT && ch >= 0xDC00 && ch <= 0xDFFF) {
      *result = UTF_CONV_SRC_ILLEGAL;
      return false;
   }
   *srcp = src;
   *out = ch;
   return true;
}

extern "C" int
Utf_Convert16To32(const uint16 **srcStart, const uint16 *srcEnd, uint32 **dstStart,
                  uint32 *dstEnd, int flags)
{
   int result = UTF_CONV_OK;
   const uint16 *src = *srcStart;
   uint32 *dst = *dstStart;

   while (src < srcEnd) {
      const uint16 *old = src;
      uint32 ch;

      if (!UtfRead16(&src, srcEnd, flags, &ch, &result)) {
         break;
      }
      if (dst >= dstEnd) {
         // UtfRead16 has already moved past one or two units, so the saved position is restored
         // rather than stepping back by one.
         src = old;
         result = UTF_CONV_DST_FULL;
         break;
      }
      *dst++ = ch;
   }
   *srcStart = src;
   *dstStart = dst;
   return result;
}

static inline int
UtfBytesFor(uint32 ch)
{
   return ch < 0x80 ? 1 : ch < 0x800 ? 2 : ch < 0x10000 ? 3 : 4;
}

static inline void
UtfWrite8(uint8 *dst, uint32 ch, int bytes)
{
   // Fills the sequence from its last byte to its first, six bits at a time, with the cases
   // falling through. For 0x20AC in three bytes it writes AC, then 82, and finally 2 | 0xE0 = E2.
   // The caller must have made sure that there is room for all the bytes.
   uint8 *p = dst + bytes;

   switch (bytes) {
   case 4: *--p = (uint8)((ch | 0x80) & 0xBF); ch >>= 6; /* fall through */
   case 3: *--p = (uint8)((ch | 0x80) & 0xBF); ch >>= 6; /* fall through */
   case 2: *--p = (uint8)((ch | 0x80) & 0xBF); ch >>= 6; /* fall through */
   case 1: *--p = (uint8)(ch | utf8FirstByteMark[bytes]);
   }
}

extern "C" int
Utf_Convert16To8(const uint16 **srcStart, const uint16 *srcEnd, uint8 **dstStart,
                 uint8 *dstEnd, int flags)
{
   int result = UTF_CONV_OK;
   const uint16 *src = *srcStart;
   uint8 *dst = *dstStart;

   while (src < srcEnd) {
      const uint16 *old = src;
      uint32 ch;
      int bytes;

      if (!UtfRead16(&src, srcEnd, flags, &ch, &result)) {
         break;
      }
      bytes = UtfBytesFor(ch);
      if (bytes > dstEnd - dst) {
         src = old;
         result = UTF_CONV_DST_FULL;
         break;
      }
      UtfWrite8(dst, ch, bytes);
      dst += bytes;
   }
   *srcStart = src;
   *dstStart = dst;
   return result;
}

/* One code point from UTF-8 with the reference rules; false when it stopped. */
static inline bool
UtfRead8(const uint8 **srcp, const uint8 *srcEnd, uint32 *out, int *result)
{
   const uint8 *src = *srcp;
   int extra = utf8Trailing[*src];
   uint32 ch = 0;

   // Comes before the legality test so that no byte beyond srcEnd is read.
   if (extra >= srcEnd - src) {
      *result = UTF_CONV_SRC_SHORT;
      return false;
   }
   if (!Utf_IsLegalUtf8(src, extra + 1)) {
      *result = UTF_CONV_SRC_ILLEGAL;
      return false;
   }
   // Shifts in each byte with its marker bits and corrects once at the end: E2 82 AC adds up to
   // 0xE412C, and subtracting 0xE2080 leaves 0x20AC.
   for (int i = extra; i > 0; i--) {
      ch += *src++;
      ch <<= 6;
   }
   ch += *src++;
   ch -= utf8Offsets[extra];
   *srcp = src;
   *out = ch;
   return true;
}

extern "C" int
Utf_Convert8To16(const uint8 **srcStart, const uint8 *srcEnd, uint16 **dstStart,
                 uint16 *dstEnd, int flags)
{
   int result = UTF_CONV_OK;
   const uint8 *src = *srcStart;
   uint16 *dst = *dstStart;

   while (src < srcEnd) {
      const uint8 *old = src;
      uint32 ch;

      if (!UtfRead8(&src, srcEnd, &ch, &result)) {
         break;
      }
      if (dst >= dstEnd) {
         src = old;
         result = UTF_CONV_DST_FULL;
         break;
      }
      if (ch <= 0xFFFF) {
         if (UtfIsSurrogate(ch)) {
            if (flags == UTF_STRICT) {
               src = old;
               result = UTF_CONV_SRC_ILLEGAL;
               break;
            }
            *dst++ = 0xFFFD;
         } else {
            *dst++ = (uint16)ch;
         }
      } else if (ch > 0x10FFFF) {
         if (flags == UTF_STRICT) {
            src = old;
            result = UTF_CONV_SRC_ILLEGAL;
            break;
         }
         *dst++ = 0xFFFD;
      } else {
         // The first check guaranteed a single unit only; a character above 0xFFFF needs two, so
         // the source goes back to its first byte if the second is missing.
         if (dst + 1 >= dstEnd) {
            src = old;
            result = UTF_CONV_DST_FULL;
            break;
         }
         ch -= 0x10000;
         *dst++ = (uint16)((ch >> 10) + 0xD800);
         *dst++ = (uint16)((ch & 0x3FF) + 0xDC00);
      }
   }
   *srcStart = src;
   *dstStart = dst;
   return result;
}

extern "C" int
Utf_Convert8To32(const uint8 **srcStart, const uint8 *srcEnd, uint32 **dstStart,
                 uint32 *dstEnd, int flags)
{
   int result = UTF_CONV_OK;
   const uint8 *src = *srcStart;
   uint32 *dst = *dstStart;

   while (src < srcEnd) {
      const uint8 *old = src;
      uint32 ch;

      if (!UtfRead8(&src, srcEnd, &ch, &result)) {
         break;
      }
      if (dst >= dstEnd) {
         src = old;
         result = UTF_CONV_DST_FULL;
         break;
      }
      if (UtfIsSurrogate(ch)) {
         if (flags == UTF_STRICT) {
            src = old;
            result = UTF_CONV_SRC_ILLEGAL;
            break;
         }
         ch = 0xFFFD;
      }
      *dst++ = ch;
   }
   *srcStart = src;
   *dstStart = dst;
   return result;
}

extern "C" int
Utf_Convert32To8(const uint32 **srcStart, const uint32 *srcEnd, uint8 **dstStart,
                 uint8 *dstEnd, int flags)
{
   int result = UTF_CONV_OK;
   const uint32 *src = *srcStart;
   uint8 *dst = *dstStart;

   while (src < srcEnd) {
      uint32 ch = *src++;
      int bytes;

      if (flags == UTF_STRICT && UtfIsSurrogate(ch)) {
         --src;
         result = UTF_CONV_SRC_ILLEGAL;
         break;
      }
      if (ch <= 0x10FFFF) {
         bytes = UtfBytesFor(ch);
      } else {
         // U+FFFD takes three bytes in UTF-8. The loop goes on after this substitution in both
         // modes, and result keeps the illegal mark unless a later stop for lack of space replaces
         // it.
         bytes = 3;
         ch = 0xFFFD;
         result = UTF_CONV_SRC_ILLEGAL;
      }
      if (bytes > dstEnd - dst) {
         --src;
         result = UTF_CONV_DST_FULL;
         break;
      }
      UtfWrite8(dst, ch, bytes);
      dst += bytes;
   }
   *srcStart = src;
   *dstStart = dst;
   return result;
}
