/*
 * Files, directories and paths: the host-independent part.
 */
#define ZV_SOURCE_FILE "lib/file/file"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "file.h"
#include "fileIO.h"
#include "fileInt.h"
#include "log.h"
#include "msg.h"
#include "posix.h"
#include "posixInt.h"
#include "safeAlloc.h"
#include "str.h"
#include "utilInt.h"
#include "vm_assert.h"

/* ---------------------------------------------------------------------------------- */
/* Names                                                                              */

void
File_SplitName(const char *pathName, char **volume, char **directory, char **base)
{
   const char *slash = strrchr(pathName, DIRSEPC);
   size_t dirLen = slash != NULL ? (size_t)(slash - pathName) + 1 : 0;

   if (volume != NULL) {
      *volume = Util_SafeStrdup("");
   }
   if (directory != NULL) {
      *directory = Util_SafeStrndup(pathName, dirLen);
   }
   if (base != NULL) {
      *base = Util_SafeStrdup(pathName + dirLen);
   }
}

void
File_GetPathName(const char *fullPath, char **pathName, char **base)
{
   char *volume = NULL;
   char *dir = NULL;

   File_SplitName(fullPath, &volume, &dir, base);
   if (pathName == NULL) {
      free(volume);
      free(dir);
      return;
   }
   std::string d = std::string(volume) + dir;
   free(volume);
   free(dir);
   /* "a//b" gives "a"; "/" alone (or "//") gives the empty directory. */
   while (!d.empty() && d.back() == DIRSEPC) {
      d.pop_back();
   }
   *pathName = Util_SafeStrdup(d.c_str());
}

char *
File_StripSlashes(const char *path)
{
   std::string p(path);
   if (!p.empty() && p.back() == DIRSEPC) {
      while (!p.empty() && p.back() == DIRSEPC) {
         p.pop_back();
      }
   }
   return Util_SafeStrdup(p.c_str());
}

Bool
File_IsFullPath(const char *pathName)
{
   return pathName != NULL && pathName[0] == DIRSEPC;
}

char *
File_ReplaceExtension(const char *pathName, const char *newExtension, uint32 numExtensions,
                      ...)
{
   char *dir = NULL;
   char *base = NULL;

   File_GetPathName(pathName, &dir, &base);
   char *dot = strrchr(base, '.');
   if (dot != NULL) {
      if (numExtensions == 0) {
         *dot = '\0';
      } else {
         va_list ap;
         va_start(ap, numExtensions);
         for (uint32 i = 0; i < numExtensions; i++) {
            const char *old = va_arg(ap, const char *);
            if (strcmp(dot, old) == 0) {
               *dot = '\0';
               break;
            }
         }
         va_end(ap);
      }
   }

   char *result;
   if (dir[0] != '\0') {
      result = Str_SafeAsprintf(NULL, "%s%s%s%s", dir, DIRSEPS, base, newExtension);
   } else if (pathName[0] == DIRSEPC) {
      /* A name directly under the root stays absolute. */
      result = Str_SafeAsprintf(NULL, "%s%s%s", DIRSEPS, base, newExtension);
   } else {
      result = Str_SafeAsprintf(NULL, "%s%s", base, newExtension);
   }
   free(dir);
   free(base);
   return result;
}

char *
File_PrependToSearchPath(const char *searchPath, const char *elem)
{
   std::string out = std::string(elem) + ";";
   std::string rest(searchPath);
   size_t elemLen = strlen(elem);
   size_t pos = 0;
   bool erased = false;

   /* Drop the first later entry equal to the new element, with its separator. */
   while (pos <= rest.size()) {
      size_t end = rest.find(';', pos);
      if (end == std::string::npos) {
         end = rest.size();
      }
      if (end - pos == elemLen && rest.compare(pos, elemLen, elem) == 0) {
         if (end < rest.size()) {
            rest.erase(pos, elemLen + 1);
         } else if (pos > 0) {
            rest.erase(pos - 1, elemLen + 1);
         } else {
            rest.erase(pos, elemLen);
         }
         erased = true;
         break;
      }
      pos = end + 1;
   }
   if (erased && rest.empty()) {
      out.pop_back();
   }
   out += rest;
   return Util_SafeStrdup(out.c_str());
}

Bool
File_FindFileInSearchPath(const char *file, const char *searchPath, const char *cwd,
                          char **result)
{
   char *cur = NULL;
   bool found = false;

   if (File_IsFullPath(file)) {
      cur = Util_SafeStrdup(file);
   } else {
      cur = Str_SafeAsprintf(NULL, "%s" DIRSEPS "%s", cwd, file);
   }
   if (File_Exists(cur)) {
      found = true;
   } else {
      free(cur);
      cur = NULL;
      char *base = NULL;
      File_GetPathName(file, NULL, &base);
      char *copy = Util_SafeStrdup(searchPath);
      char *save = NULL;
      for (char *tok = strtok_r(copy, ";", &save); tok != NULL;
           tok = strtok_r(NULL, ";", &save)) {
         if (File_IsFullPath(tok)) {
            cur = Str_SafeAsprintf(NULL, "%s%s%s", tok, DIRSEPS, base);
         } else if (strcasecmp(tok, ".") == 0) {
            cur = Str_SafeAsprintf(NULL, "%s" DIRSEPS "%s", cwd, base);
         } else {
            cur = Str_SafeAsprintf(NULL, "%s" DIRSEPS "%s" DIRSEPS "%s", cwd, tok, base);
         }
         if (File_Exists(cur)) {
            found = true;
            break;
         }
         free(cur);
         cur = NULL;
      }
      free(copy);
      free(base);
   }

   if (!found) {
      return FALSE;
   }
   Bool ok = TRUE;
   if (result != NULL) {
      *result = File_FullPath(cur);
      ok = *result != NULL;
   }
   free(cur);
   return ok;
}

int
File_MakeTempEx(const char *dir, const char *fileName, char **presult)
{
   if (dir == NULL || fileName == NULL) {
      errno = EFAULT;
      return -1;
   }
   *presult = NULL;
   for (uint32 n = 0; n < 0xFFFFFFFF; n++) {
      char *path = Str_Asprintf(NULL, "%s" DIRSEPS "%s%u", dir, fileName, n);
      if (path == NULL) {
         Panic("MEM_ALLOC %s:%d\n", ZV_SOURCE_FILE, __LINE__);
      }
      int fd = Posix_Open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
      if (fd >= 0) {
         *presult = path;
         return fd;
      }
      int e = errno;
      if (e != EEXIST) {
         Msg_Append("@&!*@*@(msg.file.maketemp.openFailed)"
                    "Failed to create temporary file \"%s\": %s.\n", path, UtilErrText(e));
         free(path);
         errno = e;
         return -1;
      }
      free(path);
   }
   char *path = Str_SafeAsprintf(NULL, "%s" DIRSEPS "%s", dir, fileName);
   Msg_Append("@&!*@*@(msg.file.maketemp.fullNamespace)"
              "Failed to create temporary file \"%s\": The name space is full.\n", path);
   free(path);
   errno = EAGAIN;
   return -1;
}

int
File_MakeTemp(const char *tag, char **presult)
{
   char *dir = NULL;
   char *base = NULL;

   if (tag == NULL) {
      dir = File_GetTmpDir(TRUE);
      base = Util_SafeStrdup("zorvik");
   } else if (File_IsFullPath(tag)) {
      File_GetPathName(tag, &dir, &base);
   } else {
      dir = File_GetTmpDir(TRUE);
      base = Util_SafeStrdup(tag);
   }
   int fd;
   if (dir == NULL) {
      errno = ENOENT;
      fd = -1;
      *presult = NULL;
   } else {
      fd = File_MakeTempEx(dir, base, presult);
   }
   int e = errno;
   free(dir);
   free(base);
   errno = e;
   return fd;
}

/* ---------------------------------------------------------------------------------- */
/* Tests and sizes                                                                    */

Bool
File_Exists(const char *pathName)
{
   return FileIO_CheckAccess(pathName, FILEIO_ACCESS_EXISTS) == FILEIO_SUCCESS;
}

static bool
FileIsType(const char *pathName, FileType type)
{
   FileData fd;
   return FileAttributes(pathName, &fd) == 0 && fd.fileType == type;
}

Bool
File_IsFile(const char *pathName)
{
   return FileIsType(pathName, FILE_TYPE_REGULAR);
}

Bool
File_IsDirectory(const char *pathName)
{
   return FileIsType(pathName, FILE_TYPE_DIRECTORY);
}

Bool
File_IsCharDevice(const char *pathName)
{
   return FileIsType(pathName, FILE_TYPE_CHARDEVICE);
}

Bool
File_IsSymLink(const char *pathName)
{
   struct stat st;
   return Posix_Lstat(pathName, &st) == 0 && S_ISLNK(st.st_mode);
}

Bool
File_IsEmptyDirectory(const char *pathName)
{
   return File_IsDirectory(pathName) && File_ListDirectory(pathName, NULL) == 0;
}

int64
File_GetSize(const char *pathName)
{
   if (pathName == NULL) {
      return -1;
   }
   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   if (FileIO_Open(&fd, pathName, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN) != FILEIO_SUCCESS) {
      return -1;
   }
   int64 size = FileIO_GetSize(&fd);
   FileIO_Close(&fd);
   return size;
}

int64
File_GetSizeEx(const char *pathName)
{
   return File_GetSize(pathName);
}

int64
File_GetSizeByPath(const char *pathName)
{
   if (pathName == NULL) {
      return -1;
   }
   return FileIO_GetSizeByPath(pathName);
}

/* ---------------------------------------------------------------------------------- */
/* Directories                                                                        */

int
FileMakeDirectory(const char *pathName)
{
   if (pathName == NULL) {
      return EFAULT;
   }
   return Posix_Mkdir(pathName, 0777) == 0 ? 0 : errno;
}

int
FileRemoveDirectory(const char *pathName)
{
   return Posix_Rmdir(pathName) == 0 ? 0 : errno;
}

int
FileRename(const char *fromPath, const char *toPath)
{
   return Posix_Rename(fromPath, toPath) == 0 ? 0 : errno;
}

Bool
File_CreateDirectory(const char *pathName)
{
   return FileMakeDirectory(pathName) == 0;
}

Bool
File_EnsureDirectory(const char *pathName)
{
   int e = FileMakeDirectory(pathName);
   return e == 0 || e == EEXIST;
}

Bool
File_CreateDirectoryHierarchy(const char *pathName)
{
   if (pathName == NULL || pathName[0] == '\0') {
      return TRUE;
   }
   std::string p(pathName);
   for (size_t i = p.find(DIRSEPC, 1); i != std::string::npos; i = p.find(DIRSEPC, i + 1)) {
      std::string prefix = p.substr(0, i);
      if (!File_IsDirectory(prefix.c_str()) && !File_CreateDirectory(prefix.c_str())) {
         return FALSE;
      }
   }
   return File_IsDirectory(pathName) || File_CreateDirectory(pathName);
}

Bool
File_DeleteEmptyDirectory(const char *pathName)
{
   return FileRemoveDirectory(pathName) == 0;
}

int
File_ListDirectory(const char *pathName, char ***ids)
{
   DIR *dir = Posix_OpenDir(pathName);
   if (dir == NULL) {
      return -1;
   }
   std::vector<char *> names;
   int count = 0;
   int err;

   for (;;) {
      errno = 0;
      struct dirent *e = readdir(dir);
      if (e == NULL) {
         err = errno;
         break;
      }
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) {
         continue;
      }
      count++;
      if (ids != NULL) {
         names.push_back(PosixDecodeName(e->d_name));
      }
   }
   closedir(dir);

   if (err != 0) {
      for (char *n : names) {
         free(n);
      }
      errno = err;
      return -1;
   }
   if (ids != NULL) {
      if (names.empty()) {
         *ids = NULL;
      } else {
         *ids = (char **)Util_SafeMalloc(names.size() * sizeof(char *));
         memcpy(*ids, names.data(), names.size() * sizeof(char *));
      }
   }
   errno = err;
   return count;
}

Bool
File_DeleteDirectoryTree(const char *pathName)
{
   struct stat st;

   if (Posix_Lstat(pathName, &st) != 0) {
      return errno == ENOENT;
   }
   /* A link to a directory is removed as a link; what it points to is not ours. */
   if (!S_ISDIR(st.st_mode)) {
      return Posix_Unlink(pathName) == 0;
   }

   char **names = NULL;
   int n = File_ListDirectory(pathName, &names);
   if (n < 0) {
      return FALSE;
   }
   bool ok = true;
   for (int i = 0; i < n; i++) {
      char *child = Str_SafeAsprintf(NULL, "%s" DIRSEPS "%s", pathName, names[i]);
      struct stat cst;
      if (Posix_Lstat(child, &cst) != 0) {
         ok = ok && errno == ENOENT;
      } else if (S_ISDIR(cst.st_mode)) {
         ok = File_DeleteDirectoryTree(child) && ok;
      } else if (Posix_Unlink(child) != 0) {
         ok = false;
      }
      free(child);
      free(names[i]);
   }
   free(names);
   return FileRemoveDirectory(pathName) == 0 && ok;
}

/* ---------------------------------------------------------------------------------- */
/* Deleting                                                                           */

int
File_Unlink(const char *pathName)
{
   return FileDeletion(pathName, TRUE) == 0 ? 0 : -1;
}

int
File_UnlinkDelayed(const char *pathName)
{
   return File_Unlink(pathName);
}

int
File_UnlinkIfExists(const char *pathName)
{
   int e = FileDeletion(pathName, TRUE);
   return e == 0 || e == ENOENT ? 0 : -1;
}

/* ---------------------------------------------------------------------------------- */
/* Copying and moving                                                                 */

/*
 * The copy buffer. Large enough that a copy costs about what the host's own copy
 * program costs; the result is the same as with any size. It is page-aligned: the
 * kernel's copies to and from a buffer at a malloc header's offset ran at about 60% of
 * cp's speed.
 */
#define FILE_COPY_CHUNK (1024 * 1024)

Bool
File_CopyFromFdToFd(FileIODescriptor src, FileIODescriptor dst)
{
   std::unique_ptr<char, void (*)(void *)> page(
      static_cast<char *>(aligned_alloc(4096, FILE_COPY_CHUNK)), free);
   if (page == nullptr) {
      Msg_Append("@&!*@*@(msg.File.CopyFromFdToFd.read.failure)Read error: %s.\n\n",
                 strerror(ENOMEM));
      return FALSE;
   }
   char *buf = page.get();

   for (;;) {
      size_t got = 0;
      FileIOResult r = FileIO_Read(&src, buf, FILE_COPY_CHUNK, &got);
      if (r != FILEIO_SUCCESS && r != FILEIO_READ_ERROR_EOF) {
         Msg_Append("@&!*@*@(msg.File.CopyFromFdToFd.read.failure)Read error: %s.\n\n",
                    FileIO_MsgError(r));
         return FALSE;
      }
      FileIOResult w = FileIO_Write(&dst, buf, got, NULL);
      if (w != FILEIO_SUCCESS) {
         Msg_Append("@&!*@*@(msg.File.CopyFromFdToFd.write.failure)Write error: %s.\n\n",
                    FileIO_MsgError(w));
         return FALSE;
      }
      if (r == FILEIO_READ_ERROR_EOF) {
         return TRUE;
      }
   }
}

FileIOResult
File_CreatePrompt(FileIODescriptor *file, const char *pathName, int access, int prompt)
{
   static const char *const buttons[] = {
      "@&!*@*@(button.file.create.retry)Retry",
      "@&!*@*@(button.file.create.overwrite)Overwrite",
      "@&!*@*@(button.cancel)Cancel",
      NULL,
   };
   /* A fixed "retry" would try the same open for ever. */
   ASSERT(prompt == -1 || prompt == 1 || prompt == 2);

   FileIOOpenAction action = FILEIO_OPEN_CREATE_SAFE;
   for (;;) {
      FileIOResult r =
         FileIO_Open(file, pathName, (uint32)access | FILEIO_OPEN_ACCESS_WRITE, action);
      if (r != FILEIO_OPEN_ERROR_EXIST) {
         return r;
      }
      int answer = prompt;
      if (answer == -1) {
         answer = Msg_Question(buttons, 2,
                               "@&!*@*@(msg.File.CreatePrompt.question)The file '%s' already "
                               "exists.\nTo overwrite the content of the file, select "
                               "Overwrite.\nTo retry the operation after you have moved the "
                               "file to another location, select Retry.\nTo cancel the "
                               "operation, select Cancel.\n",
                               pathName);
      }
      switch (answer) {
      case 0:
         break;
      case 1:
         action = FILEIO_OPEN_CREATE_EMPTY;
         break;
      default:
         return FILEIO_CANCELLED;
      }
   }
}

/* Copies into a new file, then closes it; 'r' is how the destination opened. */
static Bool
FileCopyIntoOpened(FileIODescriptor src, FileIODescriptor *dst, const char *dstName,
                   FileIOResult r)
{
   if (r == FILEIO_CANCELLED) {
      return FALSE;
   }
   if (r != FILEIO_SUCCESS) {
      Msg_Append("@&!*@*@(msg.File.CopyFromFdToName.create.failure)"
                 "Unable to create a new '%s' file: %s.\n\n", dstName, FileIO_MsgError(r));
      return FALSE;
   }
   Bool ok = File_CopyFromFdToFd(src, *dst);
   if (FileIO_Close(dst) != 0) {
      Msg_Append("@&!*@*@(msg.File.CopyFromFdToName.close.failure)"
                 "Unable to close the '%s' file: %s.\n\n", dstName, UtilErrString());
      return FALSE;
   }
   return ok;
}

Bool
File_CopyFromFdToNameWithPrompt(FileIODescriptor src, const char *dstName, int answer)
{
   FileIODescriptor dst;
   FileIO_ResetDescriptor(&dst);
   FileIOResult r = File_CreatePrompt(&dst, dstName, 0, answer);
   return FileCopyIntoOpened(src, &dst, dstName, r);
}

Bool
File_CopyFromFdToName(FileIODescriptor src, const char *dstName, int overwrite)
{
   FileIODescriptor dst;
   FileIO_ResetDescriptor(&dst);
   FileIOResult r = FileIO_Open(&dst, dstName, FILEIO_OPEN_ACCESS_WRITE,
                                overwrite ? FILEIO_OPEN_CREATE_EMPTY : FILEIO_OPEN_CREATE_SAFE);
   return FileCopyIntoOpened(src, &dst, dstName, r);
}

Bool
File_CopyFromNameToName(const char *srcName, const char *dstName, int answer)
{
   FileIODescriptor src;
   FileIO_ResetDescriptor(&src);
   FileIOResult r = FileIO_Open(&src, srcName, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (r != FILEIO_SUCCESS) {
      Msg_Append("@&!*@*@(msg.File.CopyFromNameToName.open.failure)"
                 "Unable to open the '%s' file for read access: %s.\n\n", srcName,
                 FileIO_MsgError(r));
      return FALSE;
   }
   Bool ok = File_CopyFromFdToNameWithPrompt(src, dstName, answer);
   if (FileIO_Close(&src) != 0) {
      Msg_Append("@&!*@*@(msg.File.CopyFromNameToName.close.failure)"
                 "Unable to close the '%s' file: %s.\n\n", srcName, UtilErrString());
      return FALSE;
   }
   return ok;
}

Bool
File_Copy(const char *srcName, const char *dstName, Bool overwriteExisting)
{
   FileIODescriptor src;
   FileIO_ResetDescriptor(&src);
   FileIOResult r = FileIO_Open(&src, srcName, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (r != FILEIO_SUCCESS) {
      Msg_Append("@&!*@*@(msg.File.Copy.open.failure)"
                 "Unable to open the '%s' file for read access: %s.\n\n", srcName,
                 FileIO_MsgError(r));
      return FALSE;
   }
   Bool ok = File_CopyFromFdToName(src, dstName, overwriteExisting);
   if (FileIO_Close(&src) != 0) {
      Msg_Append("@&!*@*@(msg.File.Copy.close.failure)Unable to close the '%s' file: %s.\n\n",
                 srcName, UtilErrString());
      return FALSE;
   }
   return ok;
}

Bool
File_Move(const char *oldFile, const char *newFile)
{
   if (FileRename(oldFile, newFile) == 0) {
      return TRUE;
   }
   if (!File_Copy(oldFile, newFile, TRUE)) {
      return FALSE;
   }
   /* Until the source is gone this was a copy, not a move: say so. */
   return File_Unlink(oldFile) == 0;
}

/* ---------------------------------------------------------------------------------- */
/* Statistics                                                                         */

/* The module's statistics block: no counters, only the end marker. */
extern "C" const char *const _stats_file_Blk[];
const char *const _stats_file_Blk[] = {"file_Last"};

void
File_StatsReport(File_StatsPrintFunc printFunc, uint32 clientData)
{
   /* There are no counters, so none is non-zero and nothing is reported. */
   (void)printFunc;
   (void)clientData;
}
