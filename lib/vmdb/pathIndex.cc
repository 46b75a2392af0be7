/*
 * The hash index beside a string tree: open addressing with linear probing over a
 * power-of-two slot array, each slot keeping its key's hash so that probes and growth
 * compare and move no key they need not.
 */
#include <string.h>

#include "pathIndex.h"

namespace {

const uint32 kMinSlots = 64;
const uint32 kKeptSlots = 16384;   // what Clear keeps at most (128 KB)

PathIndexBody *
Body(const MemPool *pool, uint32 body)
{
   return (PathIndexBody *)MemPool_Ptr(pool, body);
}

PathIndexSlot *
Slots(const MemPool *pool, const PathIndexBody *b)
{
   return (PathIndexSlot *)MemPool_Ptr(pool, b->slots);
}

/* Places a slot into an array with no dead slots and room to spare. */
void
Place(PathIndexSlot *slots, uint32 mask, uint32 hash, uint32 node)
{
   uint32 i = hash & mask;
   while (slots[i].node != 0) {
      i = (i + 1) & mask;
   }
   slots[i].hash = hash;
   slots[i].node = node;
}

/* A slot array of count slots holding the live slots of b (which it replaces). */
bool
Rebuild(const MemPool *poolIn, PathIndexBody *b, uint32 count)
{
   MemPool pool = *poolIn;
   PathIndexSlot *fresh = (PathIndexSlot *)MemPool_Calloc(&pool, count, sizeof *fresh);
   if (fresh == NULL) {
      return false;
   }
   PathIndexSlot *old = Slots(&pool, b);
   if (old != NULL) {
      for (uint32 i = 0; i <= b->mask; i++) {
         if (old[i].node != 0 && old[i].node != PATH_INDEX_DEAD) {
            Place(fresh, count - 1, old[i].hash, old[i].node);
         }
      }
      MemPool_Free(&pool, old);
   }
   b->slots = MemPool_Off(&pool, fresh);
   b->mask = count - 1;
   b->dead = 0;
   return true;
}

} // namespace

extern "C" uint32
PathIndex_Hash(const char *key)
{
   return PathIndex_HashLen(key, strlen(key));
}

extern "C" uint32
PathIndex_HashLen(const char *key, size_t len)
{
   /*
    * Eight bytes a step: paths run to tens of bytes and differ mostly near their end.
    * Two lanes take the words in turn, so that their multiplications overlap: one chain
    * of dependent multiplications made most of the hash's time.
    */
   uint64 h = 0x9E3779B97F4A7C15ull ^ len;
   uint64 g = 0xD6E8FEB86659FD93ull;
   const uint64 m = 0xFF51AFD7ED558CCDull;
   size_t i = 0;
   for (; i + 16 <= len; i += 16) {
      uint64 w, v;
      memcpy(&w, key + i, 8);
      memcpy(&v, key + i + 8, 8);
      h = (h ^ w) * m;
      g = (g ^ v) * m;
      h ^= h >> 29;
      g ^= g >> 29;
   }
   if (i + 8 <= len) {
      uint64 w;
      memcpy(&w, key + i, 8);
      h = (h ^ w) * m;
      h ^= h >> 29;
      i += 8;
   }
   if (i < len) {
      uint64 w = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      if (len >= 8) {
         /* The last eight bytes, those hashed already shifted out: the same word as the
          * copy of the tail, without a call for a copy of unknown length. */
         memcpy(&w, key + len - 8, 8);
         w >>= 8 * (8 - (len - i));
      } else {
         memcpy(&w, key + i, len - i);
      }
#else
      memcpy(&w, key + i, len - i);
#endif
      g = (g ^ w) * m;
      g ^= g >> 29;
   }
   h ^= g * 0x94D049BB133111EBull;
   h *= 0xC4CEB9FE1A85EC53ull;
   return (uint32)(h ^ (h >> 32));
}

extern "C" uint32
PathIndex_Create(const MemPool *poolIn)
{
   MemPool pool = *poolIn;
   PathIndexBody *b = (PathIndexBody *)MemPool_Calloc(&pool, 1, sizeof *b);
   if (b == NULL) {
      return 0;
   }
   if (!Rebuild(&pool, b, kMinSlots)) {
      MemPool_Free(&pool, b);
      return 0;
   }
   b->used = 0;
   return MemPool_Off(&pool, b);
}

extern "C" void
PathIndex_Destroy(const MemPool *poolIn, uint32 body)
{
   MemPool pool = *poolIn;
   PathIndexBody *b = Body(&pool, body);
   if (b != NULL) {
      MemPool_Free(&pool, Slots(&pool, b));
      MemPool_Free(&pool, b);
   }
}

extern "C" void
PathIndex_Clear(const MemPool *poolIn, uint32 body)
{
   MemPool pool = *poolIn;
   PathIndexBody *b = Body(&pool, body);
   if (b->used == 0 && b->dead == 0) {
      return;
   }
   /*
    * The next use is mostly like the last (a transaction of a file's thousands of
    * entries, read again and again): room it filled well is kept, up to a bound, rather
    * than grown again step by step. Room the last use left mostly empty shrinks by half,
    * so that a run of small uses does not clear a large array each time.
    */
   uint32 count = b->mask + 1;
   uint32 want = count;
   if (count > kKeptSlots) {
      want = kMinSlots;
   } else if ((uint64)b->used * 16 < count && count > kMinSlots) {
      want = count / 2;
   }
   b->used = 0;
   b->dead = 0;
   if (want != count) {
      PathIndexSlot *small = (PathIndexSlot *)MemPool_Calloc(&pool, want, sizeof *small);
      if (small != NULL) {
         MemPool_Free(&pool, Slots(&pool, b));
         b->slots = MemPool_Off(&pool, small);
         b->mask = want - 1;
         return;
      }
   }
   memset(Slots(&pool, b), 0, (size_t)count * sizeof(PathIndexSlot));
}

/* The exported forms share these bodies: in a shared library one exported function
 * calling another is never inlined. */
static StrTreeNode *FindHashed(const StrTree *tree, uint32 body, const char *key, uint32 hash);
static Bool AddHashed(const StrTree *tree, uint32 body, const StrTreeNode *node, uint32 hash);

extern "C" StrTreeNode *
PathIndex_Find(const StrTree *tree, uint32 body, const char *key)
{
   return FindHashed(tree, body, key, PathIndex_Hash(key));
}

extern "C" StrTreeNode *
PathIndex_FindHashed(const StrTree *tree, uint32 body, const char *key, uint32 hash)
{
   return FindHashed(tree, body, key, hash);
}

static StrTreeNode *
FindHashed(const StrTree *tree, uint32 body, const char *key, uint32 hash)
{
   const PathIndexBody *b = Body(&tree->pool, body);
   const PathIndexSlot *slots = Slots(&tree->pool, b);
   for (uint32 i = hash & b->mask;; i = (i + 1) & b->mask) {
      uint32 node = slots[i].node;
      if (node == 0) {
         return NULL;
      }
      if (node != PATH_INDEX_DEAD && slots[i].hash == hash) {
         StrTreeNode *n = (StrTreeNode *)MemPool_Ptr(&tree->pool, node);
         if (strcmp(StrTree_Key(tree, n), key) == 0) {
            return n;
         }
      }
   }
}

extern "C" Bool
PathIndex_Add(const StrTree *tree, uint32 body, const StrTreeNode *node)
{
   return AddHashed(tree, body, node, PathIndex_Hash(StrTree_Key(tree, node)));
}

extern "C" Bool
PathIndex_AddHashed(const StrTree *tree, uint32 body, const StrTreeNode *node, uint32 hash)
{
   return AddHashed(tree, body, node, hash);
}

static Bool
AddHashed(const StrTree *tree, uint32 body, const StrTreeNode *node, uint32 hash)
{
   PathIndexBody *b = Body(&tree->pool, body);
   uint32 count = b->mask + 1;
   /* At most three quarters taken, dead slots counted: every probe then ends soon. */
   if ((uint64)(b->used + b->dead + 1) * 4 > (uint64)count * 3) {
      uint32 want = count;
      while ((uint64)(b->used + 1) * 2 > want) {
         want *= 2;
      }
      if (!Rebuild(&tree->pool, b, want)) {
         return FALSE;
      }
   }
   PathIndexSlot *slots = Slots(&tree->pool, b);
   uint32 i = hash & b->mask;
   while (slots[i].node != 0 && slots[i].node != PATH_INDEX_DEAD) {
      i = (i + 1) & b->mask;
   }
   if (slots[i].node == PATH_INDEX_DEAD) {
      b->dead--;
   }
   slots[i].hash = hash;
   slots[i].node = MemPool_Off(&tree->pool, node);
   b->used++;
   return TRUE;
}

extern "C" void
PathIndex_Remove(const StrTree *tree, uint32 body, const StrTreeNode *node)
{
   PathIndexBody *b = Body(&tree->pool, body);
   PathIndexSlot *slots = Slots(&tree->pool, b);
   uint32 off = MemPool_Off(&tree->pool, node);
   uint32 hash = PathIndex_Hash(StrTree_Key(tree, node));
   for (uint32 i = hash & b->mask; slots[i].node != 0; i = (i + 1) & b->mask) {
      if (slots[i].node == off) {
         slots[i].node = PATH_INDEX_DEAD;
         b->used--;
         b->dead++;
         return;
      }
   }
}
