// Ticket file contents as the daemon reads them: the stored ticket and its data line,
// for any bytes in the file and any ticket text offered. The data always ends within its
// buffer, and a match means the file's leading printable run is the offered text.
#include <ctype.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "ticket.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   // The first line is the offered ticket text, the rest the file.
   const char *p = reinterpret_cast<const char *>(data);
   const char *nl = static_cast<const char *>(memchr(p, '\n', size));
   std::string offered = nl != NULL ? std::string(p, (size_t)(nl - p)) : std::string();
   offered = offered.c_str();   // as a C string
   std::string file = nl != NULL ? std::string(nl + 1, size - (size_t)(nl + 1 - p))
                                 : std::string(p, size);
   Bool formed = Ticket_IsWellFormed(offered.c_str());
   if (formed && offered.size() != TICKET_TEXT_LEN) {
      __builtin_trap();
   }
   for (size_t cap : {(size_t)2, (size_t)17, (size_t)4096}) {
      std::string out(cap, '\x7f');
      Bool ok = Ticket_MatchContents(offered.c_str(), file.data(), file.size(), &out[0], cap);
      if (strnlen(out.c_str(), cap) >= cap && ok) {
         __builtin_trap();
      }
      if (ok) {
         size_t n = 0;
         while (n < file.size() && n < 256 && isgraph((unsigned char)file[n])) {
            n++;
         }
         if (file.compare(0, n, offered) != 0 || offered.size() != n) {
            __builtin_trap();
         }
      }
   }
   return 0;
}
