/*
 * Hash and keyed-hash descriptors: SHA-1 and SHA-256 (FIPS 180-2), HMAC over them (RFC 2104)
 * and the 128-bit truncation of HMAC-SHA-1.
 */
#include <stdlib.h>
#include <string.h>

#include "cryptoInt.h"
#include "cryptoSHA.h"
#include "log.h"

namespace {

// Computes SHA-1 and SHA-256 digests, and the HMACs built on them, through descriptors that hold
// function pointers. A public call goes from the state to its descriptor and on to SHAStart,
// SHAUpdate or SHAFinish, which serve both digests over this one context and differ only in
// initial words, transform and output length. The HMAC code drives the same digest descriptors,
// once for the inner hash and once for the outer. A state takes one start, then updates, then one
// finish, which frees it, so it must not be touched afterwards.
struct SHACtx {
   uint32 h[8];            /* five words used by SHA-1, eight by SHA-256 */
   uint32 lengthBits[2];   /* message length in bits, low word first */
   uint8 buffer[64];
};

// Lets SHAUpdate and SHAFinish do the buffering and padding without knowing which digest runs;
// count is in whole 64-byte blocks, not bytes.
typedef void (*TransformFn)(uint32 *state, const uint8 *blocks, size_t count);

const uint32 sha1Init[5] = {
   0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0,
};
const uint32 sha256Init[8] = {
   0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

void
SHA1TransformFn(uint32 *state, const uint8 *blocks, size_t count)
{
   CryptoSHA1Transform(state, blocks, count);
}

void
SHA256TransformFn(uint32 *state, const uint8 *blocks, size_t count)
{
   CryptoSHA256Transform(state, blocks, count);
}

// Relies on calloc for a zero message length, from which SHAUpdate and SHAFinish derive the fill
// of the buffer. SHA-1 passes 5 words, so h[5] to h[7] stay zero and unused.
CryptoError
SHAStart(CryptoHashState *state, const uint32 *init, size_t words)
{
   SHACtx *c = static_cast<SHACtx *>(calloc(1, sizeof *c));
   if (c == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   memcpy(c->h, init, words * sizeof(uint32));
   state->ctx = c;
   return CRYPTO_ERROR_SUCCESS;
}

// Keeps fewer than 64 bytes pending between calls. The fill level is not stored but derived from
// the bit count, so the count and the buffer must change together.
void
SHAUpdate(SHACtx *c, const uint8 *p, size_t len, TransformFn transform)
{
   uint64 bits = ((uint64)c->lengthBits[1] << 32) | c->lengthBits[0];
   // Bytes left over from earlier calls, read before the count grows. After 70 bytes the count is
   // 560 bits, and 70 & 63 gives 6 pending bytes.
   size_t used = (size_t)(bits >> 3) & 63;

   // Adding in 64 bits carries from the low word into the high one; the two halves are then stored
   // back.
   bits += (uint64)len << 3;
   c->lengthBits[0] = (uint32)bits;
   c->lengthBits[1] = (uint32)(bits >> 32);

   if (used != 0) {
      // Tops up the pending block first, since input must be compressed in order. With 6 bytes
      // pending and 60 new ones, take is 58, the block is compressed and 2 bytes remain for the
      // copy at the end.
      size_t take = MIN(64 - used, len);
      memcpy(c->buffer + used, p, take);
      p += take;
      len -= take;
      // The input ran out before the block was full, so all of it is buffered already. Going on
      // would be harmless only by luck of len being 0; a block may be compressed here only when it
      // is full.
      if (used + take < 64) {
         return;
      }
      transform(c->h, c->buffer, 1);
   }
   // The buffer is empty at this point, so whole blocks are compressed straight from the caller's
   // memory without a copy.
   if (len >= 64) {
      transform(c->h, p, len / 64);
      p += len & ~(size_t)63;
      len &= 63;
   }
   if (len != 0) {
      memcpy(c->buffer, p, len);
   }
}

// Pads the message, writes the chaining words big-endian and releases the context. A NULL output
// skips the hashing and only releases, which is how a state is abandoned.
void
SHAFinish(CryptoHashState *state, void *output, size_t words, TransformFn transform)
{
   SHACtx *c = static_cast<SHACtx *>(state->ctx);

   if (output != NULL) {
      // The length is taken before padding, because the padding bytes must not count as message
      // bits.
      uint64 bits = ((uint64)c->lengthBits[1] << 32) | c->lengthBits[0];
      size_t used = (size_t)(bits >> 3) & 63;
      uint8 *out = static_cast<uint8 *>(output);

      // There is always room for this byte, as used is at most 63 here.
      c->buffer[used++] = 0x80;
      // The last 8 bytes of the final block hold the length. A 55-byte message has used at 56 now
      // and still fits in one block; a 56-byte message has 57, so this block is filled with zeros
      // and compressed, and the length goes into another.
      if (used > 56) {
         memset(c->buffer + used, 0, 64 - used);
         transform(c->h, c->buffer, 1);
         used = 0;
      }
      memset(c->buffer + used, 0, 56 - used);
      for (int i = 0; i < 8; i++) {
         // Stores the length high byte first. For a 3-byte message bits is 24, so bytes 56 to 62
         // are 0 and byte 63 is 0x18.
         c->buffer[56 + i] = (uint8)(bits >> (56 - 8 * i));
      }
      transform(c->h, c->buffer, 1);
      for (size_t i = 0; i < words; i++) {
         out[4 * i] = (uint8)(c->h[i] >> 24);
         out[4 * i + 1] = (uint8)(c->h[i] >> 16);
         out[4 * i + 2] = (uint8)(c->h[i] >> 8);
         out[4 * i + 3] = (uint8)c->h[i];
      }
   }
   // Done on both paths; under HMAC the chaining words and buffer depend on the key.
   Crypto_Free(c, sizeof *c);
   state->ctx = NULL;
}

CryptoError
SHA1Start(CryptoHashState *state)
{
   return SHAStart(state, sha1Init, 5);
}

void
SHA1Update(CryptoHashState *state, const void *data, size_t length)
{
   SHAUpdate(static_cast<SHACtx *>(state->ctx), static_cast<const uint8 *>(data), length,
             SHA1TransformFn);
}

void
SHA1Finish(CryptoHashState *state, void *output)
{
   SHAFinish(state, output, 5, SHA1TransformFn);
}

CryptoError
SHA256Start(CryptoHashState *state)
{
   return SHAStart(state, sha256Init, 8);
}

void
SHA256Update(CryptoHashState *state, const void *data, size_t length)
{
   SHAUpdate(static_cast<SHACtx *>(state->ctx), static_cast<const uint8 *>(data), length,
             SHA256TransformFn);
}

void
SHA256Finish(CryptoHashState *state, void *output)
{
   SHAFinish(state, output, 8, SHA256TransformFn);
}

} // namespace

static const CryptoHash cryptoHashSHA1 = {
   "SHA-1", 64, 20, SHA1Start, SHA1Update, SHA1Finish,
};
static const CryptoHash cryptoHashSHA256 = {
   "SHA-256", 64, 32, SHA256Start, SHA256Update, SHA256Finish,
};

/*
 * The public set. MD5 is not in it: its one user, the connection library's configuration
 * hash, calls cryptoMD5.h directly, so no caller can pick it by name.
 */
static const CryptoHash *const cryptoHashes[] = { &cryptoHashSHA1, &cryptoHashSHA256 };

extern "C" {
// The earlier extern declarations in cryptoHash.h give these constants external linkage; a const
// object at this scope would otherwise be local to the file in C++.
const CryptoHash *const CryptoHash_SHA_1 = &cryptoHashSHA1;
const CryptoHash *const CryptoHash_SHA_256 = &cryptoHashSHA256;
}

// Matches the exact, case-sensitive name. A NULL or unknown name leaves *hash NULL and returns the
// error.
extern "C" CryptoError
CryptoHash_FromString(const char *name, const CryptoHash **hash)
{
   *hash = NULL;
   for (const CryptoHash *h : cryptoHashes) {
      if (name != NULL && strcmp(h->name, name) == 0) {
         *hash = h;
         return CRYPTO_ERROR_SUCCESS;
      }
   }
   return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

extern "C" const char *
CryptoHash_ToString(const CryptoHash *hash)
{
   return hash->name;
}

extern "C" size_t
CryptoHash_GetBlockSize(const CryptoHash *hash)
{
   return hash->blockSize;
}

extern "C" size_t
CryptoHash_GetOutputSize(const CryptoHash *hash)
{
   return hash->digestSize;
}

extern "C" CryptoHashState *
CryptoHash_Start(const CryptoHash *hash)
{
   CryptoHashState *state = static_cast<CryptoHashState *>(calloc(1, sizeof *state));
   if (state == NULL) {
      return NULL;
   }
   state->hash = hash;
   // The descriptor's start frees its own allocations when it fails, so just the outer record is
   // left to release.
   if (hash->start(state) != CRYPTO_ERROR_SUCCESS) {
      free(state);
      return NULL;
   }
   return state;
}

extern "C" void
CryptoHash_Update(CryptoHashState *state, const void *data, size_t length)
{
   // An empty update returns early, so data may be NULL when length is 0.
   if (length != 0) {
      state->hash->update(state, data, length);
   }
}

// Consumes the state whatever the result. The length must equal the digest size exactly: a larger
// buffer is refused too, not partly filled.
extern "C" CryptoError
CryptoHash_Finish(CryptoHashState *state, void *output, size_t outputLength)
{
   const CryptoHash *hash = state->hash;
   CryptoError err = CRYPTO_ERROR_SUCCESS;

   if (outputLength == hash->digestSize && output != NULL) {
      hash->finish(state, output);
   } else {
      // A NULL output is a deliberate abandon and is not logged, though it still returns the
      // buffer-size error.
      if (output != NULL) {
         Log("hash outputs %u bytes but buffer is %u bytes\n", hash->digestSize,
             (unsigned)outputLength);
      }
      hash->finish(state, NULL);
      err = CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   free(state);
   return err;
}

extern "C" CryptoError
CryptoHash_Compute(const CryptoHash *hash, const void *data, size_t length, void *output,
                   size_t outputLength)
{
   CryptoHashState *state = CryptoHash_Start(hash);
   if (state == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoHash_Update(state, data, length);
   return CryptoHash_Finish(state, output, outputLength);
}

/*
 * HMAC: the inner hash state, and B + L bytes holding K0 XOR 0x5c followed by room for
 * the inner digest, so that finishing is one more hash over that buffer.
 */
namespace {

// The outer array fits the largest pair in use: SHA-256 needs 64 + 32 = 96 bytes, SHA-1 only 64 +
// 20 = 84. A digest with a bigger block or output needs this array, k0 and ipad enlarged.
struct HMACCtx {
   CryptoHashState inner;
   size_t outerLength;
   uint8 outer[64 + 32];
};

// Reads state->keyedHash, so the caller must set it first. It sets state->ctx only on success and
// frees what it allocated on failure.
CryptoError
HMACStart(CryptoKeyedHashState *state, const void *key, size_t keyLength)
{
   const CryptoHash *hash = state->keyedHash->hash;
   size_t b = hash->blockSize, l = hash->digestSize;
   uint8 k0[64];

   // A long key is replaced by its digest inside k0, which works only if the digest fits in one
   // block.
   if (b < l) {
      Log("output size (%u bytes) greater than block size (%u bytes)\n", (unsigned)l,
          (unsigned)b);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   HMACCtx *c = static_cast<HMACCtx *>(calloc(1, sizeof *c));
   if (c == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   c->inner.hash = hash;
   c->outerLength = b + l;

   // The zeros are the padding of a short key. A 20-byte key leaves k0[20] to k0[63] zero, a
   // 64-byte key is used as it is, and a 65-byte key becomes its SHA-1 digest followed by 44
   // zeros.
   memset(k0, 0, sizeof k0);
   if (keyLength <= b) {
      if (keyLength != 0) {
         memcpy(k0, key, keyLength);
      }
   } else {
      CryptoError err = CryptoHash_Compute(hash, key, keyLength, k0, l);
      if (err != CRYPTO_ERROR_SUCCESS) {
         free(c);
         return err;
      }
   }
   CryptoError err = hash->start(&c->inner);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Util_Zero(k0, sizeof k0);
      free(c);
      return err;
   }
   uint8 ipad[64];
   for (size_t i = 0; i < b; i++) {
      ipad[i] = k0[i] ^ 0x36;
      c->outer[i] = k0[i] ^ 0x5c;
   }
   // One full block on an empty context is compressed at once, so the padded key is never copied
   // into the digest's buffer.
   hash->update(&c->inner, ipad, b);
   Util_Zero(ipad, sizeof ipad);
   Util_Zero(k0, sizeof k0);
   state->ctx = c;
   return CRYPTO_ERROR_SUCCESS;
}

void
HMACUpdate(CryptoKeyedHashState *state, const void *data, size_t length)
{
   HMACCtx *c = static_cast<HMACCtx *>(state->ctx);
   c->inner.hash->update(&c->inner, data, length);
}

// Puts the inner digest right behind the outer padded key, so the result is one hash over outer.
// The inner finish releases its own context, so only c is left to free.
CryptoError
HMACFinish(CryptoKeyedHashState *state, void *output)
{
   HMACCtx *c = static_cast<HMACCtx *>(state->ctx);
   const CryptoHash *hash = c->inner.hash;
   CryptoError err = CRYPTO_ERROR_SUCCESS;

   if (output == NULL) {
      hash->finish(&c->inner, NULL);
   } else {
      hash->finish(&c->inner, c->outer + hash->blockSize);
      err = CryptoHash_Compute(hash, c->outer, c->outerLength, output, hash->digestSize);
   }
   Crypto_Free(c, sizeof *c);
   state->ctx = NULL;
   return err;
}

// Keeps the first 16 of the 20 bytes. The full array fits SHA-1 only, so this slot must not be
// paired with a descriptor over a longer digest.
CryptoError
HMAC128Finish(CryptoKeyedHashState *state, void *output)
{
   uint8 full[20];

   if (output == NULL) {
      return HMACFinish(state, NULL);
   }
   CryptoError err = HMACFinish(state, full);
   if (err == CRYPTO_ERROR_SUCCESS) {
      memcpy(output, full, 16);
   }
   Util_Zero(full, sizeof full);
   return err;
}

} // namespace

static const CryptoKeyedHash cryptoHMACSHA1 = {
   "HMAC-SHA-1", 20, &cryptoHashSHA1, HMACStart, HMACUpdate, HMACFinish,
};
static const CryptoKeyedHash cryptoHMACSHA1_128 = {
   "HMAC-SHA-1-128", 16, &cryptoHashSHA1, HMACStart, HMACUpdate, HMAC128Finish,
};
static const CryptoKeyedHash cryptoHMACSHA256 = {
   "HMAC-SHA-256", 32, &cryptoHashSHA256, HMACStart, HMACUpdate, HMACFinish,
};

static const CryptoKeyedHash *const cryptoKeyedHashes[] = {
   &cryptoHMACSHA1, &cryptoHMACSHA1_128, &cryptoHMACSHA256,
};

extern "C" {
const CryptoKeyedHash *const CryptoKeyedHash_HMAC_SHA_1 = &cryptoHMACSHA1;
}

extern "C" CryptoError
CryptoKeyedHash_FromString(const char *name, const CryptoKeyedHash **keyedHash)
{
   *keyedHash = NULL;
   for (const CryptoKeyedHash *k : cryptoKeyedHashes) {
      if (name != NULL && strcmp(k->name, name) == 0) {
         *keyedHash = k;
         return CRYPTO_ERROR_SUCCESS;
      }
   }
   return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

extern "C" const char *
CryptoKeyedHash_ToString(const CryptoKeyedHash *keyedHash)
{
   return keyedHash->name;
}

extern "C" size_t
CryptoKeyedHash_GetOutputSize(const CryptoKeyedHash *keyedHash)
{
   return keyedHash->outputSize;
}

extern "C" CryptoKeyedHashState *
CryptoKeyedHash_Start(const CryptoKeyedHash *keyedHash, const void *key, size_t keyLength)
{
   CryptoKeyedHashState *state =
      static_cast<CryptoKeyedHashState *>(calloc(1, sizeof *state));
   if (state == NULL) {
      return NULL;
   }
   // Must come before the start slot runs, since HMACStart finds its digest through this field.
   state->keyedHash = keyedHash;
   if (keyedHash->start(state, key, keyLength) != CRYPTO_ERROR_SUCCESS) {
      free(state);
      return NULL;
   }
   return state;
}

extern "C" void
CryptoKeyedHash_Update(CryptoKeyedHashState *state, const void *data, size_t length)
{
   if (length != 0) {
      state->keyedHash->update(state, data, length);
   }
}

// Releases the state on every path, as CryptoHash_Finish does, but can also return an error from
// the outer hash.
extern "C" CryptoError
CryptoKeyedHash_Finish(CryptoKeyedHashState *state, void *output, size_t outputLength)
{
   const CryptoKeyedHash *kh = state->keyedHash;
   CryptoError err;

   if (outputLength == kh->outputSize && output != NULL) {
      err = kh->finish(state, output);
   } else {
      if (output != NULL) {
         Log("keyedHash outputs %u bytes but buffer is %u bytes\n", kh->outputSize,
             (unsigned)outputLength);
      }
      kh->finish(state, NULL);
      err = CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   free(state);
   return err;
}

// Feeds the buffers in order, so the result depends on their joined bytes and not on where they
// are split. A count of 0 gives the keyed hash of an empty message.
extern "C" CryptoError
CryptoKeyedHash_ComputeIov(const CryptoKeyedHash *keyedHash, const void *key,
                           size_t keyLength, const struct iovec *iov, int count,
                           void *output, size_t outputLength)
{
   CryptoKeyedHashState *state = CryptoKeyedHash_Start(keyedHash, key, keyLength);
   // Start reports any failure as NULL, so each one comes back as out of memory here.
   if (state == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   for (int i = 0; i < count; i++) {
      CryptoKeyedHash_Update(state, iov[i].iov_base, iov[i].iov_len);
   }
   return CryptoKeyedHash_Finish(state, output, outputLength);
}

extern "C" CryptoError
CryptoKeyedHash_Compute(const CryptoKeyedHash *keyedHash, const void *key, size_t keyLength,
                        const void *data, size_t length, void *output, size_t outputLength)
{
   struct iovec v;
   // The cast is needed because iov_base is not const; the update slot takes the data as const.
   v.iov_base = const_cast<void *>(data);
   v.iov_len = length;
   return CryptoKeyedHash_ComputeIov(keyedHash, key, keyLength, &v, 1, output,
                                     outputLength);
}
