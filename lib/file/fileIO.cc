/*
 * The host-independent half of FileIO: descriptors, result texts, locking at open.
 */
#define ZV_SOURCE_FILE "lib/file/fileIO"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "fileIO.h"
#include "fileLock.h"
#include "fileInt.h"
#include "log.h"
#include "safeAlloc.h"
#include "utilInt.h"
#include "vm_assert.h"

void
FileIO_ResetDescriptor(FileIODescriptor *fd)
{
   fd->posix = -1;
   fd->flags = 0;
   fd->fileName = NULL;
   fd->lockToken = NULL;
}

Bool
FileIO_IsValid(const FileIODescriptor *fd)
{
   return fd->posix != -1;
}

FileIOResult
FileIOErrnoToResult(int error)
{
   switch (error) {
   case ENOENT:
      return FILEIO_FILE_NOT_FOUND;
   case EACCES:
      return FILEIO_NO_PERMISSION;
   case EEXIST:
      return FILEIO_OPEN_ERROR_EXIST;
   case EFBIG:
      return FILEIO_WRITE_ERROR_FBIG;
   case ENOSPC:
      return FILEIO_WRITE_ERROR_NOSPC;
   case ENAMETOOLONG:
      return FILEIO_FILE_NAME_TOO_LONG;
   case EDQUOT:
      return FILEIO_WRITE_ERROR_DQUOT;
   default:
      return FILEIO_ERROR;
   }
}

const char *
FileIO_MsgError(FileIOResult status)
{
   switch (status) {
   case FILEIO_SUCCESS:
      return "@&!*@*@(msg.fileio.success)Success";
   case FILEIO_CANCELLED:
      return "@&!*@*@(msg.fileio.cancel)The operation was cancelled by the user";
   case FILEIO_ERROR:
      return "@&!*@*@(msg.fileio.generic)Generic error";
   case FILEIO_OPEN_ERROR_EXIST:
      return "@&!*@*@(msg.fileio.exists)The file already exists";
   case FILEIO_LOCK_FAILED:
      return "@&!*@*@(msg.fileio.lock)Failed to lock the file";
   case FILEIO_READ_ERROR_EOF:
      return "@&!*@*@(msg.fileio.eof)Tried to read beyond the end of the file";
   case FILEIO_FILE_NOT_FOUND:
      return "@&!*@*@(msg.fileio.notfound)Could not find the file";
   case FILEIO_NO_PERMISSION:
      return "@&!*@*@(msg.fileio.noPerm)Insufficient permissions to access the file";
   case FILEIO_FILE_NAME_TOO_LONG:
      return "@&!*@*@(msg.fileio.namelong)The file name is too long";
   case FILEIO_WRITE_ERROR_FBIG:
      return "@&!*@*@(msg.fileio.fBig)The file is too large";
   case FILEIO_WRITE_ERROR_NOSPC:
      return "@&!*@*@(msg.fileio.noSpc)There is no space left on the device";
   case FILEIO_WRITE_ERROR_DQUOT:
      return "@&!*@*@(msg.fileio.dQuot)There is no space left on the device";
   case FILEIO_ERROR_LAST:
      NOT_IMPLEMENTED();
   }
   Log("FileIO_MsgError was passed bad code %d\n", (int)status);
   return "@&!*@*@(msg.fileio.unknown)Unknown error";
}

const char *
FileIO_ErrorEnglish(FileIOResult status)
{
   const char *literal = FileIO_MsgError(status);
   if (strncmp(literal, "@&!*@*@", 7) == 0) {
      const char *close = strchr(literal + 8, ')');
      if (close != NULL) {
         return close + 1;
      }
   }
   return literal;
}

void
FileIO_SetFileName(FileIODescriptor *file, const char *name)
{
   file->fileName = Util_SafeStrdup(name);
}

void
FileIO_FreeFileName(FileIODescriptor *file)
{
   free(file->fileName);
   file->fileName = NULL;
}

uint32
FileIO_GetFlags(const FileIODescriptor *file)
{
   return file->flags;
}

FileIOResult
FileIO_Lock(FileIODescriptor *file, uint32 access)
{
   if ((access & FILEIO_OPEN_LOCK) == 0) {
      return FILEIO_SUCCESS;
   }
   /* Shared without write access, exclusive with it; the lock directory decides. */
   int err = 0;
   FileLockToken *token = FileLock_Lock(file->fileName,
                                        (access & FILEIO_OPEN_ACCESS_WRITE) == 0,
                                        2500, &err);
   if (token == NULL) {
      Warning("FILE: %s on '%s' failed: %s\n", "FileIO_Lock",
              file->fileName != NULL ? file->fileName : "",
              err == 0 ? "Lock timed out" : UtilErrText(err));
      return err == 0 ? FILEIO_LOCK_FAILED
                      : err == ENAMETOOLONG ? FILEIO_FILE_NAME_TOO_LONG : FILEIO_ERROR;
   }
   file->lockToken = token;
   return FILEIO_SUCCESS;
}

FileIOResult
FileIO_Unlock(FileIODescriptor *file)
{
   FileIOResult ret = FILEIO_SUCCESS;
   if (file->lockToken != NULL) {
      int err = FileLock_Unlock(file->fileName, (FileLockToken *)file->lockToken);
      if (err != 0) {
         Warning("FILE: %s on '%s' failed: %s\n", "FileIO_Unlock",
                 file->fileName != NULL ? file->fileName : "", UtilErrText(err));
         ret = FILEIO_ERROR;
      }
   }
   file->lockToken = NULL;
   return ret;
}

void
FileIO_OpenedHook(FileIODescriptor *file)
{
}

void
FileIO_ClosingHook(void)
{
}

void
FileIO_ClosedHook(void)
{
}
