/*
 * Converting a disk through a complete temporary copy beside it: re-encryption (new data
 * keys, a new ring, encryption turned on or off) and the upgrade of legacy disks.
 *
 * A start leaves the source untouched and the copy ("<disk>-converttmp") complete; the
 * caller then commits (the copy takes the disk's name) or aborts (the copy goes). The
 * record returned by a start belongs to the caller until commit or abort consume it; it
 * keeps its own copies of the rings it needs to delete either disk.
 */
#ifndef DISKLIB_CONVERT_H
#define DISKLIB_CONVERT_H

#include "diskCrypt.h"
#include "diskLib.h"
#include "diskLibCreate.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KeySafeUserRing;

typedef struct DiskLibConversion {
   struct KeySafeUserRing *newRing;     /* copy, or NULL */
   struct KeySafeUserRing *oldRing;     /* copy, or NULL */
   char *sourcePath;
   char *tmpPath;
   uint32 numCustomExtents;             /* custom extent list target: its extents, else 0 */
} DiskLibConversion;

/*
 * The copy is written under newParams (mode 0 writes it in the clear); createParams, when
 * given, choose its create type (and compression for the sparse types). CANCELLED when the
 * progress callback stops the copy, NOSPACE when the copy would not fit.
 */
DiskLibError DiskLib_ReencryptStart(const char *path, struct KeySafeUserRing *oldRing,
                                    DiskLibEncryptionParams *newParams,
                                    const DiskLibCreateParams *createParams,
                                    DiskLibProgressFunc progress, void *progressData,
                                    DiskLibConversion **out);
DiskLibError DiskLib_ReencryptCommit(DiskLibConversion *conv);
void DiskLib_ReencryptAbort(DiskLibConversion *conv);
/* Frees the record but keeps both disks, for a commit finished later from the paths. */
void DiskLib_ReencryptRelease(DiskLibConversion *conv);

/*
 * Commit moves the source aside ("<disk>-convertold"), renames the copy in, and only then
 * deletes the source: an interruption at any point leaves a complete disk under one of
 * the names, and the next start puts a disk that was moved aside back.
 */
DiskLibError DiskLib_ConvertCommit(DiskLibConversion *conv);
void DiskLib_ConvertAbort(DiskLibConversion *conv);

/* Upgrades a disk of a legacy create type in place (through a converted copy). */
DiskLibError DiskLib_Migrate(const char *path, Bool singleFile, struct KeySafeUserRing *ring,
                             DiskLibProgressFunc progress, void *progressData);

/*
 * Name of extent n (from 1) of a custom extent list disk at path: "-c" and n as three
 * digits go before the last '.' of the file name, or at its end when it has none
 * ("d.vmdk" -> "d-c001.vmdk"). A new string.
 */
char *DiskLibConvertExtentName(const char *path, uint32 n);

/*
 * The conversion itself: params name the copy's type, capacity and encryption. For the
 * custom extent list, params->u.custom.extents give each extent's type and length; their
 * file names are chosen here (DiskLibConvertExtentName of the temporary path).
 */
DiskLibError DiskLibReencryptStartInt(const char *path, struct KeySafeUserRing *oldRing,
                                      DiskLibCreateParams *params,
                                      DiskLibProgressFunc progress, void *progressData,
                                      DiskLibConversion **out);

#ifdef __cplusplus
}
#endif

#endif /* DISKLIB_CONVERT_H */
