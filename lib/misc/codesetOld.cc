/*
 * Code-set conversion, iconv layer: the C library's iconv for general conversions and the
 * module's own UTF-8/UTF-16LE converters.
 *
 * A lenient conversion (substitute or skip) goes on past a sequence that iconv refuses:
 * substituting writes the target's form of U+FFFD (or '?') for one source unit and skips
 * it, skipping drops the unit. Stopping there and answering success would hand callers a
 * silently truncated text.
 */
#include <errno.h>
#include <iconv.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "codeset.h"
#include "codesetInt.h"
#include "codesetOld.h"
#include "unicodeTypes.h"
#include "vm_assert.h"

/* Bytes of one code unit of the named source encoding (what a lenient pass skips). */
static size_t
CodeSetOldUnitSize(const char *name)
{
   std::string n;

   // Reduces the name to lower-case letters and digits so that spellings compare equal: "UTF-16LE"
   // and "utf_16le" both become "utf16le".
   for (const char *p = name; *p != '\0'; p++) {
      char c = *p;
      if (c >= 'A' && c <= 'Z') {
         c += 'a' - 'A';
      }
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
         n += c;
      }
   }
   // The utf16 and ucs2 tests match prefixes, so names with an endianness suffix also count as
   // two-byte units; "unicode" must match entirely.
   if (n.compare(0, 5, "utf16") == 0 || n.compare(0, 4, "ucs2") == 0 ||
       n == "unicode" || n.compare(0, 14, "iso10646ucs2") == 0) {
      return 2;
   }
   if (n.compare(0, 5, "utf32") == 0 || n.compare(0, 4, "ucs4") == 0 ||
       n.compare(0, 14, "iso10646ucs4") == 0) {
      return 4;
   }
   // Everything else advances by single bytes, including UTF-8 and multi-byte character sets.
   return 1;
}

/* The target's bytes for U+FFFD, or "?" when it has none. */
static std::string
CodeSetOldSubstitute(const char *codeOut, const char *openedName)
{
   static const char fffd[] = "\xEF\xBF\xBD";
   std::string sub("?");
   // Opens the target under the same name as the main conversion, which may carry the //TRANSLIT
   // suffix, so that the substitute follows the same rules; the plain name is the second try.
   iconv_t cd = iconv_open(openedName, "UTF-8");

   if (cd == (iconv_t)-1) {
      cd = iconv_open(codeOut, "UTF-8");
   }
   if (cd != (iconv_t)-1) {
      char out[16];
      char *in = (char *)fffd;
      size_t inLeft = 3;
      char *o = out;
      size_t oLeft = sizeof out;

      // The second call, with a null input, writes any closing shift sequence, so a stateful
      // target's substitute ends in the initial shift state. The "?" stays in place unless all
      // three source bytes were consumed and both calls succeeded.
      if (iconv(cd, &in, &inLeft, &o, &oLeft) != (size_t)-1 && inLeft == 0 &&
          iconv(cd, NULL, NULL, &o, &oLeft) != (size_t)-1) {
         sub.assign(out, o - out);
      }
      iconv_close(cd);
   }
   return sub;
}

/*
 * The C library's UTF-8 decoder lets through forms the Unicode Standard forbids (five-byte
 * sequences, values above U+10FFFF), so UTF-8 input to UTF-8 is checked here first: invalid input
 * fails a stopping conversion, and a lenient one gets U+FFFD for (or loses) each bad byte.
 */
static bool
CodeSetOldCleanUtf8(const char *bufIn, size_t sizeIn, unsigned int mode, std::string *clean)
{
   const uint8 *p = (const uint8 *)bufIn;
   size_t i = 0;

   // Returning false makes the caller fail the whole conversion; clean is not filled in.
   if (mode == CSGTG_NORMAL) {
      return false;
   }
   clean->reserve(sizeIn + 16);
   while (i < sizeIn) {
      if (p[i] < 0x80) {
         clean->push_back((char)p[i++]);
      } else if (Utf_IsLegalUtf8Sequence(p + i, p + sizeIn)) {
         // The sequence has already been accepted as legal, so the lead byte alone gives its
         // length: 0xE2 lies between 0xE0 and 0xF0 and means three bytes.
         size_t n = p[i] >= 0xF0 ? 4 : p[i] >= 0xE0 ? 3 : 2;
         clean->append(bufIn + i, n);
         i += n;
      } else {
         if (mode == CSGTG_TRANSLIT) {
            clean->append("\xEF\xBF\xBD");
         }
         // Advances one byte only, so that a good character right after a bad byte is still found.
         // With substitution, 41 FF 42 becomes 41 EF BF BD 42; with skipping it becomes 41 42.
         i++;
      }
   }
   return true;
}

static Bool CodeSetOldIconvBuf(const char *codeIn, const char *bufIn, size_t sizeIn,
                               const char *codeOut, unsigned int mode, CodeSetBuf *db);

extern "C" Bool
CodeSetOldGenericToGenericBuf(const char *codeIn, const char *bufIn, size_t sizeIn,
                              const char *codeOut, unsigned int mode, CodeSetBuf *db)
{
   /*
    * Only a UTF-8 target lets such forms through; for every other target the C library's
    * encoder refuses the out-of-range values they decode to.
    */
   if (bufIn != NULL && sizeIn != 0 && CodeSetIsUtf8Name(codeIn) && CodeSetIsUtf8Name(codeOut) &&
       !CodeSet_IsValidUtf8(bufIn, sizeIn)) {
      std::string clean;

      if (!CodeSetOldCleanUtf8(bufIn, sizeIn, mode, &clean)) {
         return FALSE;
      }
      // The cleaned copy must outlive this call, since the converter reads directly from it. If
      // skipping dropped every byte, the size is zero and the call succeeds without appending
      // anything.
      return CodeSetOldIconvBuf(codeIn, clean.data(), clean.size(), codeOut, mode, db);
   }
   return CodeSetOldIconvBuf(codeIn, bufIn, sizeIn, codeOut, mode, db);
}

static Bool
CodeSetOldIconvBuf(const char *codeIn, const char *bufIn, size_t sizeIn,
                              const char *codeOut, unsigned int mode, CodeSetBuf *db)
{
   std::string opened;
   std::string substitute;
   bool haveSubstitute = false;
   // Any mode value other than these two behaves like CSGTG_NORMAL.
   bool lenient = mode == CSGTG_TRANSLIT || mode == CSGTG_IGNORE;
   iconv_t cd = (iconv_t)-1;
   char *in = (char *)bufIn;
   size_t inLeft = sizeIn;
   bool ok = false;
   bool flushed = false;

   // Empty input succeeds before any converter is opened, so encoding names are not checked in
   // this case and db may still have no block.
   if (bufIn == NULL || sizeIn == 0) {
      return TRUE;
   }
   // Both lenient modes first ask iconv to approximate characters the target lacks. If that name
   // is refused, the plain one is opened below; opened records the name that was used, for
   // building the substitute later.
   if (lenient) {
      opened = std::string(codeOut) + "//TRANSLIT";
      cd = iconv_open(opened.c_str(), codeIn);
   }
   if (cd == (iconv_t)-1) {
      opened = codeOut;
      cd = iconv_open(codeOut, codeIn);
   }
   if (cd == (iconv_t)-1) {
      return FALSE;
   }

   /* Room for the whole source at once spares most E2BIG round trips. */
   if (db->allocated < db->size + sizeIn + 4 && !CodeSetBufEnlarge(db, db->size + sizeIn + 4)) {
      iconv_close(cd);
      return FALSE;
   }
   // Each round makes one iconv call, books its output and then decides whether to go on, grow,
   // substitute or stop.
   for (;;) {
      char *out;
      size_t outLeft;
      size_t r;
      size_t produced;
      int err;

      if (db->allocated < db->size + 4 && !CodeSetBufEnlarge(db, db->size + 4)) {
         goto done;
      }
      // The output position is recomputed in every round because enlarging or appending may have
      // moved the block.
      out = db->data + db->size;
      outLeft = db->allocated - db->size;
      if (inLeft == 0) {
         /* Stateful targets get their closing shift sequence. */
         r = iconv(cd, NULL, NULL, &out, &outLeft);
      } else {
         r = iconv(cd, &in, &inLeft, &out, &outLeft);
      }
      // Saved at once, before growing the buffer or opening the substitute converter can overwrite
      // errno.
      err = errno;
      produced = out - (db->data + db->size);
      // Counted before the result is examined: iconv may have written valid output before it
      // reported an error.
      db->size += produced;
      if (r != (size_t)-1) {
         if (inLeft == 0) {
            // Success needs a further round after the input runs out. For "AB", the first round
            // converts both letters and sets flushed; the second makes the closing call with null
            // input and ends with ok set.
            if (flushed) {
               ok = true;
               goto done;
            }
            flushed = true;
         }
         continue;
      }
      // An error after some output is not handled yet. The next round starts at the stopping point
      // with fresh room, and if the obstacle remains it shows up again with nothing produced. A
      // substitute therefore lands after all the text that precedes the bad unit.
      if (produced > 0) {
         continue;
      }
      // Not even one character fitted, so the block must become larger than it is now; asking for
      // a single byte more leaves the step size to CodeSetBufEnlarge.
      if (err == E2BIG) {
         if (!CodeSetBufEnlarge(db, db->allocated + 1)) {
            goto done;
         }
      } else if (lenient && (err == EILSEQ || err == EINVAL) && inLeft > 0) {
         // Skipping a whole code unit keeps the input aligned: dropping one byte of UTF-16 would
         // pair up all later bytes wrongly. The limit to inLeft keeps the subtraction below from
         // wrapping around.
         size_t unit = MIN(CodeSetOldUnitSize(codeIn), inLeft);

         if (err == EINVAL) {
            /* The source ends inside a sequence: treat the rest as one bad unit. */
            unit = inLeft;
         }
         if (mode == CSGTG_TRANSLIT) {
            // Built at the first bad unit and then reused, since it takes another converter to
            // produce and well-formed text never needs it.
            if (!haveSubstitute) {
               substitute = CodeSetOldSubstitute(codeOut, opened.c_str());
               haveSubstitute = true;
            }
            if (!CodeSetBufAppend(db, substitute.data(), substitute.size())) {
               goto done;
            }
         }
         in += unit;
         inLeft -= unit;
      } else {
         // A stopping conversion ends here on bad input, as does any unexpected error. Bytes
         // converted so far remain counted in db, so callers must discard the buffer or restore
         // its old size.
         goto done;
      }
   }

done:
   // All exits after the loop has begun pass through here, so the converter is closed exactly
   // once; a failed close also fails the conversion.
   if (iconv_close(cd) != 0) {
      ok = false;
   }
   return ok;
}

extern "C" Bool
CodeSetOld_GenericToGeneric(const char *codeIn, const char *bufIn, size_t sizeIn,
                            const char *codeOut, unsigned int mode,
                            char **bufOut, size_t *sizeOut)
{
   // Starts with no block at all. Empty input leaves it that way, and CodeSetBufFinish then
   // supplies the four zero bytes, so the caller still gets a buffer to free.
   CodeSetBuf db = { NULL, 0, 0 };

   if (!CodeSetOldGenericToGenericBuf(codeIn, bufIn, sizeIn, codeOut, mode, &db)) {
      CodeSetBufDestroy(&db);
      return FALSE;
   }
   return CodeSetBufFinish(&db, bufOut, sizeOut);
}

// Writes one code point and advances *n by one to four. It checks neither the value nor the room,
// so the caller must exclude surrogates and reserve space first. U+20AC takes the three-byte
// branch: E0|2, 80|02, 80|2C, giving E2 82 AC.
static inline void
CodeSetOldPutUtf8(uint8 *out, size_t *n, uint32 c)
{
   if (c < 0x80) {
      out[(*n)++] = (uint8)c;
   } else if (c < 0x800) {
      out[(*n)++] = (uint8)(0xC0 | (c >> 6));
      out[(*n)++] = (uint8)(0x80 | (c & 0x3F));
   } else if (c < 0x10000) {
      out[(*n)++] = (uint8)(0xE0 | (c >> 12));
      out[(*n)++] = (uint8)(0x80 | ((c >> 6) & 0x3F));
      out[(*n)++] = (uint8)(0x80 | (c & 0x3F));
   } else {
      out[(*n)++] = (uint8)(0xF0 | (c >> 18));
      out[(*n)++] = (uint8)(0x80 | ((c >> 12) & 0x3F));
      out[(*n)++] = (uint8)(0x80 | ((c >> 6) & 0x3F));
      out[(*n)++] = (uint8)(0x80 | (c & 0x3F));
   }
}

extern "C" Bool
CodeSetOldUtf16leToUtf8Buf(const char *bufIn, size_t sizeIn, CodeSetBuf *db)
{
   const uint8 *p = (const uint8 *)bufIn;
   size_t units = sizeIn / 2;
   size_t need;

   // Half a code unit at the end makes the whole input invalid, and this is tested before the
   // buffer is touched.
   if (sizeIn % 2 != 0) {
      return FALSE;
   }
   /* Three bytes per unit at most (a pair of units gives four). */
   need = db->size + units * 3 + 4;
   if (db->allocated < need && !CodeSetBufEnlarge(db, need)) {
      return FALSE;
   }
   // Taken only after the block has its final size for this call; an earlier pointer could be
   // stale.
   uint8 *out = (uint8 *)db->data + db->size;
   size_t n = 0;
   for (size_t i = 0; i < units; i++) {
      // Built from single bytes, so the input needs no alignment and the host's byte order does
      // not matter.
      uint32 c = p[2 * i] | (p[2 * i + 1] << 8);

      if (c >= 0xD800 && c <= 0xDBFF) {
         uint32 c2;

         if (i + 1 >= units) {
            return FALSE;
         }
         c2 = p[2 * i + 2] | (p[2 * i + 3] << 8);
         if (c2 < 0xDC00 || c2 > 0xDFFF) {
            return FALSE;
         }
         // Joins ten bits from each half of the pair. For D83D DE00: (3D << 10) + 200 + 10000
         // (hex) = 1F600. The extra i++ then steps over the low half.
         c = ((c - 0xD800) << 10) + (c2 - 0xDC00) + 0x10000;
         i++;
      } else if (c >= 0xDC00 && c <= 0xDFFF) {
         return FALSE;
      }
      CodeSetOldPutUtf8(out, &n, c);
   }
   // The size moves only after every unit has been accepted, so an early return leaves the bytes
   // already written uncounted.
   db->size += n;
   return TRUE;
}

extern "C" Bool
CodeSetOld_Utf16leToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   CodeSetBuf db = { NULL, 0, 0 };

   if (!CodeSetOldUtf16leToUtf8Buf(bufIn, sizeIn, &db)) {
      CodeSetBufDestroy(&db);
      return FALSE;
   }
   return CodeSetBufFinish(&db, bufOut, sizeOut);
}

extern "C" Bool
CodeSetOld_Utf16beToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   // Swapping happens in a copy because the caller's input is const. An odd last byte stays
   // unswapped, and the little-endian converter then rejects the odd length.
   std::string swapped(bufIn, sizeIn);

   for (size_t i = 0; i + 1 < sizeIn; i += 2) {
      std::swap(swapped[i], swapped[i + 1]);
   }
   return CodeSetOld_Utf16leToUtf8(swapped.data(), sizeIn, bufOut, sizeOut);
}

extern "C" Bool
CodeSetOld_Utf8ToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   CodeSetBuf db = { NULL, 0, 0 };
   const uint8 *p = (const uint8 *)bufIn;
   size_t i = 0;

   /* Two bytes per input byte at most. */
   if (!CodeSetBufEnlarge(&db, sizeIn * 2 + 4)) {
      return FALSE;
   }
   uint8 *out = (uint8 *)db.data;
   size_t n = 0;
   while (i < sizeIn) {
      uint32 c = p[i];
      int len;
      uint32 min;

      // The lead byte fixes the sequence length and the smallest value that length may encode.
      // Continuation bytes (80 to BF) and the leads C0 and C1, which could only start overlong
      // forms, fall through to failure.
      if (c < 0x80) {
         len = 1;
         min = 0;
      } else if (c >= 0xC2 && c <= 0xDF) {
         len = 2;
         c &= 0x1F;
         min = 0x80;
      } else if (c >= 0xE0 && c <= 0xEF) {
         len = 3;
         c &= 0x0F;
         min = 0x800;
      } else if (c >= 0xF0 && c <= 0xF7) {
         /* 0xF8 would start a five-byte form; no UTF-8 character begins with it. */
         len = 4;
         c &= 0x07;
         min = 0x10000;
      } else {
         goto fail;
      }
      // Checked before the continuation bytes are read, so a sequence cut off at the end fails
      // without reading past the input. The subtraction cannot wrap, as i is below sizeIn.
      if ((size_t)len > sizeIn - i) {
         goto fail;
      }
      for (int k = 1; k < len; k++) {
         if ((p[i + k] & 0xC0) != 0x80) {
            goto fail;
         }
         c = (c << 6) | (p[i + k] & 0x3F);
      }
      // Rejects what the lead byte could not reveal: E0 80 AF decodes to 2F, below the minimum of
      // 800; ED A0 80 gives the surrogate D800; F4 90 80 80 gives 110000, above the Unicode range.
      if (c < min || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
         goto fail;
      }
      if (c >= 0x10000) {
         // Splits the value into a surrogate pair, low byte first. For 1F600, v is F600, hi is
         // D83D and lo is DE00, stored as 3D D8 00 DE.
         uint32 v = c - 0x10000;
         uint32 hi = 0xD800 + (v >> 10);
         uint32 lo = 0xDC00 + (v & 0x3FF);

         out[n++] = hi & 0xFF;
         out[n++] = hi >> 8;
         out[n++] = lo & 0xFF;
         out[n++] = lo >> 8;
      } else {
         out[n++] = c & 0xFF;
         out[n++] = c >> 8;
      }
      i += len;
   }
   db.size = n;
   return CodeSetBufFinish(&db, bufOut, sizeOut);

fail:
   CodeSetBufDestroy(&db);
   return FALSE;
}

extern "C" Bool
CodeSetOld_Utf8ToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   // Uses the stopping mode, so one character the current code set cannot represent fails the
   // whole call.
   return CodeSetOld_GenericToGeneric("UTF-8", bufIn, sizeIn, CodeSet_GetCurrentCodeSet(),
                                      CSGTG_NORMAL, bufOut, sizeOut);
}

extern "C" Bool
CodeSetOld_CurrentToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSetOld_GenericToGeneric(CodeSet_GetCurrentCodeSet(), bufIn, sizeIn, "UTF-8",
                                      CSGTG_NORMAL, bufOut, sizeOut);
}

extern "C" Bool
CodeSetOld_Utf16leToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSetOld_GenericToGeneric("UTF-16LE", bufIn, sizeIn, CodeSet_GetCurrentCodeSet(),
                                      CSGTG_NORMAL, bufOut, sizeOut);
}

extern "C" Bool
CodeSetOld_Utf16beToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSetOld_GenericToGeneric("UTF-16BE", bufIn, sizeIn, CodeSet_GetCurrentCodeSet(),
                                      CSGTG_NORMAL, bufOut, sizeOut);
}

extern "C" Bool
CodeSetOld_CurrentToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSetOld_GenericToGeneric(CodeSet_GetCurrentCodeSet(), bufIn, sizeIn, "UTF-16LE",
                                      CSGTG_NORMAL, bufOut, sizeOut);
}

extern "C" Bool
CodeSetOld_Validate(const char *buf, size_t size, const char *code)
{
   CodeSetBuf db = { NULL, 0, 0 };
   Bool ok;

   // An empty buffer is valid under any name, even one that iconv does not know.
   if (size == 0) {
      return TRUE;
   }
   if (CodeSetIsUtf8Name(code)) {
      return CodeSet_IsValidUtf8(buf, size);
   }
   // Validity is tested by a trial conversion whose output is thrown away. An encoding name that
   // iconv cannot open therefore also answers FALSE.
   ok = CodeSetOldGenericToGenericBuf(code, buf, size, "UTF-8", CSGTG_NORMAL, &db);
   CodeSetBufDestroy(&db);
   return ok;
}

extern "C" Bool
CodeSetOld_IsEncodingSupported(const char *name)
{
   // Answers from the library's table of encoding names and does not open an iconv converter.
   return UnicodeIANALookup(name) != STRING_ENCODING_UNKNOWN;
}
