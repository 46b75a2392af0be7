/*
 * What callers do with a key: single blocks, CBC, counter mode, sealed data
 * (encrypt-with-MAC) and signatures. The operations dispatch on the cipher's kind and
 * call its slots; where a cipher leaves a multi-block slot empty the generic loops here
 * do the work.
 */
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "cryptoInt.h"
#include "log.h"

// The fallback loops and the sealing code each need two blocks of working space, so their stack
// arrays are twice this size. A cipher with larger blocks makes them call malloc instead, and that
// adds CRYPTO_ERROR_NOMEM to their possible results.
#define SCRATCH_BLOCK 32   /* blocks up to this size need no allocation */

// The block slots are called without a NULL test, so this check has to come before any use of
// encryptBlock or decryptBlock.
static inline bool
IsSymmetric(const CryptoKey *key)
{
   return key->cipher->kind == CRYPTO_CIPHER_KIND_SYMMETRIC;
}

// Tested separately rather than as the negation of IsSymmetric, so a cipher of some third kind is
// refused by both families of operations.
static inline bool
IsAsymmetric(const CryptoKey *key)
{
   return key->cipher->kind == CRYPTO_CIPHER_KIND_ASYMMETRIC;
}

// The kind is checked before the length, so an asymmetric key gets CRYPTO_ERROR_INVALID_OPERATION
// even for 0 bytes. With a 16-byte block, a length of 32 is refused rather than treated as two
// blocks; longer data belongs in the CBC or counter mode functions.
extern "C" CryptoError
CryptoKey_EncryptBlock(const CryptoKey *key, const uint8 *input, uint8 *output,
                       size_t length)
{
   if (!IsSymmetric(key)) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   if (length == 0) {
      return CRYPTO_ERROR_SUCCESS;
   }
   if (length != (size_t)key->cipher->blockSize) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   key->cipher->encryptBlock(key, input, output);
   return CRYPTO_ERROR_SUCCESS;
}

extern "C" CryptoError
CryptoKey_DecryptBlock(const CryptoKey *key, const uint8 *input, uint8 *output,
                       size_t length)
{
   if (!IsSymmetric(key)) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   if (length == 0) {
      return CRYPTO_ERROR_SUCCESS;
   }
   if (length != (size_t)key->cipher->blockSize) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   key->cipher->decryptBlock(key, input, output);
   return CRYPTO_ERROR_SUCCESS;
}

// Shared size check for both CBC directions; fn only names the caller in the log. A length of 0
// passes, because 0 is a multiple of any block size, and the callers then return early.
static CryptoError
CBCCheckSizes(const char *fn, const CryptoKey *key, size_t ivLength, uint8 *output,
              size_t length)
{
   size_t b = key->cipher->blockSize;

   if (ivLength != b) {
      Log("%s: wrong IV size (expected %u bytes, got %u)\n", fn, (unsigned)b,
          (unsigned)ivLength);
   } else if (length % b != 0) {
      Log("%s: text size (%u bytes) not a multiple of block size (%u bytes)\n", fn,
          (unsigned)length, (unsigned)b);
   } else {
      return CRYPTO_ERROR_SUCCESS;
   }
   // A caller that ignores the error finds zeros in the output instead of stale bytes. The wipe
   // covers length bytes, so the output must really have that size even when the call is refused.
   if (output != NULL) {
      memset(output, 0, length);
   }
   return CRYPTO_ERROR_BAD_BUFFER_SIZE;
}

extern "C" CryptoError
CryptoKey_CBCEncrypt(const CryptoKey *key, uint8 *iv, size_t ivLength,
                     const uint8 *plainText, uint8 *cipherText, size_t length)
{
   if (!IsSymmetric(key)) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   CryptoError err = CBCCheckSizes("CryptoKey_CBCEncrypt", key, ivLength, cipherText, length);
   // Nothing to do for an empty text: the IV stays as it was, so the chain can still be continued
   // by a later call.
   if (err != CRYPTO_ERROR_SUCCESS || length == 0) {
      return err;
   }
   size_t b = key->cipher->blockSize;
   // The slot takes a count of blocks, not bytes. It must also leave the last ciphertext block in
   // iv as the loop below does, since SymmetricEncryptWithMAC splits one chain over two calls.
   if (key->cipher->cbcEncrypt != NULL) {
      key->cipher->cbcEncrypt(key, plainText, cipherText, iv, length / b);
      return CRYPTO_ERROR_SUCCESS;
   }
   /* The XOR goes into the output block, which is then encrypted in place. */
   const uint8 *prev = iv;
   // Each plaintext byte is read before the same position is written, and prev points at a
   // finished ciphertext block, so encrypting in place works without a scratch buffer.
   for (size_t off = 0; off < length; off += b) {
      uint8 *out = cipherText + off;
      for (size_t i = 0; i < b; i++) {
         out[i] = plainText[off + i] ^ prev[i];
      }
      key->cipher->encryptBlock(key, out, out);
      prev = out;
   }
   // The copy waits until the loop is over because prev starts out pointing at iv itself and later
   // points into the output.
   memcpy(iv, prev, b);
   return CRYPTO_ERROR_SUCCESS;
}

extern "C" CryptoError
CryptoKey_CBCDecrypt(const CryptoKey *key, uint8 *iv, size_t ivLength,
                     const uint8 *cipherText, uint8 *plainText, size_t length)
{
   if (!IsSymmetric(key)) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   CryptoError err = CBCCheckSizes("CryptoKey_CBCDecrypt", key, ivLength, plainText, length);
   if (err != CRYPTO_ERROR_SUCCESS || length == 0) {
      return err;
   }
   size_t b = key->cipher->blockSize;
   if (key->cipher->cbcDecrypt != NULL) {
      key->cipher->cbcDecrypt(key, cipherText, plainText, iv, length / b);
      return CRYPTO_ERROR_SUCCESS;
   }
   // Decryption needs the ciphertext block twice, once as input and once as the next block's XOR
   // value, so it is kept in the first half while the second half receives the raw decrypted
   // block.
   uint8 stack[2 * SCRATCH_BLOCK];
   uint8 *scratch = b <= SCRATCH_BLOCK ? stack : static_cast<uint8 *>(malloc(2 * b));
   if (scratch == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   uint8 *saved = scratch, *plain = scratch + b;
   for (size_t off = 0; off < length; off += b) {
      /* Save the ciphertext first so that the buffers may be the same. */
      memcpy(saved, cipherText + off, b);
      key->cipher->decryptBlock(key, saved, plain);
      for (size_t i = 0; i < b; i++) {
         plainText[off + i] = plain[i] ^ iv[i];
      }
      // The chain value comes from the saved copy, because cipherText + off may already hold
      // plaintext. After the last round iv is ready for a following call.
      memcpy(iv, saved, b);
   }
   // The second half still holds the last decrypted block before its XOR, so the scratch is wiped
   // whether it lies on the stack or the heap.
   Util_Zero(scratch, 2 * b);
   if (scratch != stack) {
      free(scratch);
   }
   return CRYPTO_ERROR_SUCCESS;
}

extern "C" CryptoError
CryptoKey_CTRCrypt(const CryptoKey *key, uint64 offset, const uint8 *input, uint8 *output,
                   size_t length)
{
   if (!IsSymmetric(key)) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   if (key->cipher->ctrCrypt != NULL) {
      key->cipher->ctrCrypt(key, offset, input, output, length);
      return CRYPTO_ERROR_SUCCESS;
   }
   size_t b = key->cipher->blockSize;
   uint8 stack[2 * SCRATCH_BLOCK];
   uint8 *scratch = b <= SCRATCH_BLOCK ? stack : static_cast<uint8 *>(malloc(2 * b));
   if (scratch == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   uint8 *counter = scratch, *stream = scratch + b;
   // Splits the byte offset into a block number and a position inside that block. With 16-byte
   // blocks, offset 37 gives n = 2 and pos = 5, so the first 5 key stream bytes of block 2 are
   // skipped.
   uint64 n = offset / b;
   size_t pos = (size_t)(offset % b);

   memset(counter, 0, b);
   // The block number is stored lowest byte first: 258 becomes 02 01 00 and so on. Bytes after the
   // eighth stay zero, and the second bound keeps the loop inside a block shorter than 8 bytes.
   for (int i = 0; i < 8 && (size_t)i < b; i++) {
      counter[i] = (uint8)(n >> (8 * i));
   }
   while (length > 0) {
      key->cipher->encryptBlock(key, counter, stream);
      // The first round may use only the tail of a block and the last only its head. For offset 37
      // and length 30 with 16-byte blocks, the rounds take 11, 16 and 3 bytes.
      size_t take = MIN(length, b - pos);
      for (size_t i = 0; i < take; i++) {
         output[i] = input[i] ^ stream[pos + i];
      }
      input += take;
      output += take;
      length -= take;
      // Only the first block can start in the middle; each later one is used from its first byte.
      pos = 0;
      /* The 64-bit little-endian counter in the first 8 bytes goes up by one. */
      for (int i = 0; i < 8 && (size_t)i < b; i++) {
         // Stops at the first byte that does not wrap. FF 00 becomes 00 01: the first byte wraps
         // to zero, so the carry goes on to the second.
         if (++counter[i] != 0) {
            break;
         }
      }
   }
   Util_Zero(scratch, 2 * b);
   if (scratch != stack) {
      free(scratch);
   }
   return CRYPTO_ERROR_SUCCESS;
}

/*
 * Sealed data, symmetric key: IV (B bytes), CBC ciphertext of the plaintext and 1..B
 * bytes of padding (each holding the pad length), keyed hash of the plaintext.
 */
static CryptoError
SymmetricEncryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *kh,
                        const uint8 *plain, size_t length, uint8 **sealed,
                        size_t *sealedLength)
{
   size_t b = key->cipher->blockSize;
   size_t m = kh->outputSize;
   // Rounds up to the next whole block and adds a full block when the length already is a
   // multiple, so there is always padding to read back. With b = 16, 20 bytes give p = 32 and a
   // pad of 12, while 32 bytes give p = 48 and a pad of 16.
   size_t p = b * ((length + b) / b);
   // For 20 bytes of plaintext, a 16-byte block and a 20-byte hash this is 16 + 32 + 20 = 68.
   size_t total = b + p + m;
   uint8 stack[2 * SCRATCH_BLOCK];
   uint8 *scratch = NULL;
   CryptoError err;

   uint8 *out = static_cast<uint8 *>(malloc(total));
   if (out == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   scratch = b <= SCRATCH_BLOCK ? stack : static_cast<uint8 *>(malloc(2 * b));
   if (scratch == NULL) {
      free(out);
      return CRYPTO_ERROR_NOMEM;
   }
   uint8 *iv = scratch, *last = scratch + b;

   // The IV is generated directly in its place at the front of the output. CBC then works on a
   // copy, because CryptoKey_CBCEncrypt overwrites the IV buffer it is given and the stored IV
   // would be lost.
   err = Crypto_RandomBytes(out, b);
   if (err == CRYPTO_ERROR_SUCCESS) {
      size_t whole = length - length % b;
      memcpy(iv, out, b);
      // Encrypts the full blocks straight from the caller's buffer, so only the tail has to be
      // copied. For a plaintext shorter than one block, whole is 0 and the call changes nothing.
      err = CryptoKey_CBCEncrypt(key, iv, b, plain, out + b, whole);
      if (err == CRYPTO_ERROR_SUCCESS) {
         size_t rest = length - whole;
         uint8 pad = (uint8)(p - length);
         if (rest != 0) {
            memcpy(last, plain + whole, rest);
         }
         // Fills the rest of the final block with the pad length. With rest = 4 and b = 16 that is
         // twelve bytes of value 12; with rest = 0 the entire block is padding.
         memset(last + rest, pad, b - rest);
         // Continues the chain from the previous call through the updated iv, so the two calls
         // give the same ciphertext as one call over the padded text.
         err = CryptoKey_CBCEncrypt(key, iv, b, last, out + b + whole, b);
      }
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      // The hash covers the unpadded plaintext and is keyed with the same material as the cipher.
      // SymmetricOpen repeats exactly this computation, so a change here makes existing sealed
      // data impossible to open.
      err = CryptoKeyedHash_Compute(kh, key->material, key->materialLength, plain, length,
                                    out + b + p, m);
   }
   Util_Zero(scratch, 2 * b);
   if (scratch != stack) {
      free(scratch);
   }
   if (err != CRYPTO_ERROR_SUCCESS) {
      Crypto_Free(out, total);
      return err;
   }
   *sealed = out;
   *sealedLength = total;
   return CRYPTO_ERROR_SUCCESS;
}

/* Whether sealed data of this length can hold the IV, one block and the MAC. */
static bool
SymmetricLengthOk(const CryptoKey *key, const CryptoKeyedHash *kh, size_t length)
{
   size_t b = key->cipher->blockSize;
   size_t m = kh->outputSize;

   // The shortest valid input is sealed empty plaintext, which still has a full padding block: 16
   // + 16 + 20 = 52 bytes for a 16-byte block and a 20-byte hash. Passing this check also means
   // that length - B - M cannot wrap below zero and is at least one block.
   if (length < m + 2 * b) {
      Log("SymmetricDecryptWithMAC: inputSize (%u bytes) less than minimum (%u bytes)\n",
          (unsigned)length, (unsigned)(m + 2 * b));
      return false;
   }
   return true;
}

/*
 * Opens sealed data of a checked length into plain, which has room for the ciphertext
 * (length - B - M bytes) and may be the ciphertext's own place, sealed + B. On failure
 * plain holds nothing of the decryption.
 */
static CryptoError
SymmetricOpen(const CryptoKey *key, const CryptoKeyedHash *kh, const uint8 *sealed,
              size_t length, uint8 *plain, size_t *plainLength)
{
   size_t b = key->cipher->blockSize;
   size_t m = kh->outputSize;
   size_t c = length - b - m;
   // One allocation holds the computed hash and, behind it, the working IV. The IV is copied there
   // because decryption updates it, while sealed is read-only here.
   uint8 *mac = static_cast<uint8 *>(malloc(m + b));
   if (mac == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   uint8 *iv = mac + m;
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   size_t plainLen = 0;

   if (c % b != 0) {
      Log("DecryptWithPadding: ciphertext (%u bytes) not a multiple of block size "
          "(%u bytes)\n", (unsigned)c, (unsigned)b);
      err = CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      memcpy(iv, sealed, b);
      err = CryptoKey_CBCDecrypt(key, iv, b, sealed + b, plain, c);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      /*
       * Check the padding without branching on its bytes, then the MAC, and answer the
       * same way for both failures: a caller (or an attacker probing stored blobs) learns
       * only that the sealed data did not open.
       */
      uint8 pad = plain[c - 1];
      // A pad of 0 or more than a block is marked bad, and checked is capped at b so the loop
      // stays in range: a pad byte of 200 with 16-byte blocks compares 16 bytes.
      uint8 bad = (uint8)((pad == 0) | (pad > b));
      size_t checked = MIN((size_t)pad, b);
      // Runs b rounds for every input; inPad is 1 for the last checked bytes and 0 for the others,
      // which masks out their comparison. A pad of 4 requires the last four bytes to be 4 and
      // ignores the other twelve.
      for (size_t i = 0; i < b; i++) {
         uint8 inPad = (uint8)(i < checked);
         bad |= inPad & (uint8)(plain[c - 1 - i] != pad);
      }
      // With bad padding the hash is still computed, over all c bytes, so that a bad pad does not
      // skip the hash step.
      plainLen = bad ? c : c - pad;
      CryptoError macErr = CryptoKeyedHash_Compute(kh, key->material, key->materialLength,
                                                   plain, plainLen, mac, m);
      // The stored hash lies just after the c bytes that were written, so it is still intact when
      // the data is opened in place.
      bool macOk = macErr == CRYPTO_ERROR_SUCCESS &&
                   CryptoConstantTimeEqual(mac, sealed + b + c, m);
      if (bad || !macOk) {
         // Running out of memory says nothing about the sealed data, so it is reported as such
         // rather than as a failed check.
         if (macErr == CRYPTO_ERROR_NOMEM) {
            err = macErr;
         } else {
            Log("SymmetricDecryptWithMAC: MAC verification failed\n");
            err = CRYPTO_ERROR_OPERATION_FAILED;
         }
      } else {
         // Clears the padding, which is at least one byte because a pad of 0 was refused. This
         // provides the zero byte after the plaintext that the in-place form promises.
         Util_Zero(plain + plainLen, c - plainLen);
      }
   }
   Crypto_Free(mac, m + b);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Util_Zero(plain, c);
      return err;
   }
   *plainLength = plainLen;
   return CRYPTO_ERROR_SUCCESS;
}

static CryptoError
SymmetricDecryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *kh,
                        const uint8 *sealed, size_t length, uint8 **plainOut,
                        size_t *plainLength)
{
   // Input that is too short gets the same error code as a failed padding or hash check.
   if (!SymmetricLengthOk(key, kh, length)) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   size_t c = length - key->cipher->blockSize - kh->outputSize;
   // Sized for the plaintext with its padding, so the block is 1 to B bytes longer than the length
   // reported to the caller.
   uint8 *plain = static_cast<uint8 *>(malloc(c));
   if (plain == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoError err = SymmetricOpen(key, kh, sealed, length, plain, plainLength);
   if (err != CRYPTO_ERROR_SUCCESS) {
      // A plain free is enough: SymmetricOpen has either wiped the buffer or returned before
      // writing to it.
      free(plain);
      return err;
   }
   *plainOut = plain;
   return CRYPTO_ERROR_SUCCESS;
}

static CryptoError
SymmetricDecryptWithMACInPlace(const CryptoKey *key, const CryptoKeyedHash *kh,
                               uint8 *sealed, size_t length, uint8 **plainOut,
                               size_t *plainLength)
{
   if (!SymmetricLengthOk(key, kh, length)) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   // The plaintext begins where the ciphertext did, one block into sealed; the IV before it and
   // the hash after it keep their contents.
   uint8 *plain = sealed + key->cipher->blockSize;
   CryptoError err = SymmetricOpen(key, kh, sealed, length, plain, plainLength);
   if (err == CRYPTO_ERROR_SUCCESS) {
      *plainOut = plain;
   }
   return err;
}

extern "C" CryptoError
CryptoKey_EncryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                         const uint8 *plainText, size_t length, uint8 **sealed,
                         size_t *sealedLength)
{
   *sealed = NULL;
   *sealedLength = 0;
   if (IsSymmetric(key)) {
      return SymmetricEncryptWithMAC(key, keyedHash, plainText, length, sealed,
                                     sealedLength);
   }
   if (!IsAsymmetric(key) || key->cipher->publicEncrypt == NULL) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }

   CryptoKey *session = NULL;
   uint8 *wrapped = NULL, *inner = NULL;
   size_t wrappedLength = 0, innerLength = 0;
   // Each call makes a new session key. RSA encrypts only that key's short material, so the
   // plaintext length is not bound by the modulus size.
   CryptoError err = CryptoKey_Generate(CryptoCipherAES_128, &session);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = key->cipher->publicEncrypt(key, session->material, session->materialLength,
                                       &wrapped, &wrappedLength);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = SymmetricEncryptWithMAC(session, keyedHash, plainText, length, &inner,
                                    &innerLength);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      uint8 *out = static_cast<uint8 *>(malloc(wrappedLength + innerLength));
      if (out == NULL) {
         err = CRYPTO_ERROR_NOMEM;
      } else {
         // The wrapped key goes first because the reader learns its length from privateDecrypt and
         // finds the symmetric part directly behind it.
         memcpy(out, wrapped, wrappedLength);
         memcpy(out + wrappedLength, inner, innerLength);
         *sealed = out;
         *sealedLength = wrappedLength + innerLength;
      }
   }
   // Success and failure both arrive here. The output holds its own copies, so the session key and
   // both intermediate buffers are dropped in either case.
   CryptoKey_Free(session);
   Crypto_Free(wrapped, wrappedLength);
   Crypto_Free(inner, innerLength);
   return err;
}

/*
 * Opens sealed data with either kind of key, through open (one of the two symmetric
 * forms above) for the symmetric part.
 */
template <typename Sealed, typename Open>
static CryptoError
DecryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash, Sealed *sealed,
               size_t sealedLength, uint8 **plainText, size_t *length, Open open)
{
   *plainText = NULL;
   *length = 0;
   if (IsSymmetric(key)) {
      return open(key, keyedHash, sealed, sealedLength, plainText, length);
   }
   if (!IsAsymmetric(key) || key->cipher->privateDecrypt == NULL) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   if (!key->hasPrivate) {
      Log("CryptoKey_DecryptWithMAC: can't decrypt without private key\n");
      return CRYPTO_ERROR_INVALID_OPERATION;
   }

   // Goes in as the bytes available and comes back as the size of the wrapped key, which is where
   // the symmetric part begins.
   size_t consumed = sealedLength;
   uint8 *material = NULL;
   size_t materialLength = 0;
   CryptoKey *session = NULL;
   CryptoError err = key->cipher->privateDecrypt(key, sealed, &consumed, &material,
                                                 &materialLength);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_Create(CryptoCipherAES_128, material, materialLength, &session);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      // The session key opens the remainder under the same length, padding and hash checks as a
      // symmetric caller's key. In the in-place form the plaintext therefore lies after both the
      // wrapped key and the IV.
      err = open(session, keyedHash, sealed + consumed, sealedLength - consumed, plainText,
                 length);
   }
   /* The slot's buffer is K bytes whatever the plaintext length. */
   if (material != NULL) {
      // The recovered material is usually much shorter than its buffer: a 16-byte session key
      // under a 2048-bit modulus is wiped over 256 bytes, not 16.
      Crypto_Free(material, MAX(materialLength, consumed));
   }
   CryptoKey_Free(session);
   return err;
}

extern "C" CryptoError
CryptoKey_DecryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                         const uint8 *sealed, size_t sealedLength, uint8 **plainText,
                         size_t *length)
{
   return DecryptWithMAC(key, keyedHash, sealed, sealedLength, plainText, length,
                         SymmetricDecryptWithMAC);
}

extern "C" CryptoError
CryptoKey_DecryptWithMACInPlace(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                uint8 *sealed, size_t sealedLength, uint8 **plainText,
                                size_t *length)
{
   // Here Sealed is a writable uint8, which lets the in-place opener write through the pointer;
   // the copying form above instantiates the template with const uint8.
   return DecryptWithMAC(key, keyedHash, sealed, sealedLength, plainText, length,
                         SymmetricDecryptWithMACInPlace);
}

extern "C" CryptoError
CryptoKey_PublicEncrypt(const CryptoKey *key, const uint8 *data, size_t length,
                        uint8 **output, size_t *outputLength)
{
   if (!IsAsymmetric(key) || key->cipher->publicEncrypt == NULL) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   if (length == 0) {
      return CRYPTO_ERROR_SUCCESS;
   }
   *output = NULL;
   *outputLength = 0;
   return key->cipher->publicEncrypt(key, data, length, output, outputLength);
}

extern "C" CryptoError
CryptoKey_PrivateDecrypt(const CryptoKey *key, const uint8 *input, size_t *consumed,
                         uint8 **output, size_t *outputLength)
{
   *output = NULL;
   *outputLength = 0;
   if (!IsAsymmetric(key) || key->cipher->privateDecrypt == NULL) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   if (!key->hasPrivate) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   return key->cipher->privateDecrypt(key, input, consumed, output, outputLength);
}

/* Signatures: a hash state, then the cipher's sign or verify slot over its digest. */

extern "C" CryptoError
CryptoKey_SignStart(const CryptoHash *hash, CryptoHashState **state)
{
   *state = CryptoHash_Start(hash);
   return *state == NULL ? CRYPTO_ERROR_NOMEM : CRYPTO_ERROR_SUCCESS;
}

extern "C" CryptoError
CryptoKey_VerifyStart(const CryptoHash *hash, CryptoHashState **state)
{
   // Signing and verifying begin alike because the state only gathers a digest; the key is first
   // needed in the finish call.
   return CryptoKey_SignStart(hash, state);
}

extern "C" void
CryptoKey_SignUpdate(CryptoHashState *state, const void *data, size_t length)
{
   CryptoHash_Update(state, data, length);
}

extern "C" void
CryptoKey_VerifyUpdate(CryptoHashState *state, const void *data, size_t length)
{
   CryptoHash_Update(state, data, length);
}

// Ends the hash state and returns its digest in a new buffer, which the caller frees. The state is
// finished on failure too, so callers must not use it again whatever the result.
static CryptoError
FinishDigest(CryptoHashState *state, uint8 **digest, size_t *digestLength)
{
   size_t n = state->hash->digestSize;
   uint8 *d = static_cast<uint8 *>(malloc(n));
   if (d == NULL) {
      // There is no room for a digest, but the state still has to be finished so that it is not
      // left open.
      CryptoHash_Finish(state, NULL, 0);
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoError err = CryptoHash_Finish(state, d, n);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Crypto_Free(d, n);
      return err;
   }
   *digest = d;
   *digestLength = n;
   return CRYPTO_ERROR_SUCCESS;
}

// Consumes the state on every path, including a refused key. Callers therefore finish a state once
// and do not clean up after an error.
extern "C" CryptoError
CryptoKey_SignFinish(CryptoHashState *state, const CryptoKey *key, uint8 **signature,
                     size_t *signatureLength)
{
   // Read now because the state is gone after FinishDigest, while the sign slot still needs to
   // know which hash made the digest.
   const CryptoHash *hash = state->hash;
   uint8 *digest = NULL;
   size_t digestLength = 0;

   *signature = NULL;
   *signatureLength = 0;
   if (!IsAsymmetric(key) || !key->hasPrivate || key->cipher->sign == NULL) {
      CryptoHash_Finish(state, NULL, 0);
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   CryptoError err = FinishDigest(state, &digest, &digestLength);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   err = key->cipher->sign(key, hash, digest, digestLength, signature, signatureLength);
   Crypto_Free(digest, digestLength);
   return err;
}

extern "C" CryptoError
CryptoKey_VerifyFinish(CryptoHashState *state, const CryptoKey *key,
                       const uint8 *signature, size_t signatureLength)
{
   const CryptoHash *hash = state->hash;
   uint8 *digest = NULL;
   size_t digestLength = 0;

   // Unlike signing, this does not ask for the private half, so a public key is enough.
   if (!IsAsymmetric(key) || key->cipher->verify == NULL) {
      CryptoHash_Finish(state, NULL, 0);
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   CryptoError err = FinishDigest(state, &digest, &digestLength);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   // An empty signature is refused here and never reaches the verify slot. The digest has been
   // made by then, so it is still freed below.
   if (signatureLength == 0) {
      err = CRYPTO_ERROR_OPERATION_FAILED;
   } else {
      err = key->cipher->verify(key, hash, digest, digestLength, signature,
                                signatureLength);
   }
   Crypto_Free(digest, digestLength);
   return err;
}

// The start, update and finish calls in one step. The key is judged only in the finish call, so an
// unsuitable key is reported after all the data has been hashed.
extern "C" CryptoError
CryptoKey_Sign(const CryptoKey *key, const void *data, size_t length, const CryptoHash *hash,
               uint8 **signature, size_t *signatureLength)
{
   CryptoHashState *state;

   *signature = NULL;
   *signatureLength = 0;
   CryptoError err = CryptoKey_SignStart(hash, &state);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   CryptoKey_SignUpdate(state, data, length);
   return CryptoKey_SignFinish(state, key, signature, signatureLength);
}

extern "C" CryptoError
CryptoKey_Verify(const CryptoKey *key, const void *data, size_t length,
                 const CryptoHash *hash, const uint8 *signature, size_t signatureLength)
{
   CryptoHashState *state;
   CryptoError err = CryptoKey_VerifyStart(hash, &state);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   CryptoKey_VerifyUpdate(state, data, length);
   // Its result is returned unchanged, so CRYPTO_ERROR_SUCCESS comes back only when the verify
   // slot accepted the signature; running out of memory is also a nonzero result.
   return CryptoKey_VerifyFinish(state, key, signature, signatureLength);
}
