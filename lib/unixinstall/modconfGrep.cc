/*
 * Grep_File: the lines of a file that contain a plain text. The kernel-module library
 * searches /proc files with it.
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

namespace {

/* Lines are read in large blocks; a line that spans two blocks is joined. */
const size_t GREP_BLOCK = 64 * 1024;

struct GrepScan {
   bool isSep[256] = {};
   int single = -1;                 /* the one separator character, or -1 */
   const char *pattern;
   size_t patLen;
   std::vector<std::string> found;

   const char *NextSep(const char *p, const char *end) const
   {
      if (single >= 0) {
         return (const char *)memchr(p, single, end - p);
      }
      for (; p < end; p++) {
         if (isSep[(unsigned char)*p]) {
            return p;
         }
      }
      return NULL;
   }

   const char *LineStart(const char *from, const char *p) const
   {
      if (single >= 0) {
         const char *s = (const char *)memrchr(from, single, p - from);
         return s != NULL ? s + 1 : from;
      }
      while (p > from && !isSep[(unsigned char)p[-1]]) {
         p--;
      }
      return p;
   }

   /* [begin, end) holds whole lines, the last one followed by its separator. */
   void Lines(const char *begin, const char *end)
   {
      if (patLen == 0) {
         for (const char *p = begin; p < end;) {
            const char *sep = NextSep(p, end);
            if (sep > p) {
               found.emplace_back(p, sep - p);
            }
            p = sep + 1;
         }
         return;
      }
      const char *p = begin;
      while (p < end) {
         const char *hit = (const char *)memmem(p, end - p, pattern, patLen);
         if (hit == NULL) {
            return;
         }
         const char *lineStart = LineStart(p, hit);
         const char *sep = NextSep(lineStart, end);
         if (sep >= hit + patLen) {
            found.emplace_back(lineStart, sep - lineStart);
         }
         p = sep + 1;
      }
   }
};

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
   GrepScan scan;
   size_t nsep = 0;
   for (const char *s = separators; *s != '\0'; s++, nsep++) {
      scan.isSep[(unsigned char)*s] = true;
   }
   if (nsep == 1) {
      scan.single = (unsigned char)separators[0];
   }
   scan.pattern = pattern;
   scan.patLen = strlen(pattern);

   std::string buf;
   bool failed = false;
   for (;;) {
      size_t keep = buf.size();
      buf.resize(keep + GREP_BLOCK);
      size_t got = 0;
      FileIOResult r = FileIO_Read(&fd, &buf[keep], GREP_BLOCK, &got);
      buf.resize(keep + got);
      if (r != FILEIO_SUCCESS && r != FILEIO_READ_ERROR_EOF) {
         failed = true;
         break;
      }
      /* Whole lines go to the search; the unfinished last one waits for more. */
      const char *begin = buf.data();
      const char *last = NULL;
      for (const char *p = begin + buf.size(); p > begin + keep;) {
         p--;
         if (scan.isSep[(unsigned char)*p]) {
            last = p;
            break;
         }
      }
      if (last != NULL) {
         scan.Lines(begin, last + 1);
         buf.erase(0, last + 1 - begin);
      }
      if (r == FILEIO_READ_ERROR_EOF || got == 0) {
         break;   /* a last line without a separator is not searched */
      }
   }
   FileIO_Close(&fd);
   if (failed || scan.found.empty()) {
      return NULL;
   }
   return GrepToArray(scan.found);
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
