/*
 * SHA-1 (FIPS 180-1), the library's own, independent of the crypto subsystem: derives
 * identifiers and fingerprints. Uses the processor's SHA instructions when it has them;
 * the portable code gives the same digests. The context is the caller's; Sha1_Final
 * wipes it.
 */
#ifndef SHA1_H
#define SHA1_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SHA1_HASH_LEN 20

typedef struct Sha1Context {
   uint32 state[5];
   uint32 count[2];  /* message length in bits, low word first */
   unsigned char buffer[64];
} Sha1Context;

void Sha1_Init(Sha1Context *ctx);
void Sha1_Update(Sha1Context *ctx, const void *data, size_t length);
void Sha1_Final(unsigned char digest[SHA1_HASH_LEN], Sha1Context *ctx);

#ifdef __cplusplus
}
#endif

#endif /* SHA1_H */
