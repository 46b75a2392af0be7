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

/* The conversion itself: params name the copy's type, capacity and encryption. */
DiskLibError DiskLibReencryptStartInt(const char *path, struct KeySafeUserRing *oldRing,
                                      DiskLibCreateParams *params,
                                      DiskLibProgressFunc progress, void *progressData,
                                      DiskLibConversion **out);

#ifdef __cplusplus
}
#endif

#endif /* DISKLIB_CONVERT_H */
