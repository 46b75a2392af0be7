/*
 * Snapshot utilities: typed dictionary access, string lists, file names and paths, whole
 * files, checkpoint items, disk clone parameters and progress.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "config.h"
#include "cryptoKey.h"
#include "dictionary.h"
#include "dictionaryInt.h"
#include "diskLib.h"
#include "diskLibCreate.h"
#include "dumper.h"
#include "encFile.h"
#include "file.h"
#include "log.h"
#include "snapshotInt.h"
#include "str.h"
#include "util.h"
#include "vm_assert.h"

/* Key names are short ASCII: the C library's formatter is enough, and quicker. */
#define FORMAT_NAME(buf, fmt)               \
   char buf[1024];                          \
   do {                                     \
      va_list ap_;                          \
      va_start(ap_, fmt);                   \
      vsnprintf(buf, sizeof buf, fmt, ap_); \
      va_end(ap_);                          \
   } while (0)

/*
 * The typed value of name, or the default. Reading a tree reads many keys that a file
 * leaves out; asking the dictionary only for those it holds keeps it from remembering a
 * default entry for each of them, and the name is not formatted a second time.
 */
static const void *Lookup(Dictionary *dict, const void *def, int type, const char *name)
{
   // For an undefined name the result is def itself, so it may point at the caller's own variable
   // and must be read before that goes out of scope.
   if (!Dictionary_IsDefined(dict, name)) {
      return def;
   }
   return DictGet(dict, def, type, name);
}

/* ---------------------------------------------------------------------------------- */
/* Typed dictionary access */

static char *DictGetStringName(SnapshotDictHandle *h, const char *def, const char *name)
{
   // Returns a heap string the caller frees, or NULL. A handle without a dict goes to the Config_
   // functions instead. An empty stored value counts as none and gives way to def, and an empty
   // def gives NULL, so callers never see an empty string.
   char *v;
   if (h->dict != NULL) {
      const char *none = NULL;
      // A DICT_STRING value is reached through a pointer to the char pointer, which is why the
      // default is passed as the address of one.
      v = Dup(*static_cast<const char *const *>(Lookup(h->dict, &none, DICT_STRING, name)));
   } else {
      v = Config_GetString(NULL, "%s", name);
   }
   if (v != NULL && *v == '\0') {
      free(v);
      v = NULL;
   }
   if (v == NULL && def != NULL && *def != '\0') {
      v = Dup(def);
   }
   return v;
}

char *SnapshotDictGetString(SnapshotDictHandle *h, const char *def, const char *fmt, ...)
{
   // FORMAT_NAME declares name and fills it from the arguments after fmt, so it only works in a
   // variadic function whose last named parameter is fmt. Longer names are cut to 1023 characters.
   FORMAT_NAME(name, fmt);
   return DictGetStringName(h, def, name);
}

int32 SnapshotDictGetLong(SnapshotDictHandle *h, int32 def, const char *fmt, ...)
{
   FORMAT_NAME(name, fmt);
   return h->dict != NULL ? *static_cast<const int32 *>(Lookup(h->dict, &def, DICT_LONG, name))
                          : Config_GetLong(def, "%s", name);
}

Bool SnapshotDictGetBool(SnapshotDictHandle *h, Bool def, const char *fmt, ...)
{
   FORMAT_NAME(name, fmt);
   return h->dict != NULL ? *static_cast<const Bool *>(Lookup(h->dict, &def, DICT_BOOL, name))
                          : Config_GetBool(def, "%s", name);
}

int64 SnapshotDictGetInt64(SnapshotDictHandle *h, int64 def, const char *fmt, ...)
{
   FORMAT_NAME(name, fmt);
   return h->dict != NULL ? *static_cast<const int64 *>(Lookup(h->dict, &def, DICT_INT64, name))
                          : Config_GetInt64(def, "%s", name);
}

static void DictSetStringName(const char *value, SnapshotDictHandle *h, const char *def,
                              const char *name)
{
   // The comparison is with what a read would give, default included. Storing the default over an
   // absent key therefore neither adds the key nor sets dirty.
   char *cur = DictGetStringName(h, def, name);
   /* An empty value reads back as none: storing it over none would change nothing. */
   const char *v = value != NULL && *value != '\0' ? value : NULL;
   // The first test catches exactly one of the two being none. If it is false and cur is set, v is
   // set as well, so strcmp never gets NULL.
   bool differ = (cur == NULL) != (v == NULL) || (cur != NULL && strcmp(cur, v) != 0);
   free(cur);
   if (!differ) {
      return;
   }
   h->dirty = TRUE;
   if (h->dict != NULL) {
      Dict_SetString(h->dict, value, "%s", name);
   } else {
      Config_SetString(value, "%s", name);
   }
}

void SnapshotDictSetString(const char *value, SnapshotDictHandle *h, const char *def,
                           const char *fmt, ...)
{
   FORMAT_NAME(name, fmt);
   DictSetStringName(value, h, def, name);
}

void SnapshotDictSetLong(int32 value, SnapshotDictHandle *h, int32 def, const char *fmt, ...)
{
   FORMAT_NAME(name, fmt);
   // The finished name goes through "%s", so a percent sign in it is not read as a format again.
   if (SnapshotDictGetLong(h, def, "%s", name) == value) {
      return;
   }
   h->dirty = TRUE;
   if (h->dict != NULL) {
      Dict_SetLong(h->dict, value, "%s", name);
   } else {
      Config_SetLong(value, "%s", name);
   }
}

void SnapshotDictSetBool(Bool value, SnapshotDictHandle *h, Bool def, const char *fmt, ...)
{
   FORMAT_NAME(name, fmt);
   // Negating both sides compares truth rather than number: 2 over a stored 1 counts as no change.
   if (!SnapshotDictGetBool(h, def, "%s", name) == !value) {
      return;
   }
   h->dirty = TRUE;
   if (h->dict != NULL) {
      Dict_SetBool(h->dict, value, "%s", name);
   } else {
      Config_SetBool(value, "%s", name);
   }
}

void SnapshotDictSetInt64(int64 value, SnapshotDictHandle *h, int64 def, const char *fmt, ...)
{
   FORMAT_NAME(name, fmt);
   if (SnapshotDictGetInt64(h, def, "%s", name) == value) {
      return;
   }
   h->dirty = TRUE;
   if (h->dict != NULL) {
      Dict_SetInt64(h->dict, value, "%s", name);
   } else {
      Config_SetInt64(value, "%s", name);
   }
}

void SnapshotDictSetStringList(const SnapshotStringList *list, SnapshotDictHandle *h,
                               const char *countFmt, const char *prefixFmt, ...)
{
   char countName[1024], prefix[1024];
   // Both formats are filled from the same arguments, so they must begin with the same
   // conversions. vsnprintf uses ap up, hence the second va_start.
   va_list ap;
   va_start(ap, prefixFmt);
   vsnprintf(countName, sizeof countName, countFmt, ap);
   va_end(ap);
   va_start(ap, prefixFmt);
   vsnprintf(prefix, sizeof prefix, prefixFmt, ap);
   va_end(ap);
   unsigned i = 0;
   // With prefix "item" and two elements, item0 and item1 are written and the count is 2. Names
   // past the new count, left by a longer list, are not removed; the count is what keeps
   // SnapshotDictGetStringList from reading them.
   for (const SnapshotStringList *l = list; l != NULL; l = l->next, i++) {
      SnapshotDictSetString(l->text, h, NULL, "%s%u", prefix, i);
   }
   SnapshotDictSetLong((int32)i, h, 0, "%s", countName);
}

SnapshotStringList *SnapshotDictGetStringList(SnapshotDictHandle *h, const char *countFmt,
                                              const char *prefixFmt, ...)
{
   char countName[1024], prefix[1024];
   va_list ap;
   va_start(ap, prefixFmt);
   vsnprintf(countName, sizeof countName, countFmt, ap);
   va_end(ap);
   va_start(ap, prefixFmt);
   vsnprintf(prefix, sizeof prefix, prefixFmt, ap);
   va_end(ap);
   // A missing or negative count gives an empty list, since the loop below does not run.
   int32 n = SnapshotDictGetLong(h, 0, "%s", countName);
   /* Elements beyond the dictionary's entries read as none: a huge count is damage. */
   if (h->dict != NULL && n > Dictionary_GetNumEntries(h->dict)) {
      n = Dictionary_GetNumEntries(h->dict);
   }
   SnapshotStringList *head = NULL, **tail = &head;
   for (int32 i = 0; i < n; i++) {
      SnapshotStringList *e = static_cast<SnapshotStringList *>(calloc(1, sizeof *e));
      VERIFY(e != NULL);
      // An element that is absent or empty still gets a list node, with text NULL, so the others
      // keep their positions.
      e->text = SnapshotDictGetString(h, NULL, "%s%u", prefix, (unsigned)i);
      *tail = e;
      tail = &e->next;
   }
   return head;
}

/* ---------------------------------------------------------------------------------- */
/* String lists */

void SnapshotListPrepend(SnapshotStringList **list, const char *text)
{
   SnapshotStringList *e = static_cast<SnapshotStringList *>(calloc(1, sizeof *e));
   VERIFY(e != NULL);
   e->text = Dup(text);
   e->next = *list;
   *list = e;
}

void SnapshotListAppendCopy(const SnapshotStringList *src, SnapshotStringList **dst)
{
   // src must not be part of *dst: the loop would keep reaching the copies it has just added and
   // never end.
   SnapshotStringList **tail = dst;
   while (*tail != NULL) {
      tail = &(*tail)->next;
   }
   for (; src != NULL; src = src->next) {
      SnapshotStringList *e = static_cast<SnapshotStringList *>(calloc(1, sizeof *e));
      VERIFY(e != NULL);
      e->text = Dup(src->text);
      *tail = e;
      tail = &e->next;
   }
}

Bool SnapshotListContains(const SnapshotStringList *list, const char *text)
{
   for (; list != NULL; list = list->next) {
      // strcmp runs only when both texts are set. Otherwise the pointers are compared, and these
      // are equal only when both are NULL, so a NULL text finds a NULL element.
      if (list->text != NULL && text != NULL ? strcmp(list->text, text) == 0
                                             : list->text == text) {
         return TRUE;
      }
   }
   return FALSE;
}

Bool SnapshotListRemove(SnapshotStringList **list, const char *text)
{
   // p points at the link to the element, so removing the first one updates *list without a case
   // of its own. Only the first match goes; duplicates further on stay.
   for (SnapshotStringList **p = list; *p != NULL; p = &(*p)->next) {
      SnapshotStringList *e = *p;
      if (e->text != NULL && text != NULL ? strcmp(e->text, text) == 0 : e->text == text) {
         *p = e->next;
         free(e->text);
         free(e);
         return TRUE;
      }
   }
   return FALSE;
}

void SnapshotListFree(SnapshotStringList *list)
{
   while (list != NULL) {
      SnapshotStringList *next = list->next;
      free(list->text);
      free(list);
      list = next;
   }
}

void Snapshot_FreeStringList(SnapshotStringList *list)
{
   SnapshotListFree(list);
}

/* ---------------------------------------------------------------------------------- */
/* Names and paths */

void SnapshotMakeFileNames(SnapshotConfigInfo *info, int number, char **stateFile,
                           char **screenshotFile, char **stateLog)
{
   // Each name is made only if its output pointer is given, and the caller frees it. For vmName vm
   // and number 3 they are vm-Snapshot3.vmsn, vm-Screenshot3.png and vm-state3.vmlog. Nothing here
   // checks whether such files exist.
   if (stateFile != NULL) {
      *stateFile = Str_Asprintf(NULL, "%s-Snapshot%d.%s", info->vmName, number, "vmsn");
   }
   if (screenshotFile != NULL) {
      *screenshotFile = Str_Asprintf(NULL, "%s-Screenshot%d.%s", info->vmName, number, "png");
   }
   if (stateLog != NULL) {
      *stateLog = Str_Asprintf(NULL, "%s-state%d.%s", info->vmName, number, "vmlog");
   }
}

char *Snapshot_MakeFullPath(const char *workingDir, const char *vmPath, const char *name)
{
   // With vmPath /v and name a.vmdk, a workingDir that is NULL, empty or "." joins to /v/a.vmdk,
   // /w joins to /w/a.vmdk, and w joins to /v/w/a.vmdk. name is appended in each case, so it has
   // to be relative. The caller frees the result, which is NULL if File_FullPath fails.
   char *joined;
   if (workingDir == NULL || *workingDir == '\0' || strcmp(workingDir, ".") == 0) {
      joined = Str_SafeAsprintf(NULL, "%s%s%s", vmPath, "/", name);
   } else if (File_IsFullPath(workingDir)) {
      joined = Str_SafeAsprintf(NULL, "%s/%s", workingDir, name);
   } else {
      joined = Str_SafeAsprintf(NULL, "%s/%s/%s", vmPath, workingDir, name);
   }
   char *full = File_FullPath(joined);
   if (full == NULL) {
      Log("SNAPSHOT: %s: File_FullPath failed on %s\n", "Snapshot_MakeFullPath", joined);
   }
   free(joined);
   return full;
}

Bool SnapshotFindFile(SnapshotConfigInfo *info, const char *name, char **fullPath)
{
   // Cleared first so that a NULL name leaves no stale path behind. fullPath may be NULL when only
   // the answer matters.
   if (fullPath != NULL) {
      *fullPath = NULL;
   }
   if (name == NULL) {
      return FALSE;
   }
   return File_FindFileInSearchPath(name, info->fileSearchPath ? info->fileSearchPath : ".",
                                    info->vmPath, fullPath);
}

char *SnapshotGetMainMemFileName(const char *name)
{
   // The 2 is the number of extensions listed after it. vm-Snapshot3.vmsn gives vm-Snapshot3.vmem.
   return File_ReplaceExtension(name, ".vmem", 2, ".vmsn", ".vmss");
}

void SnapshotStripConfigExtension(char *name)
{
   // Cuts name in place, and only if everything from its last dot equals one of the listed
   // extensions, case included. vm.cfg becomes vm; vm.old stays, and so does x.cfg/vm, where the
   // dot belongs to a directory.
   char *dot = strrchr(name, '.');
   if (dot == NULL) {
      return;
   }
   static const char *const exts[] = {".kyrn", ".cfg", ".vmtx", ".kyrna"};
   for (const char *e : exts) {
      if (strcmp(dot, e) == 0) {
         *dot = '\0';
         return;
      }
   }
}

char *SnapshotSplitExtension(char *name)
{
   // Cuts the extension off name in place and returns it without the dot, in memory the caller
   // frees. disk.vmdk becomes disk and returns vmdk. A name without a dot is left alone and counts
   // as vmdk.
   char *dot = strrchr(name, '.');
   if (dot == NULL) {
      return Dup("vmdk");
   }
   *dot = '\0';
   return Dup(dot + 1);
}

Bool SnapshotMatchName(const char *name, ...)
{
   // Matches name from left to right against literals and markers. The list must end with
   // SNAPSHOT_MATCH_END or SNAPSHOT_MATCH_ANY, or va_arg could run past the arguments. For
   // vm-Snapshot12.vmsn, the literal vm-Snapshot, the digits marker, the literal .vmsn and the end
   // marker give TRUE.
   va_list ap;
   va_start(ap, name);
   const char *p = name;
   Bool result = FALSE;
   for (;;) {
      const char *tok = va_arg(ap, const char *);
      // Markers are told apart by pointer, not by text, and have to be tested before strlen treats
      // the token as a string.
      if (tok == SNAPSHOT_MATCH_END) {
         result = *p == '\0';
         break;
      }
      if (tok == SNAPSHOT_MATCH_ANY) {
         result = TRUE;
         break;
      }
      if (tok == SNAPSHOT_MATCH_DIGITS) {
         // At least one digit is needed, and the run takes every digit it finds, so a following
         // literal that begins with a digit cannot match.
         if (*p < '0' || *p > '9') {
            break;
         }
         while (*p >= '0' && *p <= '9') {
            p++;
         }
         continue;
      }
      size_t n = strlen(tok);
      if (strncmp(p, tok, n) != 0) {
         break;
      }
      p += n;
   }
   va_end(ap);
   return result;
}

Bool SnapshotPathListContains(const char *list, const char *element)
{
   if (list == NULL || element == NULL) {
      return FALSE;
   }
   size_t n = strlen(element);
   const char *p = list;
   for (;;) {
      const char *end = strchr(p, ';');
      size_t len = end ? (size_t)(end - p) : strlen(p);
      // Comparing lengths first means ab does not match abc, and memcmp stays within the piece. An
      // empty element matches an empty piece, as in a;;b.
      if (len == n && memcmp(p, element, n) == 0) {
         return TRUE;
      }
      if (end == NULL) {
         return FALSE;
      }
      p = end + 1;
   }
}

/* The suffix at the end of stem: "-" and exactly six digits. */
static bool EndsInDeltaNumber(const char *stem)
{
   size_t n = strlen(stem);
   // Shorter stems are ruled out first, because n - 7 is unsigned and would wrap.
   if (n < 7 || stem[n - 7] != '-') {
      return false;
   }
   for (size_t i = n - 6; i < n; i++) {
      if (stem[i] < '0' || stem[i] > '9') {
         return false;
      }
   }
   return true;
}

// Picks a name for a child of disk: the file name without its folder, less a delta suffix, plus
// the first free number. For disk-000002.vmdk with the suffix dropped the search starts again at
// disk-000001.vmdk, so gaps are filled and the number does not tell the depth. On success the
// caller frees *childPath, a full path built on the working directory. No file is created.
SnapshotError SnapshotMakeChildDiskName(SnapshotConfigInfo *info, const SnapshotDisk *disk,
                                        DiskHandle handle, uint32 flags, Bool clonePattern,
                                        char **childPath)
{
   *childPath = NULL;
   char *base = NULL;
   File_SplitName(disk->fileName, NULL, NULL, &base);
   char *ext = SnapshotSplitExtension(base);
   DiskLibInfo *dinfo = NULL;
   DiskLibError derr = DiskLib_GetInfo(handle, &dinfo);
   // Success is judged by the low byte alone, while the whole code is handed on in the error.
   if ((derr & 0xff) != 0) {
      free(base);
      free(ext);
      return SnapshotError_Make(SNAPSHOT_ERROR_DISKLIB, derr);
   }
   // The suffix goes only if parentCID differs from 0xFFFFFFFF. A disk with that value keeps a
   // name such as data-000002 whole, and its child becomes data-000002-000001.
   if (dinfo->parentCID != 0xFFFFFFFFu && EndsInDeltaNumber(base)) {
      base[strlen(base) - 7] = '\0';
   }
   DiskLib_FreeInfo(dinfo);

   char *name = NULL;
   if (clonePattern) {
      long start = 0;
      char *cl = strrchr(base, '-');
      // Continues from an existing clone number: disk-cl4 gives start 4, and the first try is
      // disk-cl5. One to eight digits are accepted, so start + 999999 fits even a 32-bit long. A
      // name without such a suffix begins at -cl1.
      if (cl != NULL && strncmp(cl, "-cl", 3) == 0 && cl[3] != '\0' &&
          strspn(cl + 3, "0123456789") == strlen(cl + 3) && strlen(cl + 3) < 9) {
         start = strtol(cl + 3, NULL, 10);
         *cl = '\0';
      }
      /* Bounded like the delta names: the first free one of a million tries. */
      for (long n = start + 1; n <= start + 999999; n++) {
         char *candidate = Str_SafeAsprintf(NULL, "%s-cl%ld.%s", base, n, ext);
         bool take;
         if (flags & SNAPSHOT_CHILD_REUSE_STALE) {
            // With SNAPSHOT_CHILD_REUSE_STALE, a file of that name in the VM's own directory does
            // not rule the name out; one found only elsewhere on the search path does. The
            // returned path may then name an existing file.
            take = File_FindFileInSearchPath(candidate, ".", info->vmPath, NULL) ||
                   !SnapshotFindFile(info, candidate, NULL);
         } else {
            take = !SnapshotFindFile(info, candidate, NULL);
         }
         if (take) {
            name = candidate;
            break;
         }
         free(candidate);
      }
   } else {
      for (int n = 1; n <= 999999; n++) {
         // The six digits are the form EndsInDeltaNumber looks for, so the suffix can be dropped
         // again when this child gets a child. The loop's limit keeps the number from growing to
         // seven.
         char *candidate = Str_SafeAsprintf(NULL, "%s-%06d.%s", base, n, ext);
         if (!SnapshotFindFile(info, candidate, NULL)) {
            name = candidate;
            break;
         }
         free(candidate);
      }
   }
   free(base);
   free(ext);
   if (name == NULL) {
      Log("SNAPSHOT: No free child disk name for '%s'.\n", disk->fileName);
      return SnapshotError_Make(SNAPSHOT_ERROR_EXISTS);
   }
   *childPath = Snapshot_MakeFullPath(info->workingDir, info->vmPath, name);
   free(name);
   if (*childPath == NULL) {
      return SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR);
   }
   return SnapshotError_Make(SNAPSHOT_ERROR_SUCCESS);
}

/* ---------------------------------------------------------------------------------- */
/* Whole files */

SnapshotError SnapshotSetFileData(const char *path, struct CryptoKey *key, const void *data,
                                  int64 length)
{
   // A length of -1 stands for no file, and SnapshotGetFileData leaves that value when the file is
   // missing. Handing its result back here therefore removes the file.
   if (length == -1) {
      return File_UnlinkIfExists(path) == 0
                ? SnapshotError_Make(SNAPSHOT_ERROR_SUCCESS)
                : SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR);
   }
   EncFile *f = NULL;
   FileIOResult r = EncFile_Open(&f, path, FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_EMPTY,
                                 key);
   if (r != FILEIO_SUCCESS) {
      Log("SNAPSHOT: SnapshotSetFileData: Failed to open file '%s': Error %d.\n", path, (int)r);
      return SnapshotError_Make(SNAPSHOT_ERROR_ENCFILE);
   }
   SnapshotError err = SnapshotError_Make(SNAPSHOT_ERROR_SUCCESS);
   size_t actual = 0;
   r = EncFile_Write(f, data, (size_t)length, &actual);
   if (r != FILEIO_SUCCESS || actual != (size_t)length) {
      Log("SNAPSHOT: SnapshotSetFileData: Failed to write file '%s': Error %d.\n", path,
          (int)r);
      err = SnapshotError_Make(SNAPSHOT_ERROR_ENCFILE);
   }
   // The close stands first in the condition, so it runs after a failed write too. Its own failure
   // makes the whole call fail, but does not replace an earlier error.
   if (EncFile_Close(f) != 0 && Snapshot_IsSuccess(err)) {
      Log("SNAPSHOT: SnapshotSetFileData: Failed to write file '%s': Error %d.\n", path,
          FILEIO_ERROR);
      err = SnapshotError_Make(SNAPSHOT_ERROR_ENCFILE);
   }
   return err;
}

SnapshotError SnapshotGetFileData(const char *path, struct CryptoKey *key, void **data,
                                  int64 *length)
{
   *data = NULL;
   *length = -1;
   if (!File_Exists(path)) {
      Log("SNAPSHOT: SnapshotGetFileData: File '%s' doesn't exist.\n", path);
      return SnapshotError_Make(SNAPSHOT_ERROR_NOTFOUND);
   }
   EncFile *f = NULL;
   FileIOResult r = EncFile_Open(&f, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, key);
   if (r != FILEIO_SUCCESS) {
      Log("SNAPSHOT: SnapshotGetFileData: Failed to open file '%s': Error %d.\n", path, (int)r);
      return SnapshotError_Make(SNAPSHOT_ERROR_ENCFILE);
   }
   int64 size = EncFile_GetSize(f);
   if (size < 0) {
      Log("SNAPSHOT: SnapshotGetFileData: Failed to get size of '%s'.\n", path);
      EncFile_Close(f);
      return SnapshotError_Make(SNAPSHOT_ERROR_NOTFOUND);
   }
   // An empty file still gets a one-byte buffer, so *data is set and *length is 0, which keeps it
   // apart from a missing file with NULL and -1. The caller frees the buffer.
   void *buf = malloc(size > 0 ? (size_t)size : 1);
   VERIFY(buf != NULL);
   size_t actual = 0;
   r = EncFile_Read(f, buf, (size_t)size, &actual);
   EncFile_Close(f);
   // Reading 0 bytes from an empty file may report the end of file, and that is accepted. For a
   // larger file the same result, or a short read, is a failure.
   if ((r != FILEIO_SUCCESS && !(r == FILEIO_READ_ERROR_EOF && size == 0)) ||
       actual != (size_t)size) {
      Log("SNAPSHOT: SnapshotGetFileData: Failed to read file '%s': Error %d.\n", path, (int)r);
      free(buf);
      return SnapshotError_Make(SNAPSHOT_ERROR_ENCFILE);
   }
   *data = buf;
   *length = size;
   return SnapshotError_Make(SNAPSHOT_ERROR_SUCCESS);
}

SnapshotError SnapshotSetDictData(const char *path, struct Dictionary *keys, const char *text,
                                  int64 length, int32 encoding)
{
   // As in SnapshotSetFileData, -1 asks for the file to be removed; other lengths are the byte
   // count of text.
   if (length == -1) {
      return File_UnlinkIfExists(path) == 0
                ? SnapshotError_Make(SNAPSHOT_ERROR_SUCCESS)
                : SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR);
   }
   Dictionary *d = Dictionary_Create();
   SnapshotError err = SnapshotError_Make(SNAPSHOT_ERROR_SUCCESS);
   /* The text need not end in a NUL: parse a terminated copy. */
   char *copy = static_cast<char *>(malloc((size_t)length + 1));
   VERIFY(copy != NULL);
   memcpy(copy, text, (size_t)length);
   copy[length] = '\0';
   // Each step runs only if the one before worked, so text that does not load never reaches
   // Dictionary_Write and the file at path is left alone.
   if (keys != NULL && !Dictionary_CopyKeys(d, keys)) {
      err = SnapshotError_Make(SNAPSHOT_ERROR_DICTIONARY);
   } else if (!Dictionary_LoadFromBufferWithEncoding(d, copy, 0, FALSE,
                                                     (UnicodeEncoding)encoding)) {
      Log("SNAPSHOT: SnapshotSetDictData: Couldn't load dictionary.\n");
      err = SnapshotError_Make(SNAPSHOT_ERROR_DICTIONARY);
   } else if (!Dictionary_Write(d, path)) {
      Log("SNAPSHOT: SnapshotSetDictData: Couldn't write dictionary.\n");
      err = SnapshotError_Make(SNAPSHOT_ERROR_DICTIONARY);
   }
   free(copy);
   Dictionary_Free(d);
   return err;
}

SnapshotError SnapshotGetDictData(const char *path, struct KeyLocatorState *keyLocator,
                                  struct KeySafeUserRing *userRing, char **text,
                                  int64 *length)
{
   *text = NULL;
   *length = -1;
   if (!File_Exists(path)) {
      Log("SNAPSHOT: GetDictData: Non-existent file '%s'.\n", path);
      return SnapshotError_Make(SNAPSHOT_ERROR_NOTFOUND);
   }
   // The file is loaded and unlocked, then written out again as text, so the caller gets the
   // dictionary's rendering rather than the file's bytes. The buffer is handed to the caller and
   // outlives the dictionary freed below.
   Dictionary *d = Dictionary_Create();
   SnapshotError err = SnapshotError_Make(SNAPSHOT_ERROR_SUCCESS);
   char *buf = NULL;
   size_t size = 0;
   if (!Dictionary_LoadAndUnlock(d, path, keyLocator, userRing, 0)) {
      Log("SNAPSHOT: GetDictData: Failed to load dictionary from file '%s'.\n", path);
      err = SnapshotError_Make(SNAPSHOT_ERROR_DICTIONARY);
   } else if (!Dictionary_WriteToBuffer(d, FALSE, &buf, &size)) {
      err = SnapshotError_Make(SNAPSHOT_ERROR_DICTIONARY);
   } else {
      *text = buf;
      *length = (int64)size;
   }
   Dictionary_Free(d);
   return err;
}

/* ---------------------------------------------------------------------------------- */
/* Checkpoint items */

Bool SnapshotDumperInt(struct Dumper *d, Bool write, const char *name, int32 *value)
{
   // One function serves saving and restoring, so both use the same name and the same 4 bytes;
   // write decides whether value is read or filled.
   return write ? Dumper_WriteItem(d, name, -1, -1, value, 4)
                : Dumper_ReadItem(d, name, -1, -1, value, 4);
}

// Saves or restores a block of bytes under name. Padding is zeros behind the data, which give
// SnapshotDumperOverwriteBlock room for longer data later. It is part of the item: length 5000
// with padding 10000 restores as 15000 bytes, so the data itself has to show where it ends. The
// caller frees a restored buffer.
Bool SnapshotDumperBlock(struct Dumper *d, Bool write, const char *name, void **data,
                         int64 *length, int64 padding)
{
   if (write) {
      // Each part is limited to 32 bits, so the 64-bit total cannot overflow.
      if (*length < 0 || (uint64)*length > 0xffffffffULL || padding < 0 ||
          (uint64)padding > 0xffffffffULL) {
         return FALSE;
      }
      uint64 total = (uint64)*length + (uint64)padding;
      if (!Dumper_BeginBlockItem(d, name, -1, -1, total, 0)) {
         return FALSE;
      }
      Bool ok = Dumper_WriteBlockData(d, *data, (size_t)*length) == (size_t)*length;
      static const uint8 zeros[4096] = {0};
      // Padding goes out in pieces of up to 4096 bytes: 10000 takes 4096, 4096 and 1808.
      for (uint64 left = (uint64)padding; ok && left > 0;) {
         size_t n = left < sizeof zeros ? (size_t)left : sizeof zeros;
         ok = Dumper_WriteBlockData(d, zeros, n) == n;
         left -= n;
      }
      // The call stands before ok so that the item is ended even after a failed write.
      return Dumper_EndBlockItem(d) && ok;
   }
   uint64 size = DUMPER_ANY_SIZE;
   *data = NULL;
   *length = -1;
   if (!Dumper_BeginRestoreBlockItem(d, name, -1, -1, &size)) {
      return FALSE;
   }
   // The size has to fit both the signed *length and size_t. Once the restore has begun, each way
   // out has to end it, this one included.
   if (size > 0x7fffffffffffffffULL || size > (uint64)SIZE_MAX - 1) {
      Dumper_EndRestoreBlockItem(d);
      return FALSE;
   }
   void *buf = malloc(size > 0 ? (size_t)size : 1);
   if (buf == NULL) {
      Dumper_EndRestoreBlockItem(d);
      return FALSE;
   }
   Bool ok = size == 0 || Dumper_ReadBlockData(d, buf, (size_t)size) == size;
   Dumper_EndRestoreBlockItem(d);
   if (!ok) {
      free(buf);
      return FALSE;
   }
   *data = buf;
   *length = (int64)size;
   return TRUE;
}

// Replaces the content of an existing block without changing its size. Data longer than the item
// is refused before anything is written. Shorter data is followed by zeros up to the old size, so
// no old bytes remain: 6000 bytes put into an item of 15000 are followed by 9000 zeros.
Bool SnapshotDumperOverwriteBlock(struct Dumper *d, const char *name, const void *data,
                                  int64 length)
{
   if (length < 0 || (uint64)length > 0xffffffffULL) {
      return FALSE;
   }
   uint64 size = DUMPER_ANY_SIZE;
   if (!Dumper_BeginRestoreBlockItem(d, name, -1, -1, &size)) {
      return FALSE;
   }
   Bool ok = size >= (uint64)length;
   if (ok) {
      ok = Dumper_WriteBlockDataInPlace(d, data, (size_t)length) == (size_t)length;
      static const uint8 zeros[4096] = {0};
      for (uint64 left = size - (uint64)length; ok && left > 0;) {
         size_t n = left < sizeof zeros ? (size_t)left : sizeof zeros;
         ok = Dumper_WriteBlockDataInPlace(d, zeros, n) == n;
         left -= n;
      }
   }
   Dumper_EndRestoreBlockItem(d);
   // An error the dumper has recorded fails the call even if each write returned its full count.
   return ok && !Dumper_HasError(d);
}

/* ---------------------------------------------------------------------------------- */
/* Disk cloning and branching */

uint32 SnapshotClone(DiskHandle source, const char *targetPath, SnapshotCloneParams *params,
                     DiskLibCreateParams *out)
{
   // out is first filled from the source, and params then overrides parts of it. Without params
   // the target follows the source. A failure returns before any override.
   DiskLibError err = DiskLib_GetCloneCreateParams(source, targetPath, out);
   if ((err & 0xff) != 0 || params == NULL) {
      return err;
   }
   switch (params->cloneDiskType) {
   case 1:
      Log("SnapshotClone: forcing \"%s\" to be cloned as a 2 GB preallocated disk.\n",
          targetPath);
      out->createType = (DiskLibCreateType)8;
      // out borrows targetPath here, so the string must live as long as out is in use.
      out->fileName = const_cast<char *>(targetPath);
      // This writes to the caller's params, so the change remains if they are used for another
      // disk.
      params->flags[0] = FALSE;
      break;
   case 3:
      Log("SnapshotClone: forcing \"%s\" to be compressed.\n", targetPath);
      out->u.sparse.compression = 1;
      /* Compressed disks are 2 GB sparse disks. */
      [[fallthrough]];
   case 2:
      Log("SnapshotClone: forcing \"%s\" to be cloned as a 2 GB sparse disk.\n", targetPath);
      // A target that already has type 7 keeps the grain size derived from the source and, for
      // cloneDiskType 2, the compression too. For cloneDiskType 3 compression was set in the case
      // above, and the inner test keeps it from being cleared.
      if (out->createType != (DiskLibCreateType)7) {
         out->createType = (DiskLibCreateType)7;
         out->fileName = const_cast<char *>(targetPath);
         out->u.sparse.grainSize = diskLibMiscOptions.cloneGrainSize;
         if (params->cloneDiskType != 3) {
            out->u.sparse.compression = 0;
         }
      }
      break;
   default:
      break;
   }
   return err;
}

// Together with SnapshotChildDataEncrypted this reads cryptoChoice as a pair: 1 encrypts neither
// part, 2 only the descriptor, 3 both. Another value, or no params, takes the parent's setting.
Bool SnapshotChildDescriptorEncrypted(const DiskLibInfo *parent,
                                      const SnapshotCloneParams *params)
{
   if (params != NULL) {
      switch (params->cryptoChoice) {
      case 1:
         return FALSE;
      case 2:
      case 3:
         return TRUE;
      default:
         break;
      }
   }
   return parent->descriptorEncrypted;
}

// Choice 2 is where this differs from SnapshotChildDescriptorEncrypted. Encrypted data under a
// plain descriptor is not a choice; that pair can only come from the parent.
Bool SnapshotChildDataEncrypted(const DiskLibInfo *parent, const SnapshotCloneParams *params)
{
   if (params != NULL) {
      switch (params->cryptoChoice) {
      case 3:
         return TRUE;
      case 1:
      case 2:
         return FALSE;
      default:
         break;
      }
   }
   return parent->diskEncrypted;
}

/* ---------------------------------------------------------------------------------- */
/* Progress and small frees */

Bool SnapshotDiskProgress(void *progressData, uint64 done, uint64 total)
{
   SnapshotProgressData *p = static_cast<SnapshotProgressData *>(progressData);
   // Each disk counts for an equal share, whatever its size. On the second of four disks,
   // diskIndex 1, 50 of 200 done is 25 percent, and (100 + 25) / 4 reports 31. A total of 0 counts
   // as finished, and numDisks below 1 as one disk.
   uint64 pct = total != 0 ? done * 100 / total : 100;
   int numDisks = p->numDisks > 0 ? p->numDisks : 1;
   int overall = (int)(((uint64)p->diskIndex * 100 + pct) / (uint64)numDisks);
   return p->callback(p->clientData, overall);
}

void SnapshotFreeFailedFile(SnapshotFailedFile *failed)
{
   // Only the name is freed; the struct stays with the caller. Clearing the pointer lets the call
   // be repeated.
   if (failed != NULL) {
      free(failed->fileName);
      failed->fileName = NULL;
   }
}

void SnapshotFreeTreeReploList(SnapshotTreeReplo *list)
{
   while (list != NULL) {
      // next is read before the element that holds it is freed.
      SnapshotTreeReplo *next = list->next;
      free(list->sessionName);
      free(list->fileName);
      free(list);
      list = next;
   }
}

void SnapshotFreeInfoHolder(void *holder)
{
   // holder is a heap block containing a pointer to the record. The record goes first, because the
   // pointer is lost with the block.
   if (holder != NULL) {
      SnapshotConfigInfoFree(*static_cast<SnapshotConfigInfo **>(holder));
      free(holder);
   }
}

void SnapshotConfigDataFree(SnapshotConfigData *data)
{
   if (data != NULL) {
      // A slot may be NULL, which free ignores; the others must each own a separate heap block.
      for (void *p : data->data) {
         free(p);
      }
      free(data);
   }
}
