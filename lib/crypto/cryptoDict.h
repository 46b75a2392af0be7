/*
 * CryptoDict: the small name/value text container that every key string, password-wrapped
 * text, key-locator parameter block and key-safe ring is written in.
 *
 * Text form: escaped name '=' escaped value, entries joined by ':' (or each followed by
 * '\n' in newline mode). Bytes 0x00-0x1F, '%', ':', '=', 0x7F and 0x80-0xFF are written
 * as '%' and two upper-case hexadecimal digits. Binary values are base-64 text, numbers
 * decimal text.
 *
 * A dictionary belongs to its creator (CryptoDict_Create / CryptoDict_Free) and to one
 * thread at a time. Values returned by CryptoDict_Get belong to the dictionary; every
 * other returned buffer is the caller's and may hold secrets: wipe it (Crypto_Free).
 * Names and values are wiped when the dictionary is freed.
 */
#ifndef CRYPTO_DICT_H
#define CRYPTO_DICT_H

#include "vm_basic_types.h"
#include "cryptoError.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CryptoDict CryptoDict;

/* The answer of CryptoDict_Get for a missing name: compare the address. */
extern const char CryptoDict_NotFound[];

/* 5 when memory runs out (*dict NULL). */
CryptoError CryptoDict_Create(CryptoDict **dict);
/* NULL is allowed. */
void CryptoDict_Free(CryptoDict *dict);

/* Stores copies; an existing name keeps its position and gets the new value. 5 on memory. */
CryptoError CryptoDict_Set(CryptoDict *dict, const char *name, const char *value);
/* The value (owned by the dictionary), or CryptoDict_NotFound. */
const char *CryptoDict_Get(CryptoDict *dict, const char *name);

/* Decimal text of the number. */
CryptoError CryptoDict_SetUint(CryptoDict *dict, const char *name, unsigned long number);
/* strtoul base 0 over the whole value: 10 when missing, 1 when not a number (0 out). */
CryptoError CryptoDict_GetUint(CryptoDict *dict, const char *name, unsigned long *number);

/* Base-64 text of the bytes: 1 when encoding fails, 5 on memory. */
CryptoError CryptoDict_SetBase64(CryptoDict *dict, const char *name, const uint8 *bytes,
                                 size_t length);
/* A new buffer with the decoded bytes: 10 when missing, 1 when not base-64. */
CryptoError CryptoDict_GetBase64(CryptoDict *dict, const char *name, uint8 **bytes,
                                 size_t *length);

/* Whether any insertion has failed (the flag is never cleared). */
Bool CryptoDict_HadFailure(const CryptoDict *dict);

/* A new NUL-terminated text; the length excludes the NUL. 5 on memory (NULL, 0). */
CryptoError CryptoDict_Export(const CryptoDict *dict, Bool newlines, char **text,
                              size_t *length);
/*
 * Reads a text of the given length: pieces are cut at '\n', '\r' and ':', empty pieces
 * skipped, a piece without '=' is a name with an empty value, a repeated name replaces
 * the earlier value. 5 on memory (nothing returned).
 */
CryptoError CryptoDict_Import(const char *text, size_t length, CryptoDict **dict);

#ifdef __cplusplus
}
#endif

#endif /* CRYPTO_DICT_H */
