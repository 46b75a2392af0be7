/*
 * Base-64 for binary VM database values (private).
 *
 * Uses the base runtime's Base64_ functions when that module is in the tree; until then
 * a small private codec with the same behaviour: "=" padding, white space skipped and
 * NUL or "=" ending the text when decoding.
 */
#ifndef VMDB_BASE64_H
#define VMDB_BASE64_H

#include "vm_basic_types.h"

#if defined(__has_include)
#if __has_include("base64.h")
#include "base64.h"
#define VMDB_HAVE_BASE64 1
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifdef VMDB_HAVE_BASE64
#define VmdbBase64IsValid(t, n) Base64_IsValidEncoding((t), (n))
#define VmdbBase64EncodedLength(d, n) Base64_EncodedLength((d), (n))
#define VmdbBase64Encode(d, n, t, s, w) Base64_Encode((d), (n), (t), (s), (w))
#define VmdbBase64DecodedLength(t, n) Base64_DecodedLength((t), (n))
#define VmdbBase64Decode(t, b, s, w) Base64_Decode((t), (b), (s), (w))
#else
Bool VmdbBase64IsValid(const char *text, size_t length);
size_t VmdbBase64EncodedLength(const void *data, size_t n);
Bool VmdbBase64Encode(const void *data, size_t n, char *text, size_t size,
                      size_t *written);
size_t VmdbBase64DecodedLength(const char *text, size_t length);
Bool VmdbBase64Decode(const char *text, void *buf, size_t size, size_t *written);
#endif

#ifdef __cplusplus
}
#endif

#endif /* VMDB_BASE64_H */
