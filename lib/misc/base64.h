/*
 * Base-64 text (RFC 4648 alphabet, "=" padding, no line breaks) for binary values kept
 * in dictionaries and configuration files.
 *
 * The Easy forms allocate their result, which the caller frees; they answer FALSE (and
 * NULL) when memory runs out or the text does not decode. Decoding skips white space,
 * stops at NUL or "=", and rejects any other byte outside the alphabet.
 */
#ifndef BASE64_H
#define BASE64_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 4 x ceil(srcLength / 3) + 1: the text and its NUL (the bytes themselves do not matter). */
size_t Base64_EncodedLength(const void *src, size_t srcLength);
Bool Base64_Encode(const void *src, size_t srcLength, char *target, size_t targetSize,
                   size_t *written);
Bool Base64_EasyEncode(const void *src, size_t srcLength, char **target);
size_t Base64_DecodedLength(const char *src, size_t srcLength);
Bool Base64_Decode(const char *src, void *target, size_t targetSize, size_t *dataLength);
Bool Base64_EasyDecode(const char *src, uint8 **target, size_t *targetLength);
Bool Base64_IsValidEncoding(const char *src, size_t srcLength);

#ifdef __cplusplus
}
#endif

#endif /* BASE64_H */
