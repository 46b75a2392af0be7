/*
 * Grep_File: the lines of a file that contain a plain text, read in blocks of 1024
 * bytes. The kernel-module library searches /proc files with it.
 */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fileIO.h"
#include "modconf.h"
#include "safeAlloc.h"

namespace {

char **
GrepToArray(const std::vector<std::string> &lines)
{
   char **out = (char **)Util_SafeMalloc((lines.size() + 1) * sizeof(char *));
   for (size_t i = 0; i < lines.size(); i++) {
      out[i] = Util_SafeStrdup(lines[i].c_str());
   }
   out[lines.size()] = NULL;
   return out;
}

} // namespace

extern "C" {

char **
Grep_File(const char *path, const char *pattern, const char *separators)
{
   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   if (!FILEIO_IsSuccess(FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN))) {
      return NULL;
   }
   bool isSep[256] = {};
   for (const char *s = separators; *s != '\0'; s++) {
      isSep[(unsigned char)*s] = true;
   }
   size_t patLen = strlen(pattern);
   std::vector<std::string> found;
   std::string pending;
   bool failed = false;

   /* A line that is followed by a separator and holds the pattern is kept. */
   auto consider = [&](const char *line, size_t len) {
      if (len == 0) {
         return;
      }
      if (patLen == 0 || memmem(line, len, pattern, patLen) != NULL) {
         found.emplace_back(line, len);
      }
   };

   char block[1024];
   for (;;) {
      size_t got = 0;
      FileIOResult r = FileIO_Read(&fd, block, sizeof block, &got);
      if (r != FILEIO_SUCCESS && r != FILEIO_READ_ERROR_EOF) {
         failed = true;
         break;
      }
      size_t start = 0;
      for (size_t i = 0; i < got; i++) {
         if (!isSep[(unsigned char)block[i]]) {
            continue;
         }
         if (pending.empty()) {
            consider(block + start, i - start);
         } else {
            pending.append(block + start, i - start);
            consider(pending.data(), pending.size());
            pending.clear();
         }
         start = i + 1;
      }
      pending.append(block + start, got - start);
      if (r == FILEIO_READ_ERROR_EOF || got == 0) {
         break;
      }
   }
   FileIO_Close(&fd);
   if (failed || found.empty()) {
      return NULL;
   }
   return GrepToArray(found);
}

char **
Grep_ReadLines(const char *path, const char *separators)
{
   return Grep_File(path, "", separators);
}

void
Grep_FreeResult(char **lines)
{
   if (lines == NULL) {
      return;
   }
   for (char **l = lines; *l != NULL; l++) {
      free(*l);
   }
   free(lines);
}

} // extern "C"
