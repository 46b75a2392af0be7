/*
 * The iconv conversion layer of the code-set module: the C library's iconv for general
 * conversions plus the module's own UTF-8/UTF-16 converters. The CodeSet_ functions
 * delegate here once CodeSet_ForceLegacyLayer (or CodeSet_Init without ICU) selected it;
 * callers normally use codeset.h. Buffers follow the rules of codeset.h: new heap blocks
 * ending with four zero bytes, freed by the caller.
 */
#ifndef CODESET_OLD_H
#define CODESET_OLD_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

Bool CodeSetOld_GenericToGeneric(const char *codeIn, const char *bufIn, size_t sizeIn,
                                 const char *codeOut, unsigned int mode,
                                 char **bufOut, size_t *sizeOut);
Bool CodeSetOld_Utf16leToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
Bool CodeSetOld_Utf16beToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
Bool CodeSetOld_Utf8ToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
Bool CodeSetOld_Utf8ToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
Bool CodeSetOld_CurrentToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
Bool CodeSetOld_Utf16leToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
Bool CodeSetOld_Utf16beToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
Bool CodeSetOld_CurrentToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
struct GrowBuf;
Bool CodeSetOld_GenericToGenericDb(const char *codeIn, const char *bufIn, size_t sizeIn,
                                   const char *codeOut, unsigned int mode, struct GrowBuf *db);
Bool CodeSetOld_Utf16leToUtf8Db(const char *bufIn, size_t sizeIn, struct GrowBuf *db);
Bool CodeSetOld_Utf16beToUtf8Db(const char *bufIn, size_t sizeIn, struct GrowBuf *db);
Bool CodeSetOld_Validate(const char *buf, size_t size, const char *code);
Bool CodeSetOld_IsEncodingSupported(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* CODESET_OLD_H */
