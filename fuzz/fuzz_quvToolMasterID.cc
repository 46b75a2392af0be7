// The master-ID test with random stored and given IDs. The first 16 bytes (when there are
// that many) also make a stored ID in the configuration-file form, whose braced form must
// be the bytes' own hexadecimal and must match itself in upper case; the rest is cut at
// the first NUL into a stored text and a given ID, tested as they are.
#include <ctype.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "dictionary.h"
#include "quvTool.h"

namespace {

bool
Check(const std::string &stored, const std::string &given)
{
   Dictionary *d = Dictionary_Create();
   Dict_SetString(d, stored.c_str(), "header.support.mvmtid");
   Bool r = QuvToolCheckMasterID(d, given.c_str());
   Dictionary_Free(d);
   return r;
}

} // namespace

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
   // The verdicts are printed; the fuzzer's own output stays readable.
   int fd = open("/dev/null", O_WRONLY);
   if (fd >= 0) {
      dup2(fd, 1);
      close(fd);
   }
   return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size >= 16) {
      char text[64], braced[64];
      snprintf(text, sizeof text,
               "%02x %02x %02x %02x %02x %02x %02x %02x-%02x %02x %02x %02x %02x %02x %02x %02x",
               data[0], data[1], data[2], data[3], data[4], data[5], data[6], data[7], data[8],
               data[9], data[10], data[11], data[12], data[13], data[14], data[15]);
      snprintf(braced, sizeof braced,
               "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
               data[0], data[1], data[2], data[3], data[4], data[5], data[6], data[7], data[8],
               data[9], data[10], data[11], data[12], data[13], data[14], data[15]);
      char *reg = QuvToolMasterIDToRegistry(text, FALSE);
      if (reg == nullptr || strcmp(reg, braced) != 0) {
         abort();
      }
      std::string upper = reg;
      for (char &c : upper) {
         c = (char)toupper((unsigned char)c);
      }
      free(reg);
      if (!Check(text, upper) || !Check(text, text)) {
         abort();
      }
   }
   const char *p = (const char *)data;
   const void *nul = memchr(p, '\0', size);
   size_t cut = nul != nullptr ? (size_t)((const char *)nul - p) : size / 2;
   std::string stored(p, cut);
   std::string given(p + cut + (nul != nullptr ? 1 : 0), p + size);
   given = given.substr(0, strnlen(given.c_str(), given.size()));
   char *reg = QuvToolMasterIDToRegistry(stored.c_str(), FALSE);
   if (reg != nullptr && (strlen(reg) != 38 || reg[0] != '{' || reg[37] != '}')) {
      abort();
   }
   free(reg);
   Check(stored, given);
   return 0;
}
