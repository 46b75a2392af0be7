/*
 * Files, directories and paths: splitting and joining names, absolute names, search
 * paths, temporary files, directory trees, type tests, deleting, copying, moving and
 * replacing files; file attributes and times, permissions, and questions about the file
 * system that holds a name (remote, size limits, capacity, free space, block device).
 *
 * Names are Unicode (UTF-8) strings. Every returned name or list is new and belongs to
 * the caller (free each name and the array). Failures a user should see are appended
 * as message literals to the pending message list; the caller posts them.
 */
#ifndef FILE_H
#define FILE_H

#include <sys/types.h>

#include "vm_basic_types.h"
#include "unicodeTypes.h"
#include "fileIO.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DIRSEPS "/"
#define DIRSEPC '/'

/* Names and paths */
void File_SplitName(const char *pathName, char **volume, char **directory, char **base);
void File_GetPathName(const char *fullPath, char **pathName, char **base);
char *File_StripSlashes(const char *path);
Bool File_IsFullPath(const char *pathName);
char *File_FullPath(const char *pathName);
char *File_Cwd(const char *drive);
char *File_ReplaceExtension(const char *pathName, const char *newExtension,
                            uint32 numExtensions, ...);
char *File_PrependToSearchPath(const char *searchPath, const char *elem);
Bool File_FindFileInSearchPath(const char *file, const char *searchPath, const char *cwd,
                               char **result);
char *File_GetTmpDir(Bool useConf);
char *File_ExpandWritableDir(const char *dirName);
int File_MakeTemp(const char *tag, char **presult);
int File_MakeTempEx(const char *dir, const char *fileName, char **presult);

/* Tests and sizes */
Bool File_Exists(const char *pathName);
Bool File_IsFile(const char *pathName);
Bool File_IsDirectory(const char *pathName);
Bool File_IsCharDevice(const char *pathName);
Bool File_IsSymLink(const char *pathName);
Bool File_IsEmptyDirectory(const char *pathName);
int64 File_GetSize(const char *pathName);
int64 File_GetSizeEx(const char *pathName);
int64 File_GetSizeByPath(const char *pathName);

/* Directories */
Bool File_CreateDirectory(const char *pathName);
Bool File_EnsureDirectory(const char *pathName);
Bool File_CreateDirectoryHierarchy(const char *pathName);
Bool File_DeleteEmptyDirectory(const char *pathName);
Bool File_DeleteDirectoryTree(const char *pathName);
int File_ListDirectory(const char *pathName, char ***ids);

/* Deleting, copying, moving, replacing */
int File_Unlink(const char *pathName);
int File_UnlinkDelayed(const char *pathName);
int File_UnlinkIfExists(const char *pathName);
Bool File_CopyFromFdToFd(FileIODescriptor src, FileIODescriptor dst);
Bool File_CopyFromFdToName(FileIODescriptor src, const char *dstName, int overwrite);
Bool File_CopyFromFdToNameWithPrompt(FileIODescriptor src, const char *dstName, int answer);
Bool File_CopyFromNameToName(const char *srcName, const char *dstName, int answer);
Bool File_Copy(const char *srcName, const char *dstName, Bool overwriteExisting);
FileIOResult File_CreatePrompt(FileIODescriptor *file, const char *pathName, int access,
                               int prompt);
Bool File_Move(const char *oldFile, const char *newFile);
Bool File_Replace(const char *oldFile, const char *newFile);

/* Attributes and times. Times of File_GetTimes/File_SetTimes: 100 ns since 1601, -1 none. */
typedef enum {
   FILE_TYPE_REGULAR = 0,
   FILE_TYPE_DIRECTORY = 1,
   FILE_TYPE_BLOCKDEVICE = 2,
   FILE_TYPE_CHARDEVICE = 3,
   FILE_TYPE_SYMLINK = 4,
   FILE_TYPE_UNCERTAIN = 7,
} FileType;

typedef struct FileData {
   int64 fileAccessTime;
   int64 fileStatusChangeTime;
   int64 fileModificationTime;
   uint64 fileSize;
   FileType fileType;
   mode_t fileMode;
   uid_t fileOwner;
   gid_t fileGroup;
} FileData;

int FileAttributes(const char *pathName, FileData *fileData);
int64 File_GetModTime(const char *pathName);
char *File_GetModTimeString(const char *pathName);
int File_GetFilePermissions(const char *pathName, int *mode);
Bool File_SetFilePermissions(const char *pathName, int mode);
Bool File_SetExecutableMode(const char *pathName);
Bool File_GetTimes(const char *pathName, int64 *createTime, int64 *accessTime,
                   int64 *writeTime, int64 *attrChangeTime);
Bool File_SetTimes(const char *pathName, int64 createTime, int64 accessTime, int64 writeTime);
Bool File_IsSameFile(const char *path1, const char *path2);
Bool File_IsRemote(const char *pathName);
Bool File_SupportsFileSize(const char *pathName, uint64 fileSize);
Bool File_SupportsLargeFiles(const char *pathName);
int64 File_GetCapacity(const char *pathName);
int64 File_GetFreeSpace(const char *pathName);
char *File_GetBlockDevice(const char *pathName);
Bool FileIsWritableDir(const char *dirName);

/* Statistics: the file module has no counters of its own. */
typedef void (*File_StatsPrintFunc)(void *clientData, const char *fmt, ...);
void File_StatsReport(File_StatsPrintFunc printFunc, uint32 clientData);

#ifdef __cplusplus
}
#endif

#endif /* FILE_H */
