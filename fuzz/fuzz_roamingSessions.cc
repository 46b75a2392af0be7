// A roaming VM's master configuration comes from removable media: its session and
// discarded-session lists, and the classification of the sessions against this machine's
// own, must hold up against any text (counts, missing entries, ids that are no ids).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "snapshotRoamingInt.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text(reinterpret_cast<const char *>(data), size);  // NUL-terminated copy
   RoamingVMSessionList *sessions = RoamingVMParseSessionList(text.c_str());
   if (sessions != NULL) {
      if (sessions->count < 0 || sessions->count > sessions->storedCount) {
         abort();
      }
      RoamingVMCache cache = {};
      char host[] = "fuzzhost";
      char id[] = "11 22 33 44 55 66 77 88-99 aa bb cc dd ee ff 00";
      cache.hostName = host;
      for (int withId = 0; withId < 2; withId++) {
         cache.sessionId = withId ? id : NULL;
         int32 index = -2, klass = 0;
         Bool ownSyncing = FALSE;
         RoamingVMClassifyList(&cache, sessions, &index, &klass, &ownSyncing);
         if (index < -1 || index >= sessions->count || klass < 0 || klass > 2) {
            abort();
         }
         cache.sessionIndex = index;
         RoamingVMSetSessionSyncing(sessions, &cache, TRUE);
      }
      RoamingVMRemoveSession(sessions, &cache);
      RoamingVMFreeSessionList(sessions);
   }
   RoamingVMDiscardedList *discarded = RoamingVMParseDiscardedList(text.c_str());
   if (discarded != NULL) {
      for (int32 i = 0; i < discarded->count; i++) {
         char *dir = NULL;
         if (RoamingVMCacheIdToDirName(discarded->entries[i].cid, &dir)) {
            // Only an id in the UUID text form becomes a directory name.
            if (strchr(dir, '/') != NULL || strchr(dir, '.') != NULL || strlen(dir) != 33) {
               abort();
            }
         }
         free(dir);
      }
      RoamingVMFreeDiscardedList(discarded);
   }
   return 0;
}
