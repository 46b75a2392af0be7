/*
 * Cheap checksums: the reflected CRC-32 of IEEE 802.3 (as zlib and gzip compute it)
 * and an XOR checksum of little-endian 32-bit words over buffers and scatter-gather
 * vectors (the disk library fingerprints data with it). No state; any thread.
 */
#ifndef CHECKSUM_H
#define CHECKSUM_H

#include <sys/uio.h>

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

uint32 Util_Crc32(const void *data, size_t length);
uint32 Util_Checksum(const void *buf, size_t length);
/* Equals Util_Checksum of the entries laid end to end. */
uint32 Util_ChecksumIov(const struct iovec *entries, int count);

#ifdef __cplusplus
}
#endif

#endif /* CHECKSUM_H */
