/*
 * Internal seams of the UUID module: where the firmware tables are read from and where
 * the host id comes from (tests point these at fixtures), and the SMBIOS parsers that
 * the fuzz targets drive directly.
 */
#ifndef UUID_INT_H
#define UUID_INT_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Firmware sources. devMem: an image of physical memory whose first MiB holds the
 * SMBIOS entry point and whose offsets are physical addresses; dmiTables: a directory
 * holding the kernel's copy of the table as "smbios_entry_point" and "DMI". NULL skips
 * a source. UUIDResetFirmwareSources returns to "/dev/mem" and
 * "/sys/firmware/dmi/tables".
 */
void UUIDSetFirmwareSources(const char *devMem, const char *dmiTables);
void UUIDResetFirmwareSources(void);

/*
 * Replaces gethostid (NULL restores it) and forgets the host id decided so far, so the
 * next host identifier asks again.
 */
void UUIDSetHostIdFunc(long (*hostId)(void));

/*
 * Finds the legacy SMBIOS entry point ("_DMI_", 15 bytes summing to 0) in image at
 * 16-byte steps from start; gives the table length, address and structure count.
 */
Bool UUIDFindLegacyEntryPoint(const uint8 *image, size_t size, size_t start,
                              uint16 *tableLen, uint32 *tableAddr, uint16 *count);

/*
 * Parses a whole entry point record as the kernel exports it ("_SM_", "_SM3_" or bare
 * "_DMI_"); a count of 0xFFFFFFFF means "until the end of the table".
 */
Bool UUIDParseEntryPoint(const uint8 *ep, size_t size, uint32 *tableLen,
                         uint64 *tableAddr, uint32 *count);

/*
 * Walks at most count structures of an SMBIOS structure table and takes the system UUID
 * from the first System Information (type 1) structure; FALSE when there is none or it
 * is unset (all sixteen bytes equal).
 */
Bool UUIDSMBIOSSystemUUID(const uint8 *table, size_t size, uint32 count,
                          uint8 uuid[16]);

#ifdef __cplusplus
}
#endif

#endif /* UUID_INT_H */
