// Helpers shared by the dictionary tests: capture of what the message module posts,
// an owning dictionary pointer and a string taker for returned allocations.
#ifndef DICT_TEST_UTIL_H
#define DICT_TEST_UTIL_H

#include <stdlib.h>

#include <string>
#include <vector>

#include "dictionary.h"
#include "msg.h"

namespace {

/* Captures what the module posts and appends, instead of the console. */
struct Posted {
   int severity;
   std::string id;
   std::string text;
};
std::vector<Posted> gPosted;

class MsgCapture {
public:
   MsgCapture()
   {
      Msg_Reset(FALSE);
      gPosted.clear();
      MsgCallback cb = {};
      cb.post = [](int severity, const char *id, const char *text) {
         gPosted.push_back({ severity, id, text });
      };
      Msg_SetCallback(&cb);
   }
   ~MsgCapture() { Msg_Reset(FALSE); }
   // Ids of the pending messages, in order; clears them.
   static std::vector<std::string> Pending()
   {
      std::vector<std::string> ids;
      for (MsgList *m = Msg_GetMessageList(); m != NULL; m = m->next) {
         ids.push_back(m->id);
      }
      Msg_Reset(FALSE);
      return ids;
   }
};

struct DictPtr {
   Dictionary *d = Dictionary_Create();
   ~DictPtr() { Dictionary_Free(d); }
   operator Dictionary *() const { return d; }
};

std::string Str(char *s)
{
   std::string r = s ? s : "<null>";
   free(s);
   return r;
}

} // namespace

#endif // DICT_TEST_UTIL_H
