/*
 * Sealed descriptors: the whole descriptor text encrypted and authenticated under a
 * descriptor key that a key safe releases. Three length-prefixed packages: a 24-byte
 * header readable without the key (adapter type, hardware version, CID), the sealing key
 * safe, and the sealed text.
 */
#define ZV_SOURCE_FILE "lib/disklib/descriptorEncrypted"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "cryptoHash.h"
#include "cryptoKey.h"
#include "cryptoSecret.h"
#include "keySafe.h"
#include "log.h"
#include "safeAlloc.h"
#include "vm_assert.h"

#include "descriptorEncrypted.h"
#include "diskCrypt.h"
#include "diskLibInt.h"

// Bytes 0-15 hold the adapter type padded with zeros, 16-19 the hardware version and 20-23 the
// CID, both little-endian. Readers accept a first package of exactly this length, so changing the
// size makes sealed descriptors already on disk unreadable.
#define SEALED_HEADER_SIZE 24
// 16 MiB, inclusive. It is checked before a region is allocated or parsed.
#define SEALED_MAX_SIZE 0x1000000ull

extern "C" {

// Appends a four-byte little-endian length and then the bytes: a length of 300 (0x12C) is stored
// as 2C 01 00 00. The length must fit in 32 bits, because only its low four bytes are written. An
// empty package is just its prefix.
void
DescriptorPackageBytes(const void *bytes, size_t length, GrowBuf *buf)
{
   uint8 prefix[4] = {(uint8)length, (uint8)(length >> 8), (uint8)(length >> 16),
                      (uint8)(length >> 24)};
   if (!GrowBuf_Append(buf, prefix, 4) ||
       (length != 0 && !GrowBuf_Append(buf, bytes, length))) {
      // Running out of memory ends the process here, so callers have no partial package to undo.
      Panic("DescriptorPackageBytes: out of memory");
   }
}

// Takes the next package off the front of the input. The returned bytes point into the caller's
// buffer and last only as long as it does. Cursor and remaining move only on success, so after
// FALSE they still describe the package that did not fit.
Bool
DescriptorUnpackageBytes(const uint8 **cursor, uint64 *remaining, const uint8 **bytes,
                         uint32 *length)
{
   *bytes = NULL;
   *length = 0;
   if (*remaining < 4) {
      return FALSE;
   }
   const uint8 *p = *cursor;
   uint32 n = (uint32)p[0] | (uint32)p[1] << 8 | (uint32)p[2] << 16 | (uint32)p[3] << 24;
   // The check above guarantees at least 4, so the subtraction cannot wrap. With 28 bytes left, a
   // length of 24 fits exactly and leaves 0, while 25 is refused.
   if ((uint64)n > *remaining - 4) {
      return FALSE;
   }
   *bytes = p + 4;
   *length = n;
   *cursor = p + 4 + n;
   *remaining -= 4 + (uint64)n;
   return TRUE;
}

// Each output may be NULL, and that also decides how deep the check goes: without keySafe the
// second package is measured but not imported, and without sealed the third is not looked at. On
// success the caller owns both the key safe and the sealed copy. Bytes after the third package are
// ignored, which lets a zero-padded embedded region be read back.
DiskLibError
DescriptorReadEncDescFromBuf(const void *buf, uint64 length, uint8 *header, KeySafe **keySafe,
                             uint8 **sealed, size_t *sealedLength)
{
   if (keySafe != NULL) {
      *keySafe = NULL;
   }
   if (sealed != NULL) {
      *sealed = NULL;
   }
   if (sealedLength != NULL) {
      *sealedLength = 0;
   }
   if (length > SEALED_MAX_SIZE) {
      Log("DISKLIB-DSCPTR: DescriptorReadEncDescFromBuf: Encrypted descriptor above max "
          "size: %Ld\n", (long long)length);
      return DiskLib_MakeError(DISKLIBERR_NOTENCDESC, 0);
   }
   const uint8 *cursor = static_cast<const uint8 *>(buf);
   uint64 remaining = length;
   const uint8 *piece;
   uint32 pieceLength;
   // This is what tells plain text from a sealed descriptor: text starting with four spaces would
   // give a length of 0x20202020, not 24.
   if (!DescriptorUnpackageBytes(&cursor, &remaining, &piece, &pieceLength) ||
       pieceLength != SEALED_HEADER_SIZE) {
      return DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0);
   }
   if (header != NULL) {
      memcpy(header, piece, SEALED_HEADER_SIZE);
   }
   if (!DescriptorUnpackageBytes(&cursor, &remaining, &piece, &pieceLength)) {
      Log("DISKLIB-DSCPTR: DescriptorReadEncDescFromBuf:       \t      "
          "DescriptorUnpackageBytes failed (2)\n");
      return DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0);
   }
   KeySafe *safe = NULL;
   if (keySafe != NULL) {
      KeySafeError kerr = KeySafe_Import((const char *)piece, pieceLength, &safe);
      if (kerr != KEYSAFE_SUCCESS) {
         Log("DISKLIB-DSCPTR: DescriptorReadEncDescFromBuf: KeySafe_Import failed\n");
         return DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint32)kerr);
      }
   }
   if (sealed != NULL) {
      if (!DescriptorUnpackageBytes(&cursor, &remaining, &piece, &pieceLength)) {
         Log("DISKLIB-DSCPTR: DescriptorReadEncDescFromBuf: error unpackaging descriptor\n");
         // The safe has not been handed to the caller yet, so it must be released here.
         KeySafe_Destroy(safe);
         return DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0);
      }
      *sealed = static_cast<uint8 *>(Util_SafeMalloc(pieceLength != 0 ? pieceLength : 1));
      // The copy outlives the input buffer, which callers free. Its allocation is at least one
      // byte, so an empty package still gives a non-NULL pointer.
      memcpy(*sealed, piece, pieceLength);
      if (sealedLength != NULL) {
         *sealedLength = pieceLength;
      }
   }
   // Handed over last, so a caller never receives a key safe together with an error.
   if (keySafe != NULL) {
      *keySafe = safe;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DescriptorReadEncDescFromAIO(AIOHandle *h, uint64 offset, uint64 size, uint8 *header,
                             KeySafe **keySafe, uint8 **sealed, size_t *sealedLength)
{
   // Repeats the parser's limit because the size decides the allocation just below.
   if (size > SEALED_MAX_SIZE) {
      Log("DISKLIB-DSCPTR: descriptor above max size: %Lu\n", (unsigned long long)size);
      return DiskLib_MakeError(DISKLIBERR_NOTENCDESC, 0);
   }
   void *buf = NULL;
   // The buffer is page-aligned for the read, and a size of 0 still gets a real allocation.
   // posix_memalign reports failure through its return value.
   if (posix_memalign(&buf, 4096, size != 0 ? (size_t)size : 512) != 0) {
      Panic("MEM_ALLOC %s:%d\n", ZV_SOURCE_FILE, __LINE__);
   }
   struct iovec v = {buf, (size_t)size};
   // The buffer is parsed and freed straight after this call, so the read has to be complete when
   // it returns.
   AIOMgrError aio = AIOMgr_Queue(h, &v, 1, FALSE, offset, size, NULL, NULL, NULL);
   DiskLibError err;
   if (!AIOMGR_IsSuccess(aio)) {
      Log("DISKLIB-DSCPTR: DescriptorReadEncDescFromAIO: failed to read: %s (%d)\n",
          AIOMgr_Err2String(aio), (int)aio);
      err = DiskLib_MakeError(DISKLIBERR_IOMGR, aio);
   } else {
      err = DescriptorReadEncDescFromBuf(buf, size, header, keySafe, sealed, sealedLength);
   }
   free(buf);
   return err;
}

// With every output NULL this tests only the shape: total size, a 24-byte first package and a
// second one that fits. No key is needed, and TRUE does not promise that the key safe imports or
// the text decrypts.
Bool
DescriptorIsEncryptedBuffer(const void *bytes, size_t length)
{
   return DiskLib_IsSuccess(
      DescriptorReadEncDescFromBuf(bytes, length, NULL, NULL, NULL, NULL));
}

// The same shape test on a file region. The whole region is read, and a failed read also gives
// FALSE.
Bool
DescriptorIsEncryptedRegion(AIOHandle *h, uint64 offset, uint64 size)
{
   return DiskLib_IsSuccess(
      DescriptorReadEncDescFromAIO(h, offset, size, NULL, NULL, NULL, NULL));
}

// The safe must already be unlocked. DescriptorOpenEncrypted unlocks it and leaves it so in the
// descriptor, which is how a later rewrite can get the key without a key ring. The caller frees
// the returned key.
DiskLibError
DescriptorGetKeyFromKeySafe(KeySafe *safe, CryptoKey **key)
{
   *key = NULL;
   const uint8 *data;
   size_t length;
   KeySafeError kerr = KeySafe_GetData(safe, &data, &length);
   if (kerr != KEYSAFE_SUCCESS) {
      Log("DISKLIB-DSCPTR: DescriptorGetKeyFromKeySafe: KeySafe_GetData failed\n");
      return DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint32)kerr);
   }
   CryptoError cerr = CryptoKey_Import((const char *)data, length, NULL, key);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      Log("DISKLIB-DSCPTR: DescriptorGetKeyFromKeySafe: CryptoKey_Import failed\n");
      *key = NULL;
      return DiskLib_MakeError(DISKLIBERR_CRYPTO, cerr);
   }
   // One key both seals and opens the text, so only a symmetric cipher will do.
   if (CryptoCipher_GetType(CryptoKey_GetCipher(*key)) != CRYPTO_CIPHER_KIND_SYMMETRIC) {
      Log("DISKLIB-DSCPTR: DescriptorGetKeyFromKeySafe: imported key not symmetric\n");
      CryptoKey_Free(*key);
      *key = NULL;
      return DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0);
   }
   return DISKLIBERR_SUCCESS;
}

// Unlocks the key safe, decrypts the text and passes it to the ordinary parser. After the ring
// check there is no early return: each step runs only while err is still success, and the cleanup
// at the end serves every path.
DiskLibError
DescriptorOpenEncrypted(Descriptor *desc, uint32 flags, KeySafeUserRing *ring,
                        DiskLibEncryptionList **list, DiskLinkExtentEntry **firstEntry,
                        DiskLibSectorCipher **cipher)
{
   static const char fn[] = "DescriptorOpenEncrypted";
   // Returns before touching desc->bytes, so the fetched region is still there for another call
   // with a ring.
   if (ring == NULL) {
      return DiskLib_MakeError(DISKLIBERR_NEEDKEY, 0);
   }
   KeySafe *safe = NULL;
   uint8 *sealed = NULL;
   size_t sealedLength = 0;
   CryptoKey *key = NULL;
   uint8 *text = NULL;
   size_t textLength = 0;
   DiskLibError err;

   // A region already in memory is used as it is. Otherwise the file is opened just for this read.
   if (desc->bytes != NULL) {
      err = DescriptorReadEncDescFromBuf(desc->bytes, desc->bytesLen, NULL, &safe, &sealed,
                                         &sealedLength);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-DSCPTR:%s: DescriptorReadEncDescFromBuf failed\n", fn);
      }
   } else {
      AIOHandle *h = NULL;
      // The lock flag is removed and read access added, whatever mode the disk itself is opened
      // in.
      uint32 access = (DiskLibFileAccessFlags(flags) & ~(uint32)FILEIO_OPEN_LOCK) |
                      FILEIO_OPEN_ACCESS_READ;
      AIOMgrError aio = AIOMgr_Open(&h, desc->fileName, access, FILEIO_OPEN, "Simple");
      if (!AIOMGR_IsSuccess(aio)) {
         Log("DISKLIB-DSCPTR:%s: Failed to open: %s (%d)\n", "DescriptorReadEncDescFromFile",
             AIOMgr_Err2String(aio), (int)aio);
         err = DiskLib_MakeError(DISKLIBERR_IOMGR, aio);
      } else {
         uint64 size = desc->embeddedSize;
         // Offset 0 with size 0 stands for a whole stand-alone file, so its length comes from the
         // file.
         if (desc->embeddedOffset == 0 && size == 0) {
            AIOMgr_GetSize(h, &size);
         }
         err = DescriptorReadEncDescFromAIO(h, desc->embeddedOffset, size, NULL, &safe,
                                            &sealed, &sealedLength);
         AIOMgr_Close(h);
      }
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-DSCPTR:%s: DescriptorReadEncDescFromFile failed\n", fn);
      }
   }
   // Every unlock failure is reported as a missing key; the specific key safe error is dropped.
   if (DiskLib_IsSuccess(err) && KeySafe_Unlock(NULL, safe, ring) != KEYSAFE_SUCCESS) {
      Log("DISKLIB-DSCPTR:%s: KeySafe_Unlock failed\n", fn);
      err = DiskLib_MakeError(DISKLIBERR_NEEDKEY, 0);
   }
   if (DiskLib_IsSuccess(err)) {
      err = DescriptorGetKeyFromKeySafe(safe, &key);
   }
   const CryptoKeyedHash *hmac = NULL;
   // Must name the same hash as DescriptorAssembleEncrypted, or authentication fails on every file
   // written there.
   if (DiskLib_IsSuccess(err) &&
       CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac) != CRYPTO_ERROR_SUCCESS) {
      Log("DISKLIB-DSCPTR:%s: CryptoKeyedHash_FromString failed\n", fn);
      err = DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0);
   }
   if (DiskLib_IsSuccess(err) &&
       CryptoKey_DecryptWithMAC(key, hmac, sealed, sealedLength, &text, &textLength) !=
          CRYPTO_ERROR_SUCCESS) {
      Log("DISKLIB-DSCPTR:%s: CryptoKey_DecryptWithMAC failed\n", fn);
      // Keeps the cleanup from freeing a result that was not produced.
      text = NULL;
      err = DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0);
   }
   if (DiskLib_IsSuccess(err)) {
      err = DescriptorParseBuffer(text, textLength, desc, flags, ring, list, firstEntry,
                                  cipher);
      // Runs even when the parse failed: the descriptor then owns the safe, and the local is
      // cleared so that the cleanup does not destroy it too.
      KeySafe_Destroy(desc->sealingKeySafe);
      desc->sealingKeySafe = safe;
      safe = NULL;
   }
   // Released on failure as well, so a later call on this descriptor reads from the file.
   free(desc->bytes);
   desc->bytes = NULL;
   desc->bytesLen = 0;
   KeySafe_Destroy(safe);
   free(sealed);
   CryptoKey_Free(key);
   if (text != NULL) {
      Crypto_Free(text, textLength);
   }
   return err;
}

// Found separates a missing entry from a value of 0. Text without leading digits also yields 0,
// with found set.
static uint32
DDBNumber(const Descriptor *desc, const char *name, bool *found)
{
   char *v = DDB_Get(desc->ddb, name);
   *found = v != NULL;
   uint32 n = v != NULL ? (uint32)strtoul(v, NULL, 10) : 0;
   free(v);
   return n;
}

// Composes the text, seals it with the key from the safe kept at open, and writes the three
// packages. A descriptor without that safe cannot be sealed again and is reported as read-only.
DiskLibError
DescriptorAssembleEncrypted(Descriptor *desc, DiskLinkExtentEntry *firstEntry)
{
   if (desc->sealingKeySafe == NULL) {
      return DiskLib_MakeError(DISKLIBERR_RDONLY, 0);
   }
   GrowBuf plain;
   GrowBuf_Init(&plain);
   DiskLibError err = DescriptorCompose(desc, &plain);
   if (DiskLib_IsFailure(err)) {
      // The buffer holds in the clear what the file keeps sealed, so it is wiped before being
      // freed, here and after encryption.
      Util_Zero(GrowBuf_Get(&plain), GrowBuf_GetSize(&plain));
      GrowBuf_Destroy(&plain);
      return err;
   }

   // Zeroed first so that short names are padded: "lsilogic" fills 8 bytes and leaves 8 zeros. A
   // name of 16 or more characters is cut to 16 with no terminator.
   uint8 header[SEALED_HEADER_SIZE] = {0};
   char *adapter = DDB_Get(desc->ddb, "adapterType");
   if (adapter == NULL) {
      Log("DISKLIB-DSCPTR:DescriptorComposeNoIOInfo : couldn't get adapterType\n");
   } else {
      size_t n = strlen(adapter);
      memcpy(header, adapter, n < 16 ? n : 16);
      free(adapter);
   }
   bool found;
   uint32 hw = DDBNumber(desc, "virtualHWVersion", &found);
   if (!found) {
      Log("DISKLIB-DSCPTR:DescriptorComposeNoIOInfo : couldn't get hwVersion\n");
      // A missing version does not stop the write; 3 is stored instead.
      hw = 3;
   }
   // Lowest byte first: version 13 becomes 0D 00 00 00, and CID 0xfffffffe becomes FE FF FF FF.
   for (int i = 0; i < 4; i++) {
      header[16 + i] = (uint8)(hw >> (8 * i));
      header[20 + i] = (uint8)(desc->cid >> (8 * i));
   }

   CryptoKey *key = NULL;
   uint8 *sealed = NULL;
   size_t sealedLength = 0;
   err = DescriptorGetKeyFromKeySafe(desc->sealingKeySafe, &key);
   const CryptoKeyedHash *hmac = NULL;
   if (DiskLib_IsSuccess(err)) {
      CryptoError cerr = CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac);
      if (cerr != CRYPTO_ERROR_SUCCESS) {
         Log("DISKLIB-DSCPTR:DescriptorFileEncrypt: CryptoKeyedHash_FromString failed\n");
         err = DiskLib_MakeError(DISKLIBERR_CRYPTO, cerr);
      }
   }
   if (DiskLib_IsSuccess(err)) {
      CryptoError cerr = CryptoKey_EncryptWithMAC(key, hmac, (const uint8 *)GrowBuf_Get(&plain),
                                                  GrowBuf_GetSize(&plain), &sealed,
                                                  &sealedLength);
      if (cerr != CRYPTO_ERROR_SUCCESS) {
         Log("DISKLIB-DSCPTR:DescriptorFileEncrypt: CryptoKey_EncryptWithMAC failed\n");
         err = DiskLib_MakeError(DISKLIBERR_CRYPTO, cerr);
      }
   }
   Util_Zero(GrowBuf_Get(&plain), GrowBuf_GetSize(&plain));
   GrowBuf_Destroy(&plain);

   char *exported = NULL;
   size_t exportedLength = 0;
   if (DiskLib_IsSuccess(err)) {
      KeySafeError kerr = KeySafe_Export(desc->sealingKeySafe, &exported, &exportedLength);
      if (kerr != KEYSAFE_SUCCESS) {
         Log("DISKLIB-DSCPTR:%s: KeySafe_Export failed\n", "DescriptorAssembleEncrypted");
         err = DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint32)kerr);
      }
   }
   if (DiskLib_IsSuccess(err)) {
      GrowBuf pkg;
      GrowBuf_Init(&pkg);
      // The order is fixed by DescriptorReadEncDescFromBuf, which identifies packages by position
      // alone.
      DescriptorPackageBytes(header, sizeof header, &pkg);
      DescriptorPackageBytes(exported, exportedLength, &pkg);
      DescriptorPackageBytes(sealed, sealedLength, &pkg);
      Crypto_Free(exported, exportedLength);
      // Cleared so that the cleanup below does not free it a second time.
      exported = NULL;
      /*
       * A stand-alone sealed file is rewritten whole (its length may change); an embedded
       * region is rewritten in place, padded with zeros.
       */
      bool standalone = desc->embeddedOffset == 0;
      err = DescriptorWriteText(desc->fileName, desc->embeddedOffset,
                                standalone ? 0 : desc->embeddedSize,
                                (const char *)GrowBuf_Get(&pkg), GrowBuf_GetSize(&pkg));
      // Opening trusts a nonzero embeddedSize. If the file grew from 900 to 1000 bytes and 900
      // were kept, a later read would cut the sealed package short and fail.
      if (DiskLib_IsSuccess(err) && standalone) {
         desc->embeddedSize = GrowBuf_GetSize(&pkg);
      }
      GrowBuf_Destroy(&pkg);
   }
   if (exported != NULL) {
      Crypto_Free(exported, exportedLength);
   }
   if (sealed != NULL) {
      Crypto_Free(sealed, sealedLength);
   }
   CryptoKey_Free(key);
   return err;
}

static void
LogKeyParseFailure(const Descriptor *desc, const char *reason)
{
   // Both fields must be set, because a stand-alone sealed file also gets a nonzero embeddedSize
   // once it is rewritten.
   bool embedded = desc->embeddedOffset != 0 && desc->embeddedSize != 0;
   Log("DISKLIB-DSCPTR: Failed to parse %sdescriptor file in normal mode: %s\n",
       embedded ? "embedded " : "", reason);
}

// Unlocks the key safe held in the encryptionKeys text and adds its data keys to *list, which is
// allocated on first need and stays with the caller. Having no keys, no ring or no list counts as
// success with nothing done.
DiskLibError
DescriptorImportDataKeys(Descriptor *desc, KeySafeUserRing *ring, DiskLibEncryptionList **list)
{
   if (desc->encryptionKeysText == NULL || ring == NULL || list == NULL) {
      return DISKLIBERR_SUCCESS;
   }
   KeySafe *safe = NULL;
   KeySafeError kerr =
      KeySafe_Import(desc->encryptionKeysText, strlen(desc->encryptionKeysText), &safe);
   if (kerr != KEYSAFE_SUCCESS) {
      LogKeyParseFailure(desc, "Error parsing encryption keys.");
      return DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint32)kerr);
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   {
      // A ring that lacks the right key is not an error: the function succeeds and leaves *list
      // alone, so success does not prove that keys were imported. Other unlock errors are
      // returned.
      kerr = KeySafe_Unlock(NULL, safe, ring);
      if (kerr == KEYSAFE_SUCCESS) {
         const uint8 *data;
         size_t length;
         if (*list == NULL) {
            *list = DiskLibAllocEncryptionList();
         }
         // An unlocked safe that yields no keys is only logged.
         if (KeySafe_GetData(safe, &data, &length) != KEYSAFE_SUCCESS ||
             DiskLibImportEncryptionKeys(*list, (const char *)data, length) == 0) {
            Log("DISKLIB-DSCPTR:no keys successfully imported\n");
         }
         // Locked only after the import, which reads the data obtained from the unlocked safe.
         KeySafe_Lock(safe);
      } else if (kerr != KEYSAFE_ERROR_NEED_KEY) {
         LogKeyParseFailure(desc, " Failed to interpret encryption keys.");
         err = DiskLib_MakeError(DISKLIBERR_KEYSAFE, (uint32)kerr);
      }
   }
   KeySafe_Destroy(safe);
   return err;
}

} // extern "C"
