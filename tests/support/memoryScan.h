// Whether a secret outlived its use: the process's own writable memory, freed blocks
// included, searched for a text that the test keeps only in shifted form.
#ifndef ZV_MEMORY_SCAN_H
#define ZV_MEMORY_SCAN_H

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace memoryscan {

// Whether the writable memory, freed blocks included, holds the text whose
// bytes are each one above `shifted`'s. It is read through /proc/self/mem, so the
// allocator's bookkeeping does not hide freed blocks, and the text itself never sits in
// memory as the needle. -1: the memory cannot be read here.
inline int
Holds(const std::string &shifted)
{
   FILE *maps = fopen("/proc/self/maps", "r");
   FILE *mem = fopen("/proc/self/mem", "rb");
   if (maps == nullptr || mem == nullptr) {
      if (maps != nullptr) fclose(maps);
      if (mem != nullptr) fclose(mem);
      return -1;
   }
   const size_t chunk = 1 << 20;
   std::vector<unsigned char> buf(chunk + shifted.size());
   char line[512];
   int found = 0;
   while (!found && fgets(line, sizeof line, maps) != nullptr) {
      unsigned long lo = 0, hi = 0;
      char perms[5] = "";
      if (sscanf(line, "%lx-%lx %4s", &lo, &hi, perms) != 3 || perms[0] != 'r' ||
          perms[1] != 'w' || hi - lo > (1ul << 30)) {
         continue;   // sanitizer shadow and reserved ranges are huge and hold no data
      }
      for (unsigned long at = lo; !found && at < hi; at += chunk) {
         size_t want = std::min<unsigned long>(chunk + shifted.size() - 1, hi - at);
         ssize_t n = pread(fileno(mem), buf.data(), want, (off_t)at);
         const unsigned char first = (unsigned char)(shifted[0] - 1);
         for (ssize_t i = 0; n > 0 && i + (ssize_t)shifted.size() <= n && !found; i++) {
            const void *hit = memchr(buf.data() + i, first, (size_t)n - shifted.size() + 1 - i);
            if (hit == nullptr) {
               break;
            }
            i = (const unsigned char *)hit - buf.data();
            size_t j = 1;
            while (j < shifted.size() && buf[i + j] + 1 == (unsigned char)shifted[j]) {
               j++;
            }
            found = j == shifted.size();
         }
      }
   }
   fclose(maps);
   fclose(mem);
   return found;
}

/* Random capital letters, each kept one above its value (see Holds). */
inline std::string
ShiftedSecret(size_t length)
{
   std::string shifted(length, ' ');
   FILE *r = fopen("/dev/urandom", "rb");
   for (char &c : shifted) {
      c = (char)('A' + 1 + (r != nullptr ? fgetc(r) : rand()) % 26);
   }
   if (r != nullptr) {
      fclose(r);
   }
   return shifted;
}

} // namespace memoryscan

#endif /* ZV_MEMORY_SCAN_H */
