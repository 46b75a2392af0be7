// Stored management-server sessions come from policy files: any text must import into a
// session or into nothing, and a session that imports must export to a text that imports
// into the same session again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzQuiet.h"
#include "log.h"
#include "quvsclib.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FuzzQuietLog();
   std::string text(reinterpret_cast<const char *>(data), size);
   QuvSCSession *s = QuvSC_SessionImport(text.c_str());
   if (s == nullptr) {
      return 0;
   }
   char *first = QuvSC_SessionExport(s);
   QuvSCSession *again = first != nullptr ? QuvSC_SessionImport(first) : nullptr;
   char *second = again != nullptr ? QuvSC_SessionExport(again) : nullptr;
   if (first == nullptr || second == nullptr || strcmp(first, second) != 0) {
      abort();
   }
   free(first);
   free(second);
   QuvSC_SessionFree(again);
   QuvSC_SessionFree(s);
   return 0;
}
