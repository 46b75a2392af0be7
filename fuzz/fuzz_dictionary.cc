// Whole dictionaries from a buffer: any text either loads or fails cleanly, and what
// loaded is written out and read back with the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dictionary.h"
#include "msg.h"

namespace {

struct Pair {
   Dictionary *other;
   bool same = true;
};

void Compare(const char *name, const char *text, int, void *data)
{
   Pair *p = (Pair *)data;
   const char *t = Dictionary_GetAsString(p->other, name);
   if (t == nullptr || text == nullptr || strcmp(t, text) != 0) {
      p->same = false;
   }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool quiet = [] {
      MsgCallback cb = {};
      cb.post = [](int, const char *, const char *) {};
      Msg_SetCallback(&cb);
      return true;
   }();
   (void)quiet;

   std::string text((const char *)data, size);
   text = text.substr(0, strlen(text.c_str()));
   Dictionary *d = Dictionary_Create();
   if (Dictionary_LoadFromBuffer(d, text.c_str(), 0, FALSE)) {
      char *buf;
      size_t bufSize;
      if (!Dictionary_WriteToBuffer(d, TRUE, &buf, &bufSize)) {
         abort();
      }
      Dictionary *back = Dictionary_Create();
      if (!Dictionary_LoadFromBuffer(back, buf, 0, FALSE)) {
         abort();
      }
      Pair pair{ back };
      Dictionary_Iterate(d, Compare, &pair, FALSE);
      if (!pair.same || Dictionary_GetNumEntries(back) != Dictionary_GetNumEntries(d)) {
         abort();
      }
      // Typed reads of whatever was there never fail hard.
      (void)Dict_GetBool(back, FALSE, "a");
      (void)Dict_GetLong(back, 0, "b");
      free(buf);
      Dictionary_Free(back);
   }
   Dictionary_Free(d);
   Msg_Reset(FALSE);
   return 0;
}
