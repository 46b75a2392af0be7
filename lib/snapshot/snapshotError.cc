/*
 * Snapshot results and their texts.
 */
#include "snapshotError.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include "diskLib.h"
#include "fileIO.h"

// Turns result codes into a small {type, detail} value and that value into text.
// SnapshotError_Make builds the value and folds a lower layer's success code into plain success;
// the text functions then pick a message by type, asking the disk or file library when the detail
// holds that layer's code. Snapshot_Err2String works on what Snapshot_Err2MsgString returns,
// stripping the message id. The table is positional, so its order must match the SnapshotErrorType
// values: a new type needs its text at the same index and a larger SNAPSHOT_ERROR_MAX.
static const char *const snapshotErrorMsgs[SNAPSHOT_ERROR_MAX] = {
   "@&!*@*@(msg.snapshot.error-SUCCESS)The operation completed successfully",
   "@&!*@*@(msg.snapshot.error-INVAL)One of the parameters supplied is invalid",
   "@&!*@*@(msg.snapshot.error-MEM)Out of memory",
   "@&!*@*@(msg.snapshot.error-FILEIO)File IO problem",
   "@&!*@*@(msg.snapshot.error-DUMPER)Unable to open snapshot file",
   "@&!*@*@(msg.snapshot.error-DISKLIB)Disk problem",
   "@&!*@*@(msg.snapshot.error-DICTIONARY)Dictionary problem",
   "@&!*@*@(msg.snapshot.error-NOTFOUND)A needed file was not found",
   "@&!*@*@(msg.snapshot.error-EXISTS)A file by that name already exists",
   "@&!*@*@(msg.snapshot.error-VERSION)Snapshots are not allowed on this virtual machine",
   "@&!*@*@(msg.snapshot.error-NOPERM)Insufficient permissions",
   "@&!*@*@(msg.snapshot.error-CONFIG)Something is wrong with the configuration file",
   "@&!*@*@(msg.snapshot.error-NOCHANGE)The state of the virtual machine has not changed since the last snapshot operation",
   "@&!*@*@(msg.snapshot.error-CHECKPOINT)Unable to save snapshot file",
   "@&!*@*@(msg.snapshot.error-LOCKED)A snapshot operation is already in progress",
   "@&!*@*@(msg.snapshot.error-INCONSISTENT)The snapshot files are in an inconsistent state",
   "@&!*@*@(msg.snapshot.error-NAMETOOLONG)The filename is too long",
   "@&!*@*@(msg.snapshot.error-NOTPATH)The filename provided is incorrect",
   "@&!*@*@(msg.snapshot.error-CARVOFILE)Cannot snapshot all metadata files",
   "@&!*@*@(msg.snapshot.error-TEMPLATE)The virtual machine is a template",
   "@&!*@*@(msg.snapshot.error-DISKLOCKED)One or more of the disks are busy",
   "@&!*@*@(msg.snapshot.error-DUPLICATEDISK)One of the disks in this virtual machine is already in use by a virtual machine or by a snapshot",
   "@&!*@*@(msg.snapshot.error-ENCFILE)Encrypted file problem",
   "@&!*@*@(msg.snapshot.error-CRYPTO)Crypto libraries problem",
   "@&!*@*@(msg.snapshot.error-SHADOWCORRUPT)The cached copy of this virtual machine has been corrupted",
   "@&!*@*@(msg.snapshot.error-MASTERCORRUPT)The master copy of this virtual machine has been corrupted",
   "@&!*@*@(msg.snapshot.error-SESSCONFLICT)This virtual machine is already in use in another session",
   "@&!*@*@(msg.snapshot.error-SYNCINPROGRESS)This virtual machine is partially synchronized from an earlier session.  To avoid corruption of this virtual machine, you must return to the earlier session and finish the synchronization process.",
   "@&!*@*@(msg.snapshot.error-SHADOWWRITE)Unable to write to the cached copy of this virtual machine",
   "@&!*@*@(msg.snapshot.error-MASTERWRITE)Unable to write to the master copy of this virtual machine",
   "@&!*@*@(msg.snapshot.error-CACHECONFLICT)This virtual machine has a cache conflict",
   "@&!*@*@(msg.snapshot.error-SESSIONLOST)The current session of this virtual machine has been discarded. All data in this session has been lost",
   "@&!*@*@(msg.snapshot.error-MASTERMISSING)The master copy of this virtual machine can not be found",
   "@&!*@*@(msg.snapshot.error-INDEPDISK)Operation not allowed on VMs with independent disks",
   "@&!*@*@(msg.snapshot.error-NOSPACE)There is not enough available storage space to complete the requested operation",
};

static const char snapshotErrorInvalid[] =
   "@&!*@*@(msg.snapshot.error.invalid)Invalid snapshot error";

SnapshotError SnapshotError_Make(int32 type, ...)
{
   SnapshotError err = {type, 0};
   // Only these two types read the variadic argument, because callers such as Ok() pass none and
   // reading an absent one is undefined.
   if (type == SNAPSHOT_ERROR_DISKLIB || type == SNAPSHOT_ERROR_FILEIO) {
      va_list ap;
      va_start(ap, type);
      uint32 code = va_arg(ap, uint32);
      va_end(ap);
      // A disk-library code counts as success on its low byte alone: 0x0300 has low byte 0, so it
      // becomes SUCCESS with detail 0 and the upper bits are dropped. A file code must be 0 as a
      // whole.
      bool success = type == SNAPSHOT_ERROR_DISKLIB ? (code & 0xff) == 0 : code == 0;
      if (success) {
         err.type = SNAPSHOT_ERROR_SUCCESS;
      } else {
         err.detail = code;
      }
   }
   return err;
}

const char *Snapshot_Err2MsgString(SnapshotError err)
{
   // The unsigned cast lets one comparison reject both ends: -1 becomes 0xFFFFFFFF, and 35 is
   // already out of range. It must come before the table is indexed.
   if ((uint32)err.type >= SNAPSHOT_ERROR_MAX) {
      return snapshotErrorInvalid;
   }
   if (err.type == SNAPSHOT_ERROR_DISKLIB) {
      return DiskLib_Err2MsgString(err.detail);
   }
   if (err.type == SNAPSHOT_ERROR_FILEIO) {
      return FileIO_MsgError(err.detail);
   }
   return snapshotErrorMsgs[err.type];
}

const char *Snapshot_Err2String(SnapshotError err)
{
   const char *msg = Snapshot_Err2MsgString(err);
   if (msg == NULL) {
      return NULL;
   }
   // The prefix is 7 characters long, and the test of msg[7] keeps msg + 8 inside the string.
   if (strncmp(msg, "@&!*@*@", 7) == 0 && msg[7] != '\0') {
      const char *close = strchr(msg + 8, ')');
      if (close != NULL) {
         // The result points into the message itself, just past the first ')', so it must not be
         // freed. For the MEM entry this yields "Out of memory". A message without the prefix or
         // the ')' is returned whole.
         return close + 1;
      }
   }
   return msg;
}

Bool Snapshot_ErrorIsCancel(SnapshotError err)
{
   // The whole detail is compared here, not just the low byte as in SnapshotError_Make, so 0x0121
   // does not match although its low byte is 33.
   return (err.type == SNAPSHOT_ERROR_DISKLIB && err.detail == 33) ||
          (err.type == SNAPSHOT_ERROR_FILEIO && err.detail == FILEIO_CANCELLED);
}

SnapshotError SnapshotErrorFromErrno(int errnoValue)
{
   // The recognised cases yield type FILEIO with the cause in the detail, so a missing file is not
   // reported as SNAPSHOT_ERROR_NOTFOUND, and its text comes from the file library.
   switch (errnoValue) {
   case EPERM:
   case EACCES:
   case EROFS:
      return SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, FILEIO_NO_PERMISSION);
   case ENOENT:
      return SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, FILEIO_FILE_NOT_FOUND);
   case ENAMETOOLONG:
      return SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, FILEIO_FILE_NAME_TOO_LONG);
   default:
      return SnapshotError_Make(SNAPSHOT_ERROR_NOPERM);
   }
}
