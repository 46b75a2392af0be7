/*
 * Results of the snapshot library: a two-word SnapshotError {type, detail} returned by
 * value. The detail keeps the lower layer's own code for disk-library (DISKLIB) and file
 * (FILEIO) failures so that its text can be shown; it is 0 for every other type. The
 * text functions return constant strings owned by the library; they never fail.
 */
#ifndef SNAPSHOT_ERROR_H
#define SNAPSHOT_ERROR_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum SnapshotErrorType {
   SNAPSHOT_ERROR_SUCCESS = 0,
   SNAPSHOT_ERROR_INVAL = 1,
   SNAPSHOT_ERROR_MEM = 2,
   SNAPSHOT_ERROR_FILEIO = 3,
   SNAPSHOT_ERROR_DUMPER = 4,
   SNAPSHOT_ERROR_DISKLIB = 5,
   SNAPSHOT_ERROR_DICTIONARY = 6,
   SNAPSHOT_ERROR_NOTFOUND = 7,
   SNAPSHOT_ERROR_EXISTS = 8,
   SNAPSHOT_ERROR_VERSION = 9,
   SNAPSHOT_ERROR_NOPERM = 10,
   SNAPSHOT_ERROR_CONFIG = 11,
   SNAPSHOT_ERROR_NOCHANGE = 12,
   SNAPSHOT_ERROR_CHECKPOINT = 13,
   SNAPSHOT_ERROR_LOCKED = 14,
   SNAPSHOT_ERROR_INCONSISTENT = 15,
   SNAPSHOT_ERROR_NAMETOOLONG = 16,
   SNAPSHOT_ERROR_NOTPATH = 17,
   SNAPSHOT_ERROR_CARVOFILE = 18,
   SNAPSHOT_ERROR_TEMPLATE = 19,
   SNAPSHOT_ERROR_DISKLOCKED = 20,
   SNAPSHOT_ERROR_DUPLICATEDISK = 21,
   SNAPSHOT_ERROR_ENCFILE = 22,
   SNAPSHOT_ERROR_CRYPTO = 23,
   SNAPSHOT_ERROR_SHADOWCORRUPT = 24,
   SNAPSHOT_ERROR_MASTERCORRUPT = 25,
   SNAPSHOT_ERROR_SESSCONFLICT = 26,
   SNAPSHOT_ERROR_SYNCINPROGRESS = 27,
   SNAPSHOT_ERROR_SHADOWWRITE = 28,
   SNAPSHOT_ERROR_MASTERWRITE = 29,
   SNAPSHOT_ERROR_CACHECONFLICT = 30,
   SNAPSHOT_ERROR_SESSIONLOST = 31,
   SNAPSHOT_ERROR_MASTERMISSING = 32,
   SNAPSHOT_ERROR_INDEPDISK = 33,
   SNAPSHOT_ERROR_NOSPACE = 34,
   SNAPSHOT_ERROR_MAX = 35, /* the number of types, not a type */
} SnapshotErrorType;

typedef struct SnapshotError {
   int32 type;   /* SnapshotErrorType */
   uint32 detail; /* DiskLibError for DISKLIB, FileIOResult for FILEIO, else 0 */
} SnapshotError;

#define Snapshot_IsSuccess(e) ((e).type == SNAPSHOT_ERROR_SUCCESS)

/*
 * The second argument is read only for SNAPSHOT_ERROR_DISKLIB (a DiskLibError: success
 * when its class, the low byte, is 0) and SNAPSHOT_ERROR_FILEIO (a FileIOResult: success
 * for 0); any other type ignores it.
 */
SnapshotError SnapshotError_Make(int32 type, ...);
/* The localisable message literal of the result. */
const char *Snapshot_Err2MsgString(SnapshotError err);
/* Its English text (the literal without its message id). */
const char *Snapshot_Err2String(SnapshotError err);
/* A cancelled disk-library or file operation. */
Bool Snapshot_ErrorIsCancel(SnapshotError err);
/* The result for a failed access test of a disk file. */
SnapshotError SnapshotErrorFromErrno(int errnoValue);

#ifdef __cplusplus
}
#endif

#endif /* SNAPSHOT_ERROR_H */
