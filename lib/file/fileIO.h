/*
 * File I/O: the library's open-file abstraction.
 *
 * A FileIODescriptor is embedded by value by its user; it holds the host descriptor, the
 * access flags it was opened with, an owned copy of the (Unicode) file name and, when
 * opened with FILEIO_OPEN_LOCK, the token of the lock taken on the name. Every operation
 * answers a FileIOResult; FileIO_MsgError gives each a localisable message literal
 * (static text, never freed). Reads and writes move the whole buffer or say why not.
 */
#ifndef FILEIO_H
#define FILEIO_H

#include <sys/types.h>
#include <sys/uio.h>

#include "vm_basic_types.h"
#include "unicodeTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes; an unsigned 32-bit value so that any code a caller holds is representable. */
enum {
   FILEIO_SUCCESS = 0,
   FILEIO_CANCELLED = 1,
   FILEIO_ERROR = 2,
   FILEIO_OPEN_ERROR_EXIST = 3,
   FILEIO_LOCK_FAILED = 4,
   FILEIO_READ_ERROR_EOF = 5,
   FILEIO_FILE_NOT_FOUND = 6,
   FILEIO_NO_PERMISSION = 7,
   FILEIO_FILE_NAME_TOO_LONG = 8,
   FILEIO_WRITE_ERROR_FBIG = 9,
   FILEIO_WRITE_ERROR_NOSPC = 10,
   FILEIO_WRITE_ERROR_DQUOT = 11,
   FILEIO_ERROR_LAST = 12, /* end of the list, not a result */
};
typedef uint32 FileIOResult;

#define FILEIO_IsSuccess(r) ((r) == FILEIO_SUCCESS)

/* Access flags of FileIO_Open / FileIO_Create. */
#define FILEIO_OPEN_ACCESS_READ    0x0001
#define FILEIO_OPEN_ACCESS_WRITE   0x0002
#define FILEIO_OPEN_SYNC           0x0004
#define FILEIO_OPEN_DELETE_ASAP    0x0008 /* unlink the name right after the open */
#define FILEIO_OPEN_UNBUFFERED     0x0010 /* O_DIRECT */
#define FILEIO_OPEN_LOCK           0x0020 /* lock the name through its lock directory */
#define FILEIO_OPEN_NONBLOCK       0x0080
#define FILEIO_OPEN_PRIVILEGED     0x0100 /* open with the effective user id root */
#define FILEIO_OPEN_EXCLUSIVE_READ 0x0200 /* with EXCLUSIVE_WRITE: O_EXCL */
#define FILEIO_OPEN_EXCLUSIVE_WRITE 0x0400
#define FILEIO_OPEN_FS_LOCK_SHARED 0x2000 /* file-system locking; none on this host */
#define FILEIO_OPEN_FS_LOCK_EXCLUSIVE 0x4000

typedef enum {
   FILEIO_OPEN = 0,              /* open an existing file */
   FILEIO_OPEN_EMPTY = 1,        /* open an existing file and empty it */
   FILEIO_OPEN_CREATE = 2,       /* open, creating it when missing */
   FILEIO_OPEN_CREATE_SAFE = 3,  /* create; fail when it exists */
   FILEIO_OPEN_CREATE_EMPTY = 4, /* create, or empty an existing file */
} FileIOOpenAction;

typedef enum {
   FILEIO_SEEK_BEGIN = 0,
   FILEIO_SEEK_CURRENT = 1,
   FILEIO_SEEK_END = 2,
} FileIOSeekOrigin;

/* Bits of FileIO_CheckAccess. */
#define FILEIO_ACCESS_READ   1
#define FILEIO_ACCESS_WRITE  2
#define FILEIO_ACCESS_EXEC   4
#define FILEIO_ACCESS_EXISTS 8

typedef struct FileIODescriptor {
   int posix;          /* host descriptor, -1 when closed */
   uint32 flags;       /* access flags given at open */
   Unicode fileName;   /* owned copy of the name, NULL when closed */
   void *lockToken;    /* FileLockToken of the lock taken at open, or NULL */
} FileIODescriptor;

void FileIO_ResetDescriptor(FileIODescriptor *fd);
Bool FileIO_IsValid(const FileIODescriptor *fd);

FileIOResult FileIO_Create(FileIODescriptor *file, const char *pathName, uint32 access,
                           FileIOOpenAction action, int mode);
FileIOResult FileIO_Open(FileIODescriptor *file, const char *pathName, uint32 access,
                         FileIOOpenAction action);
FileIODescriptor FileIO_FromDescriptor(int posix, int hostFlags);
int FileIO_Close(FileIODescriptor *file);

FileIOResult FileIO_Read(FileIODescriptor *file, void *buf, size_t requested, size_t *actual);
FileIOResult FileIO_Write(FileIODescriptor *file, const void *buf, size_t requested,
                          size_t *actual);
FileIOResult FileIO_Readv(FileIODescriptor *file, struct iovec *v, int numEntries,
                          size_t totalSize, size_t *actual);
FileIOResult FileIO_Writev(FileIODescriptor *file, struct iovec *v, int numEntries,
                           size_t totalSize, size_t *actual);
FileIOResult FileIO_Preadv(FileIODescriptor *file, struct iovec *entries, int numEntries,
                           uint64 fileOffset, size_t totalSize);
FileIOResult FileIO_Pwritev(FileIODescriptor *file, struct iovec *entries, int numEntries,
                            uint64 fileOffset, size_t totalSize);
FileIOResult FileIO_Pread(FileIODescriptor *file, void *buf, size_t len, uint64 offset);
FileIOResult FileIO_Pwrite(FileIODescriptor *file, const void *buf, size_t len, uint64 offset);

int64 FileIO_Seek(const FileIODescriptor *file, int64 distance, FileIOSeekOrigin origin);
int64 FileIO_GetSize(const FileIODescriptor *file);
int64 FileIO_GetSizeByPath(const char *pathName);
Bool FileIO_Truncate(FileIODescriptor *file, uint64 newSize);
int FileIO_Sync(const FileIODescriptor *file);
Bool FileIO_SupportsFileSize(const FileIODescriptor *file, uint64 requestedSize);
FileIOResult FileIO_CheckAccess(const char *pathName, int accessMode);

FileIOResult FileIO_Lock(FileIODescriptor *file, uint32 access);
FileIOResult FileIO_Unlock(FileIODescriptor *file);

void FileIO_SetFileName(FileIODescriptor *file, const char *name);
void FileIO_FreeFileName(FileIODescriptor *file);
uint32 FileIO_GetFlags(const FileIODescriptor *file);

const char *FileIO_MsgError(FileIOResult status);
const char *FileIO_ErrorEnglish(FileIOResult status);

int FileIO_PrivilegedPosixOpen(const char *pathName, int flags);

void FileIO_OpenedHook(FileIODescriptor *file);
void FileIO_ClosingHook(void);
void FileIO_ClosedHook(void);

void FileIO_InitCoalescing(void);

#ifdef __cplusplus
}
#endif

#endif /* FILEIO_H */
