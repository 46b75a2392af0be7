/*
 * Code-set conversion: converts byte buffers between named encodings, decides which code
 * set the process treats as its current one (the encoding of host names), and validates
 * buffers. Two conversion layers exist, ICU converters (the default) and the C library's
 * iconv with the module's own UTF-8/UTF-16 converters (codesetOld.h); one process-wide
 * flag picks the layer.
 *
 * Allocating conversions hand out a new heap buffer that the caller frees with free(); it
 * ends with four zero bytes (so UTF-16 and UTF-32 results are terminated too) and the
 * reported length does not count them. On failure the out-arguments are left untouched.
 *
 * Conversion modes: CSGTG_NORMAL stops at the first invalid or unrepresentable sequence
 * (the call fails), CSGTG_TRANSLIT substitutes it, CSGTG_IGNORE skips it.
 */
#ifndef CODESET_H
#define CODESET_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CSGTG_NORMAL    0
#define CSGTG_TRANSLIT  1
#define CSGTG_IGNORE    2

/* Flags of the ASCII conversions: 0 fails on a non-ASCII byte; bit 0 substitutes. */
#define CSGTG_ASCII_STRICT  0
#define CSGTG_ASCII_SUBST   1
#define CSGTG_ASCII_DROP    2

/* Set-up and queries. */
Bool CodeSet_Init(void);
void CodeSet_ForceLegacyLayer(void);
Bool CodeSet_IsLegacyLayer(void);
const char *CodeSet_GetCurrentCodeSet(void);
Bool CodeSet_IsEncodingSupported(const char *name);
Bool CodeSet_Validate(const char *buf, ssize_t size, const char *code);

/* Conversions. */
Bool CodeSet_GenericToGeneric(const char *codeIn, const char *bufIn, size_t sizeIn,
                              const char *codeOut, unsigned int mode,
                              char **bufOut, size_t *sizeOut);
Bool CodeSet_Utf8ToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
Bool CodeSet_Utf16leToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
Bool CodeSet_Utf8ToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
Bool CodeSet_CurrentToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
Bool CodeSet_Utf16leToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
Bool CodeSet_Utf16beToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
Bool CodeSet_CurrentToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
Bool CodeSet_Utf8ToAscii(const char *bufIn, size_t sizeIn, unsigned int flags,
                         char **bufOut, size_t *sizeOut);
Bool CodeSet_AsciiToUtf8(const char *bufIn, size_t sizeIn, unsigned int flags,
                         char **bufOut, size_t *sizeOut);

/*
 * The same conversions appending to a caller's growable buffer (growBuf.h); on failure
 * the buffer keeps its old contents and size.
 */
struct GrowBuf;
Bool CodeSet_GenericToGenericDb(const char *codeIn, const char *bufIn, size_t sizeIn,
                                const char *codeOut, unsigned int mode, struct GrowBuf *db);
Bool CodeSet_Utf16leToUtf8Db(const char *bufIn, size_t sizeIn, struct GrowBuf *db);
Bool CodeSet_Utf8ToAsciiDb(const char *bufIn, size_t sizeIn, unsigned int flags,
                           struct GrowBuf *db);
Bool CodeSet_AsciiToUtf8Db(const char *bufIn, size_t sizeIn, unsigned int flags,
                           struct GrowBuf *db);

/* Always NULL: the caller treats the conversion as unavailable. */
char *CodeSet_NoConversion(void);
/* Not available on this platform: they end the process. */
Bool CodeSet_Utf8FormDToUtf8FormC(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
Bool CodeSet_Utf8FormCToUtf8FormD(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);

/*
 * Unicode reference conversions. Each converts from *src (up to srcEnd) to *dst (up to
 * dstEnd), moving both cursors, and answers one of UTF_CONV_*. flags: UTF_STRICT or
 * UTF_LENIENT.
 */
#define UTF_STRICT   0
#define UTF_LENIENT  1

#define UTF_CONV_OK          0   /* everything converted */
#define UTF_CONV_SRC_SHORT   1   /* the source ends inside a sequence */
#define UTF_CONV_DST_FULL    2   /* the target is full; no partial character written */
#define UTF_CONV_SRC_ILLEGAL 3   /* illegal source; cursors on the offending character */

int Utf_Convert32To16(const uint32 **src, const uint32 *srcEnd, uint16 **dst, uint16 *dstEnd,
                      int flags);
int Utf_Convert16To32(const uint16 **src, const uint16 *srcEnd, uint32 **dst, uint32 *dstEnd,
                      int flags);
int Utf_Convert16To8(const uint16 **src, const uint16 *srcEnd, uint8 **dst, uint8 *dstEnd,
                     int flags);
int Utf_Convert8To16(const uint8 **src, const uint8 *srcEnd, uint16 **dst, uint16 *dstEnd,
                     int flags);
int Utf_Convert8To32(const uint8 **src, const uint8 *srcEnd, uint32 **dst, uint32 *dstEnd,
                     int flags);
int Utf_Convert32To8(const uint32 **src, const uint32 *srcEnd, uint8 **dst, uint8 *dstEnd,
                     int flags);
Bool Utf_IsLegalUtf8(const uint8 *seq, int length);
Bool Utf_IsLegalUtf8Sequence(const uint8 *seq, const uint8 *end);

/* Fast well-formedness check of a whole UTF-8 buffer (Unicode's table, no surrogates). */
Bool CodeSet_IsValidUtf8(const char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* CODESET_H */
