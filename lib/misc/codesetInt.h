/*
 * Private to the code-set module: the output buffer both conversion layers append to,
 * and the layers' buffer-level entry points.
 */
#ifndef CODESET_INT_H
#define CODESET_INT_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CodeSetBuf {
   char *data;
   size_t size;       /* bytes in use */
   size_t allocated;  /* bytes in the block */
} CodeSetBuf;

/* Grows like the library's growable buffer: 1 KB, doubling to 256 KB, then 256 KB steps. */
Bool CodeSetBufEnlarge(CodeSetBuf *buf, size_t minSize);
Bool CodeSetBufAppend(CodeSetBuf *buf, const void *bytes, size_t len);
/* Appends the four terminating zero bytes and hands the block out; frees it on failure. */
Bool CodeSetBufFinish(CodeSetBuf *buf, char **bufOut, size_t *sizeOut);
void CodeSetBufDestroy(CodeSetBuf *buf);

/* The rule behind CodeSet_GetCurrentCodeSet, without its cache; the caller frees. */
char *CodeSetComputeCurrentCodeSet(void);

/* Whether a name spells UTF-8 (letters and digits compared without case). */
Bool CodeSetIsUtf8Name(const char *name);

Bool CodeSetGenericToGenericBuf(const char *codeIn, const char *bufIn, size_t sizeIn,
                                const char *codeOut, unsigned int mode, CodeSetBuf *db);
Bool CodeSetOldGenericToGenericBuf(const char *codeIn, const char *bufIn, size_t sizeIn,
                                   const char *codeOut, unsigned int mode, CodeSetBuf *db);
Bool CodeSetOldUtf16leToUtf8Buf(const char *bufIn, size_t sizeIn, CodeSetBuf *db);

#ifdef __cplusplus
}
#endif

#endif /* CODESET_INT_H */
