/*
 * Operations on an open disk that neither read nor write its data: the disk database
 * (the key/value section of the descriptor) with its typed accessors, a new content ID,
 * the I/O mode, fragmentation, the disk UUID, and consistency check and repair.
 *
 * Values, name arrays and UUID texts returned here are heap copies the caller frees
 * (name arrays: every name, then the array). Check results are freed with
 * DiskLib_FreeCheckResult.
 */
#ifndef DISKLIB_DB_H
#define DISKLIB_DB_H

#include "diskLib.h"

#ifdef __cplusplus
extern "C" {
#endif

struct DiskGeometry;
struct KeySafeUserRing;
struct DiskChainCheckElement;

DiskLibError DiskLib_DBGet(DiskHandle handle, const char *key, char **value);
DiskLibError DiskLib_DBSet(DiskHandle handle, const char *key, const char *value);
char **DiskLib_DBGetNames(DiskHandle handle);
DiskLibError DiskLib_GetAdapterType(DiskHandle handle, uint32 *adapterType);
DiskLibError DiskLib_UpdateContentID(DiskHandle handle);
DiskLibError DiskLib_SetIOMode(DiskHandle handle, uint32 mode);
DiskLibError DiskLib_GetFragmentation(DiskHandle handle, uint32 *percent);
DiskLibError DiskLib_Rekey(DiskHandle handle, struct KeySafeUserRing *ring);
DiskLibError DiskLib_ReencryptDescriptor(DiskHandle handle, struct KeySafeUserRing *ring);

/* Internal forms (non-strict database access). */
DiskLibError DiskLibSetGeometry(DiskHandle handle, const struct DiskGeometry *geo, Bool bios);
DiskLibError DiskLibIsThinProvisioned(DiskHandle handle);
DiskLibError DiskLibCopyDDB(DiskHandle source, DiskHandle target);
char *DiskLibGenerateUUID(void);

DiskLibError DiskLib_SetUUID(const char *path, const char *uuid, Bool replace);

typedef struct DiskLibCheckResult {
   Bool problemsFound;
   Bool cannotRepair;
   void *chainData;
   struct DiskChainCheckElement *problems;
} DiskLibCheckResult;

DiskLibError DiskLib_Check(const char *path, struct KeySafeUserRing *ring,
                           DiskLibCheckResult **out);
DiskLibError DiskLib_Repair(const char *path, struct KeySafeUserRing *ring,
                            DiskLibCheckResult *result);
DiskLibError DiskLib_FreeCheckResult(DiskLibCheckResult *result);

#ifdef __cplusplus
}
#endif

#endif /* DISKLIB_DB_H */
