/*
 * The safe temporary directory. A directory is safe for user U when mkdir(path, 0700)
 * creates it now, or it exists (not through a link) as a directory owned by U whose
 * permission bits, the set-group-id bit aside, are exactly 0700. Threads of a process
 * agree on one directory through a lock; processes of one user agree through the file
 * system (the first creator wins, the others verify).
 */
#include <dirent.h>
#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "file.h"
#include "log.h"
#include "posix.h"
#include "random.h"
#include "safeAlloc.h"
#include "str.h"
#include "utilSafeTmp.h"

#define PRODUCT_WORD "zorvik"

namespace {

std::mutex safeDirLock;
char *safeDirCache;

bool
IsSafeDir(const char *path, uid_t uid)
{
   if (Posix_Mkdir(path, 0700) == 0) {
      return true;
   }
   if (errno != EEXIST) {
      return false;
   }
   struct stat st;
   if (Posix_Lstat(path, &st) != 0) {
      return false;
   }
   return S_ISDIR(st.st_mode) && st.st_uid == uid &&
          (st.st_mode & ~(mode_t)S_ISGID & 07777) == 0700;
}

char *
UtilGetUserName(uid_t uid)
{
   long size = sysconf(_SC_GETPW_R_SIZE_MAX);
   if (size <= 0) {
      /* No fixed bound here: the C library looks names up with any buffer size. */
      size = 16384;
   }
   std::vector<char> buf;
   try {
      buf.resize((size_t)size);
   } catch (...) {
      Warning("UtilGetUserName: Not enough memory.\n");
      return NULL;
   }
   struct passwd pw, *result = NULL;
   if (Posix_Getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) != 0 ||
       result == NULL) {
      Warning("UtilGetUserName: Unable to retrieve the username associated with user "
              "ID %u.\n", (unsigned)uid);
      return NULL;
   }
   return Util_SafeStrdup(pw.pw_name);
}

char *
UtilCreateSafeTmpDir(const std::string &tmpDir, const char *user, uid_t uid)
{
   for (int attempt = 0; attempt < 251; attempt++) {
      uint32 r;
      if (!Random_Crypto(sizeof r, &r)) {
         Warning("%s: Call to Random_Crypto failed.\n", "UtilCreateSafeTmpDir");
         return NULL;
      }
      char *path = Str_Asprintf(NULL, "%s/%s-%s-%u", tmpDir.c_str(), PRODUCT_WORD, user,
                                r);
      if (path == NULL) {
         Warning("%s: Out of memory error.\n", "UtilCreateSafeTmpDir");
         return NULL;
      }
      if (IsSafeDir(path, uid)) {
         return path;
      }
      if (attempt == 250) {
         Warning("%s: Failed to create a safe temporary directory, path \"%s\". The "
                 "maximum number of attempts was exceeded.\n", "UtilCreateSafeTmpDir",
                 path);
      }
      free(path);
   }
   return NULL;
}

} // namespace

extern "C" {

Unicode
Util_GetSafeTmpDir(Bool useConf)
{
   uid_t uid = geteuid();
   std::lock_guard<std::mutex> guard(safeDirLock);

   if (safeDirCache != NULL && IsSafeDir(safeDirCache, uid)) {
      return Util_SafeStrdup(safeDirCache);
   }

   char *tmp = File_GetTmpDir(useConf);
   if (tmp == NULL) {
      Warning("%s: File_GetTmpDir failed.\n", "Util_GetSafeTmpDir");
      return NULL;
   }
   std::string tmpDir = tmp;
   free(tmp);

   char *user = UtilGetUserName(uid);
   if (user == NULL) {
      Warning("%s: UtilGetUserName failed, using numeric ID as username instead.\n",
              "Util_GetSafeTmpDir");
      user = Str_Asprintf(NULL, "uid-%d", (int)uid);
      if (user == NULL) {
         Warning("%s: Str_Asprintf error.\n", "Util_GetSafeTmpDir");
         return NULL;
      }
   }

   char *result = Str_Asprintf(NULL, "%s/%s-%s", tmpDir.c_str(), PRODUCT_WORD, user);
   if (result == NULL) {
      Warning("%s: Out of memory error.\n", "Util_GetSafeTmpDir");
   } else if (!IsSafeDir(result, uid)) {
      free(result);
      result = NULL;
      char *prefix = Str_Asprintf(NULL, "%s-%s-", PRODUCT_WORD, user);
      DIR *d = prefix != NULL ? Posix_OpenDir(tmpDir.c_str()) : NULL;
      if (d != NULL) {
         struct dirent *e;
         while (result == NULL && (e = readdir(d)) != NULL) {
            if (strncmp(e->d_name, prefix, strlen(prefix)) != 0) {
               continue;
            }
            std::string cand = tmpDir + "/" + e->d_name;
            struct stat st;
            if (Posix_Lstat(cand.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                IsSafeDir(cand.c_str(), uid)) {
               result = Util_SafeStrdup(cand.c_str());
            }
         }
         closedir(d);
      }
      free(prefix);
      if (result == NULL) {
         result = UtilCreateSafeTmpDir(tmpDir, user, uid);
      }
   }
   free(user);
   if (result != NULL) {
      free(safeDirCache);
      safeDirCache = Util_SafeStrdup(result);
   }
   return result;
}

int
Util_MakeSafeTemp(const char *tag, Unicode *presult)
{
   *presult = NULL;
   std::string dir, base;
   if (tag != NULL && File_IsFullPath(tag)) {
      char *d = NULL, *b = NULL;
      File_GetPathName(tag, &d, &b);
      dir = d != NULL ? d : "";
      base = b != NULL ? b : "";
      free(d);
      free(b);
   } else {
      char *safe = Util_GetSafeTmpDir(TRUE);
      if (safe == NULL) {
         return -1;
      }
      dir = safe;
      free(safe);
      base = tag != NULL ? tag : PRODUCT_WORD;
   }
   return File_MakeTempEx(dir.c_str(), base.c_str(), presult);
}

} // extern "C"
