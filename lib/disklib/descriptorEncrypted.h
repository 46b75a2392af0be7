/*
 * Sealed descriptors: recognising, reading and writing a descriptor whose text is
 * encrypted and authenticated under a descriptor key released by a key safe. The
 * Descriptor keeps the unlocked sealing key safe from the open on, so that every later
 * write seals the text again under the same key. Outputs (key safes, sealed bytes, keys)
 * belong to the caller.
 */
#ifndef DISKLIB_DESCRIPTOR_ENCRYPTED_H
#define DISKLIB_DESCRIPTOR_ENCRYPTED_H

#include "aioMgr.h"
#include "cryptoKey.h"
#include "descriptor.h"
#include "growBuf.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KeySafe;

/* Appends a 32-bit little-endian length and the bytes. */
void DescriptorPackageBytes(const void *bytes, size_t length, GrowBuf *buf);
Bool DescriptorUnpackageBytes(const uint8 **cursor, uint64 *remaining, const uint8 **bytes,
                              uint32 *length);
/* header: 24 bytes. Only the outputs asked for (non-NULL) are produced. */
DiskLibError DescriptorReadEncDescFromBuf(const void *buf, uint64 length, uint8 *header,
                                          struct KeySafe **keySafe, uint8 **sealed,
                                          size_t *sealedLength);
DiskLibError DescriptorReadEncDescFromAIO(AIOHandle *h, uint64 offset, uint64 size,
                                          uint8 *header, struct KeySafe **keySafe,
                                          uint8 **sealed, size_t *sealedLength);
Bool DescriptorIsEncryptedBuffer(const void *bytes, size_t length);
Bool DescriptorIsEncryptedRegion(AIOHandle *h, uint64 offset, uint64 size);
DiskLibError DescriptorGetKeyFromKeySafe(struct KeySafe *safe, CryptoKey **key);
DiskLibError DescriptorOpenEncrypted(Descriptor *desc, uint32 flags,
                                     struct KeySafeUserRing *ring,
                                     struct DiskLibEncryptionList **list,
                                     DiskLinkExtentEntry **firstEntry,
                                     struct DiskLibSectorCipher **cipher);
DiskLibError DescriptorAssembleEncrypted(Descriptor *desc, DiskLinkExtentEntry *firstEntry);
/*
 * Unseals the descriptor's encryptionKeys key safe with the ring (when given) and adds the
 * data keys to the list (made when *list is NULL). A ring that opens nothing is no error.
 */
DiskLibError DescriptorImportDataKeys(Descriptor *desc, struct KeySafeUserRing *ring,
                                      struct DiskLibEncryptionList **list);

#ifdef __cplusplus
}
#endif

#endif /* DISKLIB_DESCRIPTOR_ENCRYPTED_H */
