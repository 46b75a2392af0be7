/*
 * The sector cipher, key lists sealed in key safes, and the encrypting I/O path.
 */
#define ZV_SOURCE_FILE "lib/disklib/diskCrypt"

#include <stdlib.h>
#include <string.h>

#include "cryptoDict.h"
#include "cryptoRandom.h"
#include "cryptoSecret.h"
#include "keySafe.h"
#include "safeAlloc.h"
#include "str.h"
#include "vm_assert.h"

#include "diskCrypt.h"
#include "diskLibInt.h"

// Key and IV seed shared by reference count. ivLength also serves as the cipher block size in the
// sealing code below, so the seed has to be exactly one cipher block long; Generate and the key
// import both keep to that.
struct DiskLibSectorCipher {
   int32 refCount;
   CryptoKey *key;
   uint8 *iv;
   size_t ivLength;
};

// Longest IV, in bytes, that the transforms keep in a stack buffer; a longer one goes to the heap,
// which adds an out-of-memory return to those functions.
#define SEED_STACK 32

extern "C" {

/* ---- the cipher object ---- */

DiskLibSectorCipher *
DiskLibSectorCipher_Create(CryptoKey *key, const uint8 *iv, size_t ivLength)
{
   DiskLibSectorCipher *c = static_cast<DiskLibSectorCipher *>(calloc(1, sizeof *c));
   if (c == NULL) {
      return NULL;
   }
   // Asking for at least one byte keeps a NULL result meaning failure even when ivLength is 0,
   // since malloc(0) may return NULL.
   c->iv = static_cast<uint8 *>(malloc(ivLength != 0 ? ivLength : 1));
   if (c->iv == NULL) {
      free(c);
      return NULL;
   }
   memcpy(c->iv, iv, ivLength);
   c->ivLength = ivLength;
   // The cipher takes its own key and its own copy of the seed, so callers still free what they
   // passed in, as Generate and DiskLibImportEncryptionKeys do right after this call.
   c->key = CryptoKey_Clone(key);
   c->refCount = 1;
   return c;
}

// Makes a fresh data key and a random seed of one cipher block. Only symmetric ciphers are
// accepted. On success *out holds the single reference, which the caller releases; on failure it
// stays NULL.
CryptoError
DiskLibSectorCipher_Generate(const CryptoCipher *cipher, DiskLibSectorCipher **out)
{
   *out = NULL;
   if (CryptoCipher_GetType(cipher) != CRYPTO_CIPHER_KIND_SYMMETRIC) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   CryptoKey *key = NULL;
   CryptoError err = CryptoKey_Generate(cipher, &key);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   size_t b = (size_t)CryptoCipher_GetBlockSize(cipher);
   uint8 *seed = static_cast<uint8 *>(malloc(b));
   if (seed == NULL) {
      CryptoKey_Free(key);
      return CRYPTO_ERROR_NOMEM;
   }
   err = Crypto_RandomBytes(seed, b);
   if (err == CRYPTO_ERROR_SUCCESS) {
      *out = DiskLibSectorCipher_Create(key, seed, b);
      if (*out == NULL) {
         err = CRYPTO_ERROR_NOMEM;
      }
   }
   // Reached on success and failure alike: the new cipher holds its own key and seed, so both
   // temporaries go in either case.
   Crypto_Free(seed, b);
   CryptoKey_Free(key);
   return err;
}

// Returns its argument, so a reference can be taken inside an assignment; NULL passes through
// unchanged.
DiskLibSectorCipher *
DiskLibSectorCipher_AddRef(DiskLibSectorCipher *c)
{
   if (c != NULL) {
      c->refCount++;
   }
   return c;
}

void
DiskLibSectorCipher_Release(DiskLibSectorCipher *c)
{
   if (c == NULL) {
      return;
   }
   ASSERT(c->refCount > 0);
   if (--c->refCount == 0) {
      CryptoKey_Free(c->key);
      // The seed goes through Crypto_Free with its length, not plain free, as the other key
      // material here does.
      Crypto_Free(c->iv, c->ivLength);
      free(c);
   }
}

CryptoKey *
DiskLibSectorCipher_GetKey(const DiskLibSectorCipher *c)
{
   return c->key;
}

const uint8 *
DiskLibSectorCipher_GetIV(const DiskLibSectorCipher *c)
{
   return c->iv;
}

size_t
DiskLibSectorCipher_GetIVLength(const DiskLibSectorCipher *c)
{
   return c->ivLength;
}

const CryptoCipher *
DiskLibSectorCipher_GetCipher(const DiskLibSectorCipher *c)
{
   return CryptoKey_GetCipher(c->key);
}

/* ---- per-sector transform ---- */

CryptoError
DiskLibSectorCipher_CryptSector(Bool encrypt, const DiskLibSectorCipher *c, uint64 sector,
                                const uint8 *in, uint8 *out)
{
   size_t n = c->ivLength;
   uint8 stack[SEED_STACK];
   // The private copy is needed because the sector number is mixed into it, while c->iv must stay
   // unchanged for every other sector and every other holder of the cipher.
   uint8 *iv = n <= SEED_STACK ? stack : static_cast<uint8 *>(malloc(n));
   if (iv == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   memcpy(iv, c->iv, n);
   /* The sector number goes big-endian into the first 8 bytes of the seed. */
   for (size_t i = 0; i < 8 && i < n; i++) {
      iv[i] ^= (uint8)(sector >> (8 * (7 - i)));
   }
   // After the XOR, sector 0x0102 has changed iv[6] by 0x01 and iv[7] by 0x02. Encrypting that
   // block under the data key gives each sector its own CBC IV, which cannot be computed without
   // the key. The same steps run for both directions, so changing them makes existing disks
   // unreadable.
   CryptoError err = CryptoKey_EncryptBlock(c->key, iv, iv, n);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = encrypt ? CryptoKey_CBCEncrypt(c->key, iv, n, in, out, DISKLIB_SECTOR_SIZE)
                    : CryptoKey_CBCDecrypt(c->key, iv, n, in, out, DISKLIB_SECTOR_SIZE);
   }
   Util_Zero(iv, n);
   if (iv != stack) {
      free(iv);
   }
   return err;
}

/* ---- sealed payloads (compressed grains) ---- */

size_t
DiskLibSectorCipher_Overhead(const DiskLibSectorCipher *c, size_t length)
{
   size_t b = c->ivLength;
   // The bytes missing to the next block boundary, 0 when already aligned. With 16-byte blocks,
   // length 100 gives 100 % 16 = 4 and fill 12, so the overhead is 12 + 16 + 20 = 48; length 96
   // gives fill 0 and overhead 36.
   size_t fill = (b - length % b) % b;
   return fill + b + DISKLIB_SECTOR_CIPHER_MAC_SIZE;
}

size_t
DiskLibSectorCipher_MaxOverhead(const DiskLibSectorCipher *c)
{
   // Length 1 needs the largest fill, one block less a byte, so this bounds the overhead for every
   // length: 15 + 16 + 20 = 51 with 16-byte blocks.
   return DiskLibSectorCipher_Overhead(c, 1);
}

// Computes HMAC-SHA-1, keyed with the data key's own bytes, over the sector address, then the
// covered payload, then the optional extra bytes. Address and extra are not stored with the
// payload, so a grain moved to another address, or opened with different extra bytes, fails the
// check.
static CryptoError
SealMAC(const DiskLibSectorCipher *c, uint64 lba, const uint8 *payload, size_t covered,
        const uint8 *extra, size_t extraLength, uint8 mac[DISKLIB_SECTOR_CIPHER_MAC_SIZE])
{
   uint8 lbaBytes[8];
   for (int i = 0; i < 8; i++) {
      // Least significant byte first, unlike the big-endian number in CryptSector. The order is
      // part of the stored MAC and has to stay.
      lbaBytes[i] = (uint8)(lba >> (8 * i));
   }
   struct iovec v[3] = {{lbaBytes, 8}, {const_cast<uint8 *>(payload), covered},
                        {const_cast<uint8 *>(extra), extraLength}};
   const CryptoKeyedHash *hmac = NULL;
   CryptoError err = CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   const uint8 *material;
   size_t materialLength;
   CryptoKey_GetKeyData(c->key, &material, &materialLength);
   // The third vector is passed only when there are extra bytes, so a NULL extra and a zero length
   // give the same MAC.
   return CryptoKeyedHash_ComputeIov(hmac, material, materialLength, v,
                                     extra != NULL && extraLength != 0 ? 3 : 2, mac,
                                     DISKLIB_SECTOR_CIPHER_MAC_SIZE);
}

// Leaves the buffer as ciphertext of length + fill bytes, then the IV, then the MAC. The caller
// has to keep length, lba and extra, because decryption takes them as arguments and reads none of
// them from the buffer.
CryptoError
DiskLibSectorCipher_EncryptWithMAC(const DiskLibSectorCipher *c, uint64 lba, uint8 *payload,
                                   size_t length, size_t overhead, const uint8 *extra,
                                   size_t extraLength)
{
   size_t b = c->ivLength;
   size_t fill = (b - length % b) % b;
   // Checked before anything is written, so a buffer that is too small comes back untouched.
   if (overhead < fill + b + DISKLIB_SECTOR_CIPHER_MAC_SIZE) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   // The fill is zeros, encrypted with the payload; DecryptWithMAC insists on finding zeros there
   // again.
   memset(payload + length, 0, fill);
   uint8 *ivSlot = payload + length + fill;
   CryptoError err = Crypto_RandomBytes(ivSlot, b);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   uint8 stack[SEED_STACK];
   uint8 *iv = b <= SEED_STACK ? stack : static_cast<uint8 *>(malloc(b));
   if (iv == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   // CBC works on a copy, so the IV in ivSlot stays as generated whatever the call does to its IV
   // argument; the MAC covers that slot and decryption starts from it.
   memcpy(iv, ivSlot, b);
   err = CryptoKey_CBCEncrypt(c->key, iv, b, payload, payload, length + fill);
   if (iv != stack) {
      free(iv);
   }
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   // The MAC comes last because it covers the finished ciphertext, the fill and the IV.
   return SealMAC(c, lba, payload, length + fill + b, extra, extraLength, ivSlot + b);
}

// Reverses EncryptWithMAC in place, in the order check, decrypt, verify fill. The MAC is compared
// first, so on a mismatch the payload is still the ciphertext it was and the key has not been
// applied to it.
CryptoError
DiskLibSectorCipher_DecryptWithMAC(const DiskLibSectorCipher *c, uint64 lba, uint8 *payload,
                                   size_t length, size_t overhead, const uint8 *extra,
                                   size_t extraLength)
{
   size_t b = c->ivLength;
   size_t fill = (b - length % b) % b;
   if (overhead < fill + b + DISKLIB_SECTOR_CIPHER_MAC_SIZE) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   uint8 mac[DISKLIB_SECTOR_CIPHER_MAC_SIZE];
   CryptoError err = SealMAC(c, lba, payload, length + fill + b, extra, extraLength, mac);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   const uint8 *stored = payload + length + fill + b;
   // Differences are collected over all 20 bytes with no early exit, so the time taken does not
   // show where the first mismatch lies.
   uint8 diff = 0;
   for (size_t i = 0; i < sizeof mac; i++) {
      diff |= mac[i] ^ stored[i];
   }
   if (diff != 0) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   uint8 stack[SEED_STACK];
   uint8 *iv = b <= SEED_STACK ? stack : static_cast<uint8 *>(malloc(b));
   if (iv == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   memcpy(iv, payload + length + fill, b);
   err = CryptoKey_CBCDecrypt(c->key, iv, b, payload, payload, length + fill);
   if (iv != stack) {
      free(iv);
   }
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   for (size_t i = 0; i < fill; i++) {
      if (payload[length + i] != 0) {
         // The payload is already plaintext here, so it is wiped before failure is reported.
         Util_Zero(payload, length + fill);
         return CRYPTO_ERROR_OPERATION_FAILED;
      }
   }
   return CRYPTO_ERROR_SUCCESS;
}

/* ---- key lists ---- */

DiskLibEncryptionList *
DiskLibAllocEncryptionList(void)
{
   return static_cast<DiskLibEncryptionList *>(Util_SafeCalloc(1, sizeof(DiskLibEncryptionList)));
}

// Adds at the head and takes its own reference, so the caller still releases the one it holds.
// With duplicate key IDs the most recently added key is the one found.
void
DiskLibAddEncryptionKey(DiskLibEncryptionList *list, uint32 keyID, DiskLibSectorCipher *c)
{
   DiskLibEncryptionNode *n =
      static_cast<DiskLibEncryptionNode *>(Util_SafeMalloc(sizeof *n));
   n->keyID = keyID;
   n->cipher = DiskLibSectorCipher_AddRef(c);
   n->next = list->head;
   list->head = n;
}

DiskLibSectorCipher *
DiskLibFindEncryptionKey(DiskLibEncryptionList *list, uint32 keyID)
{
   if (list == NULL) {
      return NULL;
   }
   for (DiskLibEncryptionNode *n = list->head; n != NULL; n = n->next) {
      if (n->keyID == keyID) {
         // The list keeps its reference and the caller gets another, so the cipher outlives the
         // list if the caller still holds it.
         return DiskLibSectorCipher_AddRef(n->cipher);
      }
   }
   return NULL;
}

void
DiskLibFreeEncryptionList(DiskLibEncryptionList *list)
{
   if (list == NULL) {
      return;
   }
   DiskLibEncryptionNode *n = list->head;
   while (n != NULL) {
      DiskLibEncryptionNode *next = n->next;
      DiskLibSectorCipher_Release(n->cipher);
      free(n);
      n = next;
   }
   free(list);
}

// Reads one to eight hex digits of either case, with no prefix or spaces: "1aF" becomes 0x1af,
// which is 431. The limit of eight keeps the shifts within 32 bits. *out is written only on
// success.
static bool
ParseKeyID(const char *text, uint32 *out)
{
   // The not-found marker is compared by address, and before the text is read, because it stands
   // for an absent entry and not for a value.
   if (text == CryptoDict_NotFound || text == NULL || *text == '\0' || strlen(text) > 8) {
      return false;
   }
   uint32 v = 0;
   for (const char *p = text; *p != '\0'; p++) {
      int d;
      if (*p >= '0' && *p <= '9') {
         d = *p - '0';
      } else if (*p >= 'a' && *p <= 'f') {
         d = *p - 'a' + 10;
      } else if (*p >= 'A' && *p <= 'F') {
         d = *p - 'A' + 10;
      } else {
         return false;
      }
      v = v << 4 | (uint32)d;
   }
   *out = v;
   return true;
}

// Reads the numbered entries dataKey1, dataKey2 and so on, and adds each usable one to the list. A
// payload that does not parse adds nothing and returns 0.
int
DiskLibImportEncryptionKeys(DiskLibEncryptionList *list, const char *payload, size_t length)
{
   CryptoDict *dict = NULL;
   if (CryptoDict_Import(payload, length, &dict) != CRYPTO_ERROR_SUCCESS) {
      return 0;
   }
   int added = 0;
   char name[64];
   for (int n = 1;; n++) {
      uint32 keyID;
      Str_Sprintf(name, sizeof name, "dataKey%d.keyID", n);
      if (!ParseKeyID(CryptoDict_Get(dict, name), &keyID)) {
         // The first missing or malformed key ID ends the list, so numbering has to be contiguous:
         // with entries 1, 2 and 4, entry 4 is not read. A bad key or IV, by contrast, skips just
         // its own entry.
         break;
      }
      Str_Sprintf(name, sizeof name, "dataKey%d.key", n);
      const char *keyText = CryptoDict_Get(dict, name);
      CryptoKey *key = NULL;
      if (keyText == CryptoDict_NotFound ||
          CryptoKey_Import(keyText, strlen(keyText), NULL, &key) != CRYPTO_ERROR_SUCCESS) {
         continue;
      }
      const CryptoCipher *cipher = CryptoKey_GetCipher(key);
      if (CryptoCipher_GetType(cipher) != CRYPTO_CIPHER_KIND_SYMMETRIC) {
         CryptoKey_Free(key);
         continue;
      }
      Str_Sprintf(name, sizeof name, "dataKey%d.iv", n);
      uint8 *iv = NULL;
      size_t ivLength = 0;
      if (CryptoDict_GetBase64(dict, name, &iv, &ivLength) != CRYPTO_ERROR_SUCCESS ||
          ivLength != (size_t)CryptoCipher_GetBlockSize(cipher)) {
         if (iv != NULL) {
            Crypto_Free(iv, ivLength);
         }
         CryptoKey_Free(key);
         continue;
      }
      DiskLibSectorCipher *c = DiskLibSectorCipher_Create(key, iv, ivLength);
      Crypto_Free(iv, ivLength);
      CryptoKey_Free(key);
      if (c == NULL) {
         Panic("Unrecoverable memory allocation failure at %s:%d\n", ZV_SOURCE_FILE,
               __LINE__);
      }
      DiskLibAddEncryptionKey(list, keyID, c);
      // The list took its own reference in the call above, so this drops the one from Create.
      DiskLibSectorCipher_Release(c);
      added++;
   }
   Util_Zero(name, sizeof name);
   CryptoDict_Free(dict);
   return added;
}

// Writes the list into a dictionary in the form the import reads, exports that as text and wraps
// it in a key safe for the ring. A missing or empty ring is refused with DISKLIBERR_NOKEY, while a
// NULL or empty list yields a safe without keys. Entries are numbered from the list head, so an
// import, which adds at the head, reverses their order.
DiskLibError
DiskLibExportEncryptionKeys(KeySafeUserRing *ring, DiskLibEncryptionList *list, KeySafe **out)
{
   *out = NULL;
   if (ring == NULL || KeySafeUserRing_IsEmpty(ring)) {
      return DiskLib_MakeError(DISKLIBERR_NOKEY, 0);
   }
   CryptoDict *dict = NULL;
   CryptoError cerr = CryptoDict_Create(&dict);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_CRYPTO, cerr);
   }
   char name[64];
   int n = 1;
   for (DiskLibEncryptionNode *node = list != NULL ? list->head : NULL;
        node != NULL && cerr == CRYPTO_ERROR_SUCCESS; node = node->next, n++) {
      char idText[16];
      Str_Sprintf(name, sizeof name, "dataKey%d.keyID", n);
      Str_Sprintf(idText, sizeof idText, "%08x", node->keyID);
      cerr = CryptoDict_Set(dict, name, idText);
      if (cerr != CRYPTO_ERROR_SUCCESS) {
         break;
      }
      char *keyText = NULL;
      size_t keyLength = 0;
      cerr = CryptoKey_Export(node->cipher->key, NULL, &keyText, &keyLength);
      if (cerr != CRYPTO_ERROR_SUCCESS) {
         break;
      }
      Str_Sprintf(name, sizeof name, "dataKey%d.key", n);
      cerr = CryptoDict_Set(dict, name, keyText);
      // The exported key text is secret and is released as soon as the dictionary has it; the
      // extra byte is its terminator.
      Crypto_Free(keyText, keyLength + 1);
      if (cerr != CRYPTO_ERROR_SUCCESS) {
         break;
      }
      Str_Sprintf(name, sizeof name, "dataKey%d.iv", n);
      cerr = CryptoDict_SetBase64(dict, name, node->cipher->iv, node->cipher->ivLength);
   }
   Util_Zero(name, sizeof name);
   // A failure recorded in the dictionary stops the export here, so a partly filled key list is
   // not sealed.
   if (cerr == CRYPTO_ERROR_SUCCESS && CryptoDict_HadFailure(dict)) {
      cerr = CRYPTO_ERROR_NOMEM;
   }
   char *text = NULL;
   size_t textLength = 0;
   if (cerr == CRYPTO_ERROR_SUCCESS) {
      cerr = CryptoDict_Export(dict, TRUE, &text, &textLength);
   }
   CryptoDict_Free(dict);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_CRYPTO, cerr);
   }
   KeySafeError kerr = KeySafe_Create(ring, (const uint8 *)text, textLength, out);
   Crypto_Free(text, textLength + 1);
   if (kerr != KEYSAFE_SUCCESS) {
      *out = NULL;
      return DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint32)kerr);
   }
   return DISKLIBERR_SUCCESS;
}

// Exports the list to a temporary key safe and turns that into text. The safe is destroyed on both
// outcomes of the text export.
DiskLibError
DiskLibSealEncryptionKeys(KeySafeUserRing *ring, DiskLibEncryptionList *list, char **text,
                          size_t *length)
{
   *text = NULL;
   *length = 0;
   KeySafe *safe = NULL;
   DiskLibError err = DiskLibExportEncryptionKeys(ring, list, &safe);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   KeySafeError kerr = KeySafe_Export(safe, text, length);
   KeySafe_Destroy(safe);
   if (kerr != KEYSAFE_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint32)kerr);
   }
   return DISKLIBERR_SUCCESS;
}

/* ---- encryption parameters ---- */

DiskLibEncryptionParams *
DiskLib_AllocEncryptionParams(int32 mode)
{
   const CryptoCipher *cipher = NULL;
   const char *name = diskLibMiscOptions.dataCipher != NULL ? diskLibMiscOptions.dataCipher
                                                            : "AES-128";
   // An unknown cipher name returns NULL before anything is allocated, so a configured dataCipher
   // that is not recognised does not fall back to AES-128.
   if (CryptoCipher_FromString(name, &cipher) != CRYPTO_ERROR_SUCCESS) {
      return NULL;
   }
   DiskLibEncryptionParams *p =
      static_cast<DiskLibEncryptionParams *>(Util_SafeCalloc(1, sizeof *p));
   p->mode = mode;
   p->cipher = cipher;
   return p;
}

void
DiskLib_SetEncryptionParamsRing(DiskLibEncryptionParams *p, KeySafeUserRing *ring)
{
   p->userRing = ring;
}

void
DiskLib_FreeEncryptionParams(DiskLibEncryptionParams *p)
{
   // Frees only the record; the ring and any encryption list it points to stay with their owners.
   free(p);
}

/* ---- encrypting I/O ---- */

namespace {

/* Walks a scatter list in 512-byte pieces, gathering pieces that straddle entries. */
struct DiskLibSectorIter {
   struct iovec *entries;
   uint32 numEntries;
   uint32 index = 0;
   size_t offset = 0;
   /* Position of the piece last returned, for scattering a gathered piece back. */
   uint32 lastIndex = 0;
   size_t lastOffset = 0;
   uint8 *gather = nullptr;
   bool gathered = false;

   DiskLibSectorIter(struct iovec *e, uint32 n) : entries(e), numEntries(n) {}
   ~DiskLibSectorIter()
   {
      if (gather != nullptr) {
         // The buffer may hold the caller's plaintext, so it is wiped before it is freed.
         Util_Zero(gather, DISKLIB_SECTOR_SIZE);
         free(gather);
      }
   }

   bool HasMore()
   {
      // Steps over used-up and zero-length entries, so it moves the position as well as answering;
      // when it returns true, offset points at a real byte.
      while (index < numEntries && offset >= entries[index].iov_len) {
         index++;
         offset = 0;
      }
      return index < numEntries;
   }

   /* A pointer to the next piece and its byte count (below 512 only at the end). */
   uint8 *Next(size_t *count)
   {
      // Moving to a real byte first makes the recorded position the true start of the piece.
      HasMore();
      lastIndex = index;
      lastOffset = offset;
      if (index >= numEntries) {
         *count = 0;
         return nullptr;
      }
      // A whole sector inside one entry is used without copying. For entries of 300 and 724 bytes,
      // the first piece is gathered from 300 + 212 bytes, and the second starts at offset 212 of
      // the second entry, where exactly 512 remain, so it is returned directly.
      if (entries[index].iov_len - offset >= DISKLIB_SECTOR_SIZE) {
         uint8 *p = static_cast<uint8 *>(entries[index].iov_base) + offset;
         offset += DISKLIB_SECTOR_SIZE;
         gathered = false;
         *count = DISKLIB_SECTOR_SIZE;
         return p;
      }
      if (gather == nullptr) {
         gather = static_cast<uint8 *>(Util_SafeMalloc(DISKLIB_SECTOR_SIZE));
      }
      size_t got = 0;
      while (got < DISKLIB_SECTOR_SIZE && HasMore()) {
         size_t take = entries[index].iov_len - offset;
         if (take > DISKLIB_SECTOR_SIZE - got) {
            take = DISKLIB_SECTOR_SIZE - got;
         }
         memcpy(gather + got, static_cast<uint8 *>(entries[index].iov_base) + offset, take);
         got += take;
         offset += take;
      }
      gathered = true;
      *count = got;
      return gather;
   }

   /* Copies count bytes of src back to where the last piece came from. */
   void Scatter(const uint8 *src, size_t count)
   {
      uint32 i = lastIndex;
      size_t off = lastOffset;
      size_t done = 0;
      while (done < count && i < numEntries) {
         size_t room = entries[i].iov_len - off;
         size_t take = room < count - done ? room : count - done;
         memcpy(static_cast<uint8 *>(entries[i].iov_base) + off, src + done, take);
         done += take;
         off += take;
         if (off >= entries[i].iov_len) {
            i++;
            off = 0;
         }
      }
   }
};

// State of one request from queueing to its last completion. It owns a cipher reference, the
// bounce buffer and a copy of the entries array, but not the memory the entries point to, which
// must stay valid until completion. offset is the position in the file, while firstSector feeds
// the IVs; neither is derived from the other.
struct EncryptRequest {
   DiskLibSectorCipher *cipher;
   AIOHandle *handle;
   uint64 firstSector;
   uint64 offset;
   uint64 length;
   uint64 rounded;
   uint8 *bounce;
   struct iovec *entries;
   uint32 numEntries;
   AIOMgrCompletionFn fn;
   void *data;
   bool write;
   AIOMgrError *result;
};

// Returns page-aligned memory and panics on failure, so callers do not test for NULL. A size of 0
// still allocates 512 bytes.
uint8 *
AlignedAlloc(size_t n)
{
   void *p = NULL;
   if (posix_memalign(&p, 4096, n != 0 ? n : 512) != 0) {
      Panic("MEM_ALLOC %s:%d\n", ZV_SOURCE_FILE, __LINE__);
   }
   return static_cast<uint8 *>(p);
}

void
FreeRequest(EncryptRequest *r)
{
   // After a read or a tail merge the bounce buffer can hold plaintext, so it is wiped over its
   // full rounded size.
   Util_Zero(r->bounce, r->rounded);
   free(r->bounce);
   free(r->entries);
   DiskLibSectorCipher_Release(r->cipher);
   free(r);
}

// Final completion of reads and writes. A successful read is decrypted from the bounce buffer into
// the caller's entries; then the request is freed and the caller's function is told.
void
DiskLibEncryptIODone(void *data, void *arg, uint64 bytes, AIOMgrError err)
{
   EncryptRequest *r = static_cast<EncryptRequest *>(data);
   if (r->result != NULL) {
      *r->result = err;
   }
   if (!r->write && AIOMGR_IsSuccess(err)) {
      DiskLibSectorIter it(r->entries, r->numEntries);
      for (uint64 k = 0; it.HasMore(); k++) {
         size_t count;
         uint8 *piece = it.Next(&count);
         uint8 *src = r->bounce + k * DISKLIB_SECTOR_SIZE;
         if (!it.gathered && count == DISKLIB_SECTOR_SIZE) {
            DiskLibSectorCipher_CryptSector(FALSE, r->cipher, r->firstSector + k, src, piece);
         } else {
            // A piece that is split or short is decrypted in place in the bounce buffer, because
            // CBC needs the whole sector; Scatter then copies out just the count bytes the caller
            // has room for.
            DiskLibSectorCipher_CryptSector(FALSE, r->cipher, r->firstSector + k, src, src);
            it.Scatter(src, count);
         }
      }
   }
   // These are copied out first because FreeRequest releases the record that holds them.
   AIOMgrCompletionFn fn = r->fn;
   void *fnData = r->data;
   uint64 length = r->length;
   FreeRequest(r);
   if (fn != NULL) {
      // The transfer was rounded up to whole sectors, so the count is capped at what was asked: a
      // 1000-byte request moves 1024 bytes and reports 1000.
      fn(fnData, arg, bytes < length ? bytes : length, err);
   }
}

AIOMgrError
QueueWhole(EncryptRequest *r)
{
   struct iovec v = {r->bounce, (size_t)r->rounded};
   return AIOMgr_Queue(r->handle, &v, 1, r->write, r->offset, r->rounded, NULL,
                       DiskLibEncryptIODone, r);
}

// Second stage of a write that ends inside a sector, run once the old last sector has been read
// into the bounce buffer. For length 1300, rounded is 1536, last is 2 and tail is 276: sector 2 is
// decrypted, its first 276 bytes are replaced, the other 236 keep their old content, and all three
// sectors are then written.
void
DiskLibEncryptMergeDone(void *data, void *arg, uint64 bytes, AIOMgrError err)
{
   EncryptRequest *r = static_cast<EncryptRequest *>(data);
   // Only the read has been queued so far, so a failure ends the request with 0 bytes and nothing
   // written.
   if (!AIOMGR_IsSuccess(err)) {
      if (r->result != NULL) {
         *r->result = err;
      }
      AIOMgrCompletionFn fn = r->fn;
      void *fnData = r->data;
      FreeRequest(r);
      if (fn != NULL) {
         fn(fnData, arg, 0, err);
      }
      return;
   }
   uint64 last = r->rounded / DISKLIB_SECTOR_SIZE - 1;
   uint8 *sector = r->bounce + last * DISKLIB_SECTOR_SIZE;
   size_t tail = (size_t)(r->length % DISKLIB_SECTOR_SIZE);
   DiskLibSectorCipher_CryptSector(FALSE, r->cipher, r->firstSector + last, sector, sector);
   /* The caller's bytes beyond the whole sectors. */
   DiskLibSectorIter it(r->entries, r->numEntries);
   for (uint64 k = 0; k < last; k++) {
      size_t count;
      it.Next(&count);
   }
   size_t count;
   uint8 *piece = it.Next(&count);
   // The entries must add up to exactly length, so what remains after the whole sectors is the
   // tail and nothing more.
   if (piece == NULL || count != tail) {
      NOT_REACHED();
   }
   memcpy(sector, piece, tail);
   DiskLibSectorCipher_CryptSector(TRUE, r->cipher, r->firstSector + last, sector, sector);
   QueueWhole(r);
}

} // namespace

// Reads and writes go through a bounce buffer, so the caller's memory is never encrypted in place.
// The entries have to total length, and offset and firstSector should name the start of a sector,
// since sector numbers are counted up from there.
AIOMgrError
DiskLibEncrypt_Queue(DiskLibSectorCipher *c, AIOHandle *h, struct iovec *entries,
                     uint32 numEntries, Bool write, uint64 offset, uint64 length,
                     AIOMgrCompletionFn fn, void *data, uint64 firstSector)
{
   if (c == NULL) {
      return AIOMgr_Queue(h, entries, numEntries, write, offset, length, NULL, fn, data);
   }
   EncryptRequest *r = static_cast<EncryptRequest *>(Util_SafeCalloc(1, sizeof *r));
   AIOMgrError syncResult = AIOMGR_ERROR_SUCCESS;
   r->cipher = DiskLibSectorCipher_AddRef(c);
   r->handle = h;
   r->firstSector = firstSector;
   r->offset = offset;
   r->length = length;
   r->rounded = (length + DISKLIB_SECTOR_SIZE - 1) / DISKLIB_SECTOR_SIZE * DISKLIB_SECTOR_SIZE;
   r->bounce = AlignedAlloc((size_t)r->rounded);
   r->entries = static_cast<struct iovec *>(
      Util_SafeMalloc((numEntries != 0 ? numEntries : 1) * sizeof(struct iovec)));
   // Completion walks the entries again, so the request keeps its own array and the caller's need
   // not survive this call.
   memcpy(r->entries, entries, numEntries * sizeof(struct iovec));
   r->numEntries = numEntries;
   r->fn = fn;
   r->data = data;
   r->write = write != FALSE;
   // Without a completion function the outcome is delivered through a pointer to this frame's
   // syncResult.
   r->result = fn == NULL ? &syncResult : NULL;

   AIOMgrError err;
   if (r->write) {
      DiskLibSectorIter it(r->entries, numEntries);
      uint64 whole = length / DISKLIB_SECTOR_SIZE;
      for (uint64 k = 0; k < whole; k++) {
         size_t count;
         uint8 *piece = it.Next(&count);
         if (piece == NULL || count != DISKLIB_SECTOR_SIZE) {
            NOT_REACHED();
         }
         DiskLibSectorCipher_CryptSector(TRUE, c, firstSector + k, piece,
                                         r->bounce + k * DISKLIB_SECTOR_SIZE);
      }
      if (length % DISKLIB_SECTOR_SIZE == 0) {
         err = QueueWhole(r);
      } else {
         // The part of the last sector beyond length has to survive the write, so that one sector
         // is read first, into its own place in the bounce buffer; the whole sectors before it are
         // already encrypted there. DiskLibEncryptMergeDone then queues the write.
         struct iovec v = {r->bounce + whole * DISKLIB_SECTOR_SIZE, DISKLIB_SECTOR_SIZE};
         err = AIOMgr_Queue(h, &v, 1, FALSE, offset + whole * DISKLIB_SECTOR_SIZE,
                            DISKLIB_SECTOR_SIZE, NULL, DiskLibEncryptMergeDone, r);
      }
   } else {
      err = QueueWhole(r);
   }
   if (fn != NULL) {
      return err;
   }
   // The completion writes to syncResult on this stack frame, so the wait has to come before the
   // return.
   AIOMgr_Wait(h, 0, 0);
   return syncResult;
}

} // extern "C"
