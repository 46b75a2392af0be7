/*
 * Data encryption of virtual disks: the sector cipher (one data key and IV seed, shared by
 * a link and its extents), the list of data keys a chain carries, the sealing of that list
 * into a key safe, the encrypting I/O path of every extent, and the encryption parameters
 * that create, clone and re-encryption take.
 *
 * Ordinary sectors are AES-CBC encrypted one 512-byte sector at a time with an IV derived
 * from the IV seed and the sector's number in the virtual disk; compressed grains are
 * sealed encrypt-then-MAC. Sector ciphers are reference counted: every function that
 * returns one returns a reference that the caller releases. Lists and parameter records
 * belong to whoever allocated them. Failures of the primitives are crypto codes
 * (CryptoError, 0 success); list export answers a DiskLibError.
 */
#ifndef DISKLIB_DISKCRYPT_H
#define DISKLIB_DISKCRYPT_H

#include <sys/uio.h>

#include "aioMgr.h"
#include "cryptoKey.h"
#include "diskLib.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KeySafe;
struct KeySafeUserRing;

typedef struct DiskLibSectorCipher DiskLibSectorCipher;

#define DISKLIB_SECTOR_SIZE 512
#define DISKLIB_SECTOR_CIPHER_MAC_SIZE 20

DiskLibSectorCipher *DiskLibSectorCipher_Create(CryptoKey *key, const uint8 *iv,
                                                size_t ivLength);
CryptoError DiskLibSectorCipher_Generate(const CryptoCipher *cipher,
                                         DiskLibSectorCipher **out);
DiskLibSectorCipher *DiskLibSectorCipher_AddRef(DiskLibSectorCipher *c);
void DiskLibSectorCipher_Release(DiskLibSectorCipher *c);
/* The cipher's own key and seed: not new references or copies. */
CryptoKey *DiskLibSectorCipher_GetKey(const DiskLibSectorCipher *c);
const uint8 *DiskLibSectorCipher_GetIV(const DiskLibSectorCipher *c);
size_t DiskLibSectorCipher_GetIVLength(const DiskLibSectorCipher *c);
const CryptoCipher *DiskLibSectorCipher_GetCipher(const DiskLibSectorCipher *c);

/* One 512-byte sector; in and out may be the same buffer. */
CryptoError DiskLibSectorCipher_CryptSector(Bool encrypt, const DiskLibSectorCipher *c,
                                            uint64 sector, const uint8 *in, uint8 *out);
/* Bytes a sealed payload of length bytes needs after it. */
size_t DiskLibSectorCipher_Overhead(const DiskLibSectorCipher *c, size_t length);
size_t DiskLibSectorCipher_MaxOverhead(const DiskLibSectorCipher *c);
/* Seals payload[0..length) in place; the buffer has room for overhead more bytes. */
CryptoError DiskLibSectorCipher_EncryptWithMAC(const DiskLibSectorCipher *c, uint64 lba,
                                               uint8 *payload, size_t length,
                                               size_t overhead, const uint8 *extra,
                                               size_t extraLength);
/* 1 when the MAC or the fill does not match (nothing plain is left behind). */
CryptoError DiskLibSectorCipher_DecryptWithMAC(const DiskLibSectorCipher *c, uint64 lba,
                                               uint8 *payload, size_t length,
                                               size_t overhead, const uint8 *extra,
                                               size_t extraLength);

/* ---- key lists ---- */

typedef struct DiskLibEncryptionNode {
   struct DiskLibEncryptionNode *next;
   uint32 keyID;
   DiskLibSectorCipher *cipher;
} DiskLibEncryptionNode;

typedef struct DiskLibEncryptionList {
   DiskLibEncryptionNode *head;
} DiskLibEncryptionList;

DiskLibEncryptionList *DiskLibAllocEncryptionList(void);
void DiskLibAddEncryptionKey(DiskLibEncryptionList *list, uint32 keyID,
                             DiskLibSectorCipher *c);
DiskLibSectorCipher *DiskLibFindEncryptionKey(DiskLibEncryptionList *list, uint32 keyID);
void DiskLibFreeEncryptionList(DiskLibEncryptionList *list);
/* The number of keys added from a key-safe payload. */
int DiskLibImportEncryptionKeys(DiskLibEncryptionList *list, const char *payload,
                                size_t length);
DiskLibError DiskLibExportEncryptionKeys(struct KeySafeUserRing *ring,
                                         DiskLibEncryptionList *list,
                                         struct KeySafe **out);
/* The list sealed for the ring as key-safe text; the text is a secret, Crypto_Free it. */
DiskLibError DiskLibSealEncryptionKeys(struct KeySafeUserRing *ring,
                                       DiskLibEncryptionList *list, char **text,
                                       size_t *length);

/* ---- encryption parameters ---- */

enum { DISKLIB_ENCRYPT_NONE = 0, DISKLIB_ENCRYPT = 1 };

typedef struct DiskLibEncryptionParams {
   uint32 mode;                                  /* non-zero: encrypt the new disk */
   const CryptoCipher *cipher;                   /* NULL: the options' data cipher */
   struct KeySafeUserRing *userRing;             /* not owned */
   struct DiskLibEncryptionList *encryptionList; /* working storage of create and clone */
} DiskLibEncryptionParams;

DiskLibEncryptionParams *DiskLib_AllocEncryptionParams(int32 mode);
void DiskLib_SetEncryptionParamsRing(DiskLibEncryptionParams *p,
                                     struct KeySafeUserRing *ring);
void DiskLib_FreeEncryptionParams(DiskLibEncryptionParams *p);

/* ---- encrypting I/O ---- */

/*
 * AIOMgr_Queue through the cipher (exactly AIOMgr_Queue without one). Without a
 * completion function it waits and answers the request's result.
 */
AIOMgrError DiskLibEncrypt_Queue(DiskLibSectorCipher *c, AIOHandle *h,
                                 struct iovec *entries, uint32 numEntries, Bool write,
                                 uint64 offset, uint64 length, AIOMgrCompletionFn fn,
                                 void *data, uint64 firstSector);

#ifdef __cplusplus
}
#endif

#endif /* DISKLIB_DISKCRYPT_H */
