/*
 * The id registry: small non-zero ids for objects that poll registrations must not name
 * by address, so that a call arriving after the object is gone finds nothing.
 */
#include <stdlib.h>

#include <map>
#include <new>

#include "vmdbCbInt.h"

namespace {

// Maps ids to object addresses in a table guarded by the registry's mutex. Add, Lookup and Remove
// do not take that mutex themselves: callers bracket them with Lock and Unlock. The registry does
// not own the objects, and destroying it frees only its own table.
typedef std::map<int32, void *> Table;

Table *
TableOf(VmdbIdRegistry *reg)
{
   return static_cast<Table *>(reg->table);
}

} // namespace

extern "C" VmdbIdRegistry *
VmdbIdRegistry_Create(void)
{
   VmdbIdRegistry *reg = (VmdbIdRegistry *)calloc(1, sizeof *reg);
   if (reg == NULL) {
      return NULL;
   }
   reg->table = new (std::nothrow) Table();
   // The mutex is tried only once the table exists; deleting a NULL table is harmless, so one
   // cleanup serves both failures.
   if (reg->table == NULL || !SyncMutex_Init(&reg->mutex, NULL)) {
      delete TableOf(reg);
      free(reg);
      return NULL;
   }
   return reg;
}

extern "C" void
VmdbIdRegistry_Destroy(VmdbIdRegistry *reg)
{
   if (reg != NULL) {
      SyncMutex_Destroy(&reg->mutex);
      delete TableOf(reg);
      free(reg);
   }
}

extern "C" void
VmdbIdRegistry_Lock(VmdbIdRegistry *reg)
{
   SyncMutex_Lock(&reg->mutex);
}

extern "C" void
VmdbIdRegistry_Unlock(VmdbIdRegistry *reg)
{
   SyncMutex_Unlock(&reg->mutex);
}

extern "C" Bool
VmdbIdRegistry_Add(VmdbIdRegistry *reg, void *object, int32 *id)
{
   if (reg == NULL) {
      return FALSE;
   }
   Table *t = TableOf(reg);
   if (t->size() >= 0xFFFFFFFEu) {
      return FALSE;   // every id but 0 is taken
   }
   int32 next = reg->lastId;
   do {
      // Unsigned addition makes the wrap defined: 2147483647 is followed by -2147483648, and -1 by
      // 0, which is skipped for 1.
      next = (int32)((uint32)next + 1);
   } while (next == 0 || t->count(next) != 0);
   try {
      t->emplace(next, object);
   } catch (const std::bad_alloc &) {
      return FALSE;
   }
   // Moves on only after a successful insert, so a removed id is not handed out again until the
   // counter has wrapped.
   reg->lastId = next;
   *id = next;
   return TRUE;
}

extern "C" void *
VmdbIdRegistry_Lookup(VmdbIdRegistry *reg, int32 id)
{
   if (reg == NULL) {
      return NULL;
   }
   Table *t = TableOf(reg);
   auto it = t->find(id);
   return it != t->end() ? it->second : NULL;
}

extern "C" Bool
VmdbIdRegistry_Remove(VmdbIdRegistry *reg, int32 id)
{
   return reg != NULL && TableOf(reg)->erase(id) != 0;
}
