/*
 * What the UUID module needs of the host: privileged opens, the machine identifier,
 * SHA-1, kernel random bytes and canonical paths. Kept behind one small private seam
 * so that the module reads the same facts as the rest of the library.
 */
#ifndef UUID_HOST_H
#define UUID_HOST_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

int UUIDPrivilegedOpen(const char *path, int flags);
void UUIDMachineID(uint32 *hostNameHash, uint64 *hardwareId);
void UUIDSha1(const uint8 *data, size_t size, uint8 digest[20]);
Bool UUIDRandomBytes(uint8 *buf, size_t size);
char *UUIDCanonicalPath(const char *path);

#ifdef __cplusplus
}
#endif

#endif /* UUID_HOST_H */
